// The engine core: size limits, the file reader, UTF-16 paths, rotate-flip
// and orientation, image objects decoded on first use, start-up and the
// encoder list, saving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "objects.h"
#include "orientation.h"
#include "support/engine_session.h"
#include "support/files.h"

using lumetta::codec::Code;
using lumetta::codec::Result;

using namespace lumetta::engine;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Started = lumetta::testing::EngineSession;
using lumetta::test::TempDir;

// Each byte becomes one UTF-16 unit and nothing is decoded, so this suits ASCII paths only: a
// UTF-8 sequence would turn into several wrong units.
std::u16string Utf16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Goes through a string built from a range, not from a C string, so zero bytes in the data reach
// the file.
void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    lumetta::test::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

// A surface whose pixels are given row by row as letters.
Surface Grid(const std::vector<std::string> &rows) {
    // The first row sets the width, so there must be at least one row and no row may be shorter
    // than the first. A letter is stored as the whole 32-bit pixel ('A' is 0x00000041, alpha 0),
    // which suits tests that move pixels but not ones that interpret colours.
    Surface s;
    EXPECT_EQ(Surface::Allocate(int(rows[0].size()), int(rows.size()), PixelLayout::Straight, &s), Code::Ok);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) s.row(y)[x] = uint32_t(rows[size_t(y)][size_t(x)]);
    return s;
}

// The inverse of Grid. It keeps only the low byte of a pixel, so it tells pixels apart only on
// surfaces that hold letters.
std::vector<std::string> Letters(const Surface &s) {
    std::vector<std::string> rows;
    for (int y = 0; y < s.height; ++y) {
        std::string r;
        for (int x = 0; x < s.width; ++x) r += char(s.row(y)[x]);
        rows.push_back(r);
    }
    return rows;
}

using Rows = std::vector<std::string>;

}  // namespace

// ---- Sizes ----------------------------------------------------------------

TEST(EngineSize, LimitsAndCheckedArithmetic) {
    EXPECT_TRUE(SizeAllowed(1, 1));
    // 16383 x 16383 is 268,402,689 pixels and passes; one more column makes 268,419,072 and is
    // refused below.
    EXPECT_TRUE(SizeAllowed(16383, 16383));
    EXPECT_TRUE(SizeAllowed(kMaxSide, 1));
    EXPECT_FALSE(SizeAllowed(16384, 16383));
    EXPECT_FALSE(SizeAllowed(kMaxSide + 1, 1));
    // The area here is exactly kMaxPixels, so a test of the area alone might let it through. The
    // length of a side has to be limited separately.
    EXPECT_FALSE(SizeAllowed(1, int64_t(kMaxPixels)));
    EXPECT_FALSE(SizeAllowed(0, 10));
    EXPECT_FALSE(SizeAllowed(10, -1));
    // The product of these two does not fit in 64 bits and would wrap to 0, so the signs must be
    // tested before anything is multiplied.
    EXPECT_FALSE(SizeAllowed(INT64_MIN, INT64_MIN));

    // The 7 shows that a refused calculation leaves the result alone. On a 64-bit size_t the first
    // product is 2^63 x 2, which would wrap to 0, and the sum would wrap to 0 as well.
    size_t r = 7;
    EXPECT_FALSE(CheckedMul(SIZE_MAX / 2 + 1, 2, &r));
    EXPECT_FALSE(CheckedAdd(SIZE_MAX, 1, &r));
    EXPECT_EQ(r, 7u);
    // 65536 x 65536 is 2^32, one more than 32 bits can hold, so this passes only if the arithmetic
    // is done at the full width of size_t.
    EXPECT_TRUE(CheckedMul(65536, 65536, &r));
    EXPECT_EQ(r, size_t(1) << 32);
}

TEST(EngineSize, BitmapsOutsideTheLimitAreRefusedBeforeAllocation) {
    // While the engine is not started, creating a bitmap gives GdiplusNotInitialized, so the
    // session has to last until the final flat call of the test.
    Started started;
    // 16384 x 16384 x 4 bytes would be 1 GiB, which this machine could give:
    // InvalidParameter (not OutOfMemory) shows the limit refused it first.
    struct Case {
        // 1 << 21 by 1 has few pixels and fails on its side alone. INT32_MAX squared still fits in
        // a signed 64-bit number, but times 4 bytes it does not.
        int w, h;
    } cases[] = {{16384, 16384}, {0, 10}, {10, 0}, {-1, 10}, {10, -5}, {1 << 21, 1}, {INT32_MAX, INT32_MAX}};
    for (const Case &c : cases) {
        // A non-null start value proves that the failing call itself sets the pointer to null. A
        // caller that ignores the status then holds no stray pointer.
        GpBitmap *bitmap = reinterpret_cast<GpBitmap *>(1);
        EXPECT_EQ(GdipCreateBitmapFromScan0(c.w, c.h, 0, PixelFormat32bppARGB, nullptr, &bitmap), InvalidParameter)
            << c.w << " x " << c.h;
        EXPECT_EQ(bitmap, nullptr);
        Surface s;
        // Surfaces make the same check for themselves, and zero and negative sides also come back
        // as TooLarge. The layout differs from the one above because the limit does not depend on
        // it.
        EXPECT_EQ(Surface::Allocate(c.w, c.h, PixelLayout::Opaque24, &s), Code::TooLarge);
        EXPECT_TRUE(s.empty());
    }
    GpBitmap *bitmap = nullptr;
    // The size is acceptable here, so only the unknown pixel format can be the cause of the
    // refusal.
    EXPECT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, 0x12345, nullptr, &bitmap), InvalidParameter);
}

TEST(EngineSize, NewSurfacesAreClearedByFormat) {
    Surface argb, rgb;
    ASSERT_EQ(Surface::Allocate(5, 3, PixelLayout::Straight, &argb), Code::Ok);
    ASSERT_EQ(Surface::Allocate(5, 3, PixelLayout::Opaque24, &rgb), Code::Ok);
    // Five pixels of 4 bytes with no padding. The 24-bit layout also keeps 4 bytes a pixel, which
    // is why its top byte can be read as 0xFF below.
    EXPECT_EQ(argb.stride, 20u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(argb.row(y)[x], 0u);            // transparent black
            EXPECT_EQ(rgb.row(y)[x], 0xFF000000u);    // opaque black
        }
}

// ---- Rotate-flip and orientation -------------------------------------------

