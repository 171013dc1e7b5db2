// A JPEG file re-encoded as JPEG without leaving its Y, Cb and Cr planes:
// libjpeg decodes the samples as stored (no chroma upsampling, no colour
// conversion; a progressive file whose coefficients libjpeg is given no
// room for, the codec's own decoder by bands) and the encoder takes them
// as it stores them (no colour conversion, no chroma downsampling),
// optionally turned on the way.
#pragma once

#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

class JpegPlanes {
  public:
    virtual ~JpegPlanes() = default;
    // Decodes, turns and encodes, writing the new file to `sink` as it is
    // made. A file whose data ends early or breaks off is written as the
    // pixel path writes it (what was decoded, then mid-grey).
    virtual Result Write(ByteSink &sink) = 0;
};

// Prepares re-encoding the JPEG file in `src`, turned by RotateFlipType
// `code` (0..7), at the quality and with the chroma sampling the encoder
// chooses for `options`, stating dpiX x dpiY. Only where the result is
// the pixel path's within rounding: a YCbCr or grey file without a colour
// profile (a multi-scan one read within its scan budget, as a decode reads
// it), whose chroma is at least as fine as what is written.
// A turn that moves rows (any code but 0 and 4) holds the planes whole,
// chroma at the resolution written (1.5 bytes a pixel at 4:2:0); the
// others hold a band of rows. Unsupported: the file is not one for this
// path (nothing has been written).
// Turns the JPEG file in `src` by RotateFlipType code 0..7 without decoding
// it and writes the new file into *out, stating dpiX x dpiY. Ok only when
// the turn is exact: every edge block it moves is whole (else the result
// would need trimming or re-encoding), the file is plain YCbCr or grey and
// carries no colour profile (whose colours the decoding path converts).
// Unsupported (or any other answer) means "take the decoding path".
Result TurnJpegLosslessly(ByteSource &src, int rotateFlipType, float dpiX, float dpiY, std::vector<uint8_t> *out);

Result OpenJpegPlanes(ByteSource &src, int code, float dpiX, float dpiY, const EncodeOptions &options,
                      std::unique_ptr<JpegPlanes> *out);

}  // namespace lumetta::codec
