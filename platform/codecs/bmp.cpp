// BMP codec: Windows and OS/2 bitmaps, 1 to 32 bits a pixel, RLE4/RLE8,
// bit-field masks, V4/V5 headers with an alpha mask; writes 24-bit bitmaps
// for opaque images and 32-bit V5 bitmaps with an alpha mask otherwise.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/pixels.h"
#include "bmp_reader.h"
#include "codecs.h"
#include "declared_size.h"
#include "missing_rows.h"
#include "shrink_whole.h"
#include "color.h"
#include "row_shrink.h"

namespace lumetta::codec {

using enum Code;

namespace dib {

namespace {

// The colour-space type of a V5 header whose profile follows in the file.
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'

bool IsOs2V2Size(uint32_t size) { return size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56; }

// One colour channel of a bit-field mask, scaled to 8 bits (rounded, so a
// full channel maps to 255 and zero to 0).
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (!m) return;
        shift = __builtin_ctz(m);
        bits = 32 - __builtin_clz(m >> shift);
    }
    uint32_t operator()(uint32_t v) const {
        if (!bits) return 0;
        const uint32_t c = (v & mask) >> shift;
        if (bits >= 8) return c >> (bits - 8);
        const uint32_t max = (1u << bits) - 1;
        return (c * 255 + max / 2) / max;
    }
};

int DestRow(const Header &h, int rows, int storedRow) { return h.topDown ? storedRow : rows - 1 - storedRow; }

// Paints pixels [from, width) of a row with kMissingPixel.
void FillRowFrom(uint32_t *row, int from, int width) {
    if (from < 0) from = 0;
    if (from < width) FillMissing(row + from, size_t(width - from));
}

// Returns the rows the stream made whole.
int DecodeRle(const Header &h, const uint32_t palette[256], int rows, const uint8_t *bits, size_t size,
               Surface *out) {
    const bool rle8 = h.compression == kRle8;
    const int64_t width = h.width;
    // Pixels the stream skips (deltas, early ends of line or bitmap) keep
    // colour 0 of the palette; those after a stream that stops without its
    // end-of-bitmap code are missing.
    for (int y = 0; y < rows; ++y) {
        uint32_t *row = out->row(y);
        for (int x = 0; x < h.width; ++x) row[x] = palette[0];
    }
    int64_t x = 0, r = 0;
    auto put = [&](uint8_t index) {
        if (x < width && r < rows) out->row(DestRow(h, rows, int(r)))[x] = palette[index];
        ++x;
    };
    const uint8_t *p = bits;
    const uint8_t *const end = bits + size;
    bool ended = false;
    while (end - p >= 2 && r < rows) {
        const unsigned n = p[0], c = p[1];
        p += 2;
        if (n > 0) {  // a run of n pixels
            for (unsigned i = 0; i < n && x < width; ++i) put(rle8 ? uint8_t(c) : uint8_t(i & 1 ? c & 15 : c >> 4));
            continue;
        }
        if (c == 0) {  // end of line
            x = 0;
            ++r;
        } else if (c == 1) {  // end of bitmap
            ended = true;
            break;
        } else if (c == 2) {  // delta: right and up (down the rows in store order)
            if (end - p < 2) break;
            x += p[0];
            r += p[1];
            p += 2;
        } else {  // c literal pixels, padded to a 16-bit boundary
            size_t bytes = rle8 ? c : (c + 1) / 2;
            const size_t avail = size_t(end - p);
            const size_t padded = bytes + (bytes & 1);
            if (bytes > avail) bytes = avail;
            for (unsigned i = 0; i < c; ++i) {
                const size_t at = rle8 ? i : i / 2;
                if (at >= bytes) break;
                put(rle8 ? p[at] : uint8_t(i & 1 ? p[at] & 15 : p[at] >> 4));
            }
            if (padded > avail) break;
            p += padded;
        }
    }
    if (ended || r >= rows) return rows;
    FillRowFrom(out->row(DestRow(h, rows, int(r))), int(x), h.width);
    FillMissingStoredRows(h, rows, int(r) + 1, rows, out);
    return int(r);
}

}  // namespace

