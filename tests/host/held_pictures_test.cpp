// Pictures that must be held whole to be written (turned, interlaced, a GIF
// canvas) are held at their own sample depth and written out by rows: the
// pixels they give are those of the 32-bit road, for every turn and target,
// and the tiny files that declare huge bilevel or flat pictures stay within
// the memory bounds in every export, each call in a bounded child.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/gif_blocks.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"
#include "support/png_chunks.h"

namespace lumetta::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct PngLayout {
    int width, height;
    int colorType;  // 0 grey, 3 palette
    int depth;
    bool interlaced;
    Bytes palette;  // PLTE (RGB triples)
    Bytes trns;     // tRNS as stored
};

// A PNG of samples from `sample(x, y)` (already within the depth), each
// pass of an interlaced one filtered "none", deflated at level 9.
Bytes MakePng(const PngLayout &s, const std::function<int(int, int)> &sample) {
    static const int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int kWhole[1][4] = {{0, 0, 1, 1}};
    Bytes raw;
    const int passes = s.interlaced ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        const int *pass = s.interlaced ? kAdam7[p] : kWhole[0];
        for (int y = pass[1]; y < s.height; y += pass[3]) {
            std::vector<int> row;
            for (int x = pass[0]; x < s.width; x += pass[2]) row.push_back(sample(x, y));
            if (row.empty()) break;
            raw.push_back(0);
            const size_t bytes = (row.size() * size_t(s.depth) + 7) / 8;
            Bytes line(bytes, 0);
            for (size_t k = 0; k < row.size() && s.depth == 16; ++k) {
                line[2 * k] = uint8_t(row[k] >> 8);
                line[2 * k + 1] = uint8_t(row[k]);
            }
            for (size_t k = 0; k < row.size() && s.depth <= 8; ++k) {
                const size_t bit = k * size_t(s.depth);
                line[bit / 8] |= uint8_t(row[k] << (8 - s.depth - int(bit % 8)));
            }
            raw.insert(raw.end(), line.begin(), line.end());
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    Bytes idat(size);
    compress2(idat.data(), &size, raw.data(), uLong(raw.size()), 9);
    idat.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
    Put32(ihdr, uint32_t(s.width));
    Put32(ihdr, uint32_t(s.height));
    ihdr.insert(ihdr.end(), {uint8_t(s.depth), uint8_t(s.colorType), 0, 0, uint8_t(s.interlaced ? 1 : 0)});
    Chunk(png, "IHDR", ihdr);
    if (!s.palette.empty()) Chunk(png, "PLTE", s.palette);
    if (!s.trns.empty()) Chunk(png, "tRNS", s.trns);
    Chunk(png, "IDAT", idat);
    Chunk(png, "IEND", {});
    return png;
}

// A GIF of a canvas w x h with one frame at (left, top) of fw x fh whose
// indices come from `index(x, y)`, palette of 4 (index 3 transparent when
// asked), LZW code size 2 with a clear before every code (no table growth:
// every code 3 bits).
Bytes MakeGif(int w, int h, int left, int top, int fw, int fh, bool interlaced, bool transparent,
              const std::function<int(int, int)> &index) {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](int v) {
        gif.push_back(uint8_t(v & 0xFF));
        gif.push_back(uint8_t(v >> 8));
    };
    le16(w), le16(h);
    gif.insert(gif.end(), {0xF1, 0, 0});  // global palette of 4
    gif.insert(gif.end(), {0xFF, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x20, 0x40, 0xFF, 0xFF, 0xFF, 0xFF});
    if (transparent) gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00});
    gif.push_back(',');
    le16(left), le16(top), le16(fw), le16(fh);
    gif.push_back(interlaced ? 0x40 : 0x00);
    gif.push_back(2);
    Bytes lzw;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        for (bits += 3; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc & 0xFF));
    };
    std::vector<int> rows;
    if (interlaced) {
        for (int start : {0, 4, 2, 1})
            for (int y = start; y < fh; y += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2)) rows.push_back(y);
    } else {
        for (int y = 0; y < fh; ++y) rows.push_back(y);
    }
    for (int y : rows)
        for (int x = 0; x < fw; ++x) put(4), put(index(x, y));
    put(5);
    if (bits) lzw.push_back(uint8_t(acc & 0xFF));
    AppendSubBlocksAndTrailer(gif, lzw);
    return gif;
}

