// JPEG XL over libjxl, loaded on first use: the reader (header and pixels),
// the encoder of pictures, and the lossless recompression of a JPEG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/jpeg_xl.h"
#include "codec/metadata.h"

namespace lumetta::codec {

// The reader (kJxlCodec, codec/codec.h): recognises a bare codestream
// (FF 0A) or the container's signature box; its header read gives the size
// as stored (the codestream's orientation is reported, not applied),
// alpha, whether the picture is coded lossy, and the resolution of an EXIF
// box before the first frame, reading the file's start only; its decode
// gives the first frame as it shows, stored orientation, in sRGB; libjxl
// hands a frame's rows out only once the frame is whole, so a file cut
// short or damaged in its pixel data gives no picture.
bool ProbeJxl(const uint8_t *head, size_t n);

// How a picture is written: lossless (every pixel exact), or lossy at a
// quality on the JPEG scale 0..100, where each quality looks as a JPEG of
// that quality does.
struct JxlSettings {
    bool lossless = true;
    int quality = 75;
    // Written beside the pixels where given: the profile (the pixels are in
    // its colour space), EXIF and XMP in their boxes.
    const Metadata *metadata = nullptr;
};

// The frames of an animated JPEG XL file as they show, counted from their
// headers (their data skipped), with their delays in hundredths of a
// second and the loop count; TooLarge past kMaxFrames or kMaxFramePixels.
Result ReadJxlFrames(ByteSource &src, FrameTable *out);

// What to write for a picture: lossy at the quality asked for when one is,
// else lossy at 75 for a picture that came from lossy data (a JPEG, a lossy
// WebP, AVIF or JPEG XL, or what was drawn from one), else lossless.
JxlSettings JxlSettingsFor(const EncodeOptions &options, bool lossyOrigin);

// Whether a JPEG XL file's picture is coded lossy: stored in libjxl's
// perceptual colour space, or a JPEG's recompression (its DCT blocks).
// Reads the file's start, as the header read does.
bool JxlIsLossy(ByteSource &src);

// Encodes a surface whole (libjxl takes whole pictures), with an alpha
// channel when some pixel is not opaque.
Result EncodeJxl(const Surface &pixels, const JxlSettings &settings, std::vector<uint8_t> *out);

// The EXIF and XMP boxes (decompressed where stored compressed) and the
// embedded ICC profile (none for a colour space the codestream names
// itself, sRGB among them), within kMaxKeptMetadataBytes. Reads the whole
// file; for saves that keep what the file held.
Result ReadJxlMetadata(ByteSource &src, Metadata *out);

// Whether libjxl can be loaded (for tests and the engine's capability
// answers); loads it the first time.
bool JxlAvailable();

}  // namespace lumetta::codec
