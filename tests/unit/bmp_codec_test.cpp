// BMP codec: every header layout and bit depth against Pillow, run-length
// streams against hand-worked pixels, hostile headers, round trips.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"
#include "codecs/bmp_reader.h"
#include "codecs/missing_rows.h"
#include "icc_test_util.h"
#include "support/fixture_files.h"

using lumetta::codec::Code;

namespace lumetta::test {
namespace {

using codec::kBmpCodec;
using namespace Gdiplus;

// Writes the low bytes of value in little-endian order, the byte order BMP and ICO fields use. The
// vector grows with zeros when the field ends past it, so passing its current size as the position
// appends, and a smaller position patches a field in place.
void Put(std::vector<uint8_t> &v, size_t at, uint32_t value, int bytes) {
    if (v.size() < at + bytes) v.resize(at + bytes);
    for (int i = 0; i < bytes; ++i) v[at + i] = uint8_t(value >> (8 * i));
}

// A BMP with an info header of headerSize bytes (40 and up), the masks after a
// 40-byte header when given, a palette of 0xRRGGBB entries and the pixel bytes.
std::vector<uint8_t> MakeBmp(uint32_t headerSize, int32_t w, int32_t h, int bpp, uint32_t compression,
                             const std::vector<uint32_t> &palette, const std::vector<uint8_t> &bits,
                             const std::vector<uint32_t> &masks = {}, uint32_t colorsUsed = 0) {
    // Header fields not set below stay zero, among them the resolution and the colour space and
    // profile fields of the larger headers. A test that needs one of them patches it afterwards.
    std::vector<uint8_t> f(14 + headerSize, 0);
    f[0] = 'B', f[1] = 'M';
    Put(f, 14, headerSize, 4);
    Put(f, 18, uint32_t(w), 4);
    Put(f, 22, uint32_t(h), 4);
    Put(f, 26, 1, 2);
    Put(f, 28, uint32_t(bpp), 2);
    Put(f, 30, compression, 4);
    Put(f, 46, colorsUsed, 4);
    // Larger headers hold the masks as fields from header offset 40 on, which is file offset 54.
    // The size test drops masks that would fall outside: a 52-byte header has room for three (at
    // 40, 44 and 48), and a fourth would start at 52. With a 40-byte header the masks follow it
    // instead and push the palette and the pixels back.
    if (headerSize > 40) {
        for (size_t i = 0; i < masks.size() && 40 + 4 * i < headerSize; ++i) Put(f, 14 + 40 + 4 * i, masks[i], 4);
    } else {
        for (uint32_t m : masks) Put(f, f.size(), m, 4);
    }
    // An entry 0xRRGGBB comes out in the file as blue, green, red and a zero byte, the order of a
    // BMP palette.
    for (uint32_t c : palette) Put(f, f.size(), c, 4);
    // The order matters here: the size before the pixels are appended is the pixel offset, and the
    // size after them is the file size. Bytes a test adds later are not in the stored file size.
    Put(f, 10, uint32_t(f.size()), 4);
    f.insert(f.end(), bits.begin(), bits.end());
    Put(f, 2, uint32_t(f.size()), 4);
    return f;
}

TEST(BmpCodec, ReadsEveryLayoutAsPillowDoes) {
    std::string error;
    const std::string dir = GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    const auto manifest = ReadManifest(dir);
    // Without a lower bound an empty or shortened manifest would let the loop below pass with
    // little or nothing compared.
    ASSERT_GE(manifest.size(), 20u);
    for (const auto &m : manifest) {
        SCOPED_TRACE(m[0]);
        Decoded d = ExpectReadsAsReference(kBmpCodec, dir, m);
        // Only files with an alpha mask come out with alpha.
        EXPECT_EQ(d.pixels.opaque_format(), m[0].find("alpha") == std::string::npos || m[0].find("no_alpha") != std::string::npos);
    }
}

// Palette index i is colour (i*40, 255-i*20, i*17).
std::vector<uint32_t> RlePalette() {
    // Entries are 0xRRGGBB as MakeBmp takes them. Index 1, for example, is red 40, green 235, blue
    // 17, so 0x28EB11.
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < 16; ++i) p.push_back(((i * 40) & 255) << 16 | (255 - i * 20) << 8 | ((i * 17) & 255));
    return p;
}

// Each stream is decoded twice, as a BMP and wrapped as an icon entry. The BMP's pixels are
// checked against the table, then the icon's against the BMP's.
TEST(BmpCodec, RunLengthStreamsDecodeToTheirPixels) {
    struct Case {
        const char *name;
        int bpp, width, rows;
        std::vector<uint8_t> stream;
        std::vector<std::vector<int>> stored;  // indices, bottom row first; -1: missing
    };
    // A pair is a count and a value. After a zero count, 0 ends the line, 1 ends the bitmap, 2
    // moves by the next two bytes, and 3 or more starts a literal padded to an even number of
    // bytes. In the delta case {1, 4} draws index 4 at x 0, {0, 2, 2, 1} moves from x 1 to x 3 one
    // row up, and {1, 5} draws there. Pixels skipped in a stream that reaches its end marker are
    // index 0; only those after a stream that just stops count as missing.
    const Case cases[] = {
        {"runs, literal with padding, end of line and of bitmap", 8, 4, 3,
         {2, 1, 2, 2, 0, 0, 0, 3, 5, 6, 7, 0, 1, 3, 0, 0, 4, 9, 0, 1},
         {{1, 1, 2, 2}, {5, 6, 7, 3}, {9, 9, 9, 9}}},
        {"delta skips pixels", 8, 4, 3, {1, 4, 0, 2, 2, 1, 1, 5, 0, 1}, {{4, 0, 0, 0}, {0, 0, 0, 5}, {0, 0, 0, 0}}},
        {"stream ends early", 8, 4, 3, {4, 7, 0, 0, 2, 8}, {{7, 7, 7, 7}, {8, 8, -1, -1}, {-1, -1, -1, -1}}},
        {"run longer than the row is cut", 8, 4, 2, {6, 3, 0, 0, 1, 2, 0, 1}, {{3, 3, 3, 3}, {2, 0, 0, 0}}},
        {"literal running past the end", 8, 4, 1, {0, 5, 1, 2}, {{1, 2, -1, -1}}},
        {"delta past the last row", 8, 2, 2, {1, 3, 0, 2, 0, 9, 1, 4, 0, 1}, {{3, 0}, {0, 0}}},
        {"rle4 runs alternate nibbles, odd literal", 4, 5, 2,
         {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 2, 0x66, 0, 1}, {{1, 2, 1, 2, 1}, {3, 4, 5, 6, 6}}},
        {"rle4 literal with padding byte", 4, 6, 1, {0, 6, 0xAB, 0xCD, 0xEF, 0, 0, 1}, {{10, 11, 12, 13, 14, 15}}},
    };
    const auto palette = RlePalette();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compression 1 is RLE8 and 2 is RLE4. The colour count stays 0, so here it is the pixel
        // offset that shows the palette has 16 entries.
        const auto file = MakeBmp(40, c.width, c.rows, c.bpp, c.bpp == 8 ? 1 : 2, palette, c.stream);
        Decoded d = DecodeBytes(kBmpCodec, file);
        ASSERT_EQ(d.header, Code::Ok);
        // A stream that stops short is incomplete after its last whole row.
        int whole = 0;
        // Counts rows from the bottom up to the first with a missing pixel. In "stream ends early"
        // row 0 is full and row 1 has two pixels, so the decode must answer Incomplete(1); the
        // partial row does not count, though its two pixels are still checked below.
        while (whole < c.rows && std::count(c.stored[size_t(whole)].begin(), c.stored[size_t(whole)].end(), -1) == 0)
            ++whole;
        ASSERT_EQ(d.decode, whole == c.rows ? Result(Code::Ok) : Result::Incomplete(whole));
        ASSERT_EQ(d.pixels.width, c.width);
        ASSERT_EQ(d.pixels.height, c.rows);
        // The table lists the bottom row first while surface row 0 is the top, hence the flipped
        // row index.
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(d.pixels.row(c.rows - 1 - r)[x],
                          c.stored[r][x] < 0 ? codec::kMissingPixel : 0xFF000000u | palette[size_t(c.stored[r][x])])
                    << "stored row " << r << " x " << x;
        // The same stream as an icon's entry (a DIB of doubled height, no
        // file header) gives the same rows and the same verdict.
        std::vector<uint8_t> icon = {0, 0, 1, 0, 1, 0, uint8_t(c.width), uint8_t(c.rows), 0, 0, 1, 0, uint8_t(c.bpp), 0};
        // Dropping the 14-byte file header moves each field down by 14: the height from 22 to 8
        // and the colour count from 46 to 32.
        std::vector<uint8_t> entry(file.begin() + 14, file.end());
        Put(entry, 8, uint32_t(2 * c.rows), 4);
        Put(entry, 32, uint32_t(palette.size()), 4);  // no pixel offset here to say where the palette ends
        // The icon so far is the 6-byte directory header and the first 8 bytes of its single
        // 16-byte entry. The data size and the data offset complete it, and the offset is 6 + 16 =
        // 22 because the DIB follows directly.
        Put(icon, icon.size(), uint32_t(entry.size()), 4);
        Put(icon, icon.size(), 22, 4);
        icon.insert(icon.end(), entry.begin(), entry.end());
        Decoded i = DecodeBytes(codec::kIcoCodec, icon);
        ASSERT_EQ(i.decode, d.decode);
        ASSERT_EQ(i.pixels.width, c.width);
        ASSERT_EQ(i.pixels.height, c.rows);
        for (int y = 0; y < c.rows; ++y)
            EXPECT_EQ(std::memcmp(i.pixels.row(y), d.pixels.row(y), size_t(c.width) * 4), 0) << "icon row " << y;
    }
}