TEST(EngineOrientation, RotateFlipMovesEveryPixelWhereTheCodeSays) {
    // Code k: clockwise quarter turns k & 3, then a left-right mirror for k >= 4.
    const Rows expected[8] = {
        {"ABC", "DEF"},        // none
        {"DA", "EB", "FC"},    // 90
        {"FED", "CBA"},        // 180
        {"CF", "BE", "AD"},    // 270
        {"CBA", "FED"},        // mirror
        {"AD", "BE", "CF"},    // 90 + mirror
        {"DEF", "ABC"},        // 180 + mirror
        {"FC", "EB", "DA"},    // 270 + mirror
    };
    for (int code = 0; code < 8; ++code) {
        // The turn works in place, so each code needs a fresh grid.
        Surface s = Grid({"ABC", "DEF"});
        ASSERT_EQ(RotateFlipSurface(s, code), Ok);
        EXPECT_EQ(Letters(s), expected[code]) << "code " << code;
        // The stride has to follow the new width: a quarter turn of this 3 x 2 grid makes it 2 x
        // 3, and the stride goes from 12 to 8.
        EXPECT_EQ(s.stride, size_t(s.width) * 4);
    }
    Surface s = Grid({"ABC", "DEF"});
    EXPECT_EQ(RotateFlipSurface(s, 8), InvalidParameter);
    // Masking with 3 would turn -1 into three quarter turns and 8 into none, so the range has to
    // be checked before the code is taken apart. A refused code leaves the surface as it was,
    // which the next line checks.
    EXPECT_EQ(RotateFlipSurface(s, -1), InvalidParameter);
    EXPECT_EQ(Letters(s), (Rows{"ABC", "DEF"}));
}

TEST(EngineOrientation, QuarterTurnsComposeOnSizesAcrossTiles) {
    // Sides that are not multiples of the transpose tile, odd and even.
    Surface original;
    ASSERT_EQ(Surface::Allocate(67, 45, PixelLayout::Straight, &original), Code::Ok);
    // Columns stay below 1000, so y * 1000 + x is different for each pixel, and a pixel that lands
    // in the wrong place cannot go unnoticed.
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 67; ++x) original.row(y)[x] = uint32_t(y * 1000 + x);
    auto copy = [&] {
        Surface c;
        EXPECT_EQ(Surface::Allocate(67, 45, PixelLayout::Straight, &c), Code::Ok);
        // Copying the buffer in one piece relies on both surfaces having the same width and
        // layout, and so the same stride.
        std::memcpy(c.data(), original.data(), original.stride * 45);
        return c;
    };
    // Rows are compared over width * 4 bytes, not over the stride, so bytes that belong to no
    // pixel could not make equal pictures differ.
    auto same = [](const Surface &a, const Surface &b) {
        if (a.width != b.width || a.height != b.height) return false;
        for (int y = 0; y < a.height; ++y)
            if (std::memcmp(a.row(y), b.row(y), size_t(a.width) * 4)) return false;
        return true;
    };
    // 90 + 270 = identity; 90 + 90 = 180; (90 + mirror) twice = identity.
    Surface a = copy();
    // Turning 67 x 45 gives 45 x 67. The value 0 occurs only in the original top-left pixel, so
    // finding it at column 44 of row 0 proves the turn was clockwise.
    RotateFlipSurface(a, 1);
    EXPECT_EQ(a.width, 45);
    EXPECT_EQ(a.row(0)[44], 0u);  // top-left went to the top-right corner
    RotateFlipSurface(a, 3);
    EXPECT_TRUE(same(a, original));
    Surface b = copy(), c = copy();
    RotateFlipSurface(b, 1);
    RotateFlipSurface(b, 1);
    RotateFlipSurface(c, 2);
    EXPECT_TRUE(same(b, c));
    // Codes 5 and 7 each mirror the picture along a diagonal (5 makes ABC/DEF into AD/BE/CF), so
    // doing either twice must restore it. The sides swap both times.
    for (int code : {5, 7}) {
        Surface d = copy();
        RotateFlipSurface(d, code);
        RotateFlipSurface(d, code);
        EXPECT_TRUE(same(d, original)) << code;
    }
}

TEST(EngineOrientation, ExifOrientationComesOutUpright) {
    // The stored pixels "ABC/DEF" as each EXIF orientation says to show them.
    const Rows shown[9] = {
        {},
        {"ABC", "DEF"},        // 1 row 0 top, column 0 left
        {"CBA", "FED"},        // 2 row 0 top, column 0 right
        {"FED", "CBA"},        // 3 row 0 bottom, column 0 right
        {"DEF", "ABC"},        // 4 row 0 bottom, column 0 left
        {"AD", "BE", "CF"},    // 5 row 0 left, column 0 top
        {"DA", "EB", "FC"},    // 6 row 0 right, column 0 top
        {"FC", "EB", "DA"},    // 7 row 0 right, column 0 bottom
        {"CF", "BE", "AD"},    // 8 row 0 left, column 0 bottom
    };
    // The table's unused first entry lets the orientation be the index. Compared with the
    // rotate-flip table above, orientations 1 to 8 correspond to codes 0, 4, 2, 6, 5, 1, 7 and 3.
    for (int o = 1; o <= 8; ++o) {
        Surface s = Grid({"ABC", "DEF"});
        ASSERT_EQ(ApplyOrientation(s, o), Ok);
        EXPECT_EQ(Letters(s), shown[o]) << "orientation " << o;
    }
    // Values just outside 1 to 8 are an error at this level and are not taken to mean upright.
    for (int o : {0, 9}) {
        Surface s = Grid({"ABC", "DEF"});
        EXPECT_EQ(ApplyOrientation(s, o), InvalidParameter);
    }
}

TEST(EngineOrientation, ComposedCodesDoWhatTheirPartsDoInTurn) {
    // Codes cannot simply be added, because a mirror reverses the direction of a later turn.
    // Mirror (4) then 90 (1) takes ABC/DEF through CBA/FED to FC/EB/DA, which is code 7 and not 5.
    for (int first = 0; first < 8; ++first)
        for (int second = 0; second < 8; ++second) {
            // Six different letters on unequal sides give each of the eight codes its own result,
            // so equal letters mean the composed code is the right one.
            Surface twice = Grid({"ABC", "DEF"}), once = Grid({"ABC", "DEF"});
            RotateFlipSurface(twice, first);
            RotateFlipSurface(twice, second);
            RotateFlipSurface(once, ComposeRotateFlip(first, second));
            EXPECT_EQ(Letters(once), Letters(twice)) << first << " then " << second;
        }
}

