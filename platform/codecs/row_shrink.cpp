// Box averaging of rows as they are decoded (see row_shrink.h).
#include "row_shrink.h"

#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lumetta::codec {

using enum Code;

namespace {

// One output pixel from the sums of its n pixels.
inline uint32_t Average(const uint32_t *sum, uint32_t n, bool weighted, bool opaque) {
    uint32_t b, g, r, a;
    if (weighted) {
        const uint32_t total = sum[3];
        if (total == 0) return 0;
        // Colours times alpha over alpha: at most 255, rounded.
        b = uint32_t((uint64_t(sum[0]) + total / 2) / total);
        g = uint32_t((uint64_t(sum[1]) + total / 2) / total);
        r = uint32_t((uint64_t(sum[2]) + total / 2) / total);
        // Alpha is averaged over all n pixels, though the colours were divided by the alpha total
        // alone. A red of 200 at alpha 255 beside a clear pixel sums to 51000 and 255: red stays
        // 200, alpha becomes (255 + 1) / 2 = 128.
        a = (total + n / 2) / n;
    } else {
        b = (sum[0] + n / 2) / n;
        g = (sum[1] + n / 2) / n;
        r = (sum[2] + n / 2) / n;
        a = opaque ? 255 : (sum[3] + n / 2) / n;
    }
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Adds one pixel to its sums.
inline void Accumulate(uint32_t *sum, uint32_t p, bool weighted) {
    // sum[3] takes the plain alpha, the total Average divides weighted colours by. A 256 x 256
    // block reaches at most 65536 * 255 * 255 = 4261478400, which still fits 32 bits.
    const uint32_t a = p >> 24, m = weighted ? a : 1;
    sum[0] += (p & 255) * m;
    sum[1] += ((p >> 8) & 255) * m;
    sum[2] += ((p >> 16) & 255) * m;
    sum[3] += a;
}

}  // namespace

// Setup shared by all the Start calls. Straight pixels are averaged by alpha weight, other layouts
// as plain means, since premultiplied colours already carry their alpha. When streaming, *out is
// one row high and each output row overwrites the one before.
Result RowShrinker::Begin(int width, int height, int shrink, PixelLayout format, bool streaming, Surface *out) {
    if (!out || shrink < 1 || shrink > kMaxRowShrink) return Unsupported;
    if (width < 1 || height < 1) return TooLarge;
    // Rounds up so that a partial block at the right or bottom edge still gets a pixel: width 10
    // at shrink 4 gives 13 / 4 = 3. The 64-bit sum cannot overflow near the int limit.
    const int w = int((int64_t(width) + shrink - 1) / shrink), h = int((int64_t(height) + shrink - 1) / shrink);
    Result s = Surface::Allocate(w, streaming ? 1 : h, format, out);
    if (s != Ok) return s;
    sums_.reset(new (std::nothrow) uint32_t[size_t(w) * 4]());
    // Unweighted rows are summed down each column first, 16 bits a channel
    // (at most 256 rows of 255), and across the blocks once a block row is
    // complete.
    columns_.reset(format != PixelLayout::Straight && shrink > 1 ? new (std::nothrow) uint16_t[size_t(width) * 4]()
                                                                 : nullptr);
    if (!sums_ || (format != PixelLayout::Straight && shrink > 1 && !columns_)) {
        sums_.reset();
        columns_.reset();
        *out = Surface();
        return NoMemory;
    }
    // Kept by address: the surface has to stay alive and in place until the last row is written.
    out_ = out;
    width_ = width;
    height_ = height;
    shrink_ = shrink;
    weighted_ = format == PixelLayout::Straight;
    rowsIn_ = inBlock_ = rowsOut_ = 0;
    scattered_ = false;
    streaming_ = streaming;
    return Ok;
}

Result RowShrinker::Start(int width, int height, int shrink, PixelLayout format, Surface *out) {
    return Begin(width, height, shrink, format, false, out);
}

Result RowShrinker::StartRows(int width, int height, int shrink, PixelLayout format, Surface *row) {
    return Begin(width, height, shrink, format, true, row);
}

Result RowShrinker::StartScattered(int width, int height, int shrink, PixelLayout format, uint32_t empty,
                                   Surface *out) {
    Result s = Start(width, height, shrink, format, out);
    if (s != Ok) return s;
    size_t pixels = 0, words = 0;
    if (!CheckedMul(size_t(out->width), size_t(out->height), &pixels) || !CheckedMul(pixels, 4, &words)) {
        *out = Surface();
        return NoMemory;
    }
    // Pixels may fall on the blocks in any order, so sums are held for the whole output picture,
    // not the single block row Begin allocated, with a count per output pixel as the divisor.
    sums_.reset(new (std::nothrow) uint32_t[words]());
    counts_.reset(new (std::nothrow) uint32_t[pixels]());
    columns_.reset();  // pixels are summed where they fall
    if (!sums_ || !counts_) {
        sums_.reset();
        counts_.reset();
        *out = Surface();
        return NoMemory;
    }
    scattered_ = true;
    empty_ = empty;
    return Ok;
}

// Adds pixels to columns x0, x0 + dx, x0 + 2 dx and so on of source row y, moving `step` elements
// through `pixels` each time. A position given twice weighs twice.
void RowShrinker::AddSpread(int y, int x0, int dx, const uint32_t *pixels, int step) {
    if (!out_ || !scattered_ || y < 0 || y >= height_ || x0 < 0 || dx < 1) return;
    const size_t base = size_t(y / shrink_) * size_t(out_->width);
    // Block by block: the pixels of one block are summed first (at most
    // 256 of them, so opaque ones fit the 16-bit lanes of Add).
    for (int x = x0; x < width_;) {
        // Worked out anew from x because a wide dx can skip blocks: at shrink 4, columns 2, 10 and
        // 18 fall in blocks 0, 2 and 4.
        const int block = x / shrink_;
        const int end = (block + 1) * shrink_ < width_ ? (block + 1) * shrink_ : width_;
        uint32_t *sum = sums_.get() + 4 * (base + size_t(block));
        uint32_t n = 0;
        if (weighted_) {
            for (; x < end; x += dx, pixels += step, ++n) Accumulate(sum, *pixels, true);
        } else {
            // Blue sits below red in br, green below alpha in ga. 256 values of 255 make 65280, so
            // the low lane does not carry into the high one.
            uint32_t br = 0, ga = 0;
            for (; x < end; x += dx, pixels += step, ++n) {
                br += *pixels & 0x00FF00FFu;
                ga += (*pixels >> 8) & 0x00FF00FFu;
            }
            sum[0] += br & 0xFFFF;
            sum[1] += ga & 0xFFFF;
            sum[2] += br >> 16;
            sum[3] += ga >> 16;
        }
        counts_[base + size_t(block)] += n;
    }
}

void RowShrinker::Add(const uint32_t *row) {
    if (!out_ || scattered_ || rowsIn_ >= height_) return;
    const int s = shrink_;
    if (s == 1) {
        std::memcpy(out_->row(streaming_ ? 0 : rowsOut_), row, size_t(width_) * 4);
        ++rowsOut_;
    } else {
        uint32_t *sum = sums_.get();
        if (weighted_) {
            for (int x0 = 0; x0 < width_; x0 += s, sum += 4) {
                const int end = x0 + s < width_ ? x0 + s : width_;
                uint32_t block[4] = {0, 0, 0, 0};
                for (int x = x0; x < end; ++x) Accumulate(block, row[x], true);
                for (int c = 0; c < 4; ++c) sum[c] += block[c];
            }
        } else {
            // Each byte onto its column's sum.
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(row);
            uint16_t *column = columns_.get();
            const size_t n = size_t(width_) * 4;
            size_t i = 0;
#ifdef __SSE2__
            const __m128i zero = _mm_setzero_si128();
            // Four pixels at a time, widened to 16 bits. At width 7 this takes 16 of the 28 bytes
            // and the loop below the other 12; without SSE2 that loop adds them all.
            for (; i + 16 <= n; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
                __m128i *c = reinterpret_cast<__m128i *>(column + i);
                _mm_storeu_si128(c, _mm_add_epi16(_mm_loadu_si128(c), _mm_unpacklo_epi8(v, zero)));
                _mm_storeu_si128(c + 1, _mm_add_epi16(_mm_loadu_si128(c + 1), _mm_unpackhi_epi8(v, zero)));
            }
#endif
            for (; i < n; ++i) column[i] = uint16_t(column[i] + bytes[i]);
        }
    }
    ++rowsIn_;
    // Height 10 at shrink 4 emits after rows 4, 8 and 10, the last time from two rows.
    if (s > 1 && (++inBlock_ == s || rowsIn_ == height_)) Emit();
}

// Needs inBlock_ above zero, as it is a factor of the divisor; both callers see to that. The sums
// are cleared afterwards, or the next block row would include this one.
void RowShrinker::Emit() {
    if (columns_) {
        // The columns' sums, block by block.
        const uint16_t *column = columns_.get();
        uint32_t *sum = sums_.get();
        for (int x0 = 0; x0 < width_; x0 += shrink_, sum += 4) {
            const int end = x0 + shrink_ < width_ ? x0 + shrink_ : width_;
            for (int x = x0; x < end; ++x, column += 4)
                for (int c = 0; c < 4; ++c) sum[c] += column[c];
        }
        std::memset(columns_.get(), 0, size_t(width_) * 4 * sizeof(uint16_t));
    }
    const uint32_t *sum = sums_.get();
    uint32_t *out = out_->row(streaming_ ? 0 : rowsOut_);
    ++rowsOut_;
    const int s = shrink_;
    const uint32_t rows = uint32_t(inBlock_);
    const bool opaque = out_->opaque_format();
    // Divides by the block's real pixel count: at width 10 and shrink 4 the last block is only 2
    // columns wide.
    for (int x0 = 0, ox = 0; x0 < width_; x0 += s, ++ox, sum += 4)
        out[ox] = Average(sum, uint32_t(x0 + s < width_ ? s : width_ - x0) * rows, weighted_, opaque);
    std::memset(sums_.get(), 0, size_t(out_->width) * 4 * sizeof(uint32_t));
    inBlock_ = 0;
}

int RowShrinker::Finish() {
    if (!out_) return 0;
    // Sums and counts are left untouched, so Finish can be called again after more AddSpread calls
    // to bring the picture up to date.
    if (scattered_) {
        const bool opaque = out_->opaque_format();
        for (int y = 0; y < out_->height; ++y) {
            uint32_t *out = out_->row(y);
            for (int x = 0; x < out_->width; ++x) {
                const size_t at = size_t(y) * size_t(out_->width) + size_t(x);
                out[x] = counts_[at] ? Average(sums_.get() + 4 * at, counts_[at], weighted_, opaque) : empty_;
            }
        }
        return rowsOut_ = out_->height;
    }
    // Add has already emitted the block that ends at the last row, so rows remain only when fewer
    // than the height came. They are averaged over the number that arrived.
    if (inBlock_ > 0) Emit();
    return rowsOut_;
}

namespace {

// Full-size rows averaged over blocks of shrink x shrink as they come, one
// output row handed out at a time.
class BoxShrunkRows final : public RowSource {
  public:
    // The shrinker keeps the address of row_, so this object must not move once opened.
    Result Open(std::unique_ptr<RowSource> rows, int shrink) {
        rows_ = std::move(rows);
        format_ = rows_->Format();
        const Result result = shrinker_.StartRows(rows_->Width(), rows_->Height(), shrink, format_, &row_);
        width_ = row_.width;
        height_ = int((int64_t(rows_->Height()) + shrink - 1) / shrink);
        return result;
    }

