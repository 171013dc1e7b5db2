// Writing WebP files with libwebp: still pictures, lossy or lossless, with
// alpha where a pixel is not opaque, and animations; and the frames of an
// animated WebP as they show, for what rewrites every frame.
//
// libwebp encodes whole pictures: the rows are gathered into its own picture
// as they come (no second copy of the image beside it), then encoded, the
// bytes going to the sink as libwebp makes them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"

namespace lumetta::codec {

// How a WebP file is coded. Lossless keeps every pixel; lossy takes a
// quality of 0..100 as a JPEG does.
struct WebpSettings {
    bool lossless = true;
    int quality = 75;
    // What to write beside the pixels (EncodeOptions::metadata), or null.
    const Metadata *metadata = nullptr;
};

// libwebp's quality (method 4) whose pictures of width x height come to the
// structural similarity of our JPEG at `quality` (0..100, the JPEG scale
// that WebpSettings::quality is on).
int WebpQualityOf(int quality, int width, int height);

// What to write for a picture: lossy at the quality asked for when one is,
// else lossy at the default quality for a picture that came from lossy data
// (EncodeOptions::lossyOrigin), else lossless.
WebpSettings WebpSettingsFor(const EncodeOptions &options);

// The rows a source hands out, encoded into one WebP file. BadCall past
// the format's 16383 pixels a side.
Result EncodeWebpRows(RowSource &rows, const WebpSettings &settings, ByteSink &out);
Result EncodeWebp(const Surface &pixels, const WebpSettings &settings, std::vector<uint8_t> *out);

// Whether the first frame of a WebP file is coded lossy (its picture is a
// VP8 bitstream); false for a lossless one and for what is not a WebP file.
bool WebpIsLossy(ByteSource &src);

// The frames of an animated WebP, each as it shows on the canvas (what the
// frames before left, blended and disposed as the file says), as 32-bit
// ARGB surfaces. Unsupported for a file that states an orientation (the
// frames are not turned upright here).
Result OpenWebpFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out);

// A writer of animated WebP files from the frames as they show, all of one
// size; a loop count of -1 (none stated) plays the animation once.
Result StartWebpAnimation(int loopCount, const WebpSettings &settings, std::unique_ptr<AnimationWriter> *out);

}  // namespace lumetta::codec
