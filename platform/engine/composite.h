// Source-over compositing of premultiplied pixels onto a surface of any of
// the engine's formats.
#pragma once

#include <cstdint>

#include "engine.h"

namespace lumetta::engine {

// Blends n premultiplied B, G, R, A pixels over the target row y starting at
// column x. The span must lie inside the surface. `opaque` promises every
// source alpha is 255 (the pixels are then copied).
void CompositeRow(Surface &target, int x, int y, const uint8_t *premultiplied, int n, bool opaque);

// Blends one straight-alpha colour over n pixels of row y from column x.
void CompositeColor(Surface &target, int x, int y, int n, uint32_t argb);

// Premultiplied B, G, R, A bytes of a straight 0xAARRGGBB colour.
void PremultiplyColor(uint32_t argb, uint8_t out[4]);

struct ImageObject;

// Draws the rectangle (sx, sy, sw, sh) of an image, in the image's displayed
// pixels, scaled into the rectangle (dx, dy, dw, dh) of target, source-over,
// clipped to the target. What of the source rectangle lies outside the image
// draws nothing; filter taps never reach past the part inside it. Widths and
// heights must be positive. The image is decoded as small as the drawn size
// allows (shrink-on-load).
Status DrawImageOnto(Surface &target, ImageObject *image, double dx, double dy, double dw, double dh,
                     double sx, double sy, double sw, double sh);

}  // namespace lumetta::engine
