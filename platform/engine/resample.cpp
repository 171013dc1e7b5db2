// Separable two-pass resampling in fixed point. The horizontal pass runs
// only over the source rows that the vertical pass asks for, one row at a
// time into a ring of as many rows as the widest vertical window, so the
// memory used is a few output rows whatever the image size.
//
// The inner loops are plain integer loops over contiguous bytes, written so
// the compiler vectorises them (the file is built at -O3); on x86 the two
// passes over narrow windows use 16-bit multiply-adds written out (SSE2, or
// AVX2 where the processor has it), which give the same sums.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <immintrin.h>
#endif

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

}  // namespace

// The hot loops are compiled for AVX2, for SSE4.1 and for the baseline;
// the best the processor runs is picked when the library loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define LUMETTA_VECTOR_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define LUMETTA_VECTOR_CLONES
#endif

LUMETTA_VECTOR_CLONES
void PremultiplyRow(const uint8_t *in, uint8_t *out, int n) {
    // Two channels at a time in each 32-bit pixel (red and blue, 16 bits
    // apart, then green), each rounded exactly as c * a / 255; plain 32-bit
    // arithmetic on whole pixels, so the loop vectorises.
    for (int i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, in + 4 * size_t(i), 4);
        const uint32_t a = v >> 24;
        uint32_t rb = (v & 0x00FF00FFu) * a + 0x00800080u;
        rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
        uint32_t g = ((v >> 8) & 0xFFu) * a + 0x80u;
        g = ((g + (g >> 8)) >> 8) & 0xFFu;
        v = (a << 24) | (g << 8) | rb;
        std::memcpy(out + 4 * size_t(i), &v, 4);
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
        double sum = 0.0, magnitude = 0.0;
        for (int k = 0; k < n; ++k) {
            double w = shrinking ? Lanczos3((first + k + 0.5 - centre) / stretch)
                                 : CatmullRom(first + k + 0.5 - centre);
            scratch[k] = w;
            sum += w;
            magnitude += std::fabs(w);
        }
        int32_t *w = axis->weights.get() + size_t(i) * size_t(taps);
        if (!(sum > 0.0) || magnitude > 1.9 * sum) {
            // The centre lies so far beyond the window that only the tail
            // of the filter reaches it (lobes cancelling out): take the
            // nearest pixel. Below that bound no weight passes 16 bits and
            // no sum passes 32.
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

#ifndef __SSE2__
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

// A source row's window widened to 32 bits a channel, for the horizontal
// filter (a plain loop the compiler vectorises).
LUMETTA_VECTOR_CLONES
void WidenRow(const uint8_t *__restrict in, int32_t *__restrict out, int values) {
    for (int i = 0; i < values; ++i) out[i] = in[i];
}

// One row through the horizontal filter; `row` holds the window's pixels
// widened, and the taps' starts are relative to the window. Each pair of
// taps' weights is spread over the eight lanes as it is used, which keeps
// the table small enough to stay in cache.
LUMETTA_VECTOR_CLONES
void FilterRowH(const int32_t *__restrict row, const FilterAxis &ax, uint8_t *__restrict out) {
    const int taps = ax.taps;
    for (int i = 0; i < ax.outSize; ++i) {
        const int32_t *p = row + size_t(ax.start[i]) * 4;
        const int32_t *w = ax.weights.get() + size_t(i) * size_t(taps);
        const int n = ax.count[i];
        Lanes acc = {};
        int k = 0;
        for (; k + 2 <= n; k += 2) {
            const int32_t a = w[k], b = w[k + 1];
            const Lanes wv = {a, a, a, a, b, b, b, b};
            acc += LoadLanes(p + 4 * k) * wv;
        }
        Quad lo, hi;
        std::memcpy(&lo, &acc, sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const char *>(&acc) + sizeof lo, sizeof hi);
        Quad v = lo + hi + kHalf;
        if (k < n) v += LoadQuad(p + 4 * k) * w[k];
        v >>= kWeightBits;
        v = v < 0 ? 0 : v;
        v = v > 255 ? 255 : v;
        for (int c = 0; c < 4; ++c) out[4 * i + c] = uint8_t(v[c]);
    }
}
#else
// The same filter with 16-bit multiply-adds: the weights (which fit 16 bits,
// see BuildFilterAxis) are packed two taps a word, pixels k and k + 1 are
// interleaved channel by channel, and one pmaddwd then adds both taps of
// all four channels. Integer sums exactly as above, so the same pixels,
// for about half the instructions. `row` is the window's bytes with at
// least taps + 4 pixels of padding after it (read, under zero weights).
constexpr int kPadPixels = 4;

// Two taps' weights in one word: tap 2j in the low half, 2j + 1 in the high.
inline int32_t WeightPair(const int32_t *w, int taps, int j) {
    const int32_t lo = 2 * j < taps ? w[2 * j] : 0, hi = 2 * j + 1 < taps ? w[2 * j + 1] : 0;
    return int32_t(uint32_t(uint16_t(int16_t(lo))) | uint32_t(uint16_t(int16_t(hi))) << 16);
}

inline void StoreFiltered(__m128i sums, uint8_t *out) {
    sums = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(kHalf)), kWeightBits);
    // Saturating packs clamp to 0..255.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sums, sums), sums);
    const uint32_t v = uint32_t(_mm_cvtsi128_si32(bytes));
    std::memcpy(out, &v, 4);
}

