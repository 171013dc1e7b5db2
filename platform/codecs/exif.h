// A small reader for EXIF metadata (a TIFF structure of tagged fields):
// the orientation and the resolution of the image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetta::codec {

// Tags and field types of the EXIF structure that the codec layer reads or edits.
namespace exif_tag {
constexpr uint16_t kImageWidth = 0x0100;
constexpr uint16_t kImageLength = 0x0101;
constexpr uint16_t kStripOffsets = 0x0111;
constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kStripByteCounts = 0x0117;
constexpr uint16_t kXResolution = 0x011A;
constexpr uint16_t kYResolution = 0x011B;
constexpr uint16_t kResolutionUnit = 0x0128;
constexpr uint16_t kPreviewOffset = 0x0201;  // JPEGInterchangeFormat
constexpr uint16_t kPreviewLength = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint16_t kExifIfd = 0x8769;
constexpr uint16_t kGpsIfd = 0x8825;
constexpr uint16_t kPixelXDimension = 0xA002;
constexpr uint16_t kPixelYDimension = 0xA003;
constexpr uint16_t kInteropIfd = 0xA005;
}  // namespace exif_tag
namespace exif_type {
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kIfd = 13;
}  // namespace exif_type

// The block's bytes read in its byte order; offsets are checked with Has
// before they are read.
struct ExifBytes {
    const uint8_t *p;
    size_t n;
    bool little;

    bool Has(uint64_t offset, uint64_t bytes) const { return offset <= n && bytes <= n - offset; }
    uint16_t U16(size_t o) const {
        return little ? uint16_t(p[o] | (p[o + 1] << 8)) : uint16_t((p[o] << 8) | p[o + 1]);
    }
    uint32_t U32(size_t o) const {
        const uint32_t a = p[o], b = p[o + 1], c = p[o + 2], d = p[o + 3];
        return little ? a | (b << 8) | (c << 16) | (d << 24) : (a << 24) | (b << 16) | (c << 8) | d;
    }
};

// Bytes per value of a TIFF field type (0: a type this reader doesn't know).
size_t ExifTypeSize(uint16_t type);

struct ExifInfo {
    int orientation = 1;         // 1..8; 1 when absent or out of range
    bool hasResolution = false;  // XResolution (and YResolution) in inches or centimetres
    float dpiX = 0.0f;           // dots per inch, when hasResolution
    float dpiY = 0.0f;
};

// Parses the first image file directory of an EXIF block: the TIFF header
// ("II*\0" or "MM\0*"), optionally preceded by the "Exif\0\0" identifier that
// JPEG's APP1 segment and some other containers put before it. Every offset
// is checked against the block, so any bytes are safe to pass. False when the
// block is not EXIF; *out then holds the defaults. Fields that are missing or
// malformed keep their defaults.
bool ParseExif(const uint8_t *data, size_t size, ExifInfo *out);

}  // namespace lumetta::codec
