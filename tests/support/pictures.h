// Pictures for host tests, read and written WITHOUT the library under test:
// libpng, libjpeg, giflib and libtiff directly, and a small BMP reader of
// its own, so a fault of the engine's codecs can't hide in its own oracle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetta::test {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;  // 0xAARRGGBB, not premultiplied, rows top to bottom
    std::string format;          // "png", "jpeg", "gif", "tiff" or "bmp" when read from a file
    double dpi = 0;              // horizontal resolution the file states, 0 when none

    Picture() = default;
    Picture(int w, int h, uint32_t fill = 0) : width(w), height(h), argb(size_t(w) * size_t(h), fill) {}
    uint32_t &at(int x, int y) { return argb[size_t(y) * size_t(width) + size_t(x)]; }
    uint32_t at(int x, int y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
};

// Decodes a file by its content (first frame of a GIF, first page of a
// TIFF); nullopt when it is none of the five formats or does not decode.
std::optional<Picture> ReadPicture(const std::string &path);

// Test fixtures. PNG keeps alpha; JPEG stores RGB at the quality given.
bool WritePng(const std::string &path, const Picture &picture);
bool WriteJpeg(const std::string &path, const Picture &picture, int quality = 95);

// An opaque picture with no symmetry: four blocks of clearly different
// colours split off-centre, so every rotation and mirror of it differs and
// lossy formats still keep each block's colour.
Picture Blocks(int width, int height);

// Opaque pixels of many values (a linear congruential sequence from `seed`):
// hard to compress, so that its files take a few bytes a pixel.
Picture Noise(int width, int height, uint32_t seed = 12345);

// What the clockwise rotation codes 0..7 (then a left-right mirror for
// 4..7) make of a picture, computed here independently.
Picture RotateFlip(const Picture &picture, int code);

// Largest difference of any channel over all pixels; pixels whose alpha is
// 0 in both compare equal whatever their colour. INT32_MAX when the sizes
// differ. With a margin, only pixels whose neighbourhood of that radius in
// `expected` is one colour take part: lossy codecs blur sharp edges.
int MaxDifference(const Picture &actual, const Picture &expected, int margin = 0);

}  // namespace lumetta::test
