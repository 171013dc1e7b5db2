// Conversions of one 0xAARRGGBB pixel between straight and premultiplied
// alpha.
#pragma once

#include <cstdint>

#include "engine.h"

namespace lumetta::engine {

inline uint32_t PremultiplyPixel(uint32_t argb) {
    const uint32_t a = argb >> 24;
    if (a == 255) return argb;
    if (a == 0) return 0;
    auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (mul((argb >> 16) & 255) << 16) | (mul((argb >> 8) & 255) << 8) | mul(argb & 255);
}

// Inverse of PremultiplyPixel, rounded to nearest; a fully transparent
// pixel comes out as 0 (transparent black).
inline uint32_t UnpremultiplyPixel(uint32_t pargb) {
    const uint32_t a = pargb >> 24;
    if (a == 255) return pargb;
    if (a == 0) return 0;
    auto div = [a](uint32_t c) {
        const uint32_t v = (c * 255 + a / 2) / a;
        return v > 255 ? 255u : v;
    };
    return (a << 24) | (div((pargb >> 16) & 255) << 16) | (div((pargb >> 8) & 255) << 8) | div(pargb & 255);
}

// True when some pixel of the surface is not fully opaque (encoders write
// an alpha channel only then).
inline bool SurfaceHasTranslucency(const Surface &s) {
    if (s.opaque_format()) return false;
    for (int y = 0; y < s.height; ++y) {
        const uint32_t *row = s.row(y);
        for (int x = 0; x < s.width; ++x)
            if ((row[x] >> 24) != 255) return true;
    }
    return false;
}

}  // namespace lumetta::engine