void ReadPalette(const uint8_t *dib, const Header &h, uint32_t palette[256]) {
    for (int i = 0; i < 256; ++i) palette[i] = 0xFF000000u;
    if (h.bitCount > 8) return;
    const uint8_t *p = dib + h.paletteOffset;
    for (unsigned i = 0; i < h.paletteEntries; ++i, p += h.paletteEntrySize)
        palette[i] = 0xFF000000u | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void FillMissingStoredRows(const Header &h, int rows, int from, int to, Surface *out) {
    for (int r = from < 0 ? 0 : from; r < to && r < rows; ++r) {
        const int y = DestRow(h, rows, r);
        if (y < out->height) FillRowFrom(out->row(y), 0, out->width);
    }
}

Result CheckDeclaredSize(const Header &h, uint64_t available) {
    const uint64_t pixels = uint64_t(h.width) * uint64_t(h.height);
    if (h.compression == kRle4 || h.compression == kRle8)
        return pixels <= kPixelsWithoutProof || ExpandsTo(available, kRleExpansion, pixels) ? Result(Ok)
                                                                                            : Result::Overstated();
    size_t rowBytes = 0;
    if (!RowBytes(h.width, h.bitCount, &rowBytes)) return TooLarge;
    return EnoughUncompressed(pixels, uint64_t(rowBytes) * uint64_t(h.height), available) ? Result(Ok)
                                                                                          : Result::Overstated();
}

bool RowBytes(int width, int bitCount, size_t *out) {
    if (width < 0 || bitCount <= 0) return false;
    const uint64_t bitsPerRow = uint64_t(width) * uint64_t(bitCount);
    const uint64_t bytes = (bitsPerRow + 31) / 32 * 4;
    if (bytes > SIZE_MAX) return false;
    *out = size_t(bytes);
    return true;
}

size_t RowsHeld(const Header &h, size_t rowBytes, size_t got) {
    const size_t pixelBytes = size_t((uint64_t(h.width) * uint64_t(h.bitCount) + 7) / 8);
    return got / rowBytes + (got % rowBytes >= pixelBytes ? 1 : 0);
}

float DpiFromPelsPerMeter(int32_t ppm) { return ppm > 0 ? float(double(ppm) * 0.0254) : 96.0f; }

Result ParseHeader(const uint8_t *dib, size_t size, Header *out) {
    if (size < 12) return BadHeader;
    Header h;
    h.headerSize = Le32(dib);
    if (h.headerSize > size) return BadHeader;
    int64_t width, height;
    if (h.headerSize == 12) {  // OS/2 core header: unsigned 16-bit sides, 3-byte palette entries
        width = Le16(dib + 4);
        height = Le16(dib + 6);
        h.bitCount = Le16(dib + 10);
        h.paletteEntrySize = 3;
    } else if (h.headerSize == 40 || h.headerSize == 52 || h.headerSize == 56 || h.headerSize == 108 ||
               h.headerSize == 124 || IsOs2V2Size(h.headerSize)) {
        width = int32_t(Le32(dib + 4));
        height = int32_t(Le32(dib + 8));
        h.bitCount = Le16(dib + 14);
        auto field = [&](size_t at) { return at + 4 <= h.headerSize ? Le32(dib + at) : 0u; };
        h.compression = field(16);
        h.xPelsPerMeter = int32_t(field(24));
        h.yPelsPerMeter = int32_t(field(28));
        const uint32_t used = field(32);
        if (h.headerSize == 124 && field(56) == kProfileEmbedded) {
            h.profileOffset = field(112);
            h.profileSize = field(116);
        }
        if (IsOs2V2Size(h.headerSize) && h.compression > kRle4) return Unsupported;
        if (h.bitCount <= 8 && used != 0 && used < (1u << h.bitCount)) {
            h.paletteEntries = used;
            h.paletteCounted = true;
        }
    } else {
        return Unsupported;
    }
    if (height < 0) {
        h.topDown = true;
        height = -height;
    }
    if (width <= 0 || height == 0) return BadHeader;
    if (!SizeAllowed(width, height)) return TooLarge;
    h.width = int(width);
    h.height = int(height);

    switch (h.bitCount) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
        default: return Unsupported;
    }
    switch (h.compression) {
        case kRgb: break;
        case kRle8: if (h.bitCount != 8) return Unsupported; break;
        case kRle4: if (h.bitCount != 4) return Unsupported; break;
        case kBitfields:
        case kAlphaBitfields: if (h.bitCount != 16 && h.bitCount != 32) return Unsupported; break;
        default: return Unsupported;  // embedded JPEG/PNG, Huffman, RLE24
    }

    size_t tableAt = h.headerSize;
    if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
        const int count = h.compression == kAlphaBitfields ? 4 : 3;
        const uint8_t *m;
        if (h.headerSize >= 52) {
            m = dib + 40;  // the masks are part of the header (V2 and later)
        } else {
            if (size < tableAt + size_t(count) * 4) return BadHeader;
            m = dib + tableAt;
            tableAt += size_t(count) * 4;
        }
        for (int i = 0; i < 3; ++i) h.masks[i] = Le32(m + 4 * i);
        if (count == 4 || h.headerSize >= 56) {
            // A 52-byte header has no alpha mask of its own; it follows.
            if (size_t(m - dib) + 16 > size) return BadHeader;
            h.masks[3] = Le32(m + 12);
        }
    } else if (h.bitCount == 16) {
        h.masks[0] = 0x7C00u, h.masks[1] = 0x03E0u, h.masks[2] = 0x001Fu;
    } else if (h.bitCount >= 24) {
        h.masks[0] = 0xFF0000u, h.masks[1] = 0xFF00u, h.masks[2] = 0xFFu;
    }
    h.alphaMask = h.masks[3] != 0;

    h.paletteOffset = tableAt;
    if (h.bitCount <= 8) {
        if (h.paletteEntries == 0) h.paletteEntries = 1u << h.bitCount;
        // A palette that runs past the bytes there are is cut to those.
        const size_t fit = (size - tableAt) / h.paletteEntrySize;
        if (h.paletteEntries > fit) h.paletteEntries = unsigned(fit);
    }
    h.colorTableEnd = tableAt + size_t(h.paletteEntries) * h.paletteEntrySize;
    *out = h;
    return Ok;
}

