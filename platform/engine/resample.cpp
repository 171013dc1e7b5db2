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

// The hot loops are compiled twice, for AVX2 and for the baseline, and the
// better one is picked when the library loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define LUMETTA_VECTOR_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define LUMETTA_VECTOR_CLONES
#endif

// Eight 32-bit lanes: two pixels of four channels. The compiler's generic
// vectors map onto whatever the clone targets (one AVX2 register, or two
// SSE registers).
typedef int32_t Lanes __attribute__((vector_size(32)));
// The helpers below are always inlined, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t Quad __attribute__((vector_size(16)));
[[gnu::always_inline]] inline Quad LoadQuad(const int32_t *p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline Lanes LoadLanes(const int32_t *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Each tap's weight repeated for the four channels, so two taps fill eight
// lanes: row i of the table holds taps * 4 entries.
std::unique_ptr<int32_t[]> LaneWeights(const FilterAxis &ax) {
    size_t cells = 0;
    if (!CheckedMul(size_t(ax.outSize), size_t(ax.taps) * 4, &cells)) return nullptr;
    auto lanes = AllocArray<int32_t>(cells);
    if (!lanes) return nullptr;
    for (size_t i = 0; i < cells; ++i) lanes[i] = ax.weights[i / 4];
    return lanes;
}

// A source row's window widened to 32 bits a channel, for the horizontal
// filter (a plain loop the compiler vectorises).
LUMETTA_VECTOR_CLONES
void WidenRow(const uint8_t *__restrict in, int32_t *__restrict out, int values) {
    for (int i = 0; i < values; ++i) out[i] = in[i];
}

// One row through the horizontal filter; `row` holds the window's pixels
// widened, and the taps' starts are relative to the window.
LUMETTA_VECTOR_CLONES
void FilterRowH(const int32_t *__restrict row, const FilterAxis &ax, const int32_t *__restrict lanes,
                uint8_t *__restrict out) {
    const size_t stride = size_t(ax.taps) * 4;
    for (int i = 0; i < ax.outSize; ++i) {
        const int32_t *p = row + size_t(ax.start[i]) * 4;
        const int32_t *w = lanes + size_t(i) * stride;
        const int n = ax.count[i] * 4;
        Lanes acc = {};
        int j = 0;
        for (; j + 8 <= n; j += 8) acc += LoadLanes(p + j) * LoadLanes(w + j);
        Quad lo, hi;
        std::memcpy(&lo, &acc, sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const char *>(&acc) + sizeof lo, sizeof hi);
        Quad v = lo + hi + kHalf;
        if (j < n) v += LoadQuad(p + j) * LoadQuad(w + j);
        v >>= kWeightBits;
        v = v < 0 ? 0 : v;
        v = v > 255 ? 255 : v;
        for (int c = 0; c < 4; ++c) out[4 * i + c] = uint8_t(v[c]);
    }
}

// acc[t] += w * row[t]: one tap of the vertical filter over a whole row.
LUMETTA_VECTOR_CLONES
void AccumulateRow(const uint8_t *__restrict row, int32_t w, int32_t *__restrict acc, int values) {
    for (int t = 0; t < values; ++t) acc[t] += w * int32_t(row[t]);
}

LUMETTA_VECTOR_CLONES
void FinishRow(const int32_t *__restrict acc, uint8_t *__restrict out, int values) {
    for (int t = 0; t < values; ++t) out[t] = Clamp8((acc[t] + kHalf) >> kWeightBits);
}

// One output row from `n` horizontally filtered rows.
void FilterRowV(const uint8_t *const *rows, const int32_t *w, int n, int values, int32_t *acc, uint8_t *out,
                bool premultiplied) {
    std::memset(acc, 0, size_t(values) * sizeof(int32_t));
    for (int k = 0; k < n; ++k) AccumulateRow(rows[k], w[k], acc, values);
    FinishRow(acc, out, values);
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
    const Surface &src = *job.source;
    if (job.x0 < 0 || job.y0 < 0 || job.x1 > src.width || job.y1 > src.height || job.x1 <= job.x0 ||
        job.y1 <= job.y0)
        return InvalidParameter;

    if (job.scaleX == 1.0 && job.scaleY == 1.0 && WholePixel(job.originX) && WholePixel(job.originY) &&
        job.originX >= job.x0 && job.originY >= job.y0 && job.originX + job.outWidth <= job.x1 &&
        job.originY + job.outHeight <= job.y1)
        return CopyRows(job, sink);

    FilterAxis ax, ay;
    Status s = BuildFilterAxis(job.originX, job.scaleX, job.outWidth, job.x0, job.x1, &ax);
    if (s != Ok) return s;
    s = BuildFilterAxis(job.originY, job.scaleY, job.outHeight, job.y0, job.y1, &ay);
    if (s != Ok) return s;

    const int outW = job.outWidth;
    size_t rowBytes = 0, ringBytes = 0;
    if (!CheckedMul(size_t(outW), 4, &rowBytes) || !CheckedMul(rowBytes, size_t(ay.taps), &ringBytes))
        return OutOfMemory;
    const int ringRows = ay.taps;
    auto ring = AllocArray<uint8_t>(ringBytes);
    auto lanes = LaneWeights(ax);
    auto acc = AllocArray<int32_t>(rowBytes);
    auto outRow = AllocArray<uint8_t>(rowBytes);
    auto rowPtrs = AllocArray<const uint8_t *>(size_t(ringRows));
    const bool premul = NeedsPremultiply(src);
    const int srcSpan = job.x1 - job.x0;
    std::unique_ptr<uint8_t[]> line;
    if (premul) line = AllocArray<uint8_t>(size_t(srcSpan) * 4);
    auto wide = AllocArray<int32_t>(size_t(srcSpan) * 4);
    if (!ring || !lanes || !acc || !outRow || !rowPtrs || !wide || (premul && !line)) return OutOfMemory;

    // The horizontal filter reads the window's columns only: source pixel
    // x sits at (x - x0) * 4 of the widened row.
    for (int i = 0; i < ax.outSize; ++i) ax.start[i] -= job.x0;

    const bool opaque = src.opaque_format();
    int nextRow = job.y0;
    for (int y = 0; y < job.outHeight; ++y) {
        const int first = ay.start[y], n = ay.count[y];
        if (nextRow < first) nextRow = first;
        for (; nextRow < first + n; ++nextRow) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(src.row(nextRow)) + size_t(job.x0) * 4;
            if (premul) {
                PremultiplyRow(p, line.get(), srcSpan);
                p = line.get();
            }
            WidenRow(p, wide.get(), srcSpan * 4);
            FilterRowH(wide.get(), ax, lanes.get(), ring.get() + size_t(nextRow % ringRows) * rowBytes);
        }
        for (int k = 0; k < n; ++k) rowPtrs[k] = ring.get() + size_t((first + k) % ringRows) * rowBytes;
        FilterRowV(rowPtrs.get(), ay.weights.get() + size_t(y) * size_t(ay.taps), n, outW * 4, acc.get(),
                   outRow.get(), !opaque);
        sink.row(sink.context, y, outRow.get(), outW, opaque);
    }
    return Ok;
}

}  // namespace lumetta::engine
