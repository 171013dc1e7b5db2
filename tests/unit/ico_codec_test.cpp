// Icon and cursor codec: the largest entry, DIB payloads with their AND
// mask, PNG payloads, and broken directories.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "codec_test_util.h"
#include "support/files.h"
#include "support/fixture_files.h"

using lumetta::codec::Code;

namespace lumetta::test {
namespace {

using codec::kIcoCodec;
using namespace Gdiplus;

// Appends the low `bytes` bytes of `value`, lowest byte first, as icon and DIB fields are stored:
// Put(v, 0x0128, 2) adds 28 01. Higher bytes are dropped without notice.
void Put(std::vector<uint8_t> &v, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(value >> (8 * i)));
}

// A DIB payload: 40-byte header with the doubled height, palette, colour
// rows and AND-mask rows, both bottom-up. pixel(x, y) gives an index (up to
// 8 bits) or a 0xAARRGGBB value; masked(x, y) the AND bit.
template <typename Pixel, typename Masked>
std::vector<uint8_t> Dib(int w, int h, int bpp, const std::vector<uint32_t> &palette, Pixel pixel, Masked masked) {
    std::vector<uint8_t> d;
    Put(d, 40, 4);
    Put(d, uint32_t(w), 4);
    Put(d, uint32_t(2 * h), 4);
    Put(d, 1, 2);
    Put(d, uint32_t(bpp), 2);
    // Four zero fields: compression (none), image size and the two resolutions. With them and the
    // two fields below, the header comes to the 40 bytes it declares.
    for (int i = 0; i < 4; ++i) Put(d, 0, 4);
    // The palettes here can be shorter than the depth allows, such as 4 colours at 8 bits. The
    // count has to be stated, since 0 would mean a full palette of 256 and put the colour rows
    // elsewhere.
    Put(d, uint32_t(palette.size()), 4);  // colours used
    Put(d, 0, 4);
    for (uint32_t c : palette) Put(d, c, 4);
    auto rows = [&](int bits, auto value) {
        for (int y = h - 1; y >= 0; --y) {
            // Rows are padded with zeros to a multiple of 4 bytes: 9 pixels take 4 bytes at 1 bit,
            // and 28 rather than 27 at 24 bits.
            std::vector<uint8_t> row((size_t(w) * bits + 31) / 32 * 4, 0);
            for (int x = 0; x < w; ++x) {
                const uint32_t v = value(x, y);
                if (bits >= 8) {
                    for (int b = 0; b < bits / 8; ++b) row[size_t(x) * (bits / 8) + b] = uint8_t(v >> (8 * b));
                } else {
                    const int bit = x * bits;
                    // The leftmost pixel takes the highest bits. At 4 bits, x = 1 gives bit 4 and
                    // a shift of 0, the low half of byte 0. A value wider than `bits` would spill
                    // into the pixel to its left, so indices must fit the depth.
                    row[size_t(bit / 8)] |= uint8_t(v << (8 - bits - bit % 8));
                }
            }
            d.insert(d.end(), row.begin(), row.end());
        }
    };
    rows(bpp, pixel);
    // The mask is written as a second 1-bit picture with the same padding and row order, where a
    // set bit means transparent.
    rows(1, [&](int x, int y) { return masked(x, y) ? 1u : 0u; });
    return d;
}

// What the directory says is kept apart from the payload, so that a test can make the two
// disagree. Nothing checks one against the other.
struct IconEntry {
    int dirWidth, dirHeight, dirBits;  // as the directory states them (256 as 0)
    std::vector<uint8_t> payload;
};

// Lays out a 6-byte header, a 16-byte directory record per entry, then the payloads in the same
// order. Type 1 is an icon and 2 a cursor.
std::vector<uint8_t> Icon(const std::vector<IconEntry> &entries, int type = 1) {
    std::vector<uint8_t> f;
    Put(f, 0, 2);
    Put(f, uint32_t(type), 2);
    Put(f, uint32_t(entries.size()), 2);
    // Payloads start right after the directory, at byte 22 for one entry and 38 for two. The
    // running sum relies on the last loop appending them in directory order, without gaps.
    size_t offset = 6 + 16 * entries.size();
    for (const IconEntry &e : entries) {
        f.push_back(uint8_t(e.dirWidth));
        f.push_back(uint8_t(e.dirHeight));
        f.push_back(0);
        f.push_back(0);
        Put(f, type == 2 ? 3 : 1, 2);  // planes, or a cursor's hot spot x
        Put(f, uint32_t(e.dirBits), 2);
        Put(f, uint32_t(e.payload.size()), 4);
        Put(f, uint32_t(offset), 4);
        offset += e.payload.size();
    }
    for (const IconEntry &e : entries) f.insert(f.end(), e.payload.begin(), e.payload.end());
    return f;
}

// A w x h entry of one colour, as a 32-bit DIB.
IconEntry Solid(int w, int h, int dirBits, uint32_t argb) {
    // The payload is 32-bit whatever `dirBits` says, so entries can differ in stated depth alone.
    // Masking with 255 stores a side of 256 as 0.
    return {w & 255, h & 255, dirBits, Dib(w, h, 32, {}, [&](int, int) { return argb; }, [](int, int) { return false; })};
}

TEST(IcoCodec, ReadsPillowsIconsAsPillowDoes) {
    std::string error;
    const std::string dir = GeneratedFixtures("ico", &error);
    ASSERT_FALSE(dir.empty()) << error;
    const auto manifest = ReadManifest(dir);
    // Keeps an empty or cut manifest from passing with hardly a file compared.
    ASSERT_GE(manifest.size(), 4u);
    for (const auto &m : manifest) {
        SCOPED_TRACE(m[0]);
        ExpectReadsAsReference(kIcoCodec, dir, m);
    }
}

TEST(IcoCodec, PicksTheLargestEntryThenTheDeepest) {
    struct Case {
        const char *name;
        std::vector<IconEntry> entries;
        int width;
        uint32_t colour;
    };
    // Area decides first: 2 x 12 is 24 against 25 for 5 x 5, and 256 x 1 is 256 against 2304 for
    // 48 x 48. The 256 x 8 entry has 2048 against 1600, and wins only if its stored width of 0 is
    // taken as 256.
    const Case cases[] = {
        {"largest last", {Solid(8, 8, 32, 0xFF0000FFu), Solid(16, 16, 32, 0xFF00FF00u)}, 16, 0xFF00FF00u},
        {"largest first", {Solid(16, 16, 32, 0xFF00FF00u), Solid(8, 8, 32, 0xFF0000FFu)}, 16, 0xFF00FF00u},
        {"equal size, deeper wins", {Solid(4, 4, 8, 0xFF111111u), Solid(4, 4, 32, 0xFF222222u), Solid(4, 4, 24, 0xFF333333u)},
         4, 0xFF222222u},
        {"wide beats tall by area", {Solid(2, 12, 32, 0xFF444444u), Solid(5, 5, 32, 0xFF555555u)}, 5, 0xFF555555u},
        {"a side of 0 is 256", {Solid(48, 48, 32, 0xFF666666u), Solid(256, 1, 32, 0xFF777777u)}, 48, 0xFF666666u},
        {"dir 0 entry is 256 wide", {Solid(40, 40, 32, 0xFF666666u), Solid(256, 8, 32, 0xFF777777u)}, 256, 0xFF777777u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int type : {1, 2}) {
            // A cursor's directory holds a hot spot where an icon's holds the depth.
            if (type == 2 && c.entries[0].dirWidth == c.entries[1].dirWidth) continue;
            Decoded d = DecodeBytes(kIcoCodec, Icon(c.entries, type));
            EXPECT_TRUE(d.probed);
            ASSERT_EQ(d.header, Code::Ok);
            ASSERT_EQ(d.decode, Code::Ok);
            EXPECT_EQ(d.pixels.width, c.width);
            // The entries of a case differ in colour, so one pixel tells which was decoded even
            // where the widths are equal.
            EXPECT_EQ(d.pixels.row(0)[0], c.colour);
        }
    }
}

// Taken as a depth, 30 would beat 1 and the second colour would come out. With equal areas and no
// depth to compare, the first entry is expected.
TEST(IcoCodec, CursorHotSpotIsNoDepth) {
    // Equal sizes; the second entry's hot spot y (where an icon has its depth) is larger.
    Decoded d = DecodeBytes(kIcoCodec, Icon({Solid(4, 4, 1, 0xFF111111u), Solid(4, 4, 30, 0xFF222222u)}, 2));
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.row(0)[0], 0xFF111111u);
}