TEST(BmpCodec, AlphaMasksDecideTransparency) {
    // 32-bit pixels: B, G, R, A.
    const std::vector<uint8_t> px = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 1, 2, 3, 0};
    // In the order red, green, blue, alpha, as the header stores them.
    const std::vector<uint32_t> argbMasks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    {
        SCOPED_TRACE("alpha mask over zeros only: opaque");
        // If every alpha value is zero the mask is disregarded; otherwise the whole picture would
        // be invisible. The first stored pixel, bytes 10, 20, 30, is at the left of the bottom row
        // and reads as 0xFF1E140A.
        Decoded d = DecodeBytes(kBmpCodec, MakeBmp(124, 2, 2, 32, 3, {}, px, argbMasks));
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_TRUE(d.pixels.opaque_format());
        EXPECT_EQ(d.pixels.row(1)[0], 0xFF1E140Au);
        EXPECT_EQ(d.pixels.row(0)[1], 0xFF030201u);
    }
    {
        SCOPED_TRACE("alpha bit fields after a 40-byte header");
        auto withAlpha = px;
        withAlpha[3] = 128, withAlpha[7] = 255;
        // Compression 6 puts four masks after a 40-byte header, where compression 3 has only
        // three. Two of the pixels now have a non-zero alpha, so the zeros of the others are real
        // and those pixels stay transparent, unlike in the case above.
        Decoded d = DecodeBytes(kBmpCodec, MakeBmp(40, 2, 2, 32, 6, {}, withAlpha, argbMasks));
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_TRUE(d.info.hasAlpha);
        EXPECT_FALSE(d.pixels.opaque_format());
        EXPECT_EQ(d.pixels.row(1)[0], 0x801E140Au);
        EXPECT_EQ(d.pixels.row(1)[1], 0xFF3C3228u);
        EXPECT_EQ(d.pixels.row(0)[0] >> 24, 0u);
    }
    {
        SCOPED_TRACE("32-bit without alpha mask ignores the fourth byte");
        auto withAlpha = px;
        withAlpha[3] = 7;
        Decoded d = DecodeBytes(kBmpCodec, MakeBmp(40, 2, 2, 32, 0, {}, withAlpha));
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_FALSE(d.info.hasAlpha);
        EXPECT_EQ(d.pixels.row(1)[0], 0xFF1E140Au);
    }
    {
        SCOPED_TRACE("16-bit 4444 with alpha in a V4 header");
        // The first pixel is the little-endian word 0xF8C4: alpha F, red 8, green C, blue 4. Each
        // 4-bit value widens by repeating its digit, which gives 0xFF88CC44. The second, 0x0321,
        // has alpha 0 but keeps its colour as 0x00332211. The row takes four bytes; the four zeros
        // after it are surplus.
        const std::vector<uint8_t> p16 = {0xC4, 0xF8, 0x21, 0x03, 0, 0, 0, 0};
        Decoded d = DecodeBytes(kBmpCodec, MakeBmp(108, 2, 1, 16, 3, {}, p16, {0x0F00, 0x00F0, 0x000F, 0xF000}));
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.pixels.row(0)[0], 0xFF88CC44u);
        EXPECT_EQ(d.pixels.row(0)[1], 0x00332211u);
    }
}

