// The resampler: scales a rectangle of a surface into rows of premultiplied
// B, G, R, A pixels, two separable passes over precomputed fixed-point
// coefficients.
//
// Shrinking uses a Lanczos-3 filter stretched by the reduction factor (its
// support widens with it, so fine detail averages out instead of aliasing);
// enlarging uses the Catmull-Rom cubic. Taps that would fall outside the
// source window are dropped and the rest renormalised, so edges neither
// darken nor pick up pixels from beyond the window. Filtering runs on
// premultiplied values: fully transparent pixels add no colour.
#pragma once

#include <cstdint>
#include <memory>

#include "engine.h"

namespace lumetta::engine {

// Fixed-point precision of the filter coefficients: the taps of every output
// pixel sum to exactly 1 << kWeightBits.
inline constexpr int kWeightBits = 14;

// Coefficients of one axis: output pixel i reads source pixels
// start[i] .. start[i] + count[i] - 1 with weights[i * taps + k].
struct FilterAxis {
    int outSize = 0;
    int taps = 0;  // the widest window; rows of `weights` have this many entries
    std::unique_ptr<int32_t[]> start;
    std::unique_ptr<int32_t[]> count;
    std::unique_ptr<int32_t[]> weights;
};

// Output pixel i (0 <= i < outSize) is centred on source coordinate
// origin + (i + 0.5) * scale; the window is limited to [lo, hi).
// scale is source pixels per output pixel (> 1 shrinks).
Status BuildFilterAxis(double origin, double scale, int outSize, int lo, int hi, FilterAxis *axis);

// Receives the finished output rows in order, premultiplied B, G, R, A.
struct RowSink {
    void (*row)(void *context, int y, const uint8_t *pixels, int width, bool opaque) = nullptr;
    void *context = nullptr;
};

// What to resample: the region of `source` limited to the window
// [x0, x1) x [y0, y1), mapped as BuildFilterAxis maps each axis.
struct ResampleJob {
    const Surface *source = nullptr;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double originX = 0, originY = 0;
    double scaleX = 1, scaleY = 1;
    int outWidth = 0, outHeight = 0;
};

// Runs the job, calling sink.row once per output row (y = 0 .. outHeight-1).
// Exact 1:1 copies at whole-pixel offsets skip filtering. Every reduction,
// however large, goes through the full filter: averaging boxes of pixels
// first would be faster but lets fine patterns alias back in.
Status Resample(const ResampleJob &job, const RowSink &sink);

// The same resampling fed with source rows as they arrive, top to bottom,
// for sources that are never whole in memory (rows straight from a
// decoder). Only the rows of the vertical filter's window are kept, each
// already through the horizontal filter: a ring of a few output-width rows.
// Resample runs through this, so both give the same pixels.
class RowResampler {
  public:
    // The job's geometry (its source is not used) over rows `sourceWidth`
    // pixels wide in `format` (24bppRGB / 32bppRGB opaque, 32bppARGB,
    // 32bppPARGB). InvalidParameter for a window outside the rows' width or
    // a bad size; OutOfMemory.
    Status Start(const ResampleJob &job, int sourceWidth, PixelLayout format, const RowSink &sink);
    // The next source row the output needs; rows above it may be skipped.
    int NextRow() const { return nextRow_; }
    // Every output row has gone to the sink.
    bool Done() const { return outY_ >= outHeight_; }
    // Source row y, B, G, R, A bytes from its first pixel. Rows must come
    // in increasing order; those no output row needs are ignored. Output
    // rows go to the sink as soon as their window is complete.
    void Add(int y, const uint8_t *row);

  private:
    void Advance();

    RowSink sink_;
    bool copy_ = false, premultiply_ = false, opaque_ = true, planar_ = false;
    int x0_ = 0, y0_ = 0, y1_ = 0, span_ = 0, outWidth_ = 0, outHeight_ = 0;
    int copyX_ = 0, copyY_ = 0;
    int outY_ = 0, nextRow_ = 0, ringRows_ = 0;
    size_t rowBytes_ = 0;
    FilterAxis ax_, ay_;
    std::unique_ptr<uint8_t[]> ring_, outRow_, line_;
    std::unique_ptr<int32_t[]> acc_, wide_, pairs_;
    std::unique_ptr<uint8_t[]> padded_;
    int pairsPerPixel_ = 0;
    std::unique_ptr<int16_t[]> planes_, w16_;
    std::unique_ptr<const uint8_t *[]> rowPtrs_;
};

// Straight-alpha row -> premultiplied (n pixels; in place allowed).
void PremultiplyRow(const uint8_t *in, uint8_t *out, int n);

}  // namespace lumetta::engine
