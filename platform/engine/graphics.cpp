// Drawing contexts: rectangle fills with any brush and image drawing, both
// source-over and clipped to the bitmap the context draws on. Coordinates
// are the bitmap's pixels, moved by the context's world transform.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "composite.h"
#include "objects.h"

namespace lumetta::engine {

using namespace Gdiplus;

GraphicsObject *AsGraphics(GpGraphics *graphics) {
    return graphics ? dynamic_cast<GraphicsObject *>(graphics) : nullptr;
}

namespace {

bool IsTranslation(const MatrixObject &m) { return m.m11 == 1 && m.m12 == 0 && m.m21 == 0 && m.m22 == 1; }

// The drawing surface of a context.
Status TargetOf(GraphicsObject *g, Surface **out) {
    if (!g || !g->target) return InvalidParameter;
    return ImagePixelsFull(g->target, out);
}

int ClampToInt(double v) { return int(std::clamp(v, double(INT_MIN / 2), double(INT_MAX / 2))); }

// Fills the pixels whose centres lie in [x0, x1) x [y0, y1).
Status FillAxisAligned(Surface &s, const GpBrush *brush, double x0, double y0, double x1, double y1) {
    const int X0 = std::max(ClampToInt(std::ceil(x0 - 0.5)), 0);
    const int X1 = std::min(ClampToInt(std::ceil(x1 - 0.5)), s.width);
    const int Y0 = std::max(ClampToInt(std::ceil(y0 - 0.5)), 0);
    const int Y1 = std::min(ClampToInt(std::ceil(y1 - 0.5)), s.height);
    if (X0 >= X1 || Y0 >= Y1) return Ok;
    if (auto *solid = dynamic_cast<const SolidBrushObject *>(brush)) {
        for (int y = Y0; y < Y1; ++y) CompositeColor(s, X0, y, X1 - X0, solid->color);
        return Ok;
    }
    // A tiled brush: its 8 colours of each row are looked up once per row.
    for (int y = Y0; y < Y1; ++y) {
        ARGB tile[8];
        bool opaque = true;
        for (int k = 0; k < 8; ++k) {
            tile[k] = BrushColorAt(brush, k, y);
            opaque = opaque && (tile[k] >> 24) == 255;
        }
        uint32_t *row = s.row(y);
        for (int x = X0; x < X1; ++x) {
            if (opaque)
                row[x] = tile[x & 7];
            else
                CompositeColor(s, x, y, 1, tile[x & 7]);
        }
    }
    return Ok;
}

// Fills the rectangle as the world transform turns it: every pixel whose
// centre maps back inside the rectangle.
Status FillTransformed(Surface &s, const GpBrush *brush, const MatrixObject &m, double x, double y, double w,
                       double h) {
    const double det = double(m.m11) * m.m22 - double(m.m12) * m.m21;
    if (std::fabs(det) < 1e-12) return Ok;
    const double cx[4] = {x, x + w, x, x + w}, cy[4] = {y, y, y + h, y + h};
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (int i = 0; i < 4; ++i) {
        const double tx = m.m11 * cx[i] + m.m21 * cy[i] + m.dx, ty = m.m12 * cx[i] + m.m22 * cy[i] + m.dy;
        minX = std::min(minX, tx), maxX = std::max(maxX, tx);
        minY = std::min(minY, ty), maxY = std::max(maxY, ty);
    }
    const int X0 = std::max(ClampToInt(std::floor(minX)), 0), X1 = std::min(ClampToInt(std::ceil(maxX)), s.width);
    const int Y0 = std::max(ClampToInt(std::floor(minY)), 0), Y1 = std::min(ClampToInt(std::ceil(maxY)), s.height);
    for (int py = Y0; py < Y1; ++py) {
        for (int px = X0; px < X1; ++px) {
            const double qx = px + 0.5 - m.dx, qy = py + 0.5 - m.dy;
            const double ux = (m.m22 * qx - m.m21 * qy) / det, uy = (-m.m12 * qx + m.m11 * qy) / det;
            if (ux >= x && ux < x + w && uy >= y && uy < y + h)
                CompositeColor(s, px, py, 1, BrushColorAt(brush, px, py));
        }
    }
    return Ok;
}

// Whole pixels of a translation, when it moves by whole pixels.
bool WholeOffset(const MatrixObject &m, int *dx, int *dy) {
    if (!IsTranslation(m) || !(std::fabs(m.dx) < 1e9f) || !(std::fabs(m.dy) < 1e9f) || m.dx != std::floor(m.dx) ||
        m.dy != std::floor(m.dy))
        return false;
    *dx = int(m.dx);
    *dy = int(m.dy);
    return true;
}

// Clips (x, y, w, h) to the image; false when nothing of it is left.
bool ClipToImage(const ImageObject &image, int64_t x, int64_t y, int64_t w, int64_t h, PendingDraw *d) {
    const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + w, image.Width());
    const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + h, image.Height());
    if (x0 >= x1 || y0 >= y1) return false;
    d->x = int(x0), d->y = int(y0), d->width = int(x1 - x0), d->height = int(y1 - y0);
    return true;
}