TEST(BmpCodec, HostileHeadersFailOrDecodeSafely) {
    const std::vector<uint8_t> px(64, 0x5A);
    // Takes the file by value, so the shared base files stay unchanged and calls can be nested to
    // patch several fields. The positions used below are 10 for the pixel offset, 14 for the
    // header size, 18 and 22 for width and height, 28 for the bit depth, 30 for the compression
    // and 46 for the colour count.
    auto withField = [](std::vector<uint8_t> f, size_t at, uint32_t v, int bytes) {
        Put(f, at, v, bytes);
        return f;
    };
    // A row is 12 bytes, so the picture needs 48 of the 64 pixel bytes and 16 are left over. That
    // surplus counts in "pixels cut short": losing 30 bytes leaves 34, which is two whole rows and
    // part of a third.
    const auto rgb = MakeBmp(40, 4, 4, 24, 0, {}, px);  // 118 bytes
    const auto pal = MakeBmp(40, 4, 4, 8, 0, {0x102030}, std::vector<uint8_t>(16, 0));
    // What the header read answers, and for a header that reads, what the
    // decode does: the pixels are defined wherever the file had none (the
    // missing-row grey), and the result counts the rows it had.
    const Result ok = Code::Ok, bad = Code::BadHeader, large = Code::TooLarge, unsupported = Code::Unsupported;
    const Result overstated = Result::Overstated();
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        // For a file whose header is refused, decode is left as {} and is not compared, because
        // the loop moves on first.
        Result header, decode;
    };
    const Case cases[] = {
        {"huge width", withField(rgb, 18, 0x7FFFFFFFu, 4), large, {}},
        {"over the pixel limit", withField(withField(rgb, 18, 16384, 4), 22, 16383, 4), large, {}},
        {"negative width", withField(rgb, 18, uint32_t(-4), 4), bad, {}},
        {"zero height", withField(rgb, 22, 0, 4), bad, {}},
        {"most negative height", withField(rgb, 22, 0x80000000u, 4), large, {}},
        {"header size past the file", withField(rgb, 14, 0xFFFFFFF0u, 4), bad, {}},
        {"unknown header size past the file", withField(rgb, 14, 200, 4), bad, {}},
        {"unknown header size", withField(rgb, 14, 80, 4), unsupported, {}},
        {"bit depth 7", withField(rgb, 28, 7, 2), unsupported, {}},
        {"embedded JPEG", withField(rgb, 30, 4, 4), unsupported, {}},
        {"RLE8 at 24 bits", withField(rgb, 30, 1, 4), unsupported, {}},
        {"bit field masks past the end", MakeBmp(40, 1, 1, 32, 3, {}, {}), bad, {}},
        {"alpha mask past a 52-byte header at the end", MakeBmp(52, 1, 1, 32, 6, {}, {}, {0xFF0000, 0xFF00, 0xFF}),
         bad, {}},
        {"truncated info header", std::vector<uint8_t>(rgb.begin(), rgb.begin() + 30), bad, {}},
        {"palette count past the file", withField(pal, 46, 0xFFFFFFFFu, 4), ok, ok},
        {"palette of one entry, indices beyond", withField(pal, 46, 1, 4), ok, ok},
        {"pixel offset past the file", withField(rgb, 10, 0x7FFFFFFFu, 4), ok, Result::Incomplete(0)},
        {"pixel offset inside the header", withField(rgb, 10, 3, 4), ok, ok},
        {"pixels cut short", std::vector<uint8_t>(rgb.begin(), rgb.end() - 30), ok, Result::Incomplete(2)},
        // Beyond 16 megapixels a file must hold an eighth of its rows, or
        // 1 byte of run-length data for 128 pixels.
        {"8000 x 8000 in 70 bytes", withField(withField(rgb, 18, 8000, 4), 22, 8000, 4), overstated, {}},
        {"RLE8 8000 x 8000 in a few bytes", withField(withField(withField(pal, 30, 1, 4), 18, 8000, 4), 22, 8000, 4),
         overstated, {}},
        {"large image, no pixels", withField(withField(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 54), 18, 2000, 4),
                                             22, 2000, 4), ok, Result::Incomplete(0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = DecodeBytes(kBmpCodec, c.file);
        EXPECT_EQ(d.header, c.header);
        if (d.header != Code::Ok) continue;
        ASSERT_EQ(d.decode, c.decode);
        ASSERT_EQ(d.pixels.width, d.info.width);
        // The rows are stored bottom up, so the two that survive are the lowest: row 3 has its
        // pixels and row 0 is fill.
        if (std::string(c.name) == "pixels cut short") {
            EXPECT_EQ(d.pixels.row(0)[0], codec::kMissingPixel);
            EXPECT_EQ(d.pixels.row(3)[0], 0xFF5A5A5Au);
        }
    }
}

