// GIF codec: the first frame of a file, its animation's frames, and
// single-frame and animated GIF89a output. Its rooms: gif_read.cpp (the
// header read and the first frame's decodes), gif_lzw.cpp (LZW data into
// lines of indices), gif_write.cpp (the encoders), gif_frames.cpp (the
// frame table and the frame cursor); gif_shared.h what they share.
#include "gif_shared.h"
#include "row_shrink.h"

namespace lumetta::codec {

const Codec kGifCodec = {"gif",           kRowShrinks,     gif::Probe,
                         gif::ReadHeader, gif::Decode,     gif::Encode,
                         gif::ReadFrames, gif::OpenFrames, gif::StartAnimation,
                         gif::OpenRows,   gif::EncodeRows, nullptr,
                         gif::DecodePacked};

}  // namespace lumetta::codec