int Pattern(int x, int y, int depth) { return ((x * 7 + y * 3 + (x / 3) * (y / 2)) % 11) % (1 << depth); }

// A progressive grey JPEG of w x h (multiples of 8), written by hand: the
// top-left block a lighter grey than the rest, a DC scan of a bit a block
// and an AC scan of end-of-band runs. About a bit a block: the least a
// progressive file can hold, so its bytes make what it declares.
Bytes FlatProgressiveJpeg(int w, int h) {
    Bytes f = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    f.insert(f.end(), 64, 8);
    f.insert(f.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 0x01,
                       0x01, 0x11, 0x00});
    uint64_t acc = 0;
    int bits = 0;
    const auto put = [&](uint32_t v, int n) {
        acc = acc << n | v;
        bits += n;
        while (bits >= 8) {
            const uint8_t b = uint8_t(acc >> (bits - 8));
            f.push_back(b);
            if (b == 0xFF) f.push_back(0);
            bits -= 8;
        }
    };
    const auto flush = [&] {
        if (bits) put((1u << (8 - bits)) - 1, 8 - bits);
    };
    const auto scan = [&](uint8_t table, uint8_t symbol0, int count, std::initializer_list<uint8_t> symbols, int ss,
                          int se) {
        f.insert(f.end(), {0xFF, 0xC4, 0x00, uint8_t(19 + count), table});
        for (int l = 1; l <= 16; ++l) f.push_back(l <= count ? 1 : 0);
        f.push_back(symbol0);
        f.insert(f.end(), symbols);
        f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, uint8_t(ss), uint8_t(se), 0x00});
    };
    const uint64_t blocks = uint64_t(w / 8) * uint64_t(h / 8);
    // DC: differences of 0 ('0') and of category 5 ('10'): +31, then -20.
    scan(0x00, 0x00, 2, {0x05}, 0, 0);
    put(0b10, 2), put(31, 5), put(0b10, 2), put(11, 5);
    for (uint64_t i = 2; i < blocks; ++i) put(0, 1);
    flush();
    // AC: end-of-band runs ('0' and 14 bits) of up to 32767 blocks.
    scan(0x10, 0xE0, 1, {}, 1, 63);
    for (uint64_t left = blocks; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, 32767);
        put(0, 1), put(uint32_t(run - 16384), 14);
        left -= run;
    }
    flush();
    f.insert(f.end(), {0xFF, 0xD9});
    return f;
}

std::string AsString(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct Case {
    std::string name;
    const char *extension;
    Bytes file;
    bool cut = false;  // cut short (and opaque)
};

std::vector<Case> SmallCases() {
    std::vector<Case> cases;
    const Bytes four = {0x10, 0x20, 0x30, 0xF0, 0xE0, 0x00, 0x00, 0x80, 0x40, 0xFF, 0xFF, 0xFF};
    Bytes sixteen;
    for (int i = 0; i < 16; ++i) sixteen.insert(sixteen.end(), {uint8_t(i * 16), uint8_t(255 - i * 9), uint8_t(i * 5)});
    for (bool interlaced : {false, true}) {
        const auto png = [&](const std::string &name, PngLayout s) {
            const int depth = s.depth;
            cases.push_back({name + (interlaced ? ", interlaced" : ""), "png",
                             MakePng(s, [&](int x, int y) { return Pattern(x, y, depth); })});
        };
        png("1-bit grey", {37, 23, 0, 1, interlaced, {}, {}});
        png("2-bit palette, translucent entries", {19, 30, 3, 2, interlaced, four, {0xFF, 0x80, 0x00}});
        png("4-bit palette of 16", {33, 17, 3, 4, interlaced, sixteen, {}});
        png("8-bit grey with a transparent level", {21, 26, 0, 8, interlaced, {}, {0x00, 0x05}});
        png("4-bit palette of 4 (indices past it)", {15, 15, 3, 4, interlaced, four, {}});
    }
    // Cut short: the rows (or passes) the data reaches, the rest grey.
    for (bool interlaced : {false, true}) {
        Bytes f = MakePng({40, 40, 3, 4, interlaced, sixteen, {}}, [](int x, int y) { return Pattern(x, y, 4) ^ (x & 1); });
        f.resize(f.size() * 2 / 3);
        cases.push_back({interlaced ? "4-bit palette interlaced, cut short" : "4-bit palette, cut short", "png", f, true});
    }
    const auto idx = [](int x, int y) { return Pattern(x, y, 2); };
    cases.push_back({"gif covering its canvas", "gif", MakeGif(23, 17, 0, 0, 23, 17, false, false, idx)});
    cases.push_back({"gif frame inside its canvas, transparent index", "gif",
                     MakeGif(30, 20, 5, 3, 17, 11, false, true, idx)});
    cases.push_back({"gif interlaced frame past the canvas edge", "gif", MakeGif(25, 19, 9, 2, 20, 21, true, false, idx)});
    Bytes cut = MakeGif(24, 24, 0, 0, 24, 24, false, false, idx);
    cut.resize(cut.size() / 2);
    cut.push_back(0), cut.push_back(';');
    cases.push_back({"gif cut short", "gif", cut, true});
    return cases;
}

class HeldPictures : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error; }
    const Lumetta &lib = Library();
    TempDir dir;
};

