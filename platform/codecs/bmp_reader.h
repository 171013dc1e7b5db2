// Device-independent bitmap (DIB) reading (dib.cpp), shared by the BMP codec and the
// icon codec, whose entries are DIBs without the file header.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codec/codec.h"
#include "missing_rows.h"

namespace lumetta::codec {

// The file header a bitmap file starts with, before its DIB.
inline constexpr size_t kFileHeaderBytes = 14;

namespace dib {
struct Header;
}

// An icon's DIB entry (held whole in `entry`, which must outlive the rows,
// its DIB from the first byte; h its header with the image's height) read
// by the bitmap's row reader: its rows, and its whole decode as a loop over
// them, in 32-bit ARGB, the AND mask applied where no pixel has alpha.
Result OpenIconDibRows(ByteSource &entry, const dib::Header &h, std::unique_ptr<RowSource> *out);
Result DecodeIconDib(ByteSource &entry, const dib::Header &h, Surface *out);

}  // namespace lumetta::codec

namespace lumetta::codec::dib {

inline uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

enum Compression : uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitfields = 3,
    kAlphaBitfields = 6,
};

// What the info header of a DIB says, with every offset already checked
// against the bytes there are.
struct Header {
    uint32_t headerSize = 0;
    int width = 0;
    int height = 0;        // rows as stored (for icons: the doubled height)
    bool topDown = false;  // negative height in the file
    int bitCount = 0;
    uint32_t compression = kRgb;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha (bitfields)
    bool alphaMask = false;            // a non-zero alpha mask is in force
    size_t paletteOffset = 0;          // from the start of the DIB
    unsigned paletteEntries = 0;       // entries present (at most 256)
    unsigned paletteEntrySize = 4;     // 3 for the OS/2 core header
    bool paletteCounted = false;       // the header states the number of entries
    size_t colorTableEnd = 0;          // end of masks and palette, from the start of the DIB
    int32_t xPelsPerMeter = 0;
    int32_t yPelsPerMeter = 0;
    // A colour profile embedded in the file (V5 header): where it lies, from
    // the start of the DIB, and its size; 0 bytes when there is none.
    uint32_t profileOffset = 0;
    uint32_t profileSize = 0;
};

// Parses the info header at dib[0..size). Refuses what the decoder cannot
// read: unknown header sizes, bit depths and compressions, sides of zero or
// beyond the engine's limit. The palette is counted as far as the bytes
// reach.
Result ParseHeader(const uint8_t *dib, size_t size, Header *out);

// Refuses an image whose pixel data, `available` bytes from where it starts
// to the end of the file, can't hold it (see declared_size.h): an
// uncompressed DIB must hold an eighth of its rows, a run-length one can give
// at most kRleExpansion pixels a byte (a run is 255 pixels from 2 bytes).
Result CheckDeclaredSize(const Header &header, uint64_t available);
inline constexpr uint64_t kRleExpansion = 128;

// Bytes in one stored row of an uncompressed DIB (padded to 4 bytes); false
// on overflow.
bool RowBytes(int width, int bitCount, size_t *out);

// How many stored rows of rowBytes (RowBytes) the first `got` bytes hold: a
// row counts once its pixels are in, whether or not its padding follows.
size_t RowsHeld(const Header &h, size_t rowBytes, size_t got);

// 96 when the file gives none.
float DpiFromPelsPerMeter(int32_t ppm);

// The palette of an indexed DIB as opaque 0xAARRGGBB colours; entries the
// file lacks are black. Nothing for DIBs of more than 8 bits.
void ReadPalette(const uint8_t *dib, const Header &header, uint32_t palette[256]);

// Decodes one stored row of an uncompressed DIB into width pixels; returns
// the OR of its alpha values (for DIBs with an alpha mask).
uint32_t DecodeRow(const Header &header, const uint32_t palette[256], const uint8_t *src, uint32_t *dst);

// Decodes the stored rows from `first` on of an uncompressed DIB, as many
// as the size bytes at bits hold whole, into out, the image's top rows (an
// image `rows` high, of which out may hold only the first rows). Returns
// the OR of the alpha values seen (for DIBs with an alpha mask); *done
// receives how many stored rows were decoded. Lets a large file be decoded
// a slice at a time.
uint32_t DecodeRows(const Header &header, const uint32_t palette[256], int rows, int first, const uint8_t *bits,
                    size_t size, Surface *out, int *done);