TEST(IcoCodec, AndMaskMakesPixelsTransparent) {
    // Colour index or value from position; the mask clears a checkerboard.
    auto masked = [](int x, int y) { return (x + y) % 2 == 0; };
    const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    auto index = [](int x, int y) { return uint32_t((x + 2 * y) % 4); };
    struct Case {
        const char *name;
        int bpp;
        std::vector<uint32_t> palette;
        std::function<uint32_t(int, int)> pixel;
        // False for the case whose pixels carry alpha of their own: the mask bit at (0, 0) is set
        // there, yet 0x80405060 must come out unchanged.
        bool maskApplies;
    };
    const Case cases[] = {
        {"1 bit", 1, {0x000000, 0xFFFFFF}, [](int x, int) { return uint32_t(x % 2); }, true},
        {"4 bits", 4, palette, index, true},
        {"8 bits", 8, palette, index, true},
        {"24 bits", 24, {}, [](int x, int y) { return uint32_t(0x102030 + x * 7 + y); }, true},
        {"32 bits without alpha", 32, {}, [](int x, int y) { return uint32_t(0x00405060 + x); }, true},
        {"32 bits with alpha", 32, {}, [](int x, int) { return x == 0 ? 0x80405060u : 0xFF405060u; }, false},
    };
    const int w = 9, h = 5;  // rows of mask and 1-bit pixels need padding
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = Icon({{w, h, c.bpp, Dib(w, h, c.bpp, c.palette, c.pixel, masked)}});
        Decoded d = DecodeBytes(kIcoCodec, file);
        ASSERT_EQ(d.decode, Code::Ok);
        ASSERT_EQ(d.pixels.width, w);
        ASSERT_EQ(d.pixels.height, h);
        EXPECT_FALSE(d.pixels.opaque_format());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t v = c.pixel(x, y);
                uint32_t want = c.bpp <= 8 ? (0xFF000000u | c.palette[v]) : c.bpp == 24 ? (0xFF000000u | v) : v;
                // A masked pixel is expected as 0, its colour cleared along with its alpha. Others
                // become opaque, so a 32-bit 0x00405060 whose alpha bytes are all zero reads as
                // 0xFF405060.
                if (c.maskApplies) want = masked(x, y) ? 0u : (want | 0xFF000000u);
                EXPECT_EQ(d.pixels.row(y)[x], want) << x << "," << y;
            }
        }
    }
}