uint32_t DecodeRow(const Header &h, const uint32_t palette[256], const uint8_t *src, uint32_t *dst) {
    const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
    const bool plain32 = h.bitCount == 32 && h.masks[0] == 0xFF0000u && h.masks[1] == 0xFF00u &&
                         h.masks[2] == 0xFFu && (h.masks[3] == 0 || h.masks[3] == 0xFF000000u);
    uint32_t anyAlpha = 0;
    const int width = h.width;
    switch (h.bitCount) {
        case 1: case 2: case 4: case 8: {
            const int bpp = h.bitCount, perByte = 8 / bpp;
            const unsigned mask = (1u << bpp) - 1;
            for (int x = 0; x < width; ++x) {
                const int shift = 8 - bpp * (x % perByte + 1);
                dst[x] = palette[(src[x / perByte] >> shift) & mask];
            }
            break;
        }
        case 24:
            for (int x = 0; x < width; ++x, src += 3)
                dst[x] = 0xFF000000u | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0];
            break;
        case 32:
            if (plain32) {
                if (h.alphaMask) {
                    std::memcpy(dst, src, size_t(width) * 4);
                    for (int x = 0; x < width; ++x) anyAlpha |= dst[x] & 0xFF000000u;
                } else {
                    for (int x = 0; x < width; ++x, src += 4)
                        dst[x] = 0xFF000000u | (uint32_t(src[2]) << 16) | (uint32_t(src[1]) << 8) | src[0];
                }
                break;
            }
            [[fallthrough]];
        case 16: {
            const int step = h.bitCount / 8;
            for (int x = 0; x < width; ++x, src += step) {
                const uint32_t v = step == 2 ? Le16(src) : Le32(src);
                const uint32_t a = h.alphaMask ? alpha(v) : 255u;
                anyAlpha |= a;
                dst[x] = (a << 24) | (red(v) << 16) | (green(v) << 8) | blue(v);
            }
            break;
        }
    }
    return anyAlpha;
}

uint32_t DecodeRows(const Header &h, const uint32_t palette[256], int rows, int first, const uint8_t *bits,
                    size_t size, Surface *out, int *done) {
    *done = 0;
    size_t rowBytes = 0;
    if (!RowBytes(h.width, h.bitCount, &rowBytes) || rowBytes == 0 || first < 0 || first >= rows) return 0;
    const size_t fullRows = RowsHeld(h, rowBytes, size);
    const int count = fullRows < size_t(rows - first) ? int(fullRows) : rows - first;
    *done = count;
    uint32_t anyAlpha = 0;
    for (int r = 0; r < count; ++r) {
        const int y = DestRow(h, rows, first + r);
        if (y < out->height) anyAlpha |= DecodeRow(h, palette, bits + size_t(r) * rowBytes, out->row(y));
    }
    return anyAlpha;
}

bool SettleAlpha(const Header &h, uint32_t anyAlpha, int rows, Surface *out) {
    if (!h.alphaMask) return false;
    if (anyAlpha) return true;
    // An alpha mask over nothing but zeros: writers that leave the fourth
    // byte unset mean an opaque image.
    for (int y = 0; y < rows; ++y) {
        uint32_t *row = out->row(y);
        for (int x = 0; x < h.width; ++x) row[x] |= 0xFF000000u;
    }
    return false;
}