// ---- UTF-16 ------------------------------------------------------------------

TEST(EngineUtf, ConvertsWellFormedTextAndRejectsLoneSurrogates) {
    // U+1F600 is held as the pair D83D DE00 and must come out as one four-byte sequence, not as
    // two halves encoded separately. U+10FFFF is the last code point there is.
    struct Case {
        std::u16string in;
        bool ok;
        std::string out;
    } cases[] = {
        {u"", true, ""},
        {u"a/b.png", true, "a/b.png"},
        {u"\u00e9\u20ac", true, "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
        {std::u16string(1, char16_t(0xD83D)), false, ""},            // high at the end
        {std::u16string{char16_t(0xD83D), u'x'}, false, ""},         // high then no low
        {std::u16string{u'x', char16_t(0xDE00)}, false, ""},         // lone low
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false, ""},  // reversed pair
    };
    for (const Case &c : cases) {
        // The start text checks two things: a refusal leaves the output untouched, and converting
        // an empty string replaces the old content with nothing.
        std::string out = "unchanged";
        EXPECT_EQ(Utf16ToUtf8(c.in.c_str(), &out), c.ok) << c.out;
        EXPECT_EQ(out, c.ok ? c.out : "unchanged");
    }
    std::string out;
    EXPECT_FALSE(Utf16ToUtf8(nullptr, &out));
}

TEST(EngineUtf, FileNamesTakeBackTheBytesThatLoneSurrogatesEscape) {
    // The byte E9 on its own is not valid UTF-8, so it travels as the unit DCE9, and the path
    // conversion takes back the low byte.
    const std::u16string escaped{u'c', u'a', u'f', char16_t(0xDCE9), u'.', u'p', u'n', u'g'};
    // DC80 and DCFF are the two ends of the escape range and give the bytes 80 and FF; DC7F and
    // DD00 lie just outside it and are refused. A high surrogate followed by a low one is still an
    // ordinary character.
    struct Case {
        std::u16string in;
        bool ok;
        std::string out;
    } cases[] = {
        {escaped, true, "caf\xE9.png"},
        {std::u16string{char16_t(0xDC80), char16_t(0xDCFF)}, true, "\x80\xFF"},
        {u"\u00e9\U0001F600", true, "\xC3\xA9\xF0\x9F\x98\x80"},   // well-formed text as before
        {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, true, "\xF0\x9F\x98\x80"},
        {std::u16string{char16_t(0xDC7F)}, false, ""},                     // would be ASCII
        {std::u16string{char16_t(0xDD00)}, false, ""},
        {std::u16string{char16_t(0xD800)}, false, ""},                     // lone high
        {std::u16string{char16_t(0xD800), u'x'}, false, ""},
    };
    for (const Case &c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(Utf16ToPathBytes(c.in.c_str(), &out), c.ok) << c.out;
        EXPECT_EQ(out, c.ok ? c.out : "unchanged");
    }
    // Text keeps refusing what only a file name may carry.
    std::string out;
    // The same string converts as a path just above, so the two functions must not be swapped:
    // text that goes through the path version could end up as invalid UTF-8.
    EXPECT_FALSE(Utf16ToUtf8(escaped.c_str(), &out));
    EXPECT_FALSE(Utf16ToPathBytes(nullptr, &out));
}

// ---- The file reader ---------------------------------------------------------

TEST(EngineByteSource, RefusesEverythingButRegularFiles) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would
    // wait for a writer and the test would never finish.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir.path(), std::string("/dev/zero"), std::string("/dev/null"),
                                    dir / "missing"}) {
        ByteSource src;
        // Not a regular file (ENODEV), or no file at all.
        EXPECT_EQ(src.Open(path), Result::IoError(path == dir / "missing" ? ENOENT : ENODEV)) << path;
        // A reader whose opening failed can still be asked for bytes: it answers null and resets
        // the count, here from 1 to 0, so no old count is taken for data.
        size_t got = 1;
        EXPECT_EQ(src.Ensure(16, &got), nullptr);
        EXPECT_EQ(got, 0u);
    }
    // The same through the flat interface: no image, no hang.
    Started started;
    for (const std::string &path : {fifo, dir.path(), std::string("/dev/zero")}) {
        GpImage *image = reinterpret_cast<GpImage *>(1);
        std::u16string wide = Utf16(path);
        EXPECT_NE(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &image), Ok) << path;
        EXPECT_EQ(image, nullptr);
    }
}

TEST(EngineByteSource, ReadsOnlyAsFarAsAsked) {
    TempDir dir;
    std::vector<uint8_t> bytes(100000);
    // 7 is odd, so the pattern goes through all 256 values before it repeats. A read from a wrong
    // offset therefore shows unless it is off by a multiple of 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    WriteBytes(dir / "f", bytes);
    ByteSource src;
    ASSERT_EQ(src.Open(dir / "f"), Code::Ok);
    EXPECT_EQ(src.FileSize(), 100000u);
    size_t got = 0;
    const uint8_t *p = src.Ensure(10, &got);
    ASSERT_TRUE(p);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::memcmp(p, bytes.data(), 10), 0);
    // The count is what was asked for, not what the reader has already buffered, so it drops from
    // 10 to 5.
    p = src.Ensure(5, &got);  // less than already read
    EXPECT_EQ(got, 5u);
    // The file shrinks after opening: the reader serves what is there.
    ASSERT_EQ(truncate((dir / "f").c_str(), 60000), 0);
    p = src.All(&got);
    ASSERT_TRUE(p);
    EXPECT_EQ(got, 60000u);
    EXPECT_EQ(std::memcmp(p, bytes.data(), 60000), 0);
    // The size was 100000 at opening. Meeting the early end corrects it, so code that asks
    // afterwards works with the bytes that exist.
    EXPECT_EQ(src.FileSize(), 60000u);

    WriteBytes(dir / "empty", {});
    ByteSource empty;
    ASSERT_EQ(empty.Open(dir / "empty"), Code::Ok);
    // An empty file gives a non-null pointer with a count of 0. Null is thereby kept for failure,
    // as with the refused paths in the test before.
    EXPECT_NE(empty.All(&got), nullptr);
    EXPECT_EQ(got, 0u);

    // A huge (sparse) file is served no further than any image could need.
    ASSERT_EQ(truncate((dir / "f").c_str(), int64_t(5) << 30), 0);
    ByteSource huge;
    ASSERT_EQ(huge.Open(dir / "f"), Code::Ok);
    // The file says 5 GiB but the reader reports 3 GiB. Extending with truncate writes no data, so
    // the test needs hardly any disk space.
    EXPECT_EQ(huge.FileSize(), uint64_t(3) << 30);

    ByteSource mem;
    mem.OpenMemory(bytes.data(), 3);
    // A memory source hands out the caller's own pointer without copying, so the bytes must
    // outlive it. Asking for 64 gives the 3 that exist.
    EXPECT_EQ(mem.Ensure(64, &got), bytes.data());
    EXPECT_EQ(got, 3u);
}