void FilterRowPairs(const uint8_t *__restrict row, const FilterAxis &ax, const int32_t *__restrict pairs,
                    int pairsPerPixel, uint8_t *__restrict out) {
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < ax.outSize; ++i) {
        const uint8_t *p = row + size_t(ax.start[i]) * 4;
        const int32_t *w = pairs + size_t(i) * size_t(pairsPerPixel);
        const int n = (ax.count[i] + 1) / 2;
        __m128i acc = zero;
        for (int j = 0; j < n; ++j, p += 8) {
            __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
            v = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_set1_epi32(w[j])));
        }
        StoreFiltered(acc, out + 4 * i);
    }
}

// AVX2: four taps a step, pixels k, k + 1 in the low half and k + 2, k + 3
// in the high half of one register.
__attribute__((target("avx2"))) void FilterRowPairsAvx2(const uint8_t *__restrict row, const FilterAxis &ax,
                                                        const int32_t *__restrict pairs, int pairsPerPixel,
                                                        uint8_t *__restrict out) {
    const __m128i order = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    for (int i = 0; i < ax.outSize; ++i) {
        const uint8_t *p = row + size_t(ax.start[i]) * 4;
        const int32_t *w = pairs + size_t(i) * size_t(pairsPerPixel);
        const int n = (ax.count[i] + 3) / 4;
        __m256i acc = _mm256_setzero_si256();
        for (int j = 0; j < n; ++j, p += 16, w += 2) {
            const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), order);
            const __m256i wv = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(w))), spread);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepu8_epi16(v), wv));
        }
        StoreFiltered(_mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)), out + 4 * i);
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Wide windows (strong reductions): each channel in a plane of its own, so
// every output value is one long dot product of 16-bit numbers, which the
// vectoriser turns into multiply-add instructions that do sixteen taps at
// once, where the lane form above does two.
constexpr int kPlanarTaps = 64;

LUMETTA_VECTOR_CLONES
void SplitPlanes(const uint8_t *__restrict in, int16_t *__restrict planes, int span) {
    int16_t *__restrict b = planes, *__restrict g = planes + span, *__restrict r = planes + 2 * size_t(span),
                        *__restrict a = planes + 3 * size_t(span);
    for (int x = 0; x < span; ++x) {
        b[x] = in[4 * x + 0];
        g[x] = in[4 * x + 1];
        r[x] = in[4 * x + 2];
        a[x] = in[4 * x + 3];
    }
}

[[gnu::always_inline]] inline int32_t Dot(const int16_t *__restrict a, const int16_t *__restrict b, int n) {
    int32_t sum = 0;
    for (int k = 0; k < n; ++k) sum += int32_t(a[k]) * int32_t(b[k]);
    return sum;
}