// An icon read by rows (the bitmap's row reader for a DIB entry, the PNG's
// for a PNG entry) gives the whole decode's pixels, for every depth, with
// the AND mask or alpha, whole and cut short.
TEST(IcoCodec, RowsEqualTheWholeDecode) {
    auto masked = [](int x, int y) { return (x * 3 + y) % 5 == 0; };
    const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    auto index = [](int x, int y) { return uint32_t((x + 2 * y) % 4); };
    // Alpha varies along the row and wraps at 256: x = 6 gives 240 and x = 7 gives 24 in the top
    // row.
    auto alpha = [](int x, int y) { return uint32_t((x * 40 + y) & 255) << 24 | uint32_t(0x405060 + x); };
    std::vector<uint8_t> png;
    ASSERT_EQ(EncodeWith(codec::kPngCodec, TestPicture(23, 17, true, 9), 96.0f, 96.0f, codec::EncodeOptions{}, &png),
              Code::Ok);
    // A width of 13 leaves padding in the 1, 4, 8 and 24-bit rows and in the mask.
    const int w = 13, h = 11;
    const struct {
        const char *name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"1 bit", Icon({{w, h, 1, Dib(w, h, 1, {0x000000, 0xFFFFFF}, [](int x, int) { return uint32_t(x % 2); }, masked)}})},
        {"4 bits", Icon({{w, h, 4, Dib(w, h, 4, palette, index, masked)}})},
        {"8 bits", Icon({{w, h, 8, Dib(w, h, 8, palette, index, masked)}})},
        {"24 bits", Icon({{w, h, 24, Dib(w, h, 24, {}, [](int x, int y) { return uint32_t(0x102030 + x * 7 + y); }, masked)}})},
        {"32 bits without alpha", Icon({{w, h, 32, Dib(w, h, 32, {}, [](int x, int) { return uint32_t(0x00405060 + x); }, masked)}})},
        {"32 bits with alpha", Icon({{w, h, 32, Dib(w, h, 32, {}, alpha, masked)}})},
        {"PNG entry", Icon({{23, 17, 32, png}})},
    };
    for (const auto &c : cases) {
        for (double keep : {1.0, 0.8, 0.55, 0.3}) {
            SCOPED_TRACE(std::string(c.name) + " kept " + std::to_string(keep));
            // The cut falls on the icon file as a whole. The 32-bit file has 678 bytes, so 0.8
            // keeps 542, which ends in the tenth colour row. The 1-bit file has 158, so 0.3 keeps
            // 47 and ends inside the DIB header.
            const std::vector<uint8_t> file(c.file.begin(), c.file.begin() + long(double(c.file.size()) * keep));
            const Decoded whole = DecodeBytes(kIcoCodec, file);
            Surface rows;
            const Result read = RowsOf(kIcoCodec, file, 1, &rows);
            if (!whole.decode.delivered()) {
                EXPECT_FALSE(read.ok());
                continue;
            }
            // Reading by rows is expected to return Ok even where the whole decode delivers its
            // pixels as incomplete.
            ASSERT_EQ(read, Code::Ok);
            ASSERT_EQ(rows.width, whole.pixels.width);
            ASSERT_EQ(rows.height, whole.pixels.height);
            EXPECT_EQ(rows.format, whole.pixels.format);
            for (int y = 0; y < rows.height; ++y)
                ASSERT_EQ(std::memcmp(rows.row(y), whole.pixels.row(y), size_t(rows.width) * 4), 0) << "row " << y;
        }
    }
}