int DecodePixels(const uint8_t *dib, const Header &h, int rows, const uint8_t *bits, size_t size, Surface *out,
                 bool *alphaUsed) {
    *alphaUsed = false;
    uint32_t palette[256];
    ReadPalette(dib, h, palette);
    if (h.compression == kRle8 || h.compression == kRle4) return DecodeRle(h, palette, rows, bits, size, out);
    int done = 0;
    const uint32_t anyAlpha = DecodeRows(h, palette, rows, 0, bits, size, out, &done);
    FillMissingStoredRows(h, rows, done, rows, out);
    *alphaUsed = SettleAlpha(h, anyAlpha, rows, out);
    return done;
}

}  // namespace dib

namespace {

constexpr size_t kFileHeaderBytes = 14;

bool ProbeBmp(const uint8_t *head, size_t n) {
    if (n < 2 || head[0] != 'B' || head[1] != 'M') return false;
    if (n < 18) return true;
    const uint32_t headerSize = dib::Le32(head + 14);
    return headerSize >= 12 && headerSize <= 124;
}

Result ParseFile(const uint8_t *data, size_t size, dib::Header *h, size_t *bitsOffset) {
    if (size < kFileHeaderBytes + 12 || data[0] != 'B' || data[1] != 'M') return BadHeader;
    Result status = dib::ParseHeader(data + kFileHeaderBytes, size - kFileHeaderBytes, h);
    if (status != Ok) return status;
    // The offset of the pixel array, unless it points into the headers or
    // the colour table. Into a palette whose size the header leaves to the
    // bit depth, it says where a shorter palette ends (writers save only
    // the colours they use); into one the header counts, or into the
    // headers, it is wrong and the pixels follow the colour table, as
    // writers that leave the offset wrong put them. Palette bytes are never
    // read as pixels.
    const size_t declared = dib::Le32(data + 10);
    const size_t tableStart = kFileHeaderBytes + h->paletteOffset;
    const size_t tableEnd = kFileHeaderBytes + h->colorTableEnd;
    if (declared < tableEnd && declared >= tableStart && h->bitCount <= 8 && !h->paletteCounted) {
        h->paletteEntries = unsigned((declared - tableStart) / h->paletteEntrySize);
        h->colorTableEnd = h->paletteOffset + size_t(h->paletteEntries) * h->paletteEntrySize;
        *bitsOffset = declared;
    } else {
        *bitsOffset = declared >= tableEnd ? declared : tableEnd;
    }
    return Ok;
}

// Masks (16 bytes) and the largest palette.
constexpr size_t kColorTableReach = 16 + 256 * 4;

// The file header, the info header, masks and palette, parsed, and the
// declared size checked against the pixel data the file holds.
const uint8_t *ReadHeaders(ByteSource &src, dib::Header *h, size_t *bitsAt, Result *status) {
    const size_t extra = kColorTableReach;
    size_t got = 0;
    const uint8_t *p = src.Ensure(kFileHeaderBytes + 4, &got);
    *status = BadHeader;
    if (!p || got < kFileHeaderBytes + 4) return nullptr;
    const uint32_t headerSize = dib::Le32(p + 14);
    p = src.Ensure(kFileHeaderBytes + size_t(headerSize > 124 ? 124 : headerSize) + extra, &got);
    if (!p) return nullptr;
    *status = ParseFile(p, got, h, bitsAt);
    if (*status != Ok) return nullptr;
    const uint64_t size = src.FileSize();
    *status = dib::CheckDeclaredSize(*h, *bitsAt < size ? size - *bitsAt : 0);
    return *status == Ok ? p : nullptr;
}

Result ReadHeaderBmp(ByteSource &src, ImageInfo *info) {
    dib::Header h;
    size_t bitsAt = 0;
    Result status;
    if (!ReadHeaders(src, &h, &bitsAt, &status)) return status;
    info->width = h.width;
    info->height = h.height;
    info->dpiX = dib::DpiFromPelsPerMeter(h.xPelsPerMeter);
    info->dpiY = dib::DpiFromPelsPerMeter(h.yPelsPerMeter);
    info->hasAlpha = h.alphaMask;
    return Ok;
}

// Uncompressed pixels come from the file a slice of rows at a time, so the
// file is never held beside the image.
constexpr size_t kSliceBytes = size_t(1) << 20;

// Whether any of the image's top `rows` rows the file holds has a non-zero
// alpha (for a DIB with an alpha mask, which over nothing but zeros means
// an opaque image); stops at the first. Read a slice of stored rows at a
// time, from the end of the file for a bottom-up one.
Result ProbeAlpha(ByteSource &src, const dib::Header &h, size_t bitsAt, const uint32_t palette[256], int rows,
                  uint32_t *anyAlpha) {
    size_t rowBytes = 0;
    if (!dib::RowBytes(h.width, h.bitCount, &rowBytes) || rowBytes == 0) return BadHeader;
    const size_t sliceRows = rowBytes >= kSliceBytes ? 1 : kSliceBytes / rowBytes;
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow) uint8_t[sliceRows * rowBytes]);
    std::unique_ptr<uint32_t[]> row(new (std::nothrow) uint32_t[size_t(h.width)]);
    if (!slice || !row) return NoMemory;
    for (int y0 = 0; y0 < rows; y0 += int(sliceRows)) {
        const int n = int(std::min(sliceRows, size_t(rows - y0)));
        const int storedFirst = h.topDown ? y0 : h.height - y0 - n;
        size_t got = 0;
        if (!src.ReadAt(uint64_t(bitsAt) + uint64_t(storedFirst) * rowBytes, size_t(n) * rowBytes, slice.get(), &got))
            return Io;
        const size_t complete = dib::RowsHeld(h, rowBytes, got);
        for (int y = y0; y < y0 + n; ++y) {
            const size_t at = size_t((h.topDown ? y : h.height - 1 - y) - storedFirst);
            if (at >= complete) continue;
            *anyAlpha |= dib::DecodeRow(h, palette, slice.get() + at * rowBytes, row.get());
            if (*anyAlpha) return Ok;
        }
    }
    return Ok;
}


