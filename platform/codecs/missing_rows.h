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

// A decode that got `rows` rows of the surface: Ok when that is all of
// them, else the rest painted as missing and Incomplete with the rows it
// has.
inline Result RowsDecoded(Surface &surface, int rows) {
    if (rows >= surface.height) return Code::Ok;
    FillMissingRows(surface, rows);
    return Result::Incomplete(rows);
}

}  // namespace lumetta::codec
