// Shrink-on-load for decoders that produce their rows one at a time (PNG,
// GIF, BMP, strip TIFF): full-width rows go in from the top, and each block
// of shrink x shrink pixels comes out as one pixel, the box average, in a
// surface of 1/shrink the size (sides rounded up, as DecodeOptions defines).
// Only a row of sums is held besides the output (down each column, then
// across each block), so a huge image costs what its thumbnail costs.
//
// Averages are exact: integer sums, rounded to nearest. Blocks at the right
// and bottom edges that the image does not fill are averaged over the
// pixels they have. With straight alpha colours are weighted by
// their alpha, which is averaging the premultiplied pixels and dividing the
// result back: a transparent pixel's colour never bleeds into its
// neighbours, and a fully transparent block comes out as 0.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

// Largest shrink the sums allow (255 x 255 x 256 x 256 fits 32 bits).
inline constexpr int kMaxRowShrink = 256;

// Bit mask for Capabilities::shrinks offering every power of two up to kMaxRowShrink.
inline constexpr unsigned kRowShrinks = 0x1FFu;

class RowShrinker {
  public:
    // Allocates *out at the shrunk size of width x height in `format`
    // (the layout of the rows fed: opaque rows are taken as
    // opaque, premultiplied rows are averaged as they are). Unsupported for
    // a shrink outside 1..kMaxRowShrink, TooLarge for a bad size; NoMemory.
    Result Start(int width, int height, int shrink, PixelLayout format, Surface *out);

    // The next full-width row, B, G, R, A bytes per pixel. Rows past the
    // image's height are ignored.
    void Add(const uint32_t *row);

    // Writes out a block row the rows fed did not complete (averaged over
    // the rows it got) and returns how many output rows hold pixels; the
    // rest are left as Start made them, for the caller to fill.
    int Finish();

    int RowsFed() const { return rowsIn_; }

    // For a consumer of rows (a resampler fed as the decoder goes): as
    // Start, but *row is one output row, rewritten with each block row as
    // it completes; RowsOut counts them.
    Result StartRows(int width, int height, int shrink, PixelLayout format, Surface *row);
    int RowsOut() const { return rowsOut_; }

    // For images whose pixels come in several passes over the whole picture
    // (interlaced PNG): the sums of every output pixel are held (20 bytes
    // each, still no full-size image), and pixels are added where they
    // fall. Finish then writes every output pixel; one that no pixel reached
    // is `empty`.
    Result StartScattered(int width, int height, int shrink, PixelLayout format, uint32_t empty, Surface *out);
    // Adds pixels of row y at x = x0, x0 + dx, ... (to the right edge):
    // the k-th of them is pixels[k * step].
    void AddSpread(int y, int x0, int dx, const uint32_t *pixels, int step);

  private:
    Result Begin(int width, int height, int shrink, PixelLayout format, bool streaming, Surface *out);
    void Emit();

    Surface *out_ = nullptr;
    int width_ = 0, height_ = 0, shrink_ = 1;
    bool weighted_ = false;
    int rowsIn_ = 0;     // rows fed so far
    int inBlock_ = 0;    // of them, rows in the block row being summed
    int rowsOut_ = 0;
    std::unique_ptr<uint32_t[]> sums_;  // 4 a block: B, G, R, A (colours times alpha when weighted)
    std::unique_ptr<uint16_t[]> columns_;  // unweighted: 4 a pixel, the sums down the block row
    bool scattered_ = false;
    bool streaming_ = false;  // StartRows: out_ is one row
    uint32_t empty_ = 0;
    std::unique_ptr<uint32_t[]> counts_;  // scattered: pixels summed per output pixel
};

// Full-size rows averaged over blocks of shrink x shrink as they come, as
// the row shrinker averages them, one output row handed out at a time: the
// rows of *rows are replaced by their shrunk rows.
Result ShrinkRows(int shrink, std::unique_ptr<RowSource> *rows);

}  // namespace lumetta::codec