// The reference is the file read by libpng or giflib, or for a file cut
// short (opaque) the whole picture read as a region, which decodes its
// 32-bit pixels with the missing ones grey; every turn of the file in
// place, and its copies to BMP, TIFF and (for GIF sources) GIF, give exactly
// those pixels turned, and an overlay drawn on it gives them with the
// overlay on top.
TEST_F(HeldPictures, TurnsAndCopiesGiveThePixelsOfTheWholeDecode) {
    for (const Case &c : SmallCases()) {
        SCOPED_TRACE(c.name);
        const std::string src = dir / (std::string("src.") + c.extension), ref = dir / "ref.png";
        WriteBytes(src, AsString(c.file));
        int32_t w = 0, h = 0, dpi = 0;
        ASSERT_EQ(lib.GetImageInfo(U16(src), &w, &h, &dpi), 1);
        ASSERT_EQ(lib.ReadImage(U16(src), U16(ref), 0, 0, w, h), 1);
        const std::optional<Picture> expected = ReadPicture(c.cut ? ref : src);
        ASSERT_TRUE(expected);
        for (int code = 0; code < 8; ++code) {
            SCOPED_TRACE(code);
            const std::string turned = dir / (std::string("turned.") + c.extension);
            WriteBytes(turned, AsString(c.file));
            ASSERT_EQ(lib.RotateImage(U16(turned), code), 1);
            const std::optional<Picture> got = ReadPicture(turned);
            ASSERT_TRUE(got);
            EXPECT_EQ(MaxDifference(*got, RotateFlip(*expected, code)), 0);
        }
        // An opaque overlay drawn on it: onto its own pixels where the
        // picture is opaque, onto white where it is not.
        const std::string drawn = dir / (std::string("drawn.") + c.extension), overlay = dir / "overlay.png";
        const Picture blue(6, 5, 0xFF2040C0u);
        ASSERT_TRUE(WritePng(overlay, blue));
        WriteBytes(drawn, AsString(c.file));
        ASSERT_EQ(lib.WriteImage(U16(drawn), U16(overlay), 3, 2, 0), 1);
        Picture onWhite = *expected;
        for (uint32_t &p : onWhite.argb) {
            const uint32_t a = p >> 24;
            auto over = [a](uint32_t v) { return (v * a + 255 * (255 - a) + 127) / 255; };
            p = 0xFF000000u | (over((p >> 16) & 255) << 16) | (over((p >> 8) & 255) << 8) | over(p & 255);
        }
        for (int y = 2; y < 7 && y < h; ++y)
            for (int x = 3; x < 9 && x < w; ++x) onWhite.at(x, y) = 0xFF2040C0u;
        const std::optional<Picture> got = ReadPicture(drawn);
        ASSERT_TRUE(got);
        EXPECT_LE(MaxDifference(*got, onWhite), 1);
        std::vector<std::string> targets = {"copy.bmp", "copy.tif"};
        if (std::string(c.extension) == "gif") targets.push_back("copy.gif");
        for (const std::string &name : targets) {
            SCOPED_TRACE(name);
            const std::string copy = dir / name;
            ASSERT_EQ(lib.CopyImageEx(U16(src), U16(copy)), 1);
            const std::optional<Picture> got = ReadPicture(copy);
            ASSERT_TRUE(got);
            // libtiff's reader hands translucent pixels over premultiplied.
            EXPECT_LE(MaxDifference(*got, *expected), name == "copy.tif" ? 1 : 0);
        }
    }
}