// Calls the size check directly with a byte count, so the exact threshold can be tested on both
// sides without building large files.
TEST(BmpCodec, DeclaredSizeMustComeFromTheBytesThere) {
    struct Case {
        int width, height, bitCount;
        uint32_t compression;
        uint64_t available;
        bool ok;
    };
    // At 8000 x 8000 and 1 bit a row is 1000 bytes, and an eighth of the rows is 1000 of them, so
    // 1,000,000 bytes pass and one fewer fails. For RLE8 the 64,000,000 pixels divided by 128 give
    // 500,000 bytes. 4096 x 4096 is exactly 16 megapixels and still passes with no bytes at all.
    const Case cases[] = {
        {4096, 4096, 24, codec::dib::kRgb, 0, true},              // small enough not to ask
        {8000, 8000, 1, codec::dib::kRgb, 1000 * 8000 / 8, true},  // an eighth of the rows
        {8000, 8000, 1, codec::dib::kRgb, 1000 * 8000 / 8 - 1, false},
        {8000, 8000, 8, codec::dib::kRle8, 500000, true},  // 128 pixels a byte
        {8000, 8000, 8, codec::dib::kRle8, 499999, false},
    };
    for (const Case &c : cases) {
        codec::dib::Header h;
        h.width = c.width, h.height = c.height, h.bitCount = c.bitCount, h.compression = c.compression;
        EXPECT_EQ(codec::dib::CheckDeclaredSize(h, c.available) == Code::Ok, c.ok) << c.width << " " << c.available;
    }
}