// ---- Image objects -----------------------------------------------------------

namespace {

// A codec that records what it is asked to decode and paints each pixel
// with its stored coordinates; its header says what `stated` holds.
struct FakeDecoder final : lumetta::codec::Decoder {
    // These are static because the codec creates its decoders itself and a test has no hold on the
    // instance. All fake images share them, so tests that use them cannot run side by side in one
    // process.
    static inline int calls = 0;
    static inline int lastShrink = 0;
    static inline lumetta::codec::Result result = Code::Ok;
    static inline bool producePixels = true;
    static inline bool extraRow = false;
    static inline ImageInfo stated;

    lumetta::codec::Result ReadHeader() override {
        // The header is copied when the file is opened, so making a second FakeImage with another
        // size does not alter the first.
        info_ = stated;
        can_.shrinks = 0b1111u;
        return Code::Ok;
    }
    lumetta::codec::Result OnDecode(const DecodeOptions &o, Surface *out) override {
        const ImageInfo &info = info_;
        ++calls;
        lastShrink = o.shrink;
        if (producePixels) {
            // Both sides round up so that a partial last column or row is kept: 1000 at 1/4 is
            // 1003 / 4 = 250, and 5 at 1/2 is 6 / 2 = 3.
            const int w = (info.width + o.shrink - 1) / o.shrink;
            const int h = (info.height + o.shrink - 1) / o.shrink + (extraRow ? 1 : 0);
            if (Surface::Allocate(w, h, PixelLayout::Opaque24, out) != Code::Ok) return Code::NoMemory;
            // y sits above bit 12 and x below it, so each pixel is unique while both stay under
            // 4096. Stored pixel 0,0 is then 0xFF000000, the value the orientation test looks for.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) out->row(y)[x] = 0xFF000000u | uint32_t(y << 12 | x);
        }
        // The result is independent of whether pixels were made, so a test can combine an error
        // with a usable surface, or success with one of the wrong size.
        return result;
    }
    // The stated header is not reset here; FakeImage fills it in right after calling this.
    static void Reset() {
        calls = 0;
        lastShrink = 0;
        result = Code::Ok;
        producePixels = true;
        extraRow = false;
    }
};

// The tests open this codec directly, so its probe can refuse everything.
struct FakeCodec final : lumetta::codec::Codec {
    constexpr FakeCodec() : Codec("fake", nullptr) {}
    bool Probe(const uint8_t *, size_t) const override { return false; }
    lumetta::codec::Decoder *NewDecoder() const override { return new FakeDecoder; }
};
const FakeCodec kFakeCodec;

// The source reads from the byte member, which is declared before the image so that it is
// destroyed after the decoder using it. A copied or moved FakeImage would leave the source
// pointing at the old byte.
struct FakeImage {
    uint8_t byte = 0;
    ImageObject image;
    FakeImage(int w, int h, int orientation = 1) {
        // The reset happens in the constructor, so a test must set the decoder's result and flags
        // after making its image; anything set earlier is lost.
        FakeDecoder::Reset();
        FakeDecoder::stated = ImageInfo();
        FakeDecoder::stated.width = w;
        FakeDecoder::stated.height = h;
        FakeDecoder::stated.orientation = orientation;
        std::unique_ptr<ByteSource> source = lumetta::codec::MemorySource(&byte, 1);
        EXPECT_EQ(kFakeCodec.Open(&source, &image.decoder), Code::Ok);
        image.held = lumetta::engine::Held::HeaderOnly;  // as loading leaves it
    }
};

}  // namespace

TEST(EngineImage, ShrinksOnLoadKeepingTwiceTheTarget) {
    FakeImage f(1000, 800);
    EXPECT_EQ(f.image.Width(), 1000);
    Surface *s = nullptr;
    // 1/4 gives 250 x 200, still twice 100 x 100; 1/8 would not be.
    ASSERT_EQ(ImagePixels(&f.image, 100, 100, &s), Ok);
    EXPECT_EQ(FakeDecoder::lastShrink, 4);
    EXPECT_EQ(s->width, 250);
    EXPECT_EQ(s->height, 200);
    EXPECT_EQ(f.image.Width(), 1000);  // the image keeps its size
    // A smaller target is served from the same pixels.
    ASSERT_EQ(ImagePixels(&f.image, 40, 40, &s), Ok);
    EXPECT_EQ(FakeDecoder::calls, 1);
    // A larger one decodes again, finer.
    ASSERT_EQ(ImagePixels(&f.image, 300, 300, &s), Ok);
    // Twice 300 is 600, and even 1/2 would give only 500 x 400, so the decode has to be at full
    // size.
    EXPECT_EQ(FakeDecoder::lastShrink, 1);
    EXPECT_EQ(s->width, 1000);
    EXPECT_FALSE(f.image.HoldsFile());  // full size: the file is let go
    ASSERT_EQ(ImagePixelsFull(&f.image, &s), Ok);
    // The two decodes are the one at 1/4 and the one at full size; the request for full pixels
    // found them ready. It also had to, since the file is no longer held.
    EXPECT_EQ(FakeDecoder::calls, 2);
}

