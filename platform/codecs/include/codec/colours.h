// Colour management the engine asks of the codec layer too: pixels
// described by an RGB or grey ICC profile taken to sRGB, and whether a
// profile describes RGB pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixels.h"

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

}  // namespace lumetta::codec