// Bytes this process has read from files so far.
uint64_t BytesReadSoFar() {
    // Linux lists this process's I/O counters here as "name: number" lines. `rchar` counts bytes
    // returned by read calls, including those served from the page cache.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(IcoCodec, HeaderOfALargePngEntryReadsOnlyItsStart) {
    // A 40 x 30 PNG with 4 MB of a private chunk between IHDR and the image
    // data: the size comes from IHDR, the decoder reads the whole entry.
    Surface picture = TestPicture(40, 30, true, 5);
    std::vector<uint8_t> png;
    ASSERT_EQ(EncodeWith(codec::kPngCodec, picture, 96.0f, 96.0f, codec::EncodeOptions{}, &png), Code::Ok);
    // The signature (8), IHDR's length and type (8), its data (13) and its CRC (4) make 33 bytes,
    // the first place where another chunk may stand.
    const size_t afterIhdr = 8 + 8 + 13 + 4;
    // A PNG chunk length is big-endian, unlike the icon's fields: 00 40 00 00 is 4,194,304, the 4
    // << 20 data bytes added below. The extra 4 are the CRC field, left zero.
    std::vector<uint8_t> chunk = {0x00, 0x40, 0x00, 0x00, 'p', 'r', 'V', 't'};
    chunk.resize(chunk.size() + (size_t(4) << 20) + 4, 0);
    png.insert(png.begin() + afterIhdr, chunk.begin(), chunk.end());
    const auto file = Icon({{40, 30, 32, png}});
    TempDir dir;
    const std::string path = dir / "large.ico";
    WriteBytes(path, std::string(file.begin(), file.end()));

    std::unique_ptr<codec::ByteSource> src(new codec::ByteSource);
    ASSERT_EQ(src->Open(path), Code::Ok);
    std::unique_ptr<codec::Decoder> decoder;
    // Taken after the source is opened, so the difference covers the codec's Open and Info. The
    // counter is for the whole process; other reads in between would count too.
    const uint64_t before = BytesReadSoFar();
    ASSERT_EQ(kIcoCodec.Open(&src, &decoder), Code::Ok);
    const ImageInfo &info = decoder->Info();
    EXPECT_LT(BytesReadSoFar() - before, uint64_t(64) << 10);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.height, 30);

    Decoded d = DecodeFile(kIcoCodec, path);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(CompareRgba(d.pixels, ToRgba(picture), 40, 30, 0), "");
}