TEST(EngineImage, ShrinkAndPixelsFollowTheOrientation) {
    // Stored 1000 x 400, shown turned (orientation 6) as 400 x 1000.
    FakeImage f(1000, 400, 6);
    EXPECT_EQ(f.image.Width(), 400);
    EXPECT_EQ(f.image.Height(), 1000);
    Surface *s = nullptr;
    // Shown target 100 x 250 is stored 250 x 100: 1/2 keeps 500 x 200.
    ASSERT_EQ(ImagePixels(&f.image, 100, 250, &s), Ok);
    // 500 x 200 is exactly twice the stored target, so reaching the double is enough. Had the
    // target not been turned, 250 rows would have needed 500 of the 400 stored ones, and the
    // shrink would have been 1.
    EXPECT_EQ(FakeDecoder::lastShrink, 2);
    EXPECT_EQ(s->width, 200);
    EXPECT_EQ(s->height, 500);
    // Upright: the stored top-left pixel is now at the top-right.
    EXPECT_EQ(s->row(0)[199], 0xFF000000u);
}

TEST(EngineImage, TurningAnUndecodedImageMatchesTurningItsUprightPixels) {
    for (int orientation = 1; orientation <= 8; ++orientation)
        for (int code = 0; code < 8; ++code) {
            // The first image is decoded upright and its pixels are then turned, as the reference.
            // The second is turned through the flat call before it has any pixels, so orientation
            // and turn have to be combined in the right order.
            FakeImage upright(5, 3, orientation), turned(5, 3, orientation);
            Surface *expected = nullptr;
            ASSERT_EQ(ImagePixelsFull(&upright.image, &expected), Ok);
            ASSERT_EQ(RotateFlipSurface(*expected, code), Ok);
            // The reference's own decode has been counted, so the counter starts again for the
            // image under test.
            FakeDecoder::calls = 0;
            ASSERT_EQ(GdipImageRotateFlip(&turned.image, RotateFlipType(code)), Ok);
            EXPECT_EQ(FakeDecoder::calls, 1);
            Surface *got = nullptr;
            ASSERT_EQ(ImagePixelsFull(&turned.image, &got), Ok);
            // Still one: the turn decoded the pixels in their final position and kept them, and
            // the request for full pixels did not go back to the decoder.
            EXPECT_EQ(FakeDecoder::calls, 1);
            UINT w = 0;
            GdipGetImageWidth(&turned.image, &w);
            EXPECT_EQ(int(w), expected->width);
            ASSERT_EQ(got->width, expected->width);
            ASSERT_EQ(got->height, expected->height);
            for (int y = 0; y < got->height; ++y)
                for (int x = 0; x < got->width; ++x)
                    ASSERT_EQ(got->row(y)[x], expected->row(y)[x])
                        << "orientation " << orientation << " code " << code << " at " << x << "," << y;
        }
}

TEST(EngineImage, DecodeFailuresKeepTheSizeAndNeverCrash) {
    {
        // Truncated data: an error, but pixels of the right size are used.
        FakeImage f(30, 20);
        // Even with no complete row the call below returns Ok, because the surface has the size
        // the header stated.
        FakeDecoder::result = lumetta::codec::Result::Incomplete(0);
        Surface *s = nullptr;
        EXPECT_EQ(ImagePixelsFull(&f.image, &s), Ok);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->width, 30);
    }
    {
        FakeImage f(30, 20);
        FakeDecoder::result = Code::Io;
        // With no surface made there is nothing to fall back on, so this time the decoder's
        // failure reaches the caller.
        FakeDecoder::producePixels = false;
        Surface *s = nullptr;
        EXPECT_EQ(ImagePixelsFull(&f.image, &s), Win32Error);  // the read failure, as a status
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(f.image.Width(), 30);
        EXPECT_EQ(f.image.Height(), 20);
        // The failure is remembered. Without that, each later call on a broken image would read
        // and decode the file again; the count stays at 1.
        EXPECT_NE(ImagePixelsFull(&f.image, &s), Ok);  // not decoded again
        EXPECT_EQ(FakeDecoder::calls, 1);
        ARGB c;
        // Operations that need pixels report an error on such an image, while its width and height
        // above still come from the header.
        EXPECT_NE(GdipBitmapGetPixel(&f.image, 0, 0, &c), Ok);
        EXPECT_NE(GdipImageRotateFlip(&f.image, Rotate90FlipNone), Ok);
    }
    {
        // A decoder that claims success but delivers the wrong size.
        FakeImage f(30, 20);
        // The surface comes out 30 x 21 against a header of 30 x 20. It is refused as a whole, not
        // cropped, so code that relies on the header's size never meets a surface that disagrees.
        FakeDecoder::extraRow = true;
        Surface *s = nullptr;
        EXPECT_NE(ImagePixelsFull(&f.image, &s), Ok);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(f.image.Height(), 20);
    }
}