    // Feeds source rows to the shrinker until it completes one output row. The strip is row_
    // itself, so its pixels last only until the next call.
    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &row_;
        *got = 0;
        const int before = shrinker_.RowsOut();
        while (shrinker_.RowsOut() == before) {
            // Rows left in the source's strip are used before another is pulled: 16 rows at shrink
            // 4 serve four calls.
            if (at_ == have_) {
                const Result result = rows_->Next(&in_, &have_);
                at_ = 0;
                if (!result.ok() || have_ <= 0) return result;
            }
            shrinker_.Add(in_->row(at_++));
        }
        *got = 1;
        return Ok;
    }

  private:
    std::unique_ptr<RowSource> rows_;
    RowShrinker shrinker_;
    Surface row_;
    const Surface *in_ = nullptr;
    int have_ = 0, at_ = 0;
};

}  // namespace

Result ShrinkRows(int shrink, std::unique_ptr<RowSource> *rows) {
    if (!rows || !*rows) return Unsupported;
    std::unique_ptr<BoxShrunkRows> box(new (std::nothrow) BoxShrunkRows);
    if (!box) return NoMemory;
    // The source now belongs to box: if Open fails it is destroyed with it and *rows is left null,
    // whereas a failed allocation above leaves *rows as it was.
    const Result result = box->Open(std::move(*rows), shrink);
    if (result.ok()) *rows = std::move(box);
    return result;
}

}  // namespace lumetta::codec