TEST(BmpCodec, PixelOffsetInsideThePaletteIsRepaired) {
    // Index 0 is red, 1 green; the rows are index 1.
    const std::vector<uint8_t> ones(16, 1);
    struct Case {
        const char *name;
        uint32_t colorsUsed;
        int offsetBack;  // bytes before the end of the palette
        uint32_t expected;
    };
    const Case cases[] = {
        // A palette the header counts: its bytes are not pixels.
        {"counted palette", 2, 4, 0xFF00FF00u},
        // A palette the bit depth sizes: the offset cuts it short (writers
        // keep only the colours they use), so index 1 is past it: black.
        {"uncounted palette", 0, 4, 0xFF000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto file = MakeBmp(40, 4, 4, 8, 0, {0xFF0000, 0x00FF00}, ones, {}, c.colorsUsed);
        // The two palette entries take bytes 54 to 61, so the offset becomes 58, where the green
        // entry starts. The test looks at the top row, which is stored last: whether the pixels
        // are taken from 58 or from 62, that row lies within the ones, and the colour found
        // depends only on how much palette was kept.
        Put(file, 10, 14 + 40 + 8 - c.offsetBack, 4);
        Decoded d = DecodeBytes(kBmpCodec, file);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.pixels.row(0)[0], c.expected);
    }
}

TEST(BmpCodec, RowLimitDecodesOnlyTheTopRows) {
    Surface original = TestPicture(5, 9, false, 2);
    std::vector<uint8_t> bottomUp;
    ASSERT_EQ(EncodeWith(kBmpCodec, original, 96.0f, 96.0f, codec::EncodeOptions{}, &bottomUp), Code::Ok);
    std::vector<uint8_t> topDown = bottomUp;  // the same rows stored the other way
    Put(topDown, 22, uint32_t(-9), 4);
    // Five pixels of 3 bytes make 15, padded to 16. The pixels follow the 14-byte and 40-byte
    // headers, at 54.
    const size_t rowBytes = 16, bits = 54;
    for (int y = 0; y < 9; ++y)
        std::copy_n(bottomUp.begin() + long(bits + rowBytes * (8 - y)), rowBytes, topDown.begin() + long(bits + rowBytes * y));
    // The top three rows are the last in the bottom-up file and the first in the top-down one, so
    // the row limit has to pick from opposite ends of the data.
    EXPECT_EQ(TopRowsMatch(kBmpCodec, bottomUp, 3, original), "");
    EXPECT_EQ(TopRowsMatch(kBmpCodec, topDown, 3, original), "");
}