TEST(EngineImage, BitmapsFromCallerRowsAndPixelAccess) {
    Started started;
    // 24-bit rows are 3 bytes a pixel, B G R, padded to 4 bytes.
    uint8_t rows[2][8] = {{1, 2, 3, 4, 5, 6, 0, 0}, {7, 8, 9, 10, 11, 12, 0, 0}};
    GpBitmap *bitmap = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 8, PixelFormat24bppRGB, &rows[0][0], &bitmap), Ok);
    ARGB c = 0;
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 1, 1, &c), Ok);
    // Pixel 1,1 is the bytes 10, 11, 12 in the order blue, green, red, so it reads as red 0C,
    // green 0B, blue 0A with full alpha added.
    EXPECT_EQ(c, 0xFF0C0B0Au);
    // Column 2 is the first one past the edge of a bitmap two pixels wide.
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 2, 0, &c), InvalidParameter);
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 0, -1, &c), InvalidParameter);
    // Opaque formats stay opaque.
    EXPECT_EQ(GdipBitmapSetPixel(bitmap, 0, 0, 0x10203040u), Ok);
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 0, 0, &c), Ok);
    // The alpha of 0x10 that was passed in is replaced by 0xFF; the colour is stored as given and
    // not scaled by it.
    EXPECT_EQ(c, 0xFF203040u);
    REAL dpi = 0;
    EXPECT_EQ(GdipGetImageHorizontalResolution(bitmap, &dpi), Ok);
    EXPECT_EQ(dpi, 96.0f);
    GUID raw{};
    GdipGetImageRawFormat(bitmap, &raw);
    EXPECT_TRUE(raw == kFormatMemoryBMP);
    EXPECT_EQ(GdipImageRotateFlip(bitmap, RotateFlipType(8)), InvalidParameter);
    // Both resolutions are 96 by default, so one has to differ before a swap of the axes can be
    // seen.
    AsImage(bitmap)->dpiX = 300;
    EXPECT_EQ(GdipImageRotateFlip(bitmap, Rotate90FlipNone), Ok);
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 1, 0, &c), Ok);
    EXPECT_EQ(c, 0xFF203040u);  // the top-left pixel went to the top-right
    // A quarter turn swaps the axes' resolutions; a half turn keeps them.
    GdipGetImageHorizontalResolution(bitmap, &dpi);
    EXPECT_EQ(dpi, 96.0f);
    GdipGetImageVerticalResolution(bitmap, &dpi);
    EXPECT_EQ(dpi, 300.0f);
    GdipImageRotateFlip(bitmap, Rotate180FlipX);
    GdipGetImageVerticalResolution(bitmap, &dpi);
    EXPECT_EQ(dpi, 300.0f);
    PixelFormat format = 0;
    GdipGetImagePixelFormat(bitmap, &format);
    EXPECT_EQ(format, PixelFormat24bppRGB);
    GdipDisposeImage(bitmap);

    // Rows that are too short for the width are refused.
    EXPECT_EQ(GdipCreateBitmapFromScan0(3, 2, 8, PixelFormat24bppRGB, &rows[0][0], &bitmap), InvalidParameter);
    // A stride of 6 would hold the two pixels, but it is not a multiple of 4, and that alone is
    // enough for a refusal.
    EXPECT_EQ(GdipCreateBitmapFromScan0(2, 2, 6, PixelFormat24bppRGB, &rows[0][0], &bitmap), InvalidParameter);

    // Each format a bitmap is made in is the one it reports; opaque rows get
    // their fourth byte set (24-bit rows have none); other formats are refused.
    uint8_t word[4] = {1, 2, 3, 4};
    for (PixelFormat made : {PixelFormat24bppRGB, PixelFormat32bppRGB, PixelFormat32bppARGB, PixelFormat32bppPARGB}) {
        ASSERT_EQ(GdipCreateBitmapFromScan0(1, 1, 4, made, word, &bitmap), Ok) << made;
        EXPECT_EQ(GdipGetImagePixelFormat(bitmap, &format), Ok);
        EXPECT_EQ(format, made);
        // The stored word is read directly, because reading the pixel through the flat call would
        // convert premultiplied colours. Bytes 1, 2, 3, 4 form 0x04030201 in little-endian order,
        // and both alpha formats keep them unchanged.
        const uint32_t stored = AsImage(bitmap)->pixels.row(0)[0];
        const bool opaque = made == PixelFormat24bppRGB || made == PixelFormat32bppRGB;
        EXPECT_EQ(stored, opaque ? 0xFF030201u : 0x04030201u) << made;
        GdipDisposeImage(bitmap);
    }
    for (PixelFormat refused : {0, 0x00030803 /* 8-bit indexed */, 0x0010300C /* 48-bit */})
        EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 4, refused, word, &bitmap), InvalidParameter) << refused;

    // Premultiplied storage, straight colours in and out.
    ASSERT_EQ(GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppPARGB, nullptr, &bitmap), Ok);
    EXPECT_EQ(GdipBitmapSetPixel(bitmap, 0, 0, 0x80FF4000u), Ok);
    // At alpha 128 of 255, red 255 becomes 128 (0x80) and green 64 becomes 32 (0x20). Going back,
    // 32 x 255 / 128 is 63.75, which rounds to the 64 that was set.
    EXPECT_EQ(AsImage(bitmap)->pixels.row(0)[0], 0x80802000u);
    EXPECT_EQ(GdipBitmapGetPixel(bitmap, 0, 0, &c), Ok);
    EXPECT_EQ(c, 0x80FF4000u);
    GdipDisposeImage(bitmap);
}

TEST(EngineImage, LoadingUnreadableFilesGivesNoImage) {
    Started started;
    TempDir dir;
    WriteBytes(dir / "noise.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    WriteBytes(dir / "empty.png", {});
    // The three names fail at different points: content that no decoder accepts, a file without
    // any bytes, and no file at all. The extension does not help the first two.
    for (const char *name : {"noise.png", "empty.png", "missing.png"}) {
        std::u16string wide = Utf16(dir / name);
        GpImage *image = reinterpret_cast<GpImage *>(1);
        EXPECT_NE(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &image), Ok) << name;
        EXPECT_EQ(image, nullptr);
    }
    GpImage *image = reinterpret_cast<GpImage *>(1);
    EXPECT_EQ(GdipLoadImageFromFile(nullptr, &image), InvalidParameter);
    EXPECT_EQ(image, nullptr);
    UINT w = 5;
    EXPECT_EQ(GdipGetImageWidth(nullptr, &w), InvalidParameter);
}