// Keeps a solid fill of an image whose rows are still in its file for when
// they are read (see PendingDraw). False when the fill is to be made now.
bool FillWaits(GraphicsObject *g, const GpBrush *brush, INT x, INT y, INT width, INT height, Status *status) {
    const auto *solid = dynamic_cast<const SolidBrushObject *>(brush);
    int dx = 0, dy = 0;
    if (!solid || !DrawingsCanWait(*g->target) || !WholeOffset(g->world, &dx, &dy)) return false;
    PendingDraw d;
    d.color = solid->color;
    *status = Ok;
    if (!ClipToImage(*g->target, int64_t(x) + dx, int64_t(y) + dy, width, height, &d)) return true;
    *status = AddPendingDraw(*g->target, std::move(d));
    return true;
}

// The same for an image drawn unscaled at a whole-pixel position from a
// rectangle inside it: the part that lands on the target is copied now (the
// image drawn may be gone by the time the rows are read).
bool DrawWaits(GraphicsObject *g, ImageObject *source, INT x, INT y, INT sx, INT sy, INT w, INT h, Status *status) {
    int dx = 0, dy = 0;
    if (source == g->target || !DrawingsCanWait(*g->target) || !WholeOffset(g->world, &dx, &dy)) return false;
    if (sx < 0 || sy < 0 || int64_t(sx) + w > source->Width() || int64_t(sy) + h > source->Height()) return false;
    *status = Ok;
    PendingDraw d;
    if (!ClipToImage(*g->target, int64_t(x) + dx, int64_t(y) + dy, w, h, &d)) return true;
    const int fromX = sx + (d.x - (x + dx)), fromY = sy + (d.y - (y + dy));
    Surface *pixels = nullptr;
    const PixelRect region{fromX, fromY, d.width, d.height};
    *status = ImagePixels(source, source->Width(), source->Height(), &pixels, fromY + d.height, &region,
                          Colours::Srgb);
    if (*status != Ok) return true;
    // The surface may hold only a part of the image, from (ox, oy) on.
    const DecodedPart &decoded = source->decoded;
    const int ox = decoded.part ? decoded.x : 0, oy = decoded.part ? decoded.y : 0;
    if (fromX < ox || fromY < oy || int64_t(fromX) + d.width > int64_t(ox) + pixels->width ||
        int64_t(fromY) + d.height > int64_t(oy) + pixels->height ||
        (!decoded.part && pixels->width != source->Width())) {
        *status = GenericError;
        return true;
    }
    std::shared_ptr<ImageObject> part(new (std::nothrow) ImageObject);
    if (!part) {
        *status = OutOfMemory;
        return true;
    }
    *status = StatusOf(Surface::Allocate(d.width, d.height, pixels->format, &part->pixels));
    if (*status != Ok) return true;
    for (int row = 0; row < d.height; ++row)
        std::memcpy(part->pixels.row(row), pixels->row(fromY - oy + row) + (fromX - ox), size_t(d.width) * 4);
    part->decoded = DecodedPart{1, d.width, d.height, 0, 0, false};
    d.image = std::move(part);
    *status = AddPendingDraw(*g->target, std::move(d));
    return true;
}

// A context mode from its first valid value (0) to `last`.
template <typename Mode>
Status TakeMode(GpGraphics *graphics, Mode mode, Mode last) {
    return AsGraphics(graphics) && int(mode) >= 0 && mode <= last ? Ok : InvalidParameter;
}

}  // namespace

}  // namespace lumetta::engine

