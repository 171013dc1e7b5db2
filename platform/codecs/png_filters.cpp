// PNG row filters: reversing them as rows are decoded, and the five
// candidates of each row as it is encoded. Sub, Average and Paeth of 3- and
// 4-byte pixels have SSE2 forms, and Paeth SSSE3/SSE4.1 ones chosen when
// the processor has them.

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>

#include "png_filters.h"

namespace lumetta::codec::png {

namespace {

inline uint8_t Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int ab = pa <= pb ? a : b, pab = pa <= pb ? pa : pb;
    return uint8_t(pab <= pc ? ab : c);
}

#ifdef __SSE2__
// One pixel of a row, widened to 16-bit lanes. Three-byte pixels are read
// four bytes at a time where the row allows; the fourth lane is never
// stored.
template <int kBpp>
inline __m128i LoadPixel(const uint8_t *p, const uint8_t *limit) {
    uint32_t v = 0;
    if (kBpp == 4 || p + 4 <= limit)
        std::memcpy(&v, p, 4);
    else
        std::memcpy(&v, p, kBpp);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <int kBpp>
inline void StorePixel(uint8_t *p, __m128i pixel) {
    const uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel)));
    std::memcpy(p, &v, kBpp);
}

// Sub, Average and Paeth for 3- and 4-byte pixels, one pixel a step in
// 16-bit lanes: the chain from each pixel to the next is what limits these
// filters, and a whole pixel per step shortens it by the pixel's width.
// The filtered byte and the prediction are added as bytes: their lanes'
// high bytes are zero, so the sum wraps as the filter's arithmetic does
// without a mask after it.
template <int kBpp, int kFilter>
void UnfilterPixels(uint8_t *row, const uint8_t *prev, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    const uint8_t *end = row + n;
    for (size_t i = 0; i + kBpp <= n; i += kBpp) {
        const __m128i x = LoadPixel<kBpp>(row + i, end);
        __m128i predicted;
        if constexpr (kFilter == 1) {
            predicted = a;
        } else if constexpr (kFilter == 3) {
            predicted = _mm_srli_epi16(_mm_add_epi16(a, LoadPixel<kBpp>(prev + i, prev + n)), 1);
        } else {
            // |b - c| does not depend on the pixel before; |a - c| and
            // |a + b - 2c| = |(a - c) + (b - c)| are taken as the larger of
            // a difference and its negation, both made from a at once.
            const __m128i b = LoadPixel<kBpp>(prev + i, prev + n);
            const __m128i e = _mm_sub_epi16(b, c);
            const __m128i pa = _mm_max_epi16(e, _mm_sub_epi16(c, b));
            const __m128i d = _mm_sub_epi16(a, c), nd = _mm_sub_epi16(c, a);
            const __m128i pb = _mm_max_epi16(d, nd);
            const __m128i pc = _mm_max_epi16(_mm_add_epi16(d, e), _mm_sub_epi16(nd, e));
            // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
            const __m128i useB = _mm_cmpgt_epi16(pa, pb);
            const __m128i ab = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, a));
            const __m128i useC = _mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc);
            predicted = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, ab));
            c = b;
        }
        a = _mm_add_epi8(x, predicted);
        StorePixel<kBpp>(row + i, a);
    }
}

// Paeth as above with SSSE3's absolute value and SSE4.1's blend, each one
// instruction where SSE2 takes two: two steps fewer on the chain. The
// prediction of a pixel from a (left), b (above) and c (above left).
__attribute__((target("ssse3,sse4.1"), always_inline)) inline __m128i PaethSse41(__m128i a, __m128i b, __m128i c) {
    const __m128i e = _mm_sub_epi16(b, c), d = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_abs_epi16(e), pb = _mm_abs_epi16(d), pc = _mm_abs_epi16(_mm_add_epi16(d, e));
    const __m128i ab = _mm_blendv_epi8(a, b, _mm_cmpgt_epi16(pa, pb));
    return _mm_blendv_epi8(ab, c, _mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc));
}

template <int kBpp>
__attribute__((target("ssse3,sse4.1"))) void UnfilterPaethSse41(uint8_t *row, const uint8_t *prev, size_t n) {
    __m128i a = _mm_setzero_si128(), c = a;
    const uint8_t *end = row + n;
    for (size_t i = 0; i + kBpp <= n; i += kBpp) {
        const __m128i b = LoadPixel<kBpp>(prev + i, prev + n);
        a = _mm_add_epi8(LoadPixel<kBpp>(row + i, end), PaethSse41(a, b, c));
        c = b;
        StorePixel<kBpp>(row + i, a);
    }
}

// Two Paeth rows at once, the second a pixel behind the first as it needs
// the pixels above it: each row's chain from pixel to pixel is what limits
// the filter, and the processor runs the two chains side by side.
template <int kBpp>
__attribute__((target("ssse3,sse4.1"))) void UnfilterPaethPairSse41(uint8_t *first, uint8_t *second,
                                                                    const uint8_t *prev, size_t n) {
    __m128i a0 = _mm_setzero_si128(), c0 = a0, a1 = a0;
    const uint8_t *end0 = first + n, *end1 = second + n;
    for (size_t i = 0; i + kBpp <= n; i += kBpp) {
        const __m128i b0 = LoadPixel<kBpp>(prev + i, prev + n);
        const __m128i left0 = a0;  // the first row's pixel before, above left of the second's
        a0 = _mm_add_epi8(LoadPixel<kBpp>(first + i, end0), PaethSse41(a0, b0, c0));
        c0 = b0;
        StorePixel<kBpp>(first + i, a0);
        a1 = _mm_add_epi8(LoadPixel<kBpp>(second + i, end1), PaethSse41(a1, a0, left0));
        StorePixel<kBpp>(second + i, a1);
    }
}
#endif

}  // namespace