TEST(BmpCodec, ShrinkOnLoadAveragesAsTheFullDecode) {
    std::string error;
    const std::string dir = GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    const auto manifest = ReadManifest(dir);
    ASSERT_GE(manifest.size(), 20u);
    for (const auto &m : manifest) {
        const auto file = ReadBytes(dir + "/" + m[0] + ".bmp");
        for (int shrink : {2, 8}) EXPECT_EQ(ShrinksAsTheFullDecode(kBmpCodec, file, shrink), "") << m[0] << " 1/" << shrink;
    }
    // Cut short, bottom-up and top-down: the missing rows average in as the
    // missing-row grey.
    Surface picture = TestPicture(37, 50, true, 5);
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeWith(kBmpCodec, picture, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok);
    // A 32-bit row is 37 * 4 = 148 bytes without padding. Removing 20 rows and 5 bytes leaves 29
    // whole rows, so 21 are missing at the top. At 1/4 the block of rows 20 to 23 then averages
    // one missing row with three present ones, the mix this case is for.
    file.resize(file.size() - 37 * 4 * 20 - 5);
    EXPECT_EQ(ShrinksAsTheFullDecode(kBmpCodec, file, 4), "");
    auto topDown = file;
    // Only the sign of the height changes, not the order of the rows. The picture turns upside
    // down, which does no harm because it is compared with its own full decode, and the missing
    // rows are now at the bottom.
    Put(topDown, 22, uint32_t(-50), 4);
    EXPECT_EQ(ShrinksAsTheFullDecode(kBmpCodec, topDown, 4), "");
}

TEST(BmpCodec, MutatedFilesNeverCrash) {
    std::string error;
    const std::string dir = GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    // Starts from a fixed value, and the same variable is passed for every file, so its state can
    // carry over from one file to the next.
    uint32_t seed = 1;
    for (const auto &m : ReadManifest(dir))
        EXPECT_EQ(SurvivesMutations(kBmpCodec, ReadBytes(dir + "/" + m[0] + ".bmp"), 150, &seed), "") << m[0];
}

TEST(BmpCodec, RoundTripsOddSizesOpaqueAndWithAlpha) {
    // With 24 bits each of these widths needs row padding: 1 pixel is 3 bytes in 4, 3 are 9 in 12,
    // 7 are 21 in 24 and 17 are 51 in 52.
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}};
    std::string dir;
    for (const auto &sz : sizes) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + (alpha ? " alpha" : " opaque"));
            Surface original = TestPicture(sz[0], sz[1], alpha, uint32_t(sz[0] * 31 + sz[1]));
            if (alpha) original.row(0)[0] = 0x80102030u;  // at least one translucent pixel
            std::vector<uint8_t> file;
            ASSERT_EQ(EncodeWith(kBmpCodec, original, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok);
            // Bytes 28 and 14 are the low bytes of the bit depth and the header size. An opaque
            // picture is written with 24 bits and the plain 40-byte header; one with alpha needs
            // 32 bits and a 124-byte header, which has a field for the alpha mask.
            EXPECT_EQ(file[28], alpha ? 32 : 24);
            EXPECT_EQ(file[14], alpha ? 124 : 40);
            Decoded d = DecodeBytes(kBmpCodec, file);
            ASSERT_EQ(d.decode, Code::Ok);
            EXPECT_EQ(d.pixels.opaque_format(), !alpha);
            EXPECT_EQ(CompareRgba(d.pixels, ToRgba(original), sz[0], sz[1], 0), "");
        }
    }
}

// A round trip through our own reader would not notice a mistake the writer and the reader share,
// so another implementation reads the files here. The fixture directory serves only as the place
// to put them.
TEST(BmpCodec, PillowReadsWhatWeWrite) {
    std::string error;
    const std::string dir = GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha" : "opaque");
        Surface original = TestPicture(17, 5, alpha, 99);
        std::vector<uint8_t> file;
        ASSERT_EQ(EncodeWith(kBmpCodec, original, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok);
        EXPECT_EQ(PillowReadsAs(file, dir + (alpha ? "/ours_alpha.bmp" : "/ours_opaque.bmp"), original), "");
    }
}

TEST(BmpCodec, ReadsFromAFileAsFromMemory) {
    std::string error;
    const std::string dir = GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    // Tall enough for several slices of rows; the cut one ends mid-row.
    Surface original = TestPicture(700, 1200, true, 4);
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeWith(kBmpCodec, original, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok);
    // The second length loses 500 rows and 9 bytes more, which breaks into one further row: 1200 -
    // 501 leaves the 699 whole rows expected below.
    for (size_t keep : {file.size(), file.size() - 700 * 4 * 500 - 9}) {
        SCOPED_TRACE(keep);
        const std::string path = dir + "/from_file.bmp";
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(file.data(), 1, keep, f);
        // The file must be closed before it is decoded, or its last bytes could still be in the
        // stdio buffer and the file would look shorter than intended.
        std::fclose(f);
        Decoded decoded = DecodeFile(kBmpCodec, path);
        // Cut 500 rows and a few bytes from the top (stored last).
        ASSERT_EQ(decoded.decode, keep == file.size() ? Result(Code::Ok) : Result::Incomplete(699));
        const Surface &fromFile = decoded.pixels;
        const std::vector<uint8_t> part(file.begin(), file.begin() + long(keep));
        Decoded fromMemory = DecodeBytes(kBmpCodec, part);
        ASSERT_EQ(fromMemory.decode, decoded.decode);
        EXPECT_EQ(CompareRgba(fromFile, ToRgba(fromMemory.pixels), 700, 1200, 0), "");
        // Stored bottom-up: the bottom row is always there, the top one only in the whole file.
        EXPECT_EQ(fromFile.row(1199)[3], original.row(1199)[3]);
        EXPECT_EQ(fromFile.row(0)[3], keep == file.size() ? original.row(0)[3] : codec::kMissingPixel);
    }
}

