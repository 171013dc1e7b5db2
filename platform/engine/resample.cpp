// Separable two-pass resampling in fixed point. The horizontal pass runs
// only over the source rows that the vertical pass asks for, one row at a
// time into a ring of as many rows as the widest vertical window, so the
// memory used is a few output rows whatever the image size.
//
// The inner loops are plain integer loops over contiguous bytes, written so
// the compiler vectorises them (the file is built at -O3).
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

constexpr int32_t kOne = 1 << kWeightBits;
constexpr int32_t kHalf = 1 << (kWeightBits - 1);
constexpr double kPi = 3.14159265358979323846;

template <typename T>
std::unique_ptr<T[]> AllocArray(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

double Lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    double px = kPi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double CatmullRom(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

inline uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint32_t Div255(uint32_t v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

}  // namespace

void PremultiplyRow(const uint8_t *in, uint8_t *out, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t a = in[4 * i + 3];
        if (a == 255) {
            if (in != out) std::memcpy(out + 4 * i, in + 4 * i, 4);
            continue;
        }
        out[4 * i + 0] = uint8_t(Div255(in[4 * i + 0] * a));
        out[4 * i + 1] = uint8_t(Div255(in[4 * i + 1] * a));
        out[4 * i + 2] = uint8_t(Div255(in[4 * i + 2] * a));
        out[4 * i + 3] = uint8_t(a);
    }
}

Status BuildFilterAxis(double origin, double scale, int outSize, int lo, int hi, FilterAxis *axis) {
    if (!axis || outSize <= 0 || hi <= lo || !(scale > 0) || !std::isfinite(origin)) return InvalidParameter;
    const bool shrinking = scale > 1.0;
    const double stretch = shrinking ? scale : 1.0;
    const double support = shrinking ? 3.0 * scale : 2.0;
    int taps = int(std::ceil(2.0 * support)) + 1;
    taps = std::min(taps, hi - lo);
    size_t cells = 0;
    if (!CheckedMul(size_t(outSize), size_t(taps), &cells)) return OutOfMemory;
    axis->outSize = outSize;
    axis->taps = taps;
    axis->start = AllocArray<int32_t>(size_t(outSize));
    axis->count = AllocArray<int32_t>(size_t(outSize));
    axis->weights = AllocArray<int32_t>(cells);
    auto scratch = AllocArray<double>(size_t(taps));
    if (!axis->start || !axis->count || !axis->weights || !scratch) return OutOfMemory;

    for (int i = 0; i < outSize; ++i) {
        const double centre = origin + (i + 0.5) * scale;
        // Source pixel x has its centre at x + 0.5.
        double firstD = std::floor(centre - support + 0.5);
        int first = firstD < lo ? lo : (firstD > hi - 1 ? hi - 1 : int(firstD));
        double lastD = std::floor(centre + support + 0.5);
        int end = lastD > hi ? hi : (lastD < lo + 1 ? lo + 1 : int(lastD));
        if (end <= first) end = first + 1;
        if (end - first > taps) {
            // Keep the window centred when rounding made it one tap wider.
            int excess = end - first - taps;
            first += excess / 2;
            end = first + taps;
        }
        const int n = end - first;
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            double w = shrinking ? Lanczos3((first + k + 0.5 - centre) / stretch)
                                 : CatmullRom(first + k + 0.5 - centre);
            scratch[k] = w;
            sum += w;
        }
        int32_t *w = axis->weights.get() + size_t(i) * size_t(taps);
        if (!(sum > 1e-12)) {
            // The centre lies beyond the window: take the nearest pixel.
            int nearest = int(std::floor(centre));
            nearest = std::clamp(nearest, first, end - 1);
            for (int k = 0; k < taps; ++k) w[k] = 0;
            w[nearest - first] = kOne;
        } else {
            int32_t total = 0;
            int biggest = 0;
            for (int k = 0; k < n; ++k) {
                w[k] = int32_t(std::lround(scratch[k] / sum * kOne));
                total += w[k];
                if (std::abs(w[k]) > std::abs(w[biggest])) biggest = k;
            }
            // Rounding leaves a small remainder: the largest tap takes it, so
            // the taps sum to exactly one and flat areas stay exactly flat.
            w[biggest] += kOne - total;
            for (int k = n; k < taps; ++k) w[k] = 0;
        }
        axis->start[i] = first;
        axis->count[i] = n;
    }
    return Ok;
}