// ---- Run-length rows on demand.
//
// A run-length stream draws the stored rows in order, and nearly every file
// is bottom-up, so its top row comes last. One walk through the stream,
// drawing nothing, records where it enters each stored row (file offset and
// column); each row is then drawn from its entry when it is asked for. The
// pixels are DecodeRle's: colour 0 where the stream skips, the missing-row
// fill after a stream that stops without its end-of-bitmap code. Holds 8
// bytes a row and a 32 KB piece of the file.
class RleRowReader {
  public:
    Result Open(ByteSource &src, const dib::Header &h, size_t bitsAt, const uint32_t palette[256]) {
        src_ = &src;
        h_ = &h;
        palette_ = palette;
        end_ = src.FileSize();
        // An entry packs the offset into 40 bits and the column into 24.
        if (end_ >= kOffsetLimit || h.width >= (1 << kColumnBits)) return Unsupported;
        // 8 bytes a row, at most 8 MB for the tallest image allowed.
        entries_.reset(new (std::nothrow) uint64_t[size_t(h.height)]);
        buffer_.reset(new (std::nothrow) uint8_t[kBuffer]);
        if (!entries_ || !buffer_) return NoMemory;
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
            return readFailed_ ? Result::IoError(0) : Result(Ok);
        }
    }

    // Stored row r (rows are best asked for in stored order: the file is
    // then read forward).
    void Row(int r, uint32_t *row) {
        std::fill(row, row + h_->width, palette_[0]);
        if (r > lastRow_) {
            dib::FillRowFrom(row, 0, h_->width);
            return;
        }
        const uint64_t e = entries_[r];
        if (e != kNotEntered) {
            Seek(e >> kColumnBits);
            int64_t x = int64_t(e & ((1u << kColumnBits) - 1)), at = r;
            while (Op<true>(&x, &at, row) == Step::kPixels) {
            }
        }
        if (r == lastRow_) dib::FillRowFrom(row, int(std::min<int64_t>(lastX_, h_->width)), h_->width);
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

    // One code of the stream, as DecodeRle reads it; with kDraw, the pixels
    // it puts in stored row *r go into `row`.
    template <bool kDraw>
    Step Op(int64_t *x, int64_t *r, uint32_t *row) {
        const bool rle8 = h_->compression == dib::kRle8;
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
    const dib::Header *h_ = nullptr;
    const uint32_t *palette_ = nullptr;
    std::unique_ptr<uint64_t[]> entries_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t end_ = 0, pos_ = 0, bufferAt_ = 0;
    size_t have_ = 0;
    bool readFailed_ = false;
    int64_t lastRow_ = INT64_MAX, lastX_ = 0;  // where data that ran out stopped
};


// The one road of the decoder: the rows of a bitmap top to bottom, read
// from wherever the file keeps them (a bottom-up file from its end), with
// what every decode does to them: an alpha mask over nothing but zeros read
// as opaque (one look through the rows first), rows the file lacks filled.
// Run-length rows are drawn from where the stream enters them. The whole
// decode draws the rows straight into its surface, the shrunk one feeds
// them to the shrinker, and the engine takes them a strip at a time with
// the embedded profile applied to each.
class BmpRows final : public RowSource {
  public:
    // How the rows are to be read.
    struct Mode {
        int topRows = 0;    // above 0: only the image's top rows (not for a run-length stream, whose top rows may come last)
        int chunkRows = 0;  // above 0: rows read at once (else a strip of 16, or 64 with a profile)
        bool strip = true;  // rows are handed out by Next, which needs a strip of its own
        bool profile = true;  // Next applies the embedded profile (else the decode does, to what it made)
    };

    Result Open(ByteSource &src) { return Open(src, Mode{}); }
    Result Open(ByteSource &src, const Mode &mode) {
        src_ = &src;
        Result status;
        const uint8_t *head = ReadHeaders(src, &h_, &bitsAt_, &status);
        if (!head) return status;
        dib::ReadPalette(head + kFileHeaderBytes, h_, palette_);
        width_ = h_.width;
        height_ = h_.height;
        if (h_.compression == dib::kRle4 || h_.compression == dib::kRle8) {
            rle_.reset(new (std::nothrow) RleRowReader);
            if (!rle_) return NoMemory;
            status = rle_->Open(src, h_, bitsAt_, palette_);
            if (status != Ok) return status;
        } else if (mode.topRows > 0 && mode.topRows < height_) {
            height_ = mode.topRows;
        }
        if (!dib::RowBytes(h_.width, h_.bitCount, &rowBytes_) || rowBytes_ == 0) return BadHeader;
        uint32_t anyAlpha = 0;
        if (h_.alphaMask) {
            status = ProbeAlpha(src, h_, bitsAt_, palette_, height_, &anyAlpha);
            if (status != Ok) return status;
        }
        opaque_ = anyAlpha == 0;
        constexpr uint32_t kMaxProfileBytes = 16u << 20;
        if (h_.profileSize > 0 && h_.profileSize <= kMaxProfileBytes) {
            icc_.reset(new (std::nothrow) uint8_t[h_.profileSize]);
            size_t got = 0;
            if (icc_ && src.ReadAt(uint64_t(kFileHeaderBytes) + h_.profileOffset, h_.profileSize, icc_.get(), &got) &&
                got == h_.profileSize)
                iccSize_ = got;
            else
                icc_.reset();
        }
        profile_ = mode.profile;
        format_ = opaque_ ? PixelFormat24bppRGB : PixelFormat32bppARGB;
        chunkRows_ = std::min(height_, mode.chunkRows > 0 ? mode.chunkRows : icc_ ? 64 : 16);
        if (!rle_) {
            raw_.reset(new (std::nothrow) uint8_t[size_t(chunkRows_) * rowBytes_]);
            if (!raw_) return NoMemory;
        }
        return mode.strip ? Surface::Allocate(width_, chunkRows_, format_, &strip_) : Result(Ok);
    }

    Result Next(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        const Result status = Draw(strip_, 0, n);
        if (status != Ok) return status;
        if (icc_ && profile_) ConvertToSrgb(strip_, icc_.get(), iccSize_, n);
        *got = n;
        return Ok;
    }

    // Draws the next n rows (at most ChunkRows) into rows [at, at + n) of
    // out, a surface of this width and format.
    Result Draw(Surface &out, int at, int n) {
        // Stored rows [first, first + n) hold displayed rows [handed_, handed_ + n).
        const int first = h_.topDown ? handed_ : h_.height - handed_ - n;
        if (rle_) {
            for (int r = first; r < first + n; ++r)
                rle_->Row(r, out.row(at + (h_.topDown ? r - first : first + n - 1 - r)));
            handed_ += n;
            return Ok;
        }
        size_t bytes = 0;
        if (!src_->ReadAt(uint64_t(bitsAt_) + uint64_t(first) * rowBytes_, size_t(n) * rowBytes_, raw_.get(), &bytes))
            return Io;
        const size_t complete = dib::RowsHeld(h_, rowBytes_, bytes);
        for (int i = 0; i < n; ++i) {
            uint32_t *row = out.row(at + i);
            const size_t stored = size_t(h_.topDown ? i : n - 1 - i);
            if (stored >= complete) {
                FillMissing(row, size_t(width_));
                continue;
            }
            ++decoded_;
            dib::DecodeRow(h_, palette_, raw_.get() + stored * rowBytes_, row);
            if (h_.alphaMask && opaque_)
                for (int x = 0; x < width_; ++x) row[x] |= 0xFF000000u;
        }
        handed_ += n;
        return Ok;
    }

    int ChunkRows() const { return chunkRows_; }
    // What the rows drawn so far came to: Ok when the file held all of
    // them, else Incomplete with the rows it held (of an uncompressed
    // bitmap, counted in the rows drawn; of a run-length stream, the stored
    // rows it made whole).
    Result Outcome() const {
        if (rle_) return rle_->Stopped() < height_ ? Result::Incomplete(rle_->Stopped()) : Result(Ok);
        return decoded_ >= handed_ ? Result(Ok) : Result::Incomplete(decoded_);
    }
    int Decoded() const { return decoded_; }
    // Converts the first `rows` rows of s to sRGB with the embedded profile, if any.
    void ApplyProfile(Surface &s, int rows = -1) const {
        if (icc_) ConvertToSrgb(s, icc_.get(), iccSize_, rows);
    }

  private:
    ByteSource *src_ = nullptr;
    dib::Header h_;
    size_t bitsAt_ = 0, rowBytes_ = 0;
    uint32_t palette_[256] = {};
    bool opaque_ = true, profile_ = true;
    std::unique_ptr<uint8_t[]> icc_, raw_;
    size_t iccSize_ = 0;
    std::unique_ptr<RleRowReader> rle_;
    Surface strip_;
    int chunkRows_ = 0, handed_ = 0, decoded_ = 0;
};

Result OpenRowsBmp(ByteSource &src, const ImageInfo &, std::unique_ptr<RowSource> *out) {
    return OpenRowsOf<BmpRows>(src, out);
}

// The whole decode and shrink-on-load, both loops over the rows. Only the
// top rows are read when that is all that is needed. Uncompressed rows
// shrunk have the profile applied to the smaller image; run-length rows
// shrunk, to the rows as they come.
Result DecodeBmp(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    const int shrink = options.shrink > 1 && options.shrink <= kMaxRowShrink ? options.shrink : 1;
    // A peek at the header first: the read's chunk is a slice of its rows.
    dib::Header h;
    size_t bitsAt = 0;
    Result status;
    if (!ReadHeaders(src, &h, &bitsAt, &status)) return status;
    const bool rle = h.compression == dib::kRle4 || h.compression == dib::kRle8;
    size_t rowBytes = 0;
    if (!dib::RowBytes(h.width, h.bitCount, &rowBytes) || rowBytes == 0) return BadHeader;
    BmpRows::Mode mode;
    if (options.maxRows > 0) mode.topRows = int(std::min<int64_t>(int64_t(options.maxRows) * shrink, h.height));
    mode.chunkRows = int(rowBytes >= kSliceBytes ? 1 : std::min<size_t>(kSliceBytes / rowBytes, size_t(h.height)));
    if (shrink > 1) {
        mode.profile = rle;
        BmpRows rows;
        status = rows.Open(src, mode);
        if (status != Ok) return status;
        Surface s;
        status = ShrinkRows(rows, shrink, &s);
        if (status != Ok) return status;
        if (!rle) rows.ApplyProfile(s);
        *out = std::move(s);
        // The rows the file lacks went in as the fill; the output rows all
        // of whose rows the file held count.
        return rle || rows.Decoded() >= rows.Height() ? Result(Ok) : Result::Incomplete(rows.Decoded() / shrink);
    }
    mode.strip = false;
    mode.profile = false;
    BmpRows rows;
    status = rows.Open(src, mode);
    if (status != Ok) return status;
    Surface s;
    status = Surface::Allocate(rows.Width(), rows.Height(), rows.Format(), &s);
    if (status != Ok) return status;
    for (int y = 0; y < s.height;) {
        const int n = std::min(rows.ChunkRows(), s.height - y);
        status = rows.Draw(s, y, n);
        if (status != Ok) return status;
        y += n;
    }
    rows.ApplyProfile(s);
    *out = std::move(s);
    return rows.Outcome();
}

inline void Put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

int32_t PelsPerMeter(float dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0f) dpi = 96.0f;
    const double ppm = std::round(double(dpi) / 0.0254);
    return ppm > 2147483647.0 ? 2147483647 : int32_t(ppm);
}

