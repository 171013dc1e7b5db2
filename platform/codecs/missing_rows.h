// What a cut-short or damaged file shows where its pixel data ran out: the
// same opaque mid-grey in every codec (the colour libjpeg and libwebp give
// such rows), so a partial upload reads the same whatever its format.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec/codec.h"

namespace lumetta::codec {

inline constexpr uint32_t kMissingPixel = 0xFF808080u;

// Paints rows [from, surface.height) with kMissingPixel.
inline void FillMissingRows(Surface &surface, int from) {
    for (int y = std::max(from, 0); y < surface.height; ++y) {
        uint32_t *row = surface.row(y);
        std::fill(row, row + surface.width, kMissingPixel);
    }
}

// Paints n pixels from p (part of a row, a band of rows) with kMissingPixel.
inline void FillMissing(uint32_t *p, size_t n) { std::fill_n(p, n, kMissingPixel); }

// Paints the rectangle at (x, y) of width x height, clipped to the surface
// (a frame, strip or tile whose data ran out).
inline void FillMissingRect(Surface &surface, int x, int y, int width, int height) {
    const int x0 = std::max(x, 0), x1 = std::min(x + width, surface.width);
    if (x0 >= x1) return;
    for (int row = std::max(y, 0); row < y + height && row < surface.height; ++row)
        FillMissing(surface.row(row) + x0, size_t(x1 - x0));
}

// A decode that got `rows` rows of the surface: Ok when that is all of
// them, else the rest painted as missing and Incomplete with the rows it
// has.
inline Result RowsDecoded(Surface &surface, int rows) {
    if (rows >= surface.height) return Code::Ok;
    FillMissingRows(surface, rows);
    return Result::Incomplete(rows);
}

}  // namespace lumetta::codec
