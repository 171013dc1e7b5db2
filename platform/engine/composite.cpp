// Source-over: result = source + target * (1 - source alpha), in
// premultiplied terms. Opaque targets keep alpha 255; straight-alpha targets
// are premultiplied for the blend and divided back afterwards.
#include "composite.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "objects.h"
#include "resample.h"

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

inline uint32_t Div255(uint32_t v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

inline uint8_t Unpremultiply(uint32_t c, uint32_t a) {
    uint32_t v = (c * 255 + a / 2) / a;
    return uint8_t(v > 255 ? 255 : v);
}

enum class Kind { Opaque, Premultiplied, Straight };

Kind KindOf(const Surface &s) {
    if (s.opaque_format()) return Kind::Opaque;
    if (s.format == Gdiplus::PixelFormat32bppPARGB) return Kind::Premultiplied;
    return Kind::Straight;
}

// One pixel: s premultiplied, d in the target's own form.
inline void Blend(Kind kind, const uint8_t *s, uint8_t *d) {
    const uint32_t sa = s[3];
    if (sa == 0) return;
    if (sa == 255) {
        std::memcpy(d, s, 4);
        return;
    }
    const uint32_t inv = 255 - sa;
    switch (kind) {
    case Kind::Opaque:
        for (int c = 0; c < 3; ++c) d[c] = uint8_t(s[c] + Div255(d[c] * inv));
        d[3] = 255;
        break;
    case Kind::Premultiplied:
        for (int c = 0; c < 4; ++c) d[c] = uint8_t(s[c] + Div255(d[c] * inv));
        break;
    case Kind::Straight: {
        const uint32_t da = d[3];
        if (da == 255) {
            for (int c = 0; c < 3; ++c) d[c] = uint8_t(s[c] + Div255(d[c] * inv));
            break;
        }
        const uint32_t ra = sa + Div255(da * inv);
        for (int c = 0; c < 3; ++c) {
            uint32_t pc = s[c] + Div255(Div255(d[c] * da) * inv);
            d[c] = Unpremultiply(pc, ra);
        }
        d[3] = uint8_t(ra);
        break;
    }
    }
}

}  // namespace

void PremultiplyColor(uint32_t argb, uint8_t out[4]) {
    const uint32_t a = argb >> 24;
    out[0] = uint8_t(Div255((argb & 0xFF) * a));
    out[1] = uint8_t(Div255(((argb >> 8) & 0xFF) * a));
    out[2] = uint8_t(Div255(((argb >> 16) & 0xFF) * a));
    out[3] = uint8_t(a);
}

void CompositeRow(Surface &target, int x, int y, const uint8_t *src, int n, bool opaque) {
    uint8_t *d = reinterpret_cast<uint8_t *>(target.row(y)) + size_t(x) * 4;
    if (opaque) {
        // Opaque sources carry alpha 255 in every pixel already.
        std::memcpy(d, src, size_t(n) * 4);
        return;
    }
    const Kind kind = KindOf(target);
    for (int i = 0; i < n; ++i) Blend(kind, src + 4 * i, d + 4 * i);
}

void CompositeColor(Surface &target, int x, int y, int n, uint32_t argb) {
    uint8_t s[4];
    PremultiplyColor(argb, s);
    uint32_t *d = target.row(y) + x;
    if (s[3] == 255) {
        for (int i = 0; i < n; ++i) d[i] = argb;
        return;
    }
    if (s[3] == 0) return;
    const Kind kind = KindOf(target);
    for (int i = 0; i < n; ++i) Blend(kind, s, reinterpret_cast<uint8_t *>(d + i));
}

namespace {

struct CompositeSink {
    Surface *target;
    int x, y;
};

void CompositeSinkRow(void *context, int y, const uint8_t *pixels, int width, bool opaque) {
    auto *sink = static_cast<CompositeSink *>(context);
    CompositeRow(*sink->target, sink->x, sink->y + y, pixels, width, opaque);
}

// First destination pixel whose centre lies at or after edge.
int PixelFrom(double edge) {
    double v = std::ceil(edge - 0.5);
    return int(std::clamp(v, double(INT_MIN / 2), double(INT_MAX / 2)));
}

int SideFor(double v) { return int(std::clamp(std::ceil(v), 1.0, double(INT_MAX / 2))); }

}  // namespace

