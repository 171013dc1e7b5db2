// Device-independent bitmaps (DIBs), as bitmap files and icon entries hold
// them: the info header, the colour table, one stored row of any depth and
// mask set decoded, and the whole decode of a DIB held in memory (icons).
#include <algorithm>
#include <cstring>

#include "bmp_reader.h"
#include "declared_size.h"
#include "missing_rows.h"

namespace lumetta::codec {

using enum Code;

namespace dib {

namespace {

// The colour-space type of a V5 header whose profile follows in the file.
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'

// Sizes 40, 52 and 56 belong to the Windows headers. The lower limit of 16 keeps the bit count, at
// bytes 14 and 15, inside the header.
bool IsOs2V2Size(uint32_t size) { return size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56; }

// One colour channel of a bit-field mask, scaled to 8 bits (rounded, so a
// full channel maps to 255 and zero to 0).
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (!m) return;
        // The zero mask has returned by now, as both builtins are undefined for 0. Mask 0x03E0
        // gives shift 5 and 5 bits.
        shift = __builtin_ctz(m);
        bits = 32 - __builtin_clz(m >> shift);
    }
    uint32_t operator()(uint32_t v) const {
        if (!bits) return 0;
        const uint32_t c = (v & mask) >> shift;
        // Channels wider than 8 bits keep their top 8: a 10-bit 1023 becomes 1023 >> 2 = 255.
        if (bits >= 8) return c >> (bits - 8);
        const uint32_t max = (1u << bits) - 1;
        // Half the divisor is added to round to nearest: 16 of a 5-bit channel gives (4080 + 15) /
        // 31 = 132.
        return (c * 255 + max / 2) / max;
    }
};

// Bottom-up files store the lowest row first: of 10 rows, stored row 0 lands in surface row 9. The
// flip uses `rows`, not h.height, so callers must pass the same count for every part of one
// picture.
int DestRow(const Header &h, int rows, int storedRow) { return h.topDown ? storedRow : rows - 1 - storedRow; }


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
    // Deltas can move x and r outside the picture, so each write is checked here. x advances even
    // when nothing is written, which drops pixels past the right edge instead of wrapping them
    // onto the next row.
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
            // An RLE4 run alternates the two halves of its byte, high half first: n = 5 with c =
            // 0x12 gives 1, 2, 1, 2, 1.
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
            // Five literals take 5 bytes in RLE8, padded to 6, and 3 bytes in RLE4, padded to 4.
            size_t bytes = rle8 ? c : (c + 1) / 2;
            const size_t avail = size_t(end - p);
            const size_t padded = bytes + (bytes & 1);
            // A literal block cut short still draws the pixels it has; the check on `padded` then
            // ends the loop before p can pass the end.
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
    // An end-of-bitmap code counts the picture as whole, however early it comes. Otherwise row r
    // is only partly drawn: it is filled from x onwards, the rows after it are filled entirely,
    // and r itself is left out of the count.
    if (ended || r >= rows) return rows;
    FillRowFrom(out->row(DestRow(h, rows, int(r))), int(x), h.width);
    FillMissingStoredRows(h, rows, int(r) + 1, rows, out);
    return int(r);
}

}  // namespace

void FillRowFrom(uint32_t *row, int from, int width) {
    if (from < 0) from = 0;
    if (from < width) FillMissing(row + from, size_t(width - from));
}

void ReadPalette(const uint8_t *dib, const Header &h, uint32_t palette[256]) {
    // All 256 entries start as opaque black, so an index beyond a short palette still reads a
    // defined colour.
    for (int i = 0; i < 256; ++i) palette[i] = 0xFF000000u;
    if (h.bitCount > 8) return;
    const uint8_t *p = dib + h.paletteOffset;
    // ParseHeader has already cut paletteEntries to the bytes there are, which is why no size is
    // checked here. Entries are stored blue, green, red; a fourth byte is ignored.
    for (unsigned i = 0; i < h.paletteEntries; ++i, p += h.paletteEntrySize)
        palette[i] = 0xFF000000u | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void FillMissingStoredRows(const Header &h, int rows, int from, int to, Surface *out) {
    for (int r = from < 0 ? 0 : from; r < to && r < rows; ++r) {
        const int y = DestRow(h, rows, r);
        if (y < out->height) FillRowFrom(out->row(y), 0, out->width);
    }
}

// RLE data is judged by the pixels it could expand to, uncompressed data by the share of its bytes
// present. A 24-bit 8192 x 8192 image declares 201326592 bytes and so needs 25165824 of them.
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
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 = 16
    // bytes.
    const uint64_t bytes = (bitsPerRow + 31) / 32 * 4;
    if (bytes > SIZE_MAX) return false;
    *out = size_t(bytes);
    return true;
}