// The file's layout: its size, and the bytes of its headers (file header
// and info header) into head[0..kMaxHead) with the offset of its rows.
constexpr size_t kMaxHead = kFileHeaderBytes + 124;

Result BmpLayout(int width, int height, bool alpha, float dpiX, float dpiY, uint8_t *p, size_t *bitsAt,
                 size_t *rowBytesOut) {
    const int bpp = alpha ? 32 : 24;
    const size_t headerSize = alpha ? 124 : 40;
    size_t rowBytes = 0, imageBytes = 0, total = 0;
    if (!dib::RowBytes(width, bpp, &rowBytes) || !CheckedMul(rowBytes, size_t(height), &imageBytes) ||
        !CheckedAdd(imageBytes, kFileHeaderBytes + headerSize, &total) || total > 0xFFFFFFFFu)
        return BadHeader;
    std::fill(p, p + kMaxHead, uint8_t(0));
    p[0] = 'B';
    p[1] = 'M';
    Put32(p + 2, uint32_t(total));
    Put32(p + 10, uint32_t(kFileHeaderBytes + headerSize));
    uint8_t *h = p + kFileHeaderBytes;
    Put32(h, uint32_t(headerSize));
    Put32(h + 4, uint32_t(width));
    Put32(h + 8, uint32_t(height));  // bottom-up
    Put16(h + 12, 1);
    Put16(h + 14, uint16_t(bpp));
    Put32(h + 16, alpha ? dib::kBitfields : dib::kRgb);
    Put32(h + 20, uint32_t(imageBytes));
    Put32(h + 24, uint32_t(PelsPerMeter(dpiX)));
    Put32(h + 28, uint32_t(PelsPerMeter(dpiY)));
    if (alpha) {
        Put32(h + 40, 0x00FF0000u);
        Put32(h + 44, 0x0000FF00u);
        Put32(h + 48, 0x000000FFu);
        Put32(h + 52, 0xFF000000u);
        Put32(h + 56, 0x73524742u);  // colour space 'sRGB'
        Put32(h + 108, 4);           // rendering intent: pictures
    }
    *bitsAt = kFileHeaderBytes + headerSize;
    *rowBytesOut = rowBytes;
    return Ok;
}