// A region of an interlaced PNG (of samples kept as they are or of 16-bit
// ones, which libpng reads) is the rectangle of the whole picture, whose
// every pass it keeps only the rectangle's pixels of.
TEST_F(HeldPictures, RegionsOfInterlacedPngsAreTheirRectangleOfTheWhole) {
    const Bytes four = {0x10, 0x20, 0x30, 0xF0, 0xE0, 0x00, 0x00, 0x80, 0x40, 0xFF, 0xFF, 0xFF};
    const struct {
        const char *name;
        PngLayout layout;
        int scale;
        int keep;  // percent of the file kept (under 100: the pixels no pass reached are the fill)
    } cases[] = {{"2-bit palette", {29, 31, 3, 2, true, four, {}}, 1, 100},
                 {"16-bit grey", {29, 31, 0, 16, true, {}, {}}, 6007, 100},
                 {"16-bit grey cut short", {29, 31, 0, 16, true, {}, {}}, 6007, 70}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int depth = c.layout.depth, scale = c.scale;
        const std::string src = dir / "src.png", region = dir / "region.png";
        Bytes file = MakePng(c.layout, [&](int x, int y) { return Pattern(x, y, depth < 8 ? depth : 3) * scale; });
        file.resize(file.size() * size_t(c.keep) / 100);
        WriteBytes(src, AsString(file));
        // The whole picture as a copy decodes it (libpng's simplified
        // reader would take 16-bit grey for linear light).
        const std::string copy = dir / "whole.png";
        ASSERT_EQ(lib.CopyImageEx(U16(src), U16(copy)), 1);
        const std::optional<Picture> whole = ReadPicture(copy);
        ASSERT_TRUE(whole);
        for (const auto &[x, y, w, h] : {std::array<int, 4>{0, 0, 29, 31}, {5, 3, 11, 9}, {1, 7, 1, 1}, {20, 30, 9, 1}}) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            ASSERT_EQ(lib.ReadImage(U16(src), U16(region), x, y, w, h), 1);
            const std::optional<Picture> got = ReadPicture(region);
            ASSERT_TRUE(got);
            Picture want(w, h);
            for (int r = 0; r < h; ++r)
                for (int k = 0; k < w; ++k) want.at(k, r) = whole->at(x + k, y + r);
            EXPECT_EQ(MaxDifference(*got, want), 0);
        }
    }
}