LUMETTA_VECTOR_CLONES
void FilterPlanesH(const int16_t *__restrict planes, int span, const FilterAxis &ax, const int16_t *__restrict w16,
                   uint8_t *__restrict out) {
    for (int i = 0; i < ax.outSize; ++i) {
        const int16_t *w = w16 + size_t(i) * size_t(ax.taps);
        const size_t first = size_t(ax.start[i]);
        const int n = ax.count[i];
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = Clamp8((Dot(planes + size_t(c) * size_t(span) + first, w, n) + kHalf) >> kWeightBits);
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

#ifdef __SSE2__
// The vertical filter with 16-bit multiply-adds, as the horizontal one:
// rows 2j and 2j + 1 interleaved byte by byte, their two weights in one
// word (`pairs`), the sums kept in registers over all the taps for a run of
// values and rounded out at once. Returns how many values from the left it
// made (the rest do not fill a step).
int FilterRowVPairs(const uint8_t *const *first, const uint8_t *const *second, const int32_t *pairs, int pairCount,
                    int values, uint8_t *out) {
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(kHalf);
    int t = 0;
    for (; t + 8 <= values; t += 8) {
        __m128i lo = zero, hi = zero;
        for (int j = 0; j < pairCount; ++j) {
            const __m128i ab = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(first[j] + t)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i *>(second[j] + t)));
            const __m128i wv = _mm_set1_epi32(pairs[j]);
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi8(ab, zero), wv));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(ab, zero), wv));
        }
        lo = _mm_srai_epi32(_mm_add_epi32(lo, half), kWeightBits);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, half), kWeightBits);
        const __m128i words = _mm_packs_epi32(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + t), _mm_packus_epi16(words, words));
    }
    return t;
}

__attribute__((target("avx2"))) int FilterRowVPairsAvx2(const uint8_t *const *first, const uint8_t *const *second,
                                                        const int32_t *pairs, int pairCount, int values,
                                                        uint8_t *out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    int t = 0;
    for (; t + 16 <= values; t += 16) {
        __m256i lo = _mm256_setzero_si256(), hi = lo;
        for (int j = 0; j < pairCount; ++j) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first[j] + t));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(second[j] + t));
            const __m256i wv = _mm256_set1_epi32(pairs[j]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), wv));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), wv));
        }
        lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), kWeightBits);
        hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), kWeightBits);
        const __m128i low = _mm_packs_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
        const __m128i high = _mm_packs_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + t), _mm_packus_epi16(low, high));
    }
    return t;
}

// Windows up to this many taps take the paired form (their pairs are held
// on the stack); wider ones, strong reductions, the plain one.
constexpr int kPairedRows = 256;
#endif

// One output row from `n` horizontally filtered rows.
void FilterRowV(const uint8_t *const *rows, const int32_t *w, int n, int values, int32_t *acc, uint8_t *out,
                bool premultiplied) {
    int done = 0;
#ifdef __SSE2__
    if (n <= kPairedRows) {
        const uint8_t *first[kPairedRows / 2], *second[kPairedRows / 2];
        int32_t pairs[kPairedRows / 2];
        const int pairCount = (n + 1) / 2;
        for (int j = 0; j < pairCount; ++j) {
            // An odd window's last row pairs with itself under a zero weight.
            const bool alone = 2 * j + 1 == n;
            first[j] = rows[2 * j];
            second[j] = alone ? rows[2 * j] : rows[2 * j + 1];
            pairs[j] = WeightPair(w, n, j);
        }
        done = HasAvx2() ? FilterRowVPairsAvx2(first, second, pairs, pairCount, values, out)
                         : FilterRowVPairs(first, second, pairs, pairCount, values, out);
    }
#endif
    // What the steps left, from the value `done` on.
    const int rest = values - done;
    std::memset(acc, 0, size_t(rest) * sizeof(int32_t));
    for (int k = 0; k < n; ++k) AccumulateRow(rows[k] + done, w[k], acc, rest);
    FinishRow(acc, out + done, rest);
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

bool WholePixel(double v) { return v == std::floor(v); }

}  // namespace