// One row of pixels as the file stores it (the padding left as it is).
void PackRow(const uint32_t *src, int width, bool alpha, bool premultiplied, uint8_t *dst) {
    if (alpha) {
        for (int x = 0; x < width; ++x, dst += 4) Put32(dst, premultiplied ? UnpremultiplyPixel(src[x]) : src[x]);
    } else {
        for (int x = 0; x < width; ++x, dst += 3) {
            const uint32_t v = src[x];
            dst[0] = uint8_t(v);
            dst[1] = uint8_t(v >> 8);
            dst[2] = uint8_t(v >> 16);
        }
    }
}

// The rows as they come, each put in its place of the bottom-up file, so
// that only a row is held. An opaque file is written until a translucent
// pixel shows; the file is then written again from the top with alpha.
Result WriteRowsOnce(RowSource &rows, bool alpha, float dpiX, float dpiY, ByteSink &out, bool *translucent) {
    const int width = rows.Width(), height = rows.Height();
    uint8_t head[kMaxHead];
    size_t bitsAt = 0, rowBytes = 0;
    Result s = BmpLayout(width, height, alpha, dpiX, dpiY, head, &bitsAt, &rowBytes);
    if (s != Ok) return s;
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[rowBytes]());
    if (!line) return NoMemory;
    // A sink that can't place bytes takes the whole image instead.
    if (!out.WriteAt(0, head, bitsAt)) return Unsupported;
    const bool premultiplied = rows.Format() == PixelFormat32bppPARGB;
    int y = 0;
    while (y < height) {
        const Surface *strip = nullptr;
        int got = 0;
        s = rows.Next(&strip, &got);
        if (s != Ok) return s;
        if (got <= 0 || !strip || strip->width != width || got > strip->height || got > height - y) return BadHeader;
        for (int i = 0; i < got; ++i, ++y) {
            const uint32_t *src = strip->row(i);
            if (!alpha && !strip->opaque_format()) {
                uint32_t all = 0xFF000000u;
                for (int x = 0; x < width; ++x) all &= src[x];
                if (all != 0xFF000000u) {
                    *translucent = true;
                    return Ok;
                }
            }
            PackRow(src, width, alpha, premultiplied, line.get());
            if (!out.WriteAt(bitsAt + size_t(height - 1 - y) * rowBytes, line.get(), rowBytes)) return Io;
        }
    }
    return Ok;
}

Result EncodeBmpRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &, ByteSink &out) {
    if (!SizeAllowed(rows.Width(), rows.Height())) return BadHeader;
    bool translucent = false;
    Result s = WriteRowsOnce(rows, false, dpiX, dpiY, out, &translucent);
    if (s != Ok || !translucent) return s;
    s = rows.Rewind();
    if (s != Ok) return s;
    if (!out.Rewind()) return Io;
    return WriteRowsOnce(rows, true, dpiX, dpiY, out, &translucent);
}

// The whole encode is the row writer over the surface's rows into memory,
// where a write fails only when memory can't be had.
Result EncodeBmp(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                 std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadHeader;
    out->clear();
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    const Result s = EncodeBmpRows(rows, dpiX, dpiY, options, sink);
    if (s == Io || s == Unsupported) {
        out->clear();
        return NoMemory;
    }
    return s;
}

}  // namespace

const Codec kBmpCodec = {"bmp",   kRowShrinks, ProbeBmp,    ReadHeaderBmp, DecodeBmp,    EncodeBmp,
                         nullptr, nullptr,    nullptr,     OpenRowsBmp,   EncodeBmpRows};

}  // namespace lumetta::codec
