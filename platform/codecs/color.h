// Colour management: pixels described by an embedded ICC profile become
// sRGB, and CMYK pixels become RGB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "codec/colours.h"

namespace lumetta::codec {

// CMYK pixels to opaque sRGB, in place: every 4 bytes of a row hold C, M, Y, K
// on input and come out as B, G, R, 255. `inverted` says the file stores
// 255 - ink (as Adobe's writers do). With a usable CMYK profile the
// conversion goes through it; without one each channel is
// (255 - ink) * (255 - K) / 255, the inverse of the plain RGB-to-CMYK split.
// Only the first `rows` rows are converted (all when negative).
void ConvertCmykToSrgb(Surface &surface, bool inverted, const uint8_t *icc, size_t iccSize, int rows = -1);

// The profile-less conversion for one row of `width` pixels, in place.
void CmykRowToBgra(uint8_t *row, int width, bool inverted);

}  // namespace lumetta::codec