namespace {

// A BMP header (24 bits, no pixel data) declaring width x height.
std::vector<uint8_t> BmpHeader(int32_t width, int32_t height) {
    // 54 bytes are the 14-byte file header and the 40-byte information header; fields not set
    // below stay zero.
    std::vector<uint8_t> b(54, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // BMP numbers are little-endian, so byte i takes bits 8 * i and up.
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    b[26] = 1;
    b[28] = 24;
    return b;
}

}  // namespace

TEST(EngineImage, DeclaredSizeDecidesAtLoadWithoutDecoding) {
    Started started;
    TempDir dir;
    struct Case {
        int32_t width, height;
        bool loads;
    } cases[] = {{16383, 16383, true}, {16384, 16384, false}, {1 << 21, 1, false}, {70000, 70000, false}};
    for (const Case &c : cases) {
        std::vector<uint8_t> file = BmpHeader(c.width, c.height);
        if (c.loads) {
            // Run-length coded with as many bytes as a file that large needs
            // to be believed (a byte for 128 pixels, after the palette).
            file[28] = 8;
            file[30] = 1;
            // For 16383 x 16383 this comes to 2,097,975 bytes: 54 of header, 1024 for 256 palette
            // entries of 4 bytes, and 2,096,897 of data. The added 1 rounds the division up;
            // without it the data would be one pixel short of the required share.
            file.resize(54 + 1024 + size_t(c.width) * size_t(c.height) / 128 + 1);
        }
        WriteBytes(dir / "big.bmp", file);
        const std::u16string path = Utf16(dir / "big.bmp");
        GpImage *image = nullptr;
        const Status status = GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(path.c_str()), &image);
        EXPECT_EQ(status == Ok, c.loads) << c.width << " x " << c.height;
        if (!c.loads) {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        // The header alone gives the size: nothing of 1 GiB was decoded.
        UINT w = 0, h = 0;
        GdipGetImageWidth(image, &w);
        GdipGetImageHeight(image, &h);
        EXPECT_EQ(w, UINT(c.width));
        EXPECT_EQ(h, UINT(c.height));
        // A full-size decode counts as shrink 1, so 0 means that no decoded pixels are held yet.
        EXPECT_EQ(AsImage(image)->decoded.shrink, 0);
        GdipDisposeImage(image);
    }
}

// ---- Start-up and the encoder list -------------------------------------------

TEST(EngineStartup, ReferenceCountedAcrossThreads) {
    // This test needs the engine stopped at the start, so any session opened by an earlier test
    // must have ended with that test.
    ASSERT_FALSE(EngineStarted());
    GpBitmap *bitmap = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppARGB, nullptr, &bitmap), GdiplusNotInitialized);

    GdiplusStartupInput input;
    input.GdiplusVersion = 2;
    ULONG_PTR token = 0;
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
    // A refused start-up must not count as one, or the engine would stay started with no token to
    // shut it down.
    EXPECT_FALSE(EngineStarted());

    // This start-up is held during the whole loop, so the count never reaches zero inside it. Over
    // 16,000 start and stop pairs, one lost update would either stop the engine early or leave it
    // running after the last shutdown.
    ULONG_PTR outer = 0;
    GdiplusStartupInput v1;
    ASSERT_EQ(GdiplusStartup(&outer, &v1, nullptr), Ok);
    EXPECT_NE(outer, 0u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ULONG_PTR tok = 0;
                GdiplusStartupInput in;
                // Threads only count their failures; the main thread reports the total once they
                // have all been joined.
                if (GdiplusStartup(&tok, &in, nullptr) != Ok || tok == 0 || !EngineStarted()) ++failures;
                GdiplusShutdown(tok);
                if (!EngineStarted()) ++failures;  // the outer start-up still holds
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(EngineStarted());
    GdiplusShutdown(outer);
    EXPECT_FALSE(EngineStarted());
}

