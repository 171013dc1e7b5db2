// Colour management: pixels described by an embedded ICC profile become
// sRGB, and CMYK pixels become RGB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace lumetta::codec {

// Converts an opaque or straight-alpha surface (B, G, R, A bytes) from the
// colour space of an RGB or greyscale ICC profile to sRGB, in place; alpha
// is kept. Nothing is done (and false returned) when the profile is sRGB
// already, is not RGB or grey, cannot be parsed, or the surface is
// premultiplied. Only the first `rows` rows are converted (all when
// negative). Safe for any bytes; thread-safe.
bool ConvertToSrgb(Surface &surface, const uint8_t *icc, size_t iccSize, int rows = -1);

// Whether a profile describes RGB pixels (its header's colour space), the
// only ones a decode that keeps the file's colours leaves as stored: an RGB
// surface can carry no grey or CMYK profile, so those pixels are converted
// whatever the decode keeps.
bool DescribesRgb(const uint8_t *icc, size_t iccSize);

// ConvertToSrgb, unless `keep` and the profile describes RGB pixels: then
// the pixels stay as the file stores them, for a save that writes the
// profile with them. True when the pixels are left described by the
// profile.
bool ConvertToSrgbUnlessKept(bool keep, Surface &surface, const uint8_t *icc, size_t iccSize, int rows = -1);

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