namespace {

// One row through the horizontal filter. `row` points at source pixel 0.
void FilterRowH(const uint8_t *row, const FilterAxis &ax, uint8_t *out) {
    const int taps = ax.taps;
    for (int i = 0; i < ax.outSize; ++i) {
        const uint8_t *p = row + size_t(ax.start[i]) * 4;
        const int32_t *w = ax.weights.get() + size_t(i) * size_t(taps);
        const int n = ax.count[i];
        int32_t acc[4] = {kHalf, kHalf, kHalf, kHalf};
        for (int k = 0; k < n; ++k) {
            const int32_t wk = w[k];
            for (int c = 0; c < 4; ++c) acc[c] += wk * int32_t(p[4 * k + c]);
        }
        for (int c = 0; c < 4; ++c) out[4 * i + c] = Clamp8(acc[c] >> kWeightBits);
    }
}

// One output row from `n` horizontally filtered rows.
void FilterRowV(const uint8_t *const *rows, const int32_t *w, int n, int32_t *acc, int values,
                uint8_t *out, bool premultiplied) {
    for (int t = 0; t < values; ++t) acc[t] = kHalf;
    for (int k = 0; k < n; ++k) {
        const uint8_t *r = rows[k];
        const int32_t wk = w[k];
        for (int t = 0; t < values; ++t) acc[t] += wk * int32_t(r[t]);
    }
    for (int t = 0; t < values; ++t) out[t] = Clamp8(acc[t] >> kWeightBits);
    if (premultiplied) {
        // Ringing may push a colour above its alpha; keep values valid.
        for (int t = 0; t < values; t += 4) {
            uint8_t a = out[t + 3];
            out[t + 0] = std::min(out[t + 0], a);
            out[t + 1] = std::min(out[t + 1], a);
            out[t + 2] = std::min(out[t + 2], a);
        }
    }
}

bool NeedsPremultiply(const Surface &s) { return s.format == Gdiplus::PixelFormat32bppARGB; }

// Averages whole bx x by boxes of the window into a new premultiplied (or
// opaque) surface; the last box of a row or column averages what is there.
Status BoxReduce(const Surface &src, int x0, int y0, int x1, int y1, int bx, int by, Surface *out) {
    const int w = x1 - x0, h = y1 - y0;
    const int rw = (w + bx - 1) / bx, rh = (h + by - 1) / by;
    PixelFormat fmt = src.opaque_format() ? Gdiplus::PixelFormat32bppRGB : Gdiplus::PixelFormat32bppPARGB;
    Status s = Surface::Allocate(rw, rh, fmt, out);
    if (s != Ok) return s;
    size_t sumCells = 0;
    if (!CheckedMul(size_t(rw), 4, &sumCells)) return OutOfMemory;
    auto sums = AllocArray<uint32_t>(sumCells);
    auto line = AllocArray<uint8_t>(size_t(w) * 4);
    if (!sums || !line) return OutOfMemory;
    const bool premul = NeedsPremultiply(src);
    for (int ry = 0; ry < rh; ++ry) {
        std::memset(sums.get(), 0, sumCells * sizeof(uint32_t));
        const int sy0 = y0 + ry * by, sy1 = std::min(y1, sy0 + by);
        for (int sy = sy0; sy < sy1; ++sy) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(src.row(sy)) + size_t(x0) * 4;
            if (premul) {
                PremultiplyRow(p, line.get(), w);
                p = line.get();
            }
            for (int rx = 0; rx < rw; ++rx) {
                const int n = std::min(bx, w - rx * bx);
                const uint8_t *q = p + size_t(rx) * size_t(bx) * 4;
                uint32_t acc[4] = {0, 0, 0, 0};
                for (int k = 0; k < n; ++k)
                    for (int c = 0; c < 4; ++c) acc[c] += q[4 * k + c];
                for (int c = 0; c < 4; ++c) sums[4 * rx + c] += acc[c];
            }
        }
        uint8_t *o = reinterpret_cast<uint8_t *>(out->row(ry));
        const uint32_t rows = uint32_t(sy1 - sy0);
        for (int rx = 0; rx < rw; ++rx) {
            const uint32_t n = uint32_t(std::min(bx, w - rx * bx)) * rows;
            for (int c = 0; c < 4; ++c) o[4 * rx + c] = uint8_t((sums[4 * rx + c] + n / 2) / n);
        }
    }
    return Ok;
}

// Exact copy at whole-pixel offsets: rows go straight to the sink.
Status CopyRows(const ResampleJob &job, const RowSink &sink) {
    const Surface &src = *job.source;
    const int ox = int(job.originX), oy = int(job.originY);
    const int w = job.outWidth;
    const bool premul = NeedsPremultiply(src);
    std::unique_ptr<uint8_t[]> line;
    if (premul) {
        line = AllocArray<uint8_t>(size_t(w) * 4);
        if (!line) return OutOfMemory;
    }
    for (int y = 0; y < job.outHeight; ++y) {
        const int sy = std::clamp(oy + y, job.y0, job.y1 - 1);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(src.row(sy)) + size_t(ox) * 4;
        if (premul) {
            PremultiplyRow(p, line.get(), w);
            p = line.get();
        }
        sink.row(sink.context, y, p, w, src.opaque_format());
    }
    return Ok;
}