TEST(IcoCodec, BrokenDirectoriesFailOrDecodeSafely) {
    const auto good = Icon({Solid(4, 4, 32, 0xFF123456u)});
    // Changes one byte in a copy, leaving `good` intact for the other cases.
    auto with = [&](size_t at, uint8_t v) {
        auto f = good;
        f[at] = v;
        return f;
    };
    std::vector<uint8_t> noEntries = good;
    noEntries[4] = 0;
    auto truncated = good;
    // Of the 142 bytes, the last 20 are the 16 of the mask and 4 of the colour row stored last,
    // which is the top one. Three rows stay whole, hence Incomplete(3).
    truncated.resize(good.size() - 20);
    // The directory gives the true size of 20 here; what falls short is the 40-byte DIB header.
    auto shortDib = Icon({{4, 4, 32, std::vector<uint8_t>(good.begin() + 22, good.begin() + 22 + 20)}});
    auto oneRow = good;
    oneRow[22 + 8] = 1;  // DIB height 1: no room for a mask half
    const Result ok = Code::Ok, bad = Code::BadHeader;
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        bool probed;
        Result header, decode;  // the decode's when the header reads
    };
    // In this one-entry file the type is at byte 2, the count at 4, the payload size at 14 to 17
    // and its offset at 18 to 21. So with(17, 0x40) makes the size 0x40000078, and with(21, 0x70)
    // the offset 0x70000016.
    const Case cases[] = {
        {"plain", good, true, ok, ok},
        {"no entries", noEntries, false, bad, {}},
        {"offset past the file", with(21, 0x70), true, bad, {}},
        {"offset inside the directory", with(18, 3), false, bad, {}},
        {"size larger than the file", with(17, 0x40), true, ok, ok},
        // The bottom rows and some of the mask are there.
        {"payload cut short", truncated, true, ok, Result::Incomplete(3)},
        {"payload shorter than a DIB header", shortDib, true, bad, {}},
        {"DIB of one row", oneRow, true, bad, {}},
        {"type 3", with(2, 3), false, bad, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = DecodeBytes(kIcoCodec, c.file);
        // Probing and reading the header are checked apart: an offset past the file still probes
        // as an icon, though its header is refused.
        EXPECT_EQ(d.probed, c.probed);
        EXPECT_EQ(d.header, c.header);
        if (d.header == Code::Ok) {
            ASSERT_EQ(d.decode, c.decode);
            EXPECT_EQ(d.pixels.width, 4);
            EXPECT_EQ(d.pixels.row(3)[0], 0xFF123456u);  // the bottom row is stored first
        }
    }
    // A fixed start value, passed on by pointer through the calls below.
    uint32_t seed = 9;
    EXPECT_EQ(SurvivesMutations(kIcoCodec, good, 300, &seed), "");
    std::string error;
    const std::string dir = GeneratedFixtures("ico", &error);
    ASSERT_FALSE(dir.empty()) << error;
    for (const auto &m : ReadManifest(dir))
        EXPECT_EQ(SurvivesMutations(kIcoCodec, ReadBytes(dir + "/" + m[0] + ".ico"), 30, &seed), "") << m[0];
}

}  // namespace
}  // namespace lumetta::test
