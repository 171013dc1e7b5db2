// Source-over: result = source + target * (1 - source alpha), in
// premultiplied terms. Opaque targets keep alpha 255; straight-alpha targets
// are premultiplied for the blend and divided back afterwards.
#include "composite.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "objects.h"
#include "orientation.h"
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
    if (s.format == PixelLayout::Premultiplied) return Kind::Premultiplied;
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

// Where a drawing lands: the target rectangle (dx, dy) at kx, ky target
// pixels a source pixel from (sx, sy); the part [u0, u1) x [v0, v1) of the
// source rectangle that lies on the image, landing on the pixels
// [X0, X1) x [Y0, Y1) of the target.
struct DrawnPart {
    double dx, dy, sx, sy, kx, ky, u0, u1, v0, v1;
    int X0, X1, Y0, Y1;
};

// The resampling of the drawing from the image decoded at decodedWidth x
// decodedHeight (upright), whose rows at hand are a surface of width x
// height at (ox, oy) of it.
ResampleJob JobFor(const DrawnPart &p, int W, int H, int decodedWidth, int decodedHeight, int ox, int oy, int width,
                   int height) {
    const double rx = double(decodedWidth) / W, ry = double(decodedHeight) / H;
    ResampleJob job;
    job.x0 = std::clamp(int(std::floor(p.u0 * rx)) - ox, 0, width - 1);
    job.x1 = std::clamp(int(std::ceil(p.u1 * rx)) - ox, job.x0 + 1, width);
    job.y0 = std::clamp(int(std::floor(p.v0 * ry)) - oy, 0, height - 1);
    job.y1 = std::clamp(int(std::ceil(p.v1 * ry)) - oy, job.y0 + 1, height);
    job.scaleX = rx / p.kx;
    job.scaleY = ry / p.ky;
    job.originX = rx * (p.sx + (p.X0 - p.dx) / p.kx) - ox;
    job.originY = ry * (p.sy + (p.Y0 - p.dy) / p.ky) - oy;
    job.outWidth = p.X1 - p.X0;
    job.outHeight = p.Y1 - p.Y0;
    return job;
}

// One axis of a resampling, and the same seen from the other end of the
// axis (pixel x of n at n - 1 - x).
struct JobAxis {
    double origin, scale;
    int out, lo, hi;
};
JobAxis Mirrored(const JobAxis &a, int n) { return {n - a.origin - a.out * a.scale, a.scale, a.out, n - a.hi, n - a.lo}; }

// Output rows kept in a surface (for turning before they are drawn).
struct SurfaceSink {
    Surface *surface;
};

void SurfaceSinkRow(void *context, int y, const uint8_t *pixels, int width, bool) {
    auto *sink = static_cast<SurfaceSink *>(context);
    std::memcpy(sink->surface->row(y), pixels, size_t(width) * 4);
}

// Feeds the rows to the resampler until it has every row it needs.
Status Pump(RowSource &rows, RowResampler &resampler) {
    int y = 0;
    while (!resampler.Done()) {
        const Surface *strip = nullptr;
        int got = 0;
        const Status status = StatusOf(rows.Next(&strip, &got));
        if (status != Ok) return status;
        if (got <= 0) return GenericError;  // the rows ended before the resampler had what it needs
        for (int i = 0; i < got && !resampler.Done(); ++i)
            resampler.Add(y + i, reinterpret_cast<const uint8_t *>(strip->row(i)));
        y += got;
    }
    return Ok;
}