// Every road through the decoder (whole, shrunk while decoding, by rows)
// at 1/shrink, as one surface.
Surface DecodeEveryRoad(const std::vector<uint8_t> &file, int shrink, bool byRows, Result *result) {
    Surface out;
    if (byRows) {
        *result = RowsOf(kBmpCodec, file, shrink, &out);
        return out;
    }
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(kBmpCodec, file, result);
    // The decoder can be used only after a successful open. On failure the caller gets an empty
    // surface and the reason in result.
    if (*result != Code::Ok) return out;
    codec::DecodeOptions options;
    options.shrink = shrink;
    *result = decoder->Decode(options, &out);
    return out;
}

TEST(BmpCodec, ARowIsKeptWhenItsPixelsAreInTheFile) {
    // The last stored row (the top one, bottom-up) lacks its padding, or
    // one byte of its pixels too. 127 x 64 at 8 bits is a row of 127 pixel
    // bytes and one of padding.
    const struct Case {
        int width, bitCount;
        size_t cut;
        bool kept;
    } cases[] = {
        {127, 8, 1, true}, {127, 8, 2, false}, {127, 24, 3, true}, {127, 24, 4, false},
        {100, 1, 3, true}, {100, 1, 4, false}, {99, 4, 2, true},   {99, 4, 3, false},
    };
    // Where the padding ends decides each pair of cases. 127 pixels at 24 bits are 381 bytes in a
    // row of 384, so a cut of 3 takes only padding and a cut of 4 reaches a pixel. 100 pixels at 1
    // bit are 13 bytes in 16, and 99 at 4 bits are 50 in 52.
    for (const Case &c : cases) {
        const int height = 64;
        size_t rowBytes = 0;
        ASSERT_TRUE(codec::dib::RowBytes(c.width, c.bitCount, &rowBytes));
        std::vector<uint8_t> bits(rowBytes * height);
        // Row sizes are multiples of 4, so the first byte changes by an odd amount (7 * rowBytes +
        // 13, modulo 256) from one row to the next. All 64 rows therefore begin with different
        // bytes, and a row taken from the wrong place shows up.
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 7 + i / rowBytes * 13);
        std::vector<uint32_t> palette;
        // The bit depth is tested first so that a 24-bit file gets no palette.
        for (int i = 0; c.bitCount <= 8 && i < (1 << c.bitCount); ++i) palette.push_back(uint32_t(i) * 0x010305u);
        const std::vector<uint8_t> whole = MakeBmp(40, c.width, height, c.bitCount, 0, palette, bits);
        const std::vector<uint8_t> cut(whole.begin(), whole.end() - long(c.cut));
        for (int shrink : {1, 2}) {
            for (bool byRows : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.width << "x" << height << " at " << c.bitCount << " bits, cut "
                                                << c.cut << ", 1/" << shrink << (byRows ? " by rows" : " whole"));
                // Both start as a failure, so a road that sets no result cannot pass for Ok.
                Result expected = Code::Unsupported, got = Code::Unsupported;
                const Surface reference = DecodeEveryRoad(whole, shrink, byRows, &expected);
                const Surface decoded = DecodeEveryRoad(cut, shrink, byRows, &got);
                ASSERT_EQ(expected, Code::Ok);
                if (!byRows) {
                    // Only the top row is lost, which costs one output row at either scale: 63 of
                    // 64 rows remain at full size and 31 of 32 at 1/2. By rows, the result is not
                    // compared and the pixels alone decide.
                    EXPECT_EQ(got, c.kept ? Result(Code::Ok) : Result::Incomplete(height / shrink - 1));
                }
                ASSERT_EQ(decoded.height, reference.height);
                for (int y = 0; y < decoded.height; ++y) {
                    const bool same = std::memcmp(decoded.row(y), reference.row(y), size_t(decoded.width) * 4) == 0;
                    // Checks both directions: the rows below the top must match the whole file,
                    // and a top row that lost a pixel byte must differ from it.
                    EXPECT_EQ(same, c.kept || y > 0) << "row " << y;
                }
                // Pure fill is expected only at full size. At 1/2 the top output row averages the
                // missing row with the one below it, which is present.
                if (!c.kept && shrink == 1) {
                    EXPECT_EQ(decoded.row(0)[0], codec::kMissingPixel);
                }
            }
        }
    }
}