#ifdef __SSE2__
bool HasSse41() {
    static const bool has = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    return has;
}

namespace {

template <int kBpp>
bool UnfilterWide(uint8_t filter, uint8_t *row, const uint8_t *prev, size_t n) {
    switch (filter) {
        case 1: UnfilterPixels<kBpp, 1>(row, prev, n); return true;
        case 3: UnfilterPixels<kBpp, 3>(row, prev, n); return true;
        case 4:
            if (HasSse41())
                UnfilterPaethSse41<kBpp>(row, prev, n);
            else
                UnfilterPixels<kBpp, 4>(row, prev, n);
            return true;
        default: return false;
    }
}

}  // namespace
#endif

// Reverses one row's filter in place. `prev` is the unfiltered row above;
// for the first row it points at zeros.
bool Unfilter(uint8_t filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp) {
#ifdef __SSE2__
    if (filter == 1 || filter == 3 || filter == 4) {
        if (bpp == 3) return UnfilterWide<3>(filter, row, prev, n);
        if (bpp == 4) return UnfilterWide<4>(filter, row, prev, n);
    }
#endif
    switch (filter) {
        case 0: return true;
        case 1:
            for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
            return true;
        case 3:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
            return true;
        case 4:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
            for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + Paeth(row[i - bpp], prev[i], prev[i - bpp]));
            return true;
        default: return false;
    }
}

// Two consecutive rows (each its filter byte first; `prev` is the
// unfiltered pixels above the first), unfiltered in place as Unfilter does
// one after the other; how many of them are good (a bad filter byte ends
// the rows there).
int UnfilterTwo(uint8_t *first, uint8_t *second, const uint8_t *prev, size_t n, size_t bpp) {
#ifdef __SSE2__
    if (first[0] == 4 && second[0] == 4 && (bpp == 3 || bpp == 4) && HasSse41()) {
        if (bpp == 3)
            UnfilterPaethPairSse41<3>(first + 1, second + 1, prev, n);
        else
            UnfilterPaethPairSse41<4>(first + 1, second + 1, prev, n);
        return 2;
    }
#endif
    if (!Unfilter(first[0], first + 1, prev, n, bpp)) return 0;
    return Unfilter(second[0], second + 1, first + 1, n, bpp) ? 2 : 1;
}

namespace {

#ifdef __SSE2__
inline __m128i Magnitudes(__m128i v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)), _mm_setzero_si128());
}
inline uint64_t Total(__m128i sums) {
    return uint64_t(_mm_cvtsi128_si32(sums)) + uint64_t(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

}  // namespace

// The five filters of one row into out[0..n), `bpp` bytes a pixel. `row`
// and `prev` (the row above, zeros for the first) have bpp zero bytes
// before their first pixel. Returns the filtered row's sum of magnitudes
// (bytes taken as signed).
uint64_t FilterRow(int filter, const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, uint8_t *out) {
    size_t i = 0;
    uint64_t total = 0;
#ifdef __SSE2__
    __m128i sums = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
        __m128i v;
        if (filter == 0) {
            v = x;
        } else if (filter == 1) {
            v = _mm_sub_epi8(x, a);
        } else if (filter == 2) {
            v = _mm_sub_epi8(x, b);
        } else if (filter == 3) {
            // floor((a + b) / 2): the rounding-up average less the odd bit.
            const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            v = _mm_sub_epi8(x, avg);
        } else {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i - bpp));
            __m128i predicted[2];
            for (int half = 0; half < 2; ++half) {
                const __m128i a16 = half ? _mm_unpackhi_epi8(a, zero) : _mm_unpacklo_epi8(a, zero);
                const __m128i b16 = half ? _mm_unpackhi_epi8(b, zero) : _mm_unpacklo_epi8(b, zero);
                const __m128i c16 = half ? _mm_unpackhi_epi8(c, zero) : _mm_unpacklo_epi8(c, zero);
                auto abs16 = [&](__m128i d) { return _mm_max_epi16(d, _mm_sub_epi16(zero, d)); };
                const __m128i pa = abs16(_mm_sub_epi16(b16, c16));
                const __m128i pb = abs16(_mm_sub_epi16(a16, c16));
                const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a16, b16), _mm_add_epi16(c16, c16)));
                const __m128i useB = _mm_cmpgt_epi16(pa, pb);
                const __m128i ab = _mm_or_si128(_mm_and_si128(useB, b16), _mm_andnot_si128(useB, a16));
                const __m128i useC = _mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc);
                predicted[half] = _mm_or_si128(_mm_and_si128(useC, c16), _mm_andnot_si128(useC, ab));
            }
            v = _mm_sub_epi8(x, _mm_packus_epi16(predicted[0], predicted[1]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
        sums = _mm_add_epi64(sums, Magnitudes(v));
    }
    total = Total(sums);
#endif
    // The bytes left of each row (its bpp zeros before the first pixel) are
    // reached from the row's start less bpp: i - bpp in unsigned arithmetic
    // would wrap for the first pixel.
    const uint8_t *left = row - bpp, *upLeft = prev - bpp;
    for (; i < n; ++i) {
        const int a = left[i], b = prev[i], c = upLeft[i];
        int predicted = 0;
        switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) >> 1; break;
            case 4: predicted = Paeth(a, b, c); break;
            default: break;
        }
        out[i] = uint8_t(row[i] - predicted);
        total += uint64_t(std::abs(int(int8_t(out[i]))));
    }
    return total;
}

// Rows whose filtered bytes are zero at least this often (in 256ths) are

}  // namespace lumetta::codec::png