bool WholePixel(double v) { return v == std::floor(v); }

}  // namespace

Status Resample(const ResampleJob &job, const RowSink &sink) {
    if (!job.source || job.source->empty() || !sink.row || job.outWidth <= 0 || job.outHeight <= 0)
        return InvalidParameter;
    const Surface &src0 = *job.source;
    if (job.x0 < 0 || job.y0 < 0 || job.x1 > src0.width || job.y1 > src0.height || job.x1 <= job.x0 ||
        job.y1 <= job.y0)
        return InvalidParameter;

    if (job.scaleX == 1.0 && job.scaleY == 1.0 && WholePixel(job.originX) && WholePixel(job.originY) &&
        job.originX >= job.x0 && job.originY >= job.y0 && job.originX + job.outWidth <= job.x1 &&
        job.originY + job.outHeight <= job.y1)
        return CopyRows(job, sink);

    // Large reductions: average boxes first, so the kernel has at most a
    // factor of about 6 left (and at least 3, which keeps its quality).
    ResampleJob work = job;
    Surface reduced;
    const int bx = job.scaleX >= 6.0 ? int(job.scaleX / 3.0) : 1;
    const int by = job.scaleY >= 6.0 ? int(job.scaleY / 3.0) : 1;
    if (bx > 1 || by > 1) {
        Status s = BoxReduce(src0, job.x0, job.y0, job.x1, job.y1, bx, by, &reduced);
        if (s != Ok) return s;
        work.source = &reduced;
        work.originX = (job.originX - job.x0) / bx;
        work.originY = (job.originY - job.y0) / by;
        work.scaleX = job.scaleX / bx;
        work.scaleY = job.scaleY / by;
        work.x0 = work.y0 = 0;
        work.x1 = reduced.width;
        work.y1 = reduced.height;
    }
    const Surface &src = *work.source;

    FilterAxis ax, ay;
    Status s = BuildFilterAxis(work.originX, work.scaleX, work.outWidth, work.x0, work.x1, &ax);
    if (s != Ok) return s;
    s = BuildFilterAxis(work.originY, work.scaleY, work.outHeight, work.y0, work.y1, &ay);
    if (s != Ok) return s;

    const int outW = work.outWidth;
    size_t rowBytes = 0, ringBytes = 0;
    if (!CheckedMul(size_t(outW), 4, &rowBytes) || !CheckedMul(rowBytes, size_t(ay.taps), &ringBytes))
        return OutOfMemory;
    const int ringRows = ay.taps;
    auto ring = AllocArray<uint8_t>(ringBytes);
    auto acc = AllocArray<int32_t>(rowBytes);
    auto outRow = AllocArray<uint8_t>(rowBytes);
    auto rowPtrs = AllocArray<const uint8_t *>(size_t(ringRows));
    const bool premul = NeedsPremultiply(src);
    const int srcSpan = work.x1 - work.x0;
    std::unique_ptr<uint8_t[]> line;
    if (premul) line = AllocArray<uint8_t>(size_t(srcSpan) * 4);
    if (!ring || !acc || !outRow || !rowPtrs || (premul && !line)) return OutOfMemory;

    // With a premultiplying copy of the window's columns, source pixel x
    // sits at line + (x - x0) * 4; shift the taps once instead.
    if (premul)
        for (int i = 0; i < ax.outSize; ++i) ax.start[i] -= work.x0;

    const bool opaque = src.opaque_format();
    int nextRow = work.y0;
    for (int y = 0; y < work.outHeight; ++y) {
        const int first = ay.start[y], n = ay.count[y];
        if (nextRow < first) nextRow = first;
        for (; nextRow < first + n; ++nextRow) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(src.row(nextRow));
            if (premul) {
                PremultiplyRow(p + size_t(work.x0) * 4, line.get(), srcSpan);
                p = line.get();
            }
            FilterRowH(p, ax, ring.get() + size_t(nextRow % ringRows) * rowBytes);
        }
        for (int k = 0; k < n; ++k) rowPtrs[k] = ring.get() + size_t((first + k) % ringRows) * rowBytes;
        FilterRowV(rowPtrs.get(), ay.weights.get() + size_t(y) * size_t(ay.taps), n, acc.get(), outW * 4,
                   outRow.get(), !opaque);
        sink.row(sink.context, y, outRow.get(), outW, opaque);
    }
    return Ok;
}

}  // namespace lumetta::engine
