// AVIF written through libheif and its AV1 encoder, loaded on first use.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"

namespace lumetta::codec {

// The quality on the JPEG scale 0..100: each quality looks about as a JPEG
// of that quality does. From 90 the chroma is kept whole (4:4:4), below it
// halved both ways (4:2:0), as the JPEG encoder does.
struct AvifSettings {
    int quality = 75;
    // Written beside the pixels where given: the profile (the pixels are in
    // its colour space), EXIF and XMP.
    const Metadata *metadata = nullptr;
};

// The quality of a picture that came from lossless data (PNG, GIF, BMP,
// TIFF, a lossless WebP or JPEG XL): high, with whole chroma.
inline constexpr int kAvifLosslessSourceQuality = 90;

// What to write for a picture: the quality asked for when one is, else 75
// for a picture that came from lossy data (a JPEG, a lossy WebP, AVIF or
// JPEG XL, or what was drawn from one), else kAvifLosslessSourceQuality.
AvifSettings AvifSettingsFor(const EncodeOptions &options, bool lossyOrigin);

// Encodes a surface whole (the AV1 encoder takes whole pictures) as an
// 8-bit AVIF file in sRGB, with an alpha plane when some pixel is not
// opaque. Unsupported when libheif or its AV1 encoder can't be had.
Result EncodeAvif(const Surface &pixels, const AvifSettings &settings, std::vector<uint8_t> *out);

// Whether libheif with an AV1 encoder can be loaded; loads it the first time.
bool AvifEncoderAvailable();

}  // namespace lumetta::codec
