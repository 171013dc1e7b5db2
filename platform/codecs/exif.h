// A small reader for EXIF metadata (a TIFF structure of tagged fields):
// the orientation and the resolution of the image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetta::codec {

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