// A 16383 x 16383 bilevel PNG of 32 KB (plain and interlaced), a GIF of
// 160 megapixels in some 100 KB of valid LZW and an interlaced one of 80
// in 55 KB, a progressive JPEG of 144 megapixels in 275 KB (its
// coefficients, 288 MB, decoded by bands): their bytes can make what they declare, and every export stays within the memory bounds (128 MB;
// 512 MB where the whole picture is written out), with the right pixels.
TEST_F(HeldPictures, TinyFilesOfHugePicturesStayWithinTheBoundsInEveryExport) {
    // Shadow memory makes the figures meaningless and the calls slow; the
    // small files above take the same roads.
    if (SanitizerBuild()) GTEST_SKIP() << "memory bounds are measured without the sanitizers";
    constexpr long kPeakLimitKb = 128 * 1024, kWritePeakLimitKb = 512 * 1024;
    const auto bilevel = [](bool interlaced) {
        const int side = 16383;
        PngLayout s{side, side, 0, 1, interlaced, {}, {}};
        // Rows of zeros but the top-left pixel white: compresses as well as
        // a blank page and shows where a turn took it.
        return MakePng(s, [](int x, int y) { return x == 0 && y == 0 ? 1 : 0; });
    };
    const struct File {
        const char *name, *extension;
        Bytes bytes;
        uint32_t corner;  // the top-left pixel
        uint32_t inner;   // the one diagonally below it
    } files[] = {
        {"1-bit png 16383x16383", "png", bilevel(false), 0xFFFFFFFFu, 0xFF000000u},
        {"1-bit png 16383x16383 interlaced", "png", bilevel(true), 0xFFFFFFFFu, 0xFF000000u},
        {"gif 16000x10000", "gif", ToBytes(FlatGif(16000, 10000)), 0xFFFF0000u, 0xFFFF0000u},
        {"gif 10000x8000 interlaced", "gif", ToBytes(FlatGif(10000, 8000, true)), 0xFFFF0000u, 0xFFFF0000u},
        {"progressive jpg 12000x12000", "jpg", FlatProgressiveJpeg(12000, 12000), 0xFF9F9F9Fu, 0xFF9F9F9Fu},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_LT(f.bytes.size(), size_t(288) << 10);
        const std::string src = dir / (std::string("src.") + f.extension), base = dir / "base.png";
        WriteBytes(src, AsString(f.bytes));
        const struct Call {
            const char *name;
            std::function<int()> run;
            bool writesPicture;
            std::string output;  // checked: its top-left pixel (after a quarter turn, the top right)
        } calls[] = {
            {"GetImageInfo", [&] { int32_t w, h, r; return lib.GetImageInfo(U16(src), &w, &h, &r); }, false, ""},
            {"CreateThumbnail", [&] { return lib.CreateThumbnail(U16(src), U16(dir / "thumb.png"), 128, 128); }, false, ""},
            {"ResizeImage", [&] { return lib.ResizeImage(U16(src), U16(dir / "resized.jpg"), 300, 300, 20); }, false, ""},
            {"ReadImage", [&] { return lib.ReadImage(U16(src), U16(dir / "region.png"), 0, 0, 64, 64); }, false,
             dir / "region.png"},
            {"ReadImage far down", [&] { return lib.ReadImage(U16(src), U16(dir / "far.png"), 8000, 9000, 64, 64); },
             false, ""},
            {"WriteImage",
             [&] {
                 if (!lib.CreateImage(U16(base), 64, 64)) return -1;
                 return lib.WriteImage(U16(base), U16(src), 0, 0, 0);
             },
             false, base},
            {"WriteImage onto it",
             [&] {
                 const std::string drawn = dir / (std::string("drawn.") + f.extension), overlay = dir / "overlay.png";
                 if (!WritePng(overlay, Picture(8, 8, 0xFF2040C0u))) return -1;
                 WriteBytes(drawn, AsString(f.bytes));
                 return lib.WriteImage(U16(drawn), U16(overlay), 100, 100, 0);
             },
             true, ""},
            {"CopyImageEx to bmp", [&] { return lib.CopyImageEx(U16(src), U16(dir / "copy.bmp")); }, true, ""},
            {"RotateImage",
             [&] {
                 WriteBytes(dir / (std::string("turned.") + f.extension), AsString(f.bytes));
                 return lib.RotateImage(U16(dir / (std::string("turned.") + f.extension)), 1);
             },
             true, ""},
        };
        for (const Call &call : calls) {
            SCOPED_TRACE(call.name);
            const ChildResult r = RunBounded([&] { return call.run() == 1 ? 0 : 1; }, {uint64_t(2) << 30, 30.0});
            ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << (r.timedOut ? ", timed out" : "");
            RecordProperty(std::string(f.extension) + "_" + call.name, std::to_string(r.peakRssKb));
            if (!SanitizerBuild()) {
                EXPECT_LE(r.peakRssKb, call.writesPicture ? kWritePeakLimitKb : kPeakLimitKb);
            }
            if (!call.output.empty()) {
                const std::optional<Picture> got = ReadPicture(call.output);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->at(0, 0), f.corner);
                EXPECT_EQ(got->at(1, 1), f.inner);
            }
        }
        // The turned file: the top-left pixel is now the top right one.
        const std::string turned = dir / (std::string("turned.") + f.extension);
        const ChildResult r = RunBounded(
            [&] {
                const std::string corner = dir / "corner.png";
                int32_t w = 0, h = 0, dpi = 0;
                if (lib.GetImageInfo(U16(turned), &w, &h, &dpi) != 1) return 1;
                if (lib.ReadImage(U16(turned), U16(corner), w - 2, 0, 2, 2) != 1) return 1;
                const std::optional<Picture> got = ReadPicture(corner);
                return got && got->at(1, 0) == f.corner ? 0 : 1;
            },
            {uint64_t(2) << 30, 30.0});
        EXPECT_TRUE(r.ok()) << "the turned file's corner";
    }
}

}  // namespace
}  // namespace lumetta::test