// Paints the rows of out that stored rows [from, to) of an image `rows`
// high land on (those out holds) with kMissingPixel: rows the file lacks.
void FillMissingStoredRows(const Header &header, int rows, int from, int to, Surface *out);

// Paints pixels [from, width) of a row with kMissingPixel.
void FillRowFrom(uint32_t *row, int from, int width);

// After the last rows: an alpha mask over nothing but zeros means an opaque
// image, and the pixels are made so. Returns whether alpha is in use.
bool SettleAlpha(const Header &header, uint32_t anyAlpha, int rows, Surface *out);

// Decodes rows [0, rows) of the pixel array that starts at bits[0..size)
// (the rest of the file from there; pixels a short array lacks are
// kMissingPixel) into out, which must already be width x rows.
// For DIBs with an alpha mask the alpha is kept; *alphaUsed tells whether
// any pixel had a non-zero alpha (when none had, the pixels are made opaque).
// Other DIBs come out with alpha 255. Returns how many rows were decoded
// (those past them hold the fill, or, in a run-length stream, from the
// pixel where it stopped); -1 when memory can't be had.
int DecodePixels(const uint8_t *dib, const Header &header, int rows, const uint8_t *bits, size_t size,
                  Surface *out, bool *alphaUsed);

// The rows of a run-length stream on demand, for bitmap files and icons
// alike. A run-length stream draws the stored rows in order, and nearly every file
// is bottom-up, so its top row comes last. One walk through the stream,
// drawing nothing, records where it enters each stored row (file offset and
// column); each row is then drawn from its entry when it is asked for. The
// pixels are a whole decode's: colour 0 where the stream skips, the missing-row
// fill after a stream that stops without its end-of-bitmap code. Holds 8
// bytes a row and a 32 KB piece of the file.
class RleRowReader {
  public:
    Result Open(ByteSource &src, const Header &h, size_t bitsAt, const uint32_t palette[256]) {
        src_ = &src;
        h_ = &h;
        palette_ = palette;
        end_ = src.FileSize();
        // An entry packs the offset into 40 bits and the column into 24.
        if (end_ >= kOffsetLimit || h.width >= (1 << kColumnBits)) return Code::Unsupported;
        // 8 bytes a row, at most 8 MB for the tallest image allowed.
        entries_.reset(new (std::nothrow) uint64_t[size_t(h.height)]);
        buffer_.reset(new (std::nothrow) uint8_t[kBuffer]);
        if (!entries_ || !buffer_) return Code::NoMemory;
        Seek(bitsAt);
        int64_t x = 0, r = 0;
        std::fill(entries_.get(), entries_.get() + h.height, kNotEntered);
        entries_[0] = Pack(bitsAt, 0);
        for (;;) {
            const Step step = Op<false>(&x, &r, nullptr);
            if (step == Step::kPixels) continue;
            if (step == Step::kNextRows && r < h.height) {
                entries_[r] = Pack(pos_, x);
                continue;
            }
            // Past the last row or at the end code: complete. Else the data
            // ran out in row r, from column x on.
            if (step == Step::kOut) {
                lastRow_ = r;
                lastX_ = x;
            }
            return readFailed_ ? Result::IoError(0) : Result(Code::Ok);
        }
    }

    // Stored row r (rows are best asked for in stored order: the file is
    // then read forward).
    void Row(int r, uint32_t *row) {
        std::fill(row, row + h_->width, palette_[0]);
        if (r > lastRow_) {
            FillRowFrom(row, 0, h_->width);
            return;
        }
        const uint64_t e = entries_[r];
        if (e != kNotEntered) {
            Seek(e >> kColumnBits);
            int64_t x = int64_t(e & ((1u << kColumnBits) - 1)), at = r;
            while (Op<true>(&x, &at, row) == Step::kPixels) {
            }
        }
        if (r == lastRow_) FillRowFrom(row, int(std::min<int64_t>(lastX_, h_->width)), h_->width);
    }

    // The stored row the data ran out in (the rows above it are whole), or
    // INT_MAX for a stream that made every row.
    int Stopped() const { return lastRow_ == INT64_MAX ? INT_MAX : int(lastRow_); }

  private:
    static constexpr uint64_t kNotEntered = UINT64_MAX;
    static constexpr int kColumnBits = 24;
    static constexpr uint64_t kOffsetLimit = uint64_t(1) << (64 - kColumnBits);
    static constexpr size_t kBuffer = 32768;
    // Where the stream enters a row: its file offset, and the column (past
    // the right edge only as far as the edge: nothing is drawn there).
    uint64_t Pack(uint64_t offset, int64_t x) const {
        return offset << kColumnBits | uint64_t(std::min<int64_t>(x, h_->width));
    }
    enum class Step { kPixels, kNextRows, kEnd, kOut };