// Counts a last row that lacks only its padding, which DecodeRow never reads. For 5 pixels of 24
// bits, 31 bytes hold two rows: one of 16 bytes and one of 15. rowBytes must not be zero.
size_t RowsHeld(const Header &h, size_t rowBytes, size_t got) {
    const size_t pixelBytes = size_t((uint64_t(h.width) * uint64_t(h.bitCount) + 7) / 8);
    return got / rowBytes + (got % rowBytes >= pixelBytes ? 1 : 0);
}

float DpiFromPelsPerMeter(int32_t ppm) { return ppm > 0 ? float(double(ppm) * 0.0254) : 96.0f; }

Result ParseHeader(const uint8_t *dib, size_t size, Header *out) {
    if (size < 12) return BadHeader;
    Header h;
    h.headerSize = Le32(dib);
    // With the whole header known to be present, the fixed fields below can be read without
    // further size checks.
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
        // A field beyond the end of a short header reads as zero, so a 16-byte OS/2 header gets
        // compression 0 and no palette count.
        auto field = [&](size_t at) { return at + 4 <= h.headerSize ? Le32(dib + at) : 0u; };
        h.compression = field(16);
        h.xPelsPerMeter = int32_t(field(24));
        h.yPelsPerMeter = int32_t(field(28));
        const uint32_t used = field(32);
        if (h.headerSize == 124 && field(56) == kProfileEmbedded) {
            h.profileOffset = field(112);
            h.profileSize = field(116);
        }
        // OS/2 gives the higher compression numbers other meanings than Windows does, so they must
        // not reach the bit-field cases below.
        if (IsOs2V2Size(h.headerSize) && h.compression > kRle4) return Unsupported;
        if (h.bitCount <= 8 && used != 0 && used < (1u << h.bitCount)) {
            h.paletteEntries = used;
            h.paletteCounted = true;
        }
    } else {
        return Unsupported;
    }
    // A negative height marks rows stored from the top. In 64 bits even the lowest 32-bit value
    // can be negated.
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
            // A 40-byte header is followed by its masks, so they need their own size check, and
            // the offset moves past them.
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
        // masks[3] is not set here, so the fourth byte of a 32-bit pixel without bit fields is not
        // taken for alpha.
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

// Returns the alpha bits of the row ORed together. Their position differs between the paths below,
// so callers may only test the result for zero.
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
                // The leftmost pixel sits in the highest bits: at 4 bits per pixel, x = 0 shifts
                // by 4 and x = 1 by 0.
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
                    // Without an alpha mask the fourth byte may hold anything, so it is replaced
                    // by 255 instead of copied.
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

// `bits` starts at stored row `first`, so a picture can be decoded in pieces. The caller must OR
// the results of all pieces before SettleAlpha.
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

// Needs the alpha of the whole picture: run on one transparent strip alone, it would make that
// strip opaque although later rows do use alpha.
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
    // RLE pixels come from the opaque palette, so alphaUsed stays false.
    if (h.compression == kRle8 || h.compression == kRle4) return DecodeRle(h, palette, rows, bits, size, out);
    int done = 0;
    const uint32_t anyAlpha = DecodeRows(h, palette, rows, 0, bits, size, out, &done);
    // The fill leaves anyAlpha alone, so only rows really decoded decide whether the alpha channel
    // counts.
    FillMissingStoredRows(h, rows, done, rows, out);
    *alphaUsed = SettleAlpha(h, anyAlpha, rows, out);
    return done;
}

}  // namespace dib

}  // namespace lumetta::codec