TEST(BmpCodec, PremultipliedPixelsAreWrittenStraight) { EXPECT_EQ(PremultipliedWrittenStraight(kBmpCodec), ""); }

TEST(BmpCodec, EmbeddedProfileIsConvertedToSrgb) {
    // 4 x 2 of mid grey in a V5 bitmap; the profile follows the pixels.
    const std::vector<uint8_t> grey(4 * 3 * 2, 128);
    const std::vector<uint8_t> linear = LinearSrgbProfile();
    // The declared size is separate from the bytes appended, so a case can claim more than the
    // file holds.
    auto withProfile = [&](uint32_t colourSpace, const std::vector<uint8_t> &icc, uint32_t declaredSize) {
        std::vector<uint8_t> f = MakeBmp(124, 4, 2, 24, 0, {}, grey);
        Put(f, 14 + 56, colourSpace, 4);
        // The V5 header counts the profile's offset from its own start, not from the start of the
        // file, hence the 14 taken off. It must be computed before the profile is appended, while
        // the end of the file is still where the profile will begin.
        Put(f, 14 + 112, uint32_t(f.size() - 14), 4);
        Put(f, 14 + 116, declaredSize, 4);
        f.insert(f.end(), icc.begin(), icc.end());
        return f;
    };
    // These are the character codes 'MBED' and 'sRGB' of the V5 colour space field. Only the first
    // says that a profile is in the file.
    const uint32_t kEmbedded = 0x4D424544, kSrgb = 0x73524742;
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        // The expected grey. 128 of 255 in linear light is 0.502, which the sRGB curve encodes as
        // about 0.737, or 188. Where the profile is not used the grey stays 128 and the decode
        // still succeeds.
        int level;
    } cases[] = {
        {"linear profile", withProfile(kEmbedded, linear, uint32_t(linear.size())), 188},
        {"sRGB colour space, no profile", withProfile(kSrgb, linear, uint32_t(linear.size())), 128},
        {"profile cut short", withProfile(kEmbedded, linear, uint32_t(linear.size()) + 1), 128},
        {"damaged profile", withProfile(kEmbedded, {1, 2, 3, 4}, 4), 128},
        {"profile size beyond any file", withProfile(kEmbedded, linear, 0xFFFFFFF0u), 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = DecodeBytes(kBmpCodec, c.file);
        ASSERT_EQ(d.decode, Code::Ok);
        // Blue, green and red in turn; the tolerance leaves room for rounding in the conversion.
        for (int shift : {0, 8, 16}) EXPECT_NEAR(int((d.pixels.row(1)[3] >> shift) & 255), c.level, 2);
    }
}

TEST(BmpCodec, ResolutionIsWholePixelsPerMetre) {
    const struct {
        float dpi;
        uint32_t ppm;
        float readBack;
    } cases[] = {{96.0f, 3780, 96.012f}, {300.0f, 11811, 299.9994f}, {72.0f, 2835, 72.009f}, {0.0f, 3780, 96.012f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dpi);
        Surface s = TestPicture(3, 2, false, 5);
        std::vector<uint8_t> file;
        ASSERT_EQ(EncodeWith(kBmpCodec, s, c.dpi, c.dpi, codec::EncodeOptions{}, &file), Code::Ok);
        uint32_t ppm = 0;
        // Byte 38 holds the horizontal value. It is copied out because the position is not aligned
        // for a 32-bit read; the vertical value is checked only through dpiY.
        std::memcpy(&ppm, &file[38], 4);
        EXPECT_EQ(ppm, c.ppm);
        Decoded d = DecodeBytes(kBmpCodec, file);
        ASSERT_EQ(d.header, Code::Ok);
        EXPECT_NEAR(d.info.dpiX, c.readBack, 1e-3);
        EXPECT_NEAR(d.info.dpiY, c.readBack, 1e-3);
    }
}

}  // namespace
}  // namespace lumetta::test