// The drawing made from the image's stored rows as they are decoded (the
// image is W x H displayed, at full size). An image stored turned or
// mirrored is resampled as stored, to the output rectangle seen the same
// way, and that small result is turned upright before it is drawn.
Status DrawRows(Surface &target, RowSource &rows, int orientation, const DrawnPart &part, int W, int H) {
    const bool transposed = orientation >= 5 && orientation <= 8;
    const int storedWidth = rows.Width(), storedHeight = rows.Height();
    const int width = transposed ? storedHeight : storedWidth, height = transposed ? storedWidth : storedHeight;
    const ResampleJob job = JobFor(part, W, H, width, height, 0, 0, width, height);
    RowResampler resampler;
    Status status;
    if (orientation < 2 || orientation > 8) {
        CompositeSink sink{&target, part.X0, part.Y0};
        status = resampler.Start(job, storedWidth, rows.Format(), RowSink{CompositeSinkRow, &sink});
        return status == Ok ? Pump(rows, resampler) : status;
    }
    // Stored column u and row v of displayed pixel (x, y): u runs along y
    // when the orientation transposes, and either may run backwards.
    const JobAxis x{job.originX, job.scaleX, job.outWidth, job.x0, job.x1};
    const JobAxis y{job.originY, job.scaleY, job.outHeight, job.y0, job.y1};
    JobAxis u = transposed ? y : x, v = transposed ? x : y;
    if (orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8) u = Mirrored(u, storedWidth);
    if (orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7) v = Mirrored(v, storedHeight);
    ResampleJob stored;
    stored.originX = u.origin, stored.scaleX = u.scale, stored.outWidth = u.out, stored.x0 = u.lo, stored.x1 = u.hi;
    stored.originY = v.origin, stored.scaleY = v.scale, stored.outHeight = v.out, stored.y0 = v.lo, stored.y1 = v.hi;
    const PixelLayout format = rows.Format();
    const bool opaque = LayoutOpaque(format);
    Surface turned;
    status = StatusOf(
        Surface::Allocate(u.out, v.out, opaque ? PixelLayout::Opaque24 : PixelLayout::Premultiplied, &turned));
    if (status != Ok) return status;
    SurfaceSink keep{&turned};
    status = resampler.Start(stored, storedWidth, format, RowSink{SurfaceSinkRow, &keep});
    if (status == Ok) status = Pump(rows, resampler);
    if (status == Ok) status = RotateFlipSurface(turned, UprightCode(orientation));
    if (status != Ok) return status;
    if (turned.width != job.outWidth || turned.height != job.outHeight) return GenericError;
    for (int r = 0; r < turned.height; ++r)
        CompositeRow(target, part.X0, part.Y0 + r, reinterpret_cast<const uint8_t *>(turned.row(r)), turned.width,
                     opaque);
    return Ok;
}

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
    const int targetWidth = SideFor(W * kx), targetHeight = SideFor(H * ky);
    const DrawnPart part{dx, dy, sx, sy, kx, ky, u0, u1, v0, v1, X0, X1, Y0, Y1};
    // The rows stream from the file through the resampler (those above the
    // part drawn are decoded and dropped, those below not decoded), unless
    // a part at full size can be decoded alone.
    const int shrink = DecodeShrink(*image, targetWidth, targetHeight);
    const bool whole = u0 == 0 && v0 == 0 && u1 == W && v1 == H;
    std::unique_ptr<RowSource> rows;
    if ((shrink > 1 || whole || !DecodesPartsAlone(*image)) && ImageRowsAt(image, shrink, &rows) == Ok) {
        // Rows from one decode of the whole picture serve the whole or a
        // shrunk image; a part at full size is decoded as a part.
        if (rows->Streams() || shrink > 1 || whole) return DrawRows(target, *rows, image->Info().orientation, part, W, H);
        rows.reset();
    }

    // Rows below those that land on the target, and below the filter's
    // reach past them (three source pixels, or three output pixels'
    // worth when shrinking), need not be decoded.
    const double reachX = 3.0 * std::max(1.0, 1.0 / kx) + 2.0, reachY = 3.0 * std::max(1.0, 1.0 / ky) + 2.0;
    const double lastRow = sy + (Y1 - dy) / ky + reachY;
    // At full size only the window the resampler reads need be decoded:
    // the pixels that land on the target, and the filter's reach around
    // them (an image that hangs far over the target's edges decodes what
    // shows).
    const int rowsNeeded = SideFor(std::min(v1, lastRow));
    const double firstRow = sy + (Y0 - dy) / ky - reachY;
    const double firstColumn = sx + (X0 - dx) / kx - reachX, lastColumn = sx + (X1 - dx) / kx + reachX;
    const int left = int(std::floor(std::max(u0, firstColumn))), top = int(std::floor(std::max(v0, firstRow)));
    const int right = std::max(int(std::ceil(std::min(u1, lastColumn))), left + 1);
    const PixelRect region{left, top, right - left, std::max(rowsNeeded - top, 1)};
    Surface *pixels = nullptr;
    Status status = ImagePixels(image, targetWidth, targetHeight, &pixels, rowsNeeded, &region, Colours::Srgb);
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
    const DecodedPart &d = image->decoded;
    const int decodedWidth = d.part ? d.width : pixels->width;
    const int decodedHeight = d.part ? d.height : pixels->height;
    const int ox = d.part ? d.x : 0, oy = d.part ? d.y : 0;
    ResampleJob job = JobFor(part, W, H, decodedWidth, decodedHeight, ox, oy, pixels->width, pixels->height);
    job.source = pixels;
    CompositeSink sink{&target, X0, Y0};
    return Resample(job, RowSink{CompositeSinkRow, &sink});
}

}  // namespace lumetta::engine
