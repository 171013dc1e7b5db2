// Solid and hatch brushes. A hatch brush is an 8 x 8 tile of foreground and
// background pixels, repeated from the canvas origin, not antialiased.
#include <new>

#include "objects.h"

using namespace Gdiplus;

namespace lumetta::engine {

namespace {

// Tiles, one byte a row, bit 7 = column 0; a set bit is the foreground.
using Tile = unsigned char[8];

// Eleven scattered single dots, no two touching (the tile wraps), no line.
constexpr Tile kSmallConfetti = {0x84, 0x20, 0x01, 0x48, 0x02, 0x10, 0x41, 0x10};
// Larger confetti: pairs of pixels.
constexpr Tile kLargeConfetti = {0xC0, 0x0C, 0x00, 0x63, 0x00, 0x30, 0x06, 0x00};
constexpr Tile kHorizontal = {0xFF, 0, 0, 0, 0, 0, 0, 0};
constexpr Tile kVertical = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
// Forward diagonal: down to the right.
constexpr Tile kForward = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
constexpr Tile kBackward = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
constexpr Tile kCross = {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
constexpr Tile kDiagonalCross = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
// Styles without a tile of their own: a 50 % checkerboard.
constexpr Tile kFallback = {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55};

constexpr int kHatchStyleMax = 52;

const unsigned char *TileFor(HatchStyle style) {
    switch (style) {
    case HatchStyleHorizontal: return kHorizontal;
    case HatchStyleVertical: return kVertical;
    case HatchStyleForwardDiagonal: return kForward;
    case HatchStyleBackwardDiagonal: return kBackward;
    case HatchStyleCross: return kCross;
    case HatchStyleDiagonalCross: return kDiagonalCross;
    case HatchStyleSmallConfetti: return kSmallConfetti;
    case HatchStyleLargeConfetti: return kLargeConfetti;
    default: return kFallback;
    }
}

}  // namespace

ARGB BrushColorAt(const GpBrush *brush, int x, int y) {
    if (auto *solid = dynamic_cast<const SolidBrushObject *>(brush)) return solid->color;
    if (auto *hatch = dynamic_cast<const HatchBrushObject *>(brush)) {
        const unsigned char *tile = TileFor(hatch->style);
        const bool fore = (tile[y & 7] >> (7 - (x & 7))) & 1;
        return fore ? hatch->foreground : hatch->background;
    }
    return 0;
}

}  // namespace lumetta::engine

namespace Gdiplus::DllExports {

using namespace lumetta::engine;

extern "C" {

GpStatus WINGDIPAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush) {
    if (!brush) return InvalidParameter;
    *brush = nullptr;
    auto *b = new (std::nothrow) SolidBrushObject;
    if (!b) return OutOfMemory;
    b->color = color;
    *brush = b;
    return Ok;
}

GpStatus WINGDIPAPI GdipCreateHatchBrush(GpHatchStyle hatchstyle, ARGB forecol, ARGB backcol, GpHatch **brush) {
    if (!brush) return InvalidParameter;
    *brush = nullptr;
    if (int(hatchstyle) < 0 || int(hatchstyle) > kHatchStyleMax) return InvalidParameter;
    auto *b = new (std::nothrow) HatchBrushObject;
    if (!b) return OutOfMemory;
    b->style = hatchstyle;
    b->foreground = forecol;
    b->background = backcol;
    *brush = b;
    return Ok;
}

GpStatus WINGDIPAPI GdipDeleteBrush(GpBrush *brush) {
    if (!brush) return InvalidParameter;
    delete brush;
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