Status RowResampler::Start(const ResampleJob &job, int sourceWidth, PixelLayout format, const RowSink &sink) {
    if (!sink.row || job.outWidth <= 0 || job.outHeight <= 0 || job.x0 < 0 || job.y0 < 0 ||
        job.x1 > sourceWidth || job.x1 <= job.x0 || job.y1 <= job.y0 || !LayoutSupported(format))
        return InvalidParameter;
    sink_ = sink;
    x0_ = job.x0, y0_ = job.y0, y1_ = job.y1;
    span_ = job.x1 - job.x0;
    outWidth_ = job.outWidth, outHeight_ = job.outHeight;
    outY_ = 0;
    premultiply_ = format == PixelLayout::Straight;
    opaque_ = LayoutOpaque(format);

    // Exact copy at whole-pixel offsets: rows go straight to the sink.
    copy_ = job.scaleX == 1.0 && job.scaleY == 1.0 && WholePixel(job.originX) && WholePixel(job.originY) &&
            job.originX >= job.x0 && job.originY >= job.y0 && job.originX + job.outWidth <= job.x1 &&
            job.originY + job.outHeight <= job.y1;
    if (copy_) {
        copyX_ = int(job.originX), copyY_ = int(job.originY);
        if (premultiply_) {
            line_ = AllocArray<uint8_t>(size_t(outWidth_) * 4);
            if (!line_) return OutOfMemory;
        }
        nextRow_ = copyY_;
        return Ok;
    }

    Status s = BuildFilterAxis(job.originX, job.scaleX, job.outWidth, job.x0, job.x1, &ax_);
    if (s != Ok) return s;
    s = BuildFilterAxis(job.originY, job.scaleY, job.outHeight, job.y0, job.y1, &ay_);
    if (s != Ok) return s;
    size_t ringBytes = 0;
    if (!CheckedMul(size_t(outWidth_), 4, &rowBytes_) || !CheckedMul(rowBytes_, size_t(ay_.taps), &ringBytes))
        return OutOfMemory;
    ringRows_ = ay_.taps;
    ring_ = AllocArray<uint8_t>(ringBytes);
    acc_ = AllocArray<int32_t>(rowBytes_);
    outRow_ = AllocArray<uint8_t>(rowBytes_);
    rowPtrs_ = AllocArray<const uint8_t *>(size_t(ringRows_));
    if (premultiply_) line_ = AllocArray<uint8_t>(size_t(span_) * 4);
    // Narrow windows take the paired form on the window's bytes (the lane
    // form on rows widened to 32 bits where there is no SSE2); wide ones
    // the planar form with 16-bit weights.
    planar_ = ax_.taps >= kPlanarTaps;
    if (planar_) {
        size_t cells = 0;
        if (!CheckedMul(size_t(ax_.outSize), size_t(ax_.taps), &cells)) return OutOfMemory;
        planes_ = AllocArray<int16_t>(size_t(span_) * 4);
        w16_ = AllocArray<int16_t>(cells);
        if (!planes_ || !w16_) return OutOfMemory;
        for (size_t i = 0; i < cells; ++i) w16_[i] = int16_t(ax_.weights[i]);
    } else {
#ifdef __SSE2__
        // Weights two taps a word, as many words a pixel as four-tap steps
        // take; the window's bytes with padding the steps may read.
        pairsPerPixel_ = 2 * ((ax_.taps + 3) / 4);
        size_t words = 0;
        if (!CheckedMul(size_t(ax_.outSize), size_t(pairsPerPixel_), &words)) return OutOfMemory;
        pairs_ = AllocArray<int32_t>(words);
        const size_t paddedBytes = (size_t(span_) + size_t(ax_.taps) + kPadPixels) * 4;
        padded_ = AllocArray<uint8_t>(paddedBytes);
        if (!pairs_ || !padded_) return OutOfMemory;
        std::memset(padded_.get(), 0, paddedBytes);
        for (int i = 0; i < ax_.outSize; ++i)
            for (int j = 0; j < pairsPerPixel_; ++j)
                pairs_[size_t(i) * size_t(pairsPerPixel_) + size_t(j)] =
                    WeightPair(ax_.weights.get() + size_t(i) * size_t(ax_.taps), ax_.taps, j);
#else
        wide_ = AllocArray<int32_t>(size_t(span_) * 4);
        if (!wide_) return OutOfMemory;
#endif
    }
    if (!ring_ || !acc_ || !outRow_ || !rowPtrs_ || (premultiply_ && !line_)) return OutOfMemory;
    std::memset(ring_.get(), 0, ringBytes);
    // The horizontal filter reads the window's columns only: source pixel
    // x sits at (x - x0) * 4 of the widened row.
    for (int i = 0; i < ax_.outSize; ++i) ax_.start[i] -= job.x0;
    nextRow_ = std::max(job.y0, ay_.start[0]);
    return Ok;
}

