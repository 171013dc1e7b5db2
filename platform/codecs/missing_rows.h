// What a cut-short or damaged file shows where its pixel data ran out: the
// same opaque mid-grey in every codec (the colour libjpeg and libwebp give
// such rows), so a partial upload reads the same whatever its format.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine.h"

namespace lumetta::engine {

inline constexpr uint32_t kMissingPixel = 0xFF808080u;

// Paints rows [from, surface.height) with kMissingPixel.
inline void FillMissingRows(Surface &surface, int from) {
    for (int y = std::max(from, 0); y < surface.height; ++y) {
        uint32_t *row = surface.row(y);
        std::fill(row, row + surface.width, kMissingPixel);
    }
}

}  // namespace lumetta::engine