TEST(EngineStartup, EncoderListNamesTheFiveFormatsInOrderThenOurOwn) {
    UINT count = 0, size = 0;
    // There is no session in this test: the list can be asked for while the engine is stopped.
    ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    ASSERT_EQ(count, 8u);
    std::vector<uint8_t> buffer(size);
    auto *list = reinterpret_cast<ImageCodecInfo *>(buffer.data());
    // Both numbers must be exactly those the size call returned. Even a larger buffer is refused,
    // so callers cannot round the size up.
    EXPECT_EQ(GdipGetImageEncoders(count, size - 1, list), GenericError);
    EXPECT_EQ(GdipGetImageEncoders(count - 1, size, list), GenericError);
    EXPECT_EQ(GdipGetImageEncoders(count, size + 1, list), GenericError);
    ASSERT_EQ(GdipGetImageEncoders(count, size, list), Ok);

    // GDI+'s five, then formats it has no encoder for, under class
    // identifiers of our own.
    struct Expected {
        uint32_t clsid;
        GUID format;
        const char16_t *name, *description, *mime, *extensions;
        bool own;
    } expected[] = {
        {0x557CF400, kFormatBMP, u"Built-in BMP Codec", u"BMP", u"image/bmp", u"*.BMP;*.DIB;*.RLE", false},
        {0x557CF401, kFormatJPEG, u"Built-in JPEG Codec", u"JPEG", u"image/jpeg", u"*.JPG;*.JPEG;*.JPE;*.JFIF", false},
        {0x557CF402, kFormatGIF, u"Built-in GIF Codec", u"GIF", u"image/gif", u"*.GIF", false},
        {0x557CF405, kFormatTIFF, u"Built-in TIFF Codec", u"TIFF", u"image/tiff", u"*.TIF;*.TIFF", false},
        {0x557CF406, kFormatPNG, u"Built-in PNG Codec", u"PNG", u"image/png", u"*.PNG", false},
        {0x557CF4F0, kFormatWEBP, u"WebP Codec", u"WEBP", u"image/webp", u"*.WEBP", true},
        {0x557CF4F2, kFormatAVIF, u"AVIF Codec", u"AVIF", u"image/avif", u"*.AVIF", true},
        {0x557CF4F3, kFormatJXL, u"JPEG XL Codec", u"JXL", u"image/jxl", u"*.JXL", true},
    };
    // The first field is left 0 and filled in for each entry below. The two families differ in the
    // first four bytes of the last part, so an identifier of our own cannot equal one of GDI+'s
    // even if the first fields matched.
    const CLSID gdiplus = {0, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    const CLSID own = {0, 0x1A04, 0x11D3, {0x4C, 0x55, 0x4D, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    // The texts and signatures must lie in the caller's buffer, behind the array of entries. The
    // caller can then free everything at once, and no pointer leads into the engine's own memory.
    auto inside = [&](const void *p) {
        return p >= buffer.data() + sizeof(ImageCodecInfo) * count && p < buffer.data() + buffer.size();
    };
    for (UINT i = 0; i < count; ++i) {
        const ImageCodecInfo &e = list[i];
        CLSID want = expected[i].own ? own : gdiplus;
        want.Data1 = expected[i].clsid;
        EXPECT_TRUE(e.Clsid == want) << i;
        EXPECT_TRUE(e.FormatID == expected[i].format) << i;
        EXPECT_EQ(std::u16string(e.CodecName), expected[i].name);
        EXPECT_EQ(std::u16string(e.FormatDescription), expected[i].description);
        EXPECT_EQ(std::u16string(e.MimeType), expected[i].mime);
        EXPECT_EQ(std::u16string(e.FilenameExtension), expected[i].extensions);
        EXPECT_EQ(e.DllName, nullptr);
        EXPECT_TRUE(inside(e.CodecName) && inside(e.MimeType) && inside(e.FilenameExtension));
        if (e.SigCount) {
            // The address checked is that of the last byte of the last pattern, so a signature
            // block that starts inside the buffer but runs past its end is caught.
            EXPECT_TRUE(inside(e.SigMask) && inside(e.SigPattern + e.SigCount * e.SigSize - 1));
        }
    }
}

// The decoder list comes from the same table: GDI+'s five with the icon
// after them, which decodes only.
TEST(EngineStartup, DecoderListAddsTheIconToTheEncoders) {
    UINT count = 0, size = 0, encoderCount = 0, encoderSize = 0;
    ASSERT_EQ(GdipGetImageDecodersSize(&count, &size), Ok);
    ASSERT_EQ(GdipGetImageEncodersSize(&encoderCount, &encoderSize), Ok);
    ASSERT_EQ(count, 6u);
    std::vector<uint8_t> buffer(size), encoderBuffer(encoderSize);
    auto *list = reinterpret_cast<ImageCodecInfo *>(buffer.data());
    auto *encoders = reinterpret_cast<ImageCodecInfo *>(encoderBuffer.data());
    EXPECT_EQ(GdipGetImageDecoders(count, size - 1, list), GenericError);
    ASSERT_EQ(GdipGetImageDecoders(count, size, list), Ok);
    ASSERT_EQ(GdipGetImageEncoders(encoderCount, encoderSize, encoders), Ok);
    // Guards the loop below, which reads the first five entries of both lists.
    ASSERT_GE(encoderCount, 5u);
    for (UINT i = 0; i < 5; ++i) {
        EXPECT_TRUE(list[i].Clsid == encoders[i].Clsid) << i;
        EXPECT_EQ(std::u16string(list[i].MimeType), std::u16string(encoders[i].MimeType));
        EXPECT_EQ(list[i].Flags, encoders[i].Flags);
    }
    const ImageCodecInfo &icon = list[5];
    EXPECT_TRUE(icon.FormatID == kFormatICO);
    EXPECT_EQ(icon.Clsid.Data1, 0x557CF407u);
    EXPECT_EQ(std::u16string(icon.FilenameExtension), u"*.ICO");
    EXPECT_EQ(icon.Flags & 1u, 0u);  // no encoder
    // The length is asserted first because the next line compares 4 bytes. That has to be a memory
    // comparison, since the pattern starts with zero bytes and a string comparison would stop
    // there.
    ASSERT_EQ(icon.SigCount * icon.SigSize, 4u);
    EXPECT_EQ(std::memcmp(icon.SigPattern, "\0\0\1\0", 4), 0);
}

// ---- Saving ----------------------------------------------------------------

TEST(EngineSave, EncoderAndQualityAreCheckedBeforeAnythingIsWritten) {
    Started started;
    TempDir dir;
    GpBitmap *bitmap = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
    const std::u16string target = Utf16(dir / "out.jpg");
    const WCHAR *path = reinterpret_cast<const WCHAR *>(target.c_str());
    CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    CLSID unknown = jpeg;
    // This number lies between the GIF and TIFF encoders and belongs to neither list entry. An
    // encoder that is not known is reported as FileNotFound, which says nothing about the target
    // path.
    unknown.Data1 = 0x557CF403;
    EXPECT_EQ(GdipSaveImageToFile(bitmap, path, &unknown, nullptr), FileNotFound);

    // 101 is one above the highest quality, and ULONG(-1) would pass an upper limit tested on a
    // signed number. The last two have an acceptable value of 50 and fail only through their type
    // or count.
    struct Case {
        ULONG type, count, value;
    } bad[] = {{EncoderParameterValueTypeLong, 1, 101},
               {EncoderParameterValueTypeLong, 1, ULONG(-1)},
               {EncoderParameterValueTypeShort, 1, 50},
               {EncoderParameterValueTypeLong, 0, 50}};
    for (const Case &c : bad) {
        // The parameter block holds a pointer to this value, so it has to exist until the save
        // returns.
        ULONG value = c.value;
        EncoderParameters params;
        params.Count = 1;
        params.Parameter[0] = {EncoderQuality, c.count, c.type, &value};
        EXPECT_EQ(GdipSaveImageToFile(bitmap, path, &jpeg, &params), InvalidParameter) << c.value;
    }
    struct stat st;
    // Not even an empty file may be left behind, so the checks have to come before the target is
    // opened.
    EXPECT_NE(stat((dir / "out.jpg").c_str(), &st), 0);
    GdipDisposeImage(bitmap);
}

// A premultiplied bitmap goes to each encoder as it is: what is read back is
// the straight colour it stands for (JPEG: that colour over white).
TEST(EngineSave, PremultipliedBitmapsAreWrittenAsTheirStraightColours) {
    Started started;
    TempDir dir;
    GpBitmap *bitmap = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(8, 8, 0, PixelFormat32bppPARGB, nullptr, &bitmap), Ok);
    // The call takes a straight colour and the bitmap stores 0x80804020. Turning green 0x40 back
    // gives 64 x 255 / 128 = 127.5, which cannot be exact, hence the tolerance of 2 for the
    // lossless formats.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(GdipBitmapSetPixel(bitmap, x, y, 0x80FF8040u), Ok);
    const struct {
        const char *name;
        uint8_t clsidIndex;
        // For the JPEG, alpha 128 over white gives green 128 x 0.502 + 127 = 191 (0xBF) and blue
        // 64 x 0.502 + 127 = 159 (0x9F), while red stays 255. The wider tolerance allows for lossy
        // coding.
        ARGB expected;
        int tolerance;
    } cases[] = {
        {"out.png", 6, 0x80FF8040u, 2},
        {"out.bmp", 0, 0x80FF8040u, 2},
        {"out.tif", 5, 0x80FF8040u, 2},
        {"out.jpg", 1, 0xFFFFBF9Fu, 4},
    };
    for (const auto &c : cases) {
        const std::u16string target = Utf16(dir / c.name);
        const WCHAR *path = reinterpret_cast<const WCHAR *>(target.c_str());
        const CLSID clsid = {0x557CF400u | c.clsidIndex, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
        // The same bitmap is saved four times, so a save that converted its pixels in place would
        // spoil the files that follow.
        ASSERT_EQ(GdipSaveImageToFile(bitmap, path, &clsid, nullptr), Ok) << c.name;
        GpImage *image = nullptr;
        ASSERT_EQ(GdipLoadImageFromFile(path, &image), Ok) << c.name;
        ARGB got = 0;
        EXPECT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 3, 5, &got), Ok) << c.name;
        // Each byte is compared separately, since a difference of 1 in a high channel would look
        // enormous if the whole words were subtracted.
        for (int shift = 0; shift < 32; shift += 8)
            EXPECT_NEAR(int((got >> shift) & 255), int((c.expected >> shift) & 255), c.tolerance)
                << c.name << " byte " << shift / 8;
        GdipDisposeImage(image);
    }
    GdipDisposeImage(bitmap);
}