    void Seek(uint64_t at) {
        if (at < bufferAt_ || at > bufferAt_ + have_) {
            bufferAt_ = at;
            have_ = 0;
        }
        pos_ = at;
    }
    uint64_t Left() const { return pos_ < end_ ? end_ - pos_ : 0; }
    // Copies n bytes from the stream; fewer only when the file can't be
    // read (it is then taken as ending there).
    size_t Take(uint8_t *out, size_t n) {
        if (pos_ >= bufferAt_ && pos_ - bufferAt_ + n <= have_) {
            std::memcpy(out, buffer_.get() + (pos_ - bufferAt_), n);
            pos_ += n;
            return n;
        }
        size_t done = 0;
        while (done < n) {
            if (pos_ >= bufferAt_ + have_) {
                size_t got = 0;
                bufferAt_ = pos_;
                have_ = 0;
                if (!src_->ReadAt(pos_, kBuffer, buffer_.get(), &got) || got == 0) {
                    readFailed_ = true;
                    end_ = pos_;
                    break;
                }
                have_ = got;
            }
            const size_t at = size_t(pos_ - bufferAt_), take = std::min(n - done, have_ - at);
            std::memcpy(out + done, buffer_.get() + at, take);
            done += take;
            pos_ += take;
        }
        return done;
    }

    // One code of the stream, as a decode of the stream reads it; with kDraw, the pixels
    // it puts in stored row *r go into `row`.
    template <bool kDraw>
    Step Op(int64_t *x, int64_t *r, uint32_t *row) {
        const bool rle8 = h_->compression == kRle8;
        const int64_t width = h_->width;
        auto put = [&](uint8_t index) {
            if (kDraw && *x < width) row[*x] = palette_[index];
            ++*x;
        };
        uint8_t code[2];
        if (Left() < 2 || Take(code, 2) != 2) return Step::kOut;
        const unsigned n = code[0], c = code[1];
        if (n > 0) {  // a run of n pixels
            if (!kDraw) {
                *x = std::max(*x, std::min<int64_t>(*x + n, width));
                return Step::kPixels;
            }
            for (unsigned i = 0; i < n && *x < width; ++i) put(rle8 ? uint8_t(c) : uint8_t(i & 1 ? c & 15 : c >> 4));
            return Step::kPixels;
        }
        if (c == 0) {  // end of line
            *x = 0;
            ++*r;
            return Step::kNextRows;
        }
        if (c == 1) return Step::kEnd;
        if (c == 2) {  // delta
            uint8_t d[2];
            if (Left() < 2 || Take(d, 2) != 2) return Step::kOut;
            *x += d[0];
            *r += d[1];
            return d[1] > 0 ? Step::kNextRows : Step::kPixels;
        }
        // c literal pixels, padded to a 16-bit boundary.
        size_t bytes = rle8 ? c : (c + 1) / 2;
        const uint64_t avail = Left();
        const size_t padded = bytes + (bytes & 1);
        if (bytes > avail) bytes = size_t(avail);
        if (!kDraw && !readFailed_ && padded <= avail) {
            // Passed over: only the columns it takes count.
            *x += c;
            Seek(pos_ + padded);
            return Step::kPixels;
        }
        uint8_t literal[256];
        bytes = Take(literal, bytes);
        for (unsigned i = 0; i < c; ++i) {
            const size_t at = rle8 ? i : i / 2;
            if (at >= bytes) break;
            put(rle8 ? literal[at] : uint8_t(i & 1 ? literal[at] & 15 : literal[at] >> 4));
        }
        if (padded > avail || readFailed_) return Step::kOut;
        if (padded > bytes) {
            uint8_t pad;
            Take(&pad, 1);
        }
        return Step::kPixels;
    }

    ByteSource *src_ = nullptr;
    const Header *h_ = nullptr;
    const uint32_t *palette_ = nullptr;
    std::unique_ptr<uint64_t[]> entries_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t end_ = 0, pos_ = 0, bufferAt_ = 0;
    size_t have_ = 0;
    bool readFailed_ = false;
    int64_t lastRow_ = INT64_MAX, lastX_ = 0;  // where data that ran out stopped
};

}  // namespace lumetta::codec::dib