void RowResampler::Add(int y, const uint8_t *row) {
    if (Done() || y < nextRow_ || y >= y1_) return;
    if (copy_) {
        const uint8_t *p = row + size_t(copyX_) * 4;
        if (premultiply_) {
            PremultiplyRow(p, line_.get(), outWidth_);
            p = line_.get();
        }
        sink_.row(sink_.context, outY_, p, outWidth_, opaque_);
        ++outY_;
        nextRow_ = copyY_ + outY_;
        return;
    }
    const uint8_t *p = row + size_t(x0_) * 4;
    if (premultiply_) {
        PremultiplyRow(p, line_.get(), span_);
        p = line_.get();
    }
    uint8_t *slot = ring_.get() + size_t(y % ringRows_) * rowBytes_;
    if (planar_) {
        SplitPlanes(p, planes_.get(), span_);
        FilterPlanesH(planes_.get(), span_, ax_, w16_.get(), slot);
    } else {
#ifdef __SSE2__
        std::memcpy(padded_.get(), p, size_t(span_) * 4);
        if (HasAvx2())
            FilterRowPairsAvx2(padded_.get(), ax_, pairs_.get(), pairsPerPixel_, slot);
        else
            FilterRowPairs(padded_.get(), ax_, pairs_.get(), pairsPerPixel_, slot);
#else
        WidenRow(p, wide_.get(), span_ * 4);
        FilterRowH(wide_.get(), ax_, slot);
#endif
    }
    nextRow_ = y + 1;
    Advance();
}

// Hands out every output row whose window the rows so far complete.
void RowResampler::Advance() {
    while (!Done()) {
        const int first = ay_.start[outY_], n = ay_.count[outY_];
        if (first + n > nextRow_) {
            nextRow_ = std::max(nextRow_, first);
            return;
        }
        for (int k = 0; k < n; ++k) rowPtrs_[k] = ring_.get() + size_t((first + k) % ringRows_) * rowBytes_;
        FilterRowV(rowPtrs_.get(), ay_.weights.get() + size_t(outY_) * size_t(ay_.taps), n, outWidth_ * 4,
                   acc_.get(), outRow_.get(), !opaque_);
        sink_.row(sink_.context, outY_, outRow_.get(), outWidth_, opaque_);
        ++outY_;
    }
}

Status Resample(const ResampleJob &job, const RowSink &sink) {
    if (!job.source || job.source->empty() || !sink.row || job.outWidth <= 0 || job.outHeight <= 0)
        return InvalidParameter;
    const Surface &src = *job.source;
    if (job.x0 < 0 || job.y0 < 0 || job.x1 > src.width || job.y1 > src.height || job.x1 <= job.x0 ||
        job.y1 <= job.y0)
        return InvalidParameter;
    RowResampler resampler;
    const Status s = resampler.Start(job, src.width, src.format, sink);
    if (s != Ok) return s;
    while (!resampler.Done()) {
        const int y = resampler.NextRow();
        if (y >= job.y1) return GenericError;
        resampler.Add(y, reinterpret_cast<const uint8_t *>(src.row(y)));
    }
    return Ok;
}

}  // namespace lumetta::engine
