// Colour reduction for palette formats (GIF): the exact palette of an image
// with few colours, an adaptive palette for the rest, and the mapping of
// pixels to palette indices with error diffusion.
//
// Pixels are read as straight alpha (a premultiplied surface is converted on
// the fly). A pixel with alpha below 128 counts as transparent; every other
// pixel as its opaque colour.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

inline constexpr int kTransparentThreshold = 128;

struct Palette {
    int count = 0;  // colours in use, 0..256, the transparent entry included
    uint8_t rgb[256][3] = {};
    int transparent = -1;  // index of the transparent entry, or -1
};

// Straight-alpha 0xAARRGGBB of a pixel of any of the engine's formats.
uint32_t StraightPixel(const Surface &s, int x, int y);

// When the image has at most 256 colours (all transparent pixels counting as
// one), fills *out with them in order of first appearance and returns true.
bool ExactPalette(const Surface &s, Palette *out);

// The exact palette of an image handed out a strip at a time, as
// ExactPalette finds it: each strip's rows added in order.
class ExactCollector {
  public:
    ExactCollector();
    // False once the image has more than 256 colours.
    bool Add(const Surface &s, int rows);
    const Palette &palette() const { return palette_; }

  private:
    uint32_t keys_[1024];
    Palette palette_;
    bool full_ = false;
};

// Maps pixels to the indices of an exact palette, one row at a time.
class ExactMapper {
  public:
    explicit ExactMapper(const Palette &palette);
    bool ok() const { return ok_; }
    void MapRow(const Surface &s, int y, uint8_t *indices) const;

  private:
    static constexpr uint32_t kSlots = 1024;
    uint32_t keys_[kSlots];
    uint8_t values_[kSlots];
    bool ok_ = true;
};

// An adaptive palette of at most `colors` entries (2..256) for a
// photograph-like image: variance-minimising box splits of a colour
// histogram in a perceptually weighted RGB space, refined by a few rounds of
// k-means. Large images are sampled. When the image has transparent pixels
// the last entry is kept for them. False only when memory ran out.
bool AdaptivePalette(const Surface &s, int colors, Palette *out);

// Serpentine Floyd–Steinberg error diffusion onto a palette, row by row
// from the top. Transparent pixels get the palette's transparent index and
// neither take nor pass on error.
class Ditherer {
  public:
    Ditherer() = default;
    // False when memory ran out.
    bool Init(const Palette &palette, int width);
    void MapRow(const Surface &s, int y, uint8_t *indices);

  private:
    int Nearest(int r, int g, int b);

    Palette palette_;
    int width_ = 0;
    int colours_ = 0;  // opaque entries searched (the transparent one skipped)
    uint8_t order_[256] = {};
    std::unique_ptr<int16_t[]> cache_;   // 6 bits a channel -> index, -1 unknown
    std::unique_ptr<int32_t[]> errors_;  // two rows of (width + 2) x 3 errors, in 1/16
};

}  // namespace lumetta::codec
