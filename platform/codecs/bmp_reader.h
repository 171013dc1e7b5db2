// Device-independent bitmap (DIB) reading (dib.cpp), shared by the BMP codec and the
// icon codec, whose entries are DIBs without the file header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace lumetta::codec {

// The file header a bitmap file starts with, before its DIB.
inline constexpr size_t kFileHeaderBytes = 14;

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
// pixel where it stopped).
int DecodePixels(const uint8_t *dib, const Header &header, int rows, const uint8_t *bits, size_t size,
                  Surface *out, bool *alphaUsed);

}  // namespace lumetta::codec::dib