namespace Gdiplus::DllExports {

using namespace lumetta::engine;

extern "C" {

GpStatus WINGDIPAPI GdipGetImageGraphicsContext(GpImage *image, GpGraphics **graphics) {
    if (!graphics) return InvalidParameter;
    *graphics = nullptr;
    ImageObject *object = AsImage(image);
    if (!object) return InvalidParameter;
    // Drawing changes the pixels: they are needed at full size, unless the
    // drawings can wait for the rows to be read.
    if (!DrawingsCanWait(*object)) {
        Surface *pixels = nullptr;
        Status status = ImagePixelsFull(object, &pixels);
        if (status != Ok) return status;
    }
    auto *g = new (std::nothrow) GraphicsObject;
    if (!g) return OutOfMemory;
    g->target = object;
    *graphics = g;
    return Ok;
}

GpStatus WINGDIPAPI GdipDeleteGraphics(GpGraphics *graphics) {
    GraphicsObject *g = AsGraphics(graphics);
    if (!g) return InvalidParameter;
    delete g;
    return Ok;
}

GpStatus WINGDIPAPI GdipSetSmoothingMode(GpGraphics *graphics, SmoothingMode smoothingMode) {
    GraphicsObject *g = AsGraphics(graphics);
    if (!g || smoothingMode < SmoothingModeDefault || smoothingMode > SmoothingModeAntiAlias)
        return InvalidParameter;
    g->smoothing = smoothingMode;
    return Ok;
}

GpStatus WINGDIPAPI GdipSetTextRenderingHint(GpGraphics *graphics, TextRenderingHint mode) {
    GraphicsObject *g = AsGraphics(graphics);
    if (!g || mode < TextRenderingHintSystemDefault || mode > TextRenderingHintClearTypeGridFit)
        return InvalidParameter;
    g->textHint = mode;
    return Ok;
}

// The engine's resampler, pixel grid and blending are the same whatever mode
// is asked for: a valid mode is taken and changes nothing.
GpStatus WINGDIPAPI GdipSetInterpolationMode(GpGraphics *graphics, InterpolationMode interpolationMode) {
    return TakeMode(graphics, interpolationMode, InterpolationModeHighQualityBicubic);
}

GpStatus WINGDIPAPI GdipSetPixelOffsetMode(GpGraphics *graphics, PixelOffsetMode pixelOffsetMode) {
    return TakeMode(graphics, pixelOffsetMode, PixelOffsetModeHalf);
}

GpStatus WINGDIPAPI GdipSetCompositingQuality(GpGraphics *graphics, CompositingQuality compositingQuality) {
    return TakeMode(graphics, compositingQuality, CompositingQualityAssumeLinear);
}

GpStatus WINGDIPAPI GdipFillRectangleI(GpGraphics *graphics, GpBrush *brush, INT x, INT y, INT width,
                                       INT height) {
    GraphicsObject *g = AsGraphics(graphics);
    if (!g || !g->target || !brush) return InvalidParameter;
    if (width <= 0 || height <= 0) return Ok;
    Status status = Ok;
    if (FillWaits(g, brush, x, y, width, height, &status)) return status;
    Surface *s = nullptr;
    status = TargetOf(g, &s);
    if (status != Ok) return status;
    const MatrixObject &m = g->world;
    if (IsTranslation(m))
        return FillAxisAligned(*s, brush, double(x) + m.dx, double(y) + m.dy, double(x) + width + m.dx,
                               double(y) + height + m.dy);
    return FillTransformed(*s, brush, m, x, y, width, height);
}

GpStatus WINGDIPAPI GdipDrawImageRectRectI(GpGraphics *graphics, GpImage *image, INT dstx, INT dsty,
                                           INT dstwidth, INT dstheight, INT srcx, INT srcy, INT srcwidth,
                                           INT srcheight, GpUnit srcUnit,
                                           GDIPCONST GpImageAttributes *imageAttributes,
                                           DrawImageAbort callback, VOID *callbackData) {
    GraphicsObject *g = AsGraphics(graphics);
    ImageObject *source = AsImage(image);
    if (!g || !source) return InvalidParameter;
    if (srcUnit != UnitPixel) return NotImplemented;
    if (dstwidth == 0 || dstheight == 0 || srcwidth == 0 || srcheight == 0) return Ok;
    // Mirrored rectangles (negative sizes) are not offered.
    if (dstwidth < 0 || dstheight < 0 || srcwidth < 0 || srcheight < 0) return NotImplemented;
    if (!g->target) return InvalidParameter;
    if (LossyOrigin(*source)) g->target->lossyDrawn = true;
    Status status = Ok;
    if (dstwidth == srcwidth && dstheight == srcheight &&
        DrawWaits(g, source, dstx, dsty, srcx, srcy, srcwidth, srcheight, &status))
        return status;
    Surface *s = nullptr;
    status = TargetOf(g, &s);
    if (status != Ok) return status;
    const MatrixObject &m = g->world;
    // Translation and axis scaling; turned drawing is not offered.
    if (m.m12 != 0 || m.m21 != 0 || !(m.m11 > 0) || !(m.m22 > 0)) return NotImplemented;
    return DrawImageOnto(*s, source, double(dstx) * m.m11 + m.dx, double(dsty) * m.m22 + m.dy,
                         double(dstwidth) * m.m11, double(dstheight) * m.m22, srcx, srcy, srcwidth, srcheight);
}

GpStatus WINGDIPAPI GdipDrawImageRectI(GpGraphics *graphics, GpImage *image, INT x, INT y, INT width,
                                       INT height) {
    ImageObject *source = AsImage(image);
    if (!source) return InvalidParameter;
    return GdipDrawImageRectRectI(graphics, image, x, y, width, height, 0, 0, source->Width(), source->Height(),
                                  UnitPixel, nullptr, nullptr, nullptr);
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
