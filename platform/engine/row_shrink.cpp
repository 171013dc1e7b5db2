// Box averaging of rows as they are decoded (see row_shrink.h).
#include "row_shrink.h"

#include <cstring>
#include <new>

namespace lumetta::engine {

// Shrinks an image by a whole factor while its rows arrive, averaging each block of shrink by
// shrink source pixels into one output pixel. Start allocates the smaller surface and one row of
// four running sums per output pixel. Add folds a source row into those sums, and Emit divides
// them into an output row once the block is full or the image ends. Until Start has succeeded, Add
// ignores its rows.
Status RowShrinker::Start(int width, int height, int shrink, PixelFormat format, Surface *out) {
    if (!out || shrink < 1 || shrink > kMaxRowShrink || width < 1 || height < 1) return Gdiplus::InvalidParameter;
    // Rounding up keeps leftover columns and rows: width 10 with shrink 4 gives (10 + 3) / 4 = 3
    // output pixels, the last from 2 columns.
    const int w = int((int64_t(width) + shrink - 1) / shrink), h = int((int64_t(height) + shrink - 1) / shrink);
    Status s = Surface::Allocate(w, h, format, out);
    if (s != Gdiplus::Ok) return s;
    sums_.reset(new (std::nothrow) uint32_t[size_t(w) * 4]());
    if (!sums_) {
        *out = Surface();
        return Gdiplus::OutOfMemory;
    }
    out_ = out;
    width_ = width;
    height_ = height;
    shrink_ = shrink;
    weighted_ = format == Gdiplus::PixelFormat32bppARGB;
    rowsIn_ = inBlock_ = rowsOut_ = 0;
    return Gdiplus::Ok;
}

void RowShrinker::Add(const uint32_t *row) {
    if (!out_ || rowsIn_ >= height_) return;
    uint32_t *sum = sums_.get();
    const int s = shrink_;
    if (s == 1) {
        std::memcpy(out_->row(rowsOut_++), row, size_t(width_) * 4);
    } else if (weighted_) {
        for (int x0 = 0; x0 < width_; x0 += s, sum += 4) {
            const int end = x0 + s < width_ ? x0 + s : width_;
            uint32_t b = 0, g = 0, r = 0, a = 0;
            for (int x = x0; x < end; ++x) {
                const uint32_t p = row[x], pa = p >> 24;
                b += (p & 255) * pa;
                g += ((p >> 8) & 255) * pa;
                r += ((p >> 16) & 255) * pa;
                a += pa;
            }
            sum[0] += b;
            sum[1] += g;
            sum[2] += r;
            sum[3] += a;
        }
    } else {
        for (int x0 = 0; x0 < width_; x0 += s, sum += 4) {
            const int end = x0 + s < width_ ? x0 + s : width_;
            uint32_t b = 0, g = 0, r = 0, a = 0;
            for (int x = x0; x < end; ++x) {
                const uint32_t p = row[x];
                b += p & 255;
                g += (p >> 8) & 255;
                r += (p >> 16) & 255;
                a += p >> 24;
            }
            sum[0] += b;
            sum[1] += g;
            sum[2] += r;
            sum[3] += a;
        }
    }
    ++rowsIn_;
    // The last block may hold fewer than s rows, so reaching the image's height completes it too.
    if (s > 1 && (++inBlock_ == s || rowsIn_ == height_)) Emit();
}

void RowShrinker::Emit() {
    uint32_t *sum = sums_.get();
    uint32_t *out = out_->row(rowsOut_++);
    const int s = shrink_;
    const uint32_t rows = uint32_t(inBlock_);
    const bool opaque = out_->opaque_format();
    for (int x0 = 0, ox = 0; x0 < width_; x0 += s, ++ox, sum += 4) {
        // Only pixels really added count, so a narrow right box or short bottom block is not
        // darkened.
        const uint32_t n = uint32_t((x0 + s < width_ ? s : width_ - x0)) * rows;
        uint32_t b, g, r, a;
        if (weighted_) {
            const uint32_t total = sum[3];
            if (total == 0) {
                b = g = r = a = 0;
            } else {
                // Colours times alpha over alpha: at most 255, rounded.
                b = uint32_t((uint64_t(sum[0]) + total / 2) / total);
                g = uint32_t((uint64_t(sum[1]) + total / 2) / total);
                r = uint32_t((uint64_t(sum[2]) + total / 2) / total);
                // An opaque pixel of blue 200 beside a transparent one sums to 51000 with total
                // 255: blue stays 200, while alpha becomes (255 + 1) / 2 = 128.
                a = (total + n / 2) / n;
            }
        } else {
            b = (sum[0] + n / 2) / n;
            g = (sum[1] + n / 2) / n;
            r = (sum[2] + n / 2) / n;
            a = opaque ? 255 : (sum[3] + n / 2) / n;
        }
        out[ox] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    std::memset(sums_.get(), 0, size_t(out_->width) * 4 * sizeof(uint32_t));
    inBlock_ = 0;
}

// Input that stops early leaves a block partly filled; it is averaged over the rows it got.
// Returns the number of output rows written.
int RowShrinker::Finish() {
    if (!out_) return 0;
    if (inBlock_ > 0) Emit();
    return rowsOut_;
}

}  // namespace lumetta::engine
