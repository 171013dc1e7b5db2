// JPEG XL over libjxl, loaded on first use: the reader (header and pixels),
// the encoder of pictures, and the lossless recompression of a JPEG file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"

namespace lumetta::codec {

// Recognises a bare codestream (FF 0A) or the container's signature box.
bool ProbeJxl(const uint8_t *head, size_t n);

// The size as stored (the codestream's orientation is reported, not
// applied), alpha, and the resolution of an EXIF box placed before the
// codestream. Reads the file's start only, as far as those need.
Result ReadJxlHeader(ByteSource &src, ImageInfo *info);

// The first frame as it shows, stored orientation, in sRGB. A file cut
// short or damaged keeps the rows above the first one its data did not
// reach (the rest painted as missing).
Result DecodeJxl(ByteSource &src, const ImageInfo &info, const DecodeOptions &options, Surface *out);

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

// A JPEG file's bytes recompressed without loss: its DCT coefficients and
// what is needed to restore the original file bit for bit. Unsupported for
// JPEG files libjxl can't carry so (arithmetic coding, 12-bit, CMYK and
// the like); the caller then encodes the pixels instead. `pixels` is the
// JPEG's width times height, as its header read found.
Result RecompressJpegToJxl(const uint8_t *jpeg, size_t size, uint64_t pixels, std::vector<uint8_t> *out);

// The EXIF and XMP boxes (decompressed where stored compressed) and the
// embedded ICC profile (none for a colour space the codestream names
// itself, sRGB among them), within kMaxKeptMetadataBytes. Reads the whole
// file; for saves that keep what the file held.
Result ReadJxlMetadata(ByteSource &src, Metadata *out);

// Whether libjxl can be loaded (for tests and the engine's capability
// answers); loads it the first time.
bool JxlAvailable();

extern const Codec kJxlCodec;

}  // namespace lumetta::codec