Status DrawImageOnto(Surface &target, ImageObject *image, double dx, double dy, double dw, double dh,
                     double sx, double sy, double sw, double sh) {
    if (!image || target.empty()) return InvalidParameter;
    if (!(dw > 0 && dh > 0 && sw > 0 && sh > 0)) return InvalidParameter;
    const int W = image->Width(), H = image->Height();
    if (W <= 0 || H <= 0) return InvalidParameter;

    // The part of the source rectangle that lies on the image, and where it
    // lands on the target.
    const double u0 = std::max(sx, 0.0), u1 = std::min(sx + sw, double(W));
    const double v0 = std::max(sy, 0.0), v1 = std::min(sy + sh, double(H));
    if (!(u0 < u1 && v0 < v1)) return Ok;
    const double kx = dw / sw, ky = dh / sh;
    const int X0 = std::max(PixelFrom(dx + (u0 - sx) * kx), 0);
    const int X1 = std::min(PixelFrom(dx + (u1 - sx) * kx), target.width);
    const int Y0 = std::max(PixelFrom(dy + (v0 - sy) * ky), 0);
    const int Y1 = std::min(PixelFrom(dy + (v1 - sy) * ky), target.height);
    if (X0 >= X1 || Y0 >= Y1) return Ok;

    // The whole image's size on the target decides how small it may decode.
    // Rows below those that land on the target, and below the filter's
    // reach past them (three source pixels, or three output pixels'
    // worth when shrinking), need not be decoded.
    const double lastRow = sy + (Y1 - dy) / ky + 3.0 * std::max(1.0, 1.0 / ky) + 2.0;
    // At full size only the window the resampler reads need be decoded.
    const int rowsNeeded = SideFor(std::min(v1, lastRow));
    const int left = int(std::floor(u0)), top = int(std::floor(v0));
    const PixelRect region{left, top, int(std::ceil(u1)) - left, std::max(rowsNeeded - top, 1)};
    Surface *pixels = nullptr;
    Status status = ImagePixels(image, SideFor(W * kx), SideFor(H * ky), &pixels, rowsNeeded, &region);
    if (status != Ok) return status;
    Surface copy;
    if (pixels == &target) {
        // Drawing an image onto itself: read from a snapshot.
        status = StatusOf(Surface::Allocate(target.width, target.height, target.format, &copy));
        if (status != Ok) return status;
        for (int y = 0; y < target.height; ++y)
            std::memcpy(copy.row(y), target.row(y), size_t(target.width) * 4);
        pixels = &copy;
    }
    // The decoded image's scale; its surface may hold only a part of it,
    // from (ox, oy) on.
    const int decodedWidth = image->partial ? image->decodedWidth : pixels->width;
    const int decodedHeight = image->partial ? image->decodedHeight : pixels->height;
    const int ox = image->partial ? image->decodedX : 0, oy = image->partial ? image->decodedY : 0;
    const double rx = double(decodedWidth) / W, ry = double(decodedHeight) / H;

    ResampleJob job;
    job.source = pixels;
    job.x0 = std::clamp(int(std::floor(u0 * rx)) - ox, 0, pixels->width - 1);
    job.x1 = std::clamp(int(std::ceil(u1 * rx)) - ox, job.x0 + 1, pixels->width);
    job.y0 = std::clamp(int(std::floor(v0 * ry)) - oy, 0, pixels->height - 1);
    job.y1 = std::clamp(int(std::ceil(v1 * ry)) - oy, job.y0 + 1, pixels->height);
    job.scaleX = rx / kx;
    job.scaleY = ry / ky;
    job.originX = rx * (sx + (X0 - dx) / kx) - ox;
    job.originY = ry * (sy + (Y0 - dy) / ky) - oy;
    job.outWidth = X1 - X0;
    job.outHeight = Y1 - Y0;
    CompositeSink sink{&target, X0, Y0};
    return Resample(job, RowSink{CompositeSinkRow, &sink});
}

}  // namespace lumetta::engine
