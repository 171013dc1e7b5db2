// GIF codec: first frames against Pillow (interlace, transparency, local
// palettes, animations), frames placed inside a larger screen, damaged and
// hostile files; the encoder exact for few colours and faithful for photos,
// read back by us and by Pillow.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/codecs.h"
#include "codecs/missing_rows.h"
#include "engine.h"
#include "objects.h"
#include "row_shrink.h"
#include "support/bounded_child.h"
#include "support/engine_session.h"
#include "support/files.h"
#include "support/gif_blocks.h"
#include "support/fixture_files.h"

using lumetta::codec::Code;
using lumetta::codec::Result;

using namespace lumetta::engine;
using lumetta::codec::kPngCodec;
using lumetta::codec::kGifCodec;
using lumetta::codec::RowShrinker;
using lumetta::codec::kMissingPixel;
using lumetta::test::ChildLimits;
using lumetta::test::ChildResult;
using lumetta::test::CompareRgba;
using lumetta::test::DecodeBytes;
using lumetta::test::ReadBytes;
using lumetta::test::RunBounded;
using lumetta::test::TempDir;
using lumetta::test::TestPicture;
using lumetta::test::ToRgba;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Fixtures() {
    std::string error;
    const std::string dir = lumetta::test::GeneratedFixtures("gif", &error);
    if (dir.empty()) ADD_FAILURE() << error;
    return dir;
}

TEST(GifDecode, FirstFramesMatchPillow) {
    const std::string dir = Fixtures();
    if (dir.empty()) return;
    const auto manifest = lumetta::test::ReadManifest(dir);
    ASSERT_GE(manifest.size(), 5u);
    for (const auto &line : manifest) {
        SCOPED_TRACE(line[0]);
        const int w = std::stoi(line[1]), h = std::stoi(line[2]);
        const auto d = DecodeBytes(kGifCodec, lumetta::test::ReadBytes(dir + "/" + line[0] + ".gif"));
        ASSERT_TRUE(d.probed);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.info.width, w);
        EXPECT_EQ(d.info.height, h);
        EXPECT_EQ(d.info.dpiX, 96.0f);
        EXPECT_EQ(d.info.hasAlpha, line[0].find("transparent") == 0);
        EXPECT_EQ(d.pixels.opaque_format(), !d.info.hasAlpha);
        EXPECT_EQ(CompareRgba(d.pixels, lumetta::test::ReadBytes(dir + "/" + line[0] + ".rgba"), w, h, 0), "");
    }
}

int WriteToBytes(GifFileType *gif, const GifByteType *data, int n) {
    static_cast<Bytes *>(gif->UserData)->insert(static_cast<Bytes *>(gif->UserData)->end(), data, data + n);
    return n;
}

// A file written with giflib: a screen of `sw` x `sh`, one frame of 4 x 3 at
// (3, 2) with a local palette of 4 colours whose index 1 is transparent.
// Pixel (x, y) of the frame has index (x + y) % 4.
Bytes OffsetFrame(int sw, int sh, bool interlace) {
    Bytes out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, WriteToBytes, &error);
    EGifSetGifVersion(gif, true);
    GifColorType global[2] = {{9, 9, 9}, {8, 8, 8}};
    ColorMapObject *globalMap = GifMakeMapObject(2, global);
    GifColorType local[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    ColorMapObject *localMap = GifMakeMapObject(4, local);
    EGifPutScreenDesc(gif, sw, sh, 8, 0, globalMap);
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 1};
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, ext)), ext);
    EGifPutImageDesc(gif, 3, 2, 4, 3, interlace, localMap);
    // An interlaced frame takes its rows in pass order: 0, then 2, then 1.
    const int order[3] = {0, interlace ? 2 : 1, interlace ? 1 : 2};
    for (int y : order) {
        GifPixelType row[4];
        for (int x = 0; x < 4; ++x) row[x] = GifPixelType((x + y) % 4);
        EGifPutLine(gif, row, 4);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(globalMap);
    GifFreeMapObject(localMap);
    return out;
}

TEST(GifDecode, FrameInsideTheScreenWithLocalPaletteAndTransparency) {
    const uint32_t colours[4] = {0xFFFF0000u, 0, 0xFF0000FFu, 0xFF0A141Eu};
    for (bool interlace : {false, true}) {
        SCOPED_TRACE(interlace ? "interlaced" : "sequential");
        const auto d = DecodeBytes(kGifCodec, OffsetFrame(10, 8, interlace));
        ASSERT_EQ(d.decode, Code::Ok);
        ASSERT_EQ(d.pixels.width, 10);
        ASSERT_EQ(d.pixels.height, 8);
        EXPECT_TRUE(d.info.hasAlpha);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool inside = x >= 3 && x < 7 && y >= 2 && y < 5;
                const uint32_t want = inside ? colours[(x - 3 + y - 2) % 4] : 0u;
                const uint32_t got = d.pixels.row(y)[x];
                EXPECT_EQ(got >> 24 ? got : 0u, want) << x << "," << y;
            }
    }
    // A screen smaller than the frame cuts it; a screen of 0 x 0 takes the
    // frame's extent.
    auto d = DecodeBytes(kGifCodec, OffsetFrame(5, 3, false));
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.width, 5);
    EXPECT_EQ(d.pixels.row(2)[4], colours[1 % 4]);
    EXPECT_EQ(d.pixels.row(2)[3], colours[0]);
    d = DecodeBytes(kGifCodec, OffsetFrame(0, 0, false));
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.width, 7);
    EXPECT_EQ(d.pixels.height, 5);
    EXPECT_EQ(d.pixels.row(4)[6], colours[(3 + 2) % 4]);
}

TEST(GifDecode, TruncatedHostileAndHeaderOnlyFiles) {
    const std::string dir = Fixtures();
    if (dir.empty()) return;
    const Bytes file = lumetta::test::ReadBytes(dir + "/interlaced.gif");
    const auto whole = DecodeBytes(kGifCodec, file);
    ASSERT_EQ(whole.decode, Code::Ok);
    // Every cut after the first image descriptor decodes to the full size,
    // incomplete (the trailer alone may be missing).
    for (size_t cut = 13; cut < file.size(); cut += 37) {
        const auto d = DecodeBytes(kGifCodec, Bytes(file.begin(), file.begin() + long(cut)));
        if (d.header != Code::Ok) {
            ASSERT_EQ(d.header, Code::BadHeader) << cut;  // ends before the image descriptor
            continue;
        }
        ASSERT_TRUE(d.decode == Code::Incomplete || (d.decode == Code::Ok && cut + 2 >= file.size()))
            << cut << ": " << d.decode;
        EXPECT_EQ(d.pixels.width, 61);
        EXPECT_EQ(d.pixels.height, 47);
    }
    // The first pass (every 8th row) of a file cut late is already there.
    const auto late = DecodeBytes(kGifCodec, Bytes(file.begin(), file.end() - 40));
    ASSERT_EQ(late.decode, Code::Incomplete);
    EXPECT_EQ(std::memcmp(late.pixels.row(8), whole.pixels.row(8), 61 * 4), 0);

    // The largest screen GIF can state, in a file of a few bytes: refused
    // before anything is allocated, by the header read and by the decoder.
    Bytes big = OffsetFrame(65535, 65535, false);
    auto d = DecodeBytes(kGifCodec, big);
    EXPECT_EQ(d.header, Code::TooLarge);

    // Signatures and files with no image.
    for (const char *bytes : {"GIF88a", "GIF89a\x02\x00\x02\x00\x00\x00\x00;", "GIF87"}) {
        const Bytes b(bytes, bytes + std::strlen(bytes) + 1);
        d = DecodeBytes(kGifCodec, b);
        EXPECT_EQ(d.header, Code::BadHeader) << bytes;
    }
}

// A GIF written by hand: a screen of w x h, one frame of the same size with
// a global palette of black, red, green, blue; pixel (x, y) has index
// (x + y) % 4 (% 2 for a minimum code size of 1). Its LZW data uses the
// minimum code size given and literal codes only (a clear before the code
// width would grow), cut to `keep` bytes when that is set.
Bytes HandWritten(int w, int h, int codeSize, bool interlace = false, size_t keep = SIZE_MAX) {
    Bytes lzw;
    const int clear = 1 << codeSize, width = codeSize + 1;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc));
    };
    put(clear);
    int since = 0;
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlace ? 4 : 1); ++pass)
        for (int y = interlace ? kStart[pass] : 0; y < h; y += interlace ? kStep[pass] : 1)
            for (int x = 0; x < w; ++x) {
                put((x + y) % (codeSize == 1 ? 2 : 4));
                if (++since >= (1 << width) - clear - 3) put(clear), since = 0;
            }
    put(clear + 1);
    if (bits) lzw.push_back(uint8_t(acc));
    if (lzw.size() > keep) lzw.resize(keep);
    Bytes out = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0xF1, 0, 0};
    const uint8_t palette[12] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    out.insert(out.end(), palette, palette + 12);
    const uint8_t desc[10] = {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                              uint8_t(interlace ? 0x40 : 0)};
    out.insert(out.end(), desc, desc + 10);
    out.push_back(uint8_t(codeSize));
    lumetta::test::AppendSubBlocksAndTrailer(out, lzw);
    return out;
}

// Pixel (x, y) of HandWritten; a minimum code size of 1 has 2 colours.
uint32_t HandWrittenPixel(int x, int y, int codeSize = 8) {
    static const uint32_t colours[4] = {0xFF000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    return colours[(x + y) % (codeSize == 1 ? 2 : 4)];
}

// Minimum code sizes above the format's 8, and 1 below its 2, decode as
// other readers decode them; sizes no 12-bit LZW code can follow are refused by the header read
// already, so that an image reported readable is one the decoder takes.
TEST(GifDecode, MinimumCodeSizesAboveEightDecodeAndImpossibleOnesAreRefused) {
    for (int codeSize : {1, 2, 8, 9, 10, 11}) {
        for (bool interlace : {false, true}) {
            SCOPED_TRACE(std::to_string(codeSize) + (interlace ? " interlaced" : ""));
            const auto d = DecodeBytes(kGifCodec, HandWritten(9, 11, codeSize, interlace));
            ASSERT_EQ(d.decode, Code::Ok);
            ASSERT_EQ(d.pixels.width, 9);
            ASSERT_EQ(d.pixels.height, 11);
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 9; ++x)
                    ASSERT_EQ(d.pixels.row(y)[x], HandWrittenPixel(x, y, codeSize)) << x << "," << y;
        }
    }
    for (int codeSize : {0, 12, 13, 255}) {
        Bytes file = HandWritten(9, 11, 2);
        file[13 + 12 + 10] = uint8_t(codeSize);
        EXPECT_EQ(DecodeBytes(kGifCodec, file).header, Code::BadHeader) << codeSize;
    }
}

// Data that ends early keeps every row it holds; the frame's rows it lacks
// are the one fill for missing rows, for both LZW readers.
TEST(GifDecode, DataEndingEarlyKeepsItsRowsAndFillsTheRest) {
    for (int codeSize : {8, 11}) {
        SCOPED_TRACE(codeSize);
        // Literal codes of 9 or 12 bits: 20 bytes hold a little over 17 or
        // 13 pixels, so the first row of 8 is whole and the third is not.
        const auto d = DecodeBytes(kGifCodec, HandWritten(8, 6, codeSize, false, 20));
        // Rows count when whole: two of 9-bit codes, one of 12-bit.
        ASSERT_EQ(d.decode, Result::Incomplete(codeSize == 8 ? 2 : 1));
        ASSERT_EQ(d.pixels.height, 6);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(d.pixels.row(0)[x], HandWrittenPixel(x, 0));
        for (int y = 2; y < 6; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ(d.pixels.row(y)[x], kMissingPixel) << x << "," << y;
    }
}

// A canvas bigger than the file's bytes could fill at LZW's greatest
// expansion is refused before anything is allocated; the most compressible
// real picture (one colour) is far inside that bound.
TEST(GifDecode, ClaimsTheBytesCannotHoldAreRefused) {
    Bytes tiny = HandWritten(2, 2, 2);
    tiny[6] = tiny[7] = tiny[8] = tiny[9] = 0x80;  // a screen of 32896 x 32896
    EXPECT_EQ(DecodeBytes(kGifCodec, tiny).header, Code::TooLarge);
    tiny[6] = 0x80, tiny[7] = 0x3E, tiny[8] = 0x80, tiny[9] = 0x3E;  // 16000 x 16000
    EXPECT_EQ(DecodeBytes(kGifCodec, tiny).header, Code::TooLarge);

    Surface flat;
    ASSERT_EQ(Surface::Allocate(3000, 3000, PixelLayout::Opaque24, &flat), Code::Ok);
    for (int y = 0; y < 3000; ++y) std::fill(flat.row(y), flat.row(y) + 3000, 0xFF336699u);
    Bytes out;
    ASSERT_EQ(EncodeWith(kGifCodec, flat, 96, 96, EncodeOptions{}, &out), Code::Ok);
    RecordProperty("flat_3000x3000_bytes", std::to_string(out.size()));
    const auto d = DecodeBytes(kGifCodec, out);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.row(2999)[2999], 0xFF336699u);
}

// A caller that needs only the top rows gets them (and only them).
TEST(GifDecode, RowLimitKeepsOnlyTheTopRows) {
    for (bool interlace : {false, true}) {
        SCOPED_TRACE(interlace ? "interlaced" : "sequential");
        const Bytes file = HandWritten(7, 40, 8, interlace);
        Result header;
        std::unique_ptr<Decoder> decoder = OpenBytes(kGifCodec, file, &header);
        ASSERT_EQ(header, Code::Ok);
        DecodeOptions options;
        options.maxRows = 5;
        Surface s;
        ASSERT_EQ(decoder->Decode(options, &s), Code::Ok);
        ASSERT_EQ(s.width, 7);
        ASSERT_EQ(s.height, 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) ASSERT_EQ(s.row(y)[x], HandWrittenPixel(x, y)) << x << "," << y;
    }
}

// Shrink-on-load gives the box averages of the full decode, for frames that
// fill the screen, lie inside it or reach past its right edge (or lie
// wholly beyond it), sequential or interlaced, whole or cut short, and with
// a row limit the top rows of them.
TEST(GifDecode, ShrunkDecodeIsTheBoxAverageOfTheFullOne) {
    const Bytes offset = OffsetFrame(10, 8, false), offsetInterlaced = OffsetFrame(10, 8, true);
    const Bytes files[] = {HandWritten(37, 29, 8), HandWritten(37, 29, 8, true), HandWritten(37, 29, 11, true),
                           HandWritten(37, 29, 8, false, 300), offset, offsetInterlaced,
                           OffsetFrame(5, 8, true), OffsetFrame(2, 8, true)};
    int n = 0;
    for (const Bytes &file : files) {
        const auto whole = DecodeBytes(kGifCodec, file);
        ASSERT_TRUE(whole.decode.delivered()) << whole.decode;
        for (int shrink : {2, 4, 8}) {
            for (int maxRows : {0, 2}) {
                SCOPED_TRACE("file " + std::to_string(n) + " shrink " + std::to_string(shrink) + " rows " +
                             std::to_string(maxRows));
                Surface want;
                RowShrinker reference;
                const int height = maxRows ? std::min(whole.pixels.height, maxRows * shrink) : whole.pixels.height;
                ASSERT_EQ(reference.Start(whole.pixels.width, height, shrink, whole.pixels.format, &want), Code::Ok);
                for (int y = 0; y < height; ++y) reference.Add(whole.pixels.row(y));
                reference.Finish();
                std::unique_ptr<Decoder> decoder = OpenBytes(kGifCodec, file);
                ASSERT_TRUE(decoder);
                DecodeOptions options;
                options.shrink = shrink;
                options.maxRows = maxRows;
                Surface got;
                const Result r = decoder->Decode(options, &got);
                // Whole when the file is, or when the rows asked for are there.
                ASSERT_TRUE(r.delivered()) << r;
                if (maxRows == 0) {
                    ASSERT_EQ(r.ok(), whole.decode.ok()) << r;
                }
                ASSERT_EQ(got.width, want.width);
                ASSERT_EQ(got.height, want.height);
                ASSERT_EQ(got.format, want.format);
                for (int y = 0; y < got.height; ++y)
                    ASSERT_EQ(std::memcmp(got.row(y), want.row(y), size_t(got.width) * 4), 0) << "row " << y;
            }
        }
        ++n;
    }
}

// An interlaced frame far wider than its screen (18704 columns on a screen
// of 16 x 62467) is shrunk holding only the columns the screen shows: a
// 950-byte file does not cost the 2.3 GB its frame's indices would.
TEST(GifDecode, ShrinkingAFrameWiderThanItsScreenHoldsOnlyWhatTheScreenShows) {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    ASSERT_TRUE(root);
    const Bytes file =
        ReadBytes(std::string(root) + "/fuzz/regressions/gif/interlaced-frame-far-wider-than-its-screen.gif");
    ASSERT_FALSE(file.empty());
    const ChildResult r = RunBounded(
        [&] {
            std::unique_ptr<Decoder> decoder = OpenBytes(kGifCodec, file);
            if (!decoder) return 2;
            DecodeOptions options;
            options.shrink = 8;
            Surface s;
            return decoder->Decode(options, &s).delivered() && s.width == 2 ? 0 : 1;
        },
        ChildLimits{256ull << 20, 30.0});
    EXPECT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal;
}

// Drawing the top of an image decodes only its top; what needs more of it
// afterwards (the bottom rows, a graphics context, a save) decodes again.
TEST(GifDecode, TopDecodedForADrawIsDecodedAgainForMore) {
    lumetta::testing::EngineSession session;
    TempDir dir;
    const std::string path = dir / "tall.gif";
    const Bytes file = HandWritten(7, 400, 8);
    lumetta::test::WriteBytes(path, std::string(file.begin(), file.end()));
    using namespace Gdiplus::DllExports;
    Gdiplus::GpImage *image = nullptr;
    ASSERT_EQ(GdipLoadImageFromFile(lumetta::test::U16(path), &image), Gdiplus::Ok);
    Gdiplus::GpBitmap *canvas = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(7, 10, 0, Gdiplus::PixelFormat32bppARGB, nullptr, &canvas), Gdiplus::Ok);
    Gdiplus::GpGraphics *g = nullptr;
    ASSERT_EQ(GdipGetImageGraphicsContext(canvas, &g), Gdiplus::Ok);
    ASSERT_EQ(GdipDrawImageRectI(g, image, 0, 0, 7, 400), Gdiplus::Ok);
    EXPECT_LT(AsImage(image)->pixels.height, 400);
    Gdiplus::ARGB v = 0;
    ASSERT_EQ(GdipBitmapGetPixel(canvas, 3, 9, &v), Gdiplus::Ok);
    EXPECT_EQ(v, HandWrittenPixel(3, 9));
    UINT w = 0, h = 0;
    GdipGetImageWidth(image, &w), GdipGetImageHeight(image, &h);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 400u);
    ASSERT_EQ(GdipBitmapGetPixel(static_cast<Gdiplus::GpBitmap *>(image), 5, 399, &v), Gdiplus::Ok);
    EXPECT_EQ(v, HandWrittenPixel(5, 399));
    EXPECT_EQ(AsImage(image)->pixels.height, 400);
    GdipDeleteGraphics(g);
    GdipDisposeImage(canvas);
    GdipDisposeImage(image);
}

// An animation written with giflib on a 6 x 4 screen of palette black, red,
// green, blue (index 0 transparent in every frame): frame 0 fills the
// screen with red; frame 1 puts green at (1, 1, 2 x 2) and is disposed to
// the background; frame 2 puts blue at (4, 0, 2 x 1) and is restored to
// what was before it; frame 3 is one transparent pixel at (0, 0). Delays
// 5, 10, 15, 20; loop count 7.
Bytes Animation() {
    Bytes out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, WriteToBytes, &error);
    EGifSetGifVersion(gif, true);
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject *map = GifMakeMapObject(4, colours);
    EGifPutScreenDesc(gif, 6, 4, 8, 0, map);
    const GifByteType loop[3] = {1, 7, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
    struct Frame {
        int left, top, width, height, index, disposal;
    } frames[4] = {{0, 0, 6, 4, 1, DISPOSE_DO_NOT},
                   {1, 1, 2, 2, 2, DISPOSE_BACKGROUND},
                   {4, 0, 2, 1, 3, DISPOSE_PREVIOUS},
                   {0, 0, 1, 1, 0, DISPOSE_DO_NOT}};
    for (int k = 0; k < 4; ++k) {
        const Frame &f = frames[k];
        GraphicsControlBlock gcb{f.disposal, false, 5 * (k + 1), 0};
        GifByteType ext[4];
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, ext)), ext);
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
        GifPixelType row[6];
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) row[x] = GifPixelType(f.index);
            EGifPutLine(gif, row, f.width);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// Animation() written to a file and loaded; nullptr when it can't be.
Gdiplus::GpImage *LoadedAnimation(TempDir &dir) {
    const std::string path = dir / "anim.gif";
    const Bytes file = Animation();
    lumetta::test::WriteBytes(path, std::string(file.begin(), file.end()));
    Gdiplus::GpImage *image = nullptr;
    return Gdiplus::DllExports::GdipLoadImageFromFile(lumetta::test::U16(path), &image) == Gdiplus::Ok ? image : nullptr;
}

// Frames through the flat interface: counted in the time dimension, each
// selected as it shows (in any order), delays and loop count as property
// items.
TEST(GifFrames, SelectedFramesShowAsComposedAndCarryTheirTiming) {
    lumetta::testing::EngineSession session;
    TempDir dir;
    using namespace Gdiplus::DllExports;
    Gdiplus::GpImage *image = LoadedAnimation(dir);
    ASSERT_NE(image, nullptr);
    UINT dimensions = 0, count = 0;
    ASSERT_EQ(GdipImageGetFrameDimensionsCount(image, &dimensions), Gdiplus::Ok);
    ASSERT_EQ(dimensions, 1u);
    GUID dimension{};
    ASSERT_EQ(GdipImageGetFrameDimensionsList(image, &dimension, 1), Gdiplus::Ok);
    EXPECT_EQ(dimension, FrameDimensionTime);
    EXPECT_NE(GdipImageGetFrameCount(image, &FrameDimensionPage, &count), Gdiplus::Ok);
    ASSERT_EQ(GdipImageGetFrameCount(image, &dimension, &count), Gdiplus::Ok);
    EXPECT_EQ(count, 4u);

    UINT size = 0;
    ASSERT_EQ(GdipGetPropertyItemSize(image, Gdiplus::PropertyTagFrameDelay, &size), Gdiplus::Ok);
    std::vector<uint8_t> buffer(size);
    auto *item = reinterpret_cast<Gdiplus::PropertyItem *>(buffer.data());
    ASSERT_EQ(GdipGetPropertyItem(image, Gdiplus::PropertyTagFrameDelay, size, item), Gdiplus::Ok);
    ASSERT_EQ(item->length, 16u);
    EXPECT_EQ(item->type, Gdiplus::PropertyTagTypeLong);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(static_cast<const uint32_t *>(item->value)[k], uint32_t(5 * (k + 1)));
    ASSERT_EQ(GdipGetPropertyItemSize(image, Gdiplus::PropertyTagLoopCount, &size), Gdiplus::Ok);
    buffer.assign(size, 0);
    item = reinterpret_cast<Gdiplus::PropertyItem *>(buffer.data());
    ASSERT_EQ(GdipGetPropertyItem(image, Gdiplus::PropertyTagLoopCount, size, item), Gdiplus::Ok);
    EXPECT_EQ(*static_cast<const uint16_t *>(item->value), 7);

    // What each frame shows, row by row: R red, G green, B blue, . transparent.
    const char *shown[4][4] = {{"RRRRRR", "RRRRRR", "RRRRRR", "RRRRRR"},
                               {"RRRRRR", "RGGRRR", "RGGRRR", "RRRRRR"},
                               {"RRRRBB", "R..RRR", "R..RRR", "RRRRRR"},
                               {"RRRRRR", "R..RRR", "R..RRR", "RRRRRR"}};
    auto colour = [](char c) -> uint32_t {
        return c == 'R' ? 0xFFFF0000u : c == 'G' ? 0xFF00FF00u : c == 'B' ? 0xFF0000FFu : 0u;
    };
    for (UINT k : {0u, 1u, 2u, 3u, 1u, 3u, 0u, 2u}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(GdipImageSelectActiveFrame(image, &dimension, k), Gdiplus::Ok);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                Gdiplus::ARGB v = 0;
                ASSERT_EQ(GdipBitmapGetPixel(static_cast<Gdiplus::GpBitmap *>(image), x, y, &v), Gdiplus::Ok);
                EXPECT_EQ(v >> 24 ? v : 0u, colour(shown[k][y][x])) << x << "," << y;
            }
    }
    EXPECT_NE(GdipImageSelectActiveFrame(image, &dimension, 4), Gdiplus::Ok);
    GdipDisposeImage(image);
}

// A turn asked for while the pixels are still in the file waits for them;
// selecting another frame starts from the file again, so the turn stays
// with the frame it was asked on and the frame selected shows as it is.
TEST(GifFrames, ATurnWaitingStaysWithItsFrame) {
    lumetta::testing::EngineSession session;
    TempDir dir;
    using namespace Gdiplus::DllExports;
    Gdiplus::GpImage *image = LoadedAnimation(dir);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(GdipImageRotateFlip(image, Gdiplus::Rotate90FlipNone), Gdiplus::Ok);
    ASSERT_EQ(GdipImageSelectActiveFrame(image, &FrameDimensionTime, 1), Gdiplus::Ok);
    UINT width = 0;
    ASSERT_EQ(GdipGetImageWidth(image, &width), Gdiplus::Ok);
    EXPECT_EQ(width, 6u);
    Gdiplus::ARGB green = 0, red = 0;
    ASSERT_EQ(GdipBitmapGetPixel(static_cast<Gdiplus::GpBitmap *>(image), 1, 1, &green), Gdiplus::Ok);
    ASSERT_EQ(GdipBitmapGetPixel(static_cast<Gdiplus::GpBitmap *>(image), 5, 3, &red), Gdiplus::Ok);
    EXPECT_EQ(green, 0xFF00FF00u);
    EXPECT_EQ(red, 0xFFFF0000u);
    GdipDisposeImage(image);
}

// Decodes a GIF we wrote, with us and with Pillow, and checks both agree.
Bytes RoundTrip(const Surface &s, TempDir &dir, int n) {
    Bytes out;
    EXPECT_EQ(EncodeWith(kGifCodec, s, 96.0f, 96.0f, EncodeOptions{}, &out), Code::Ok);
    EXPECT_EQ(std::memcmp(out.data(), "GIF89a", 6), 0);
    const auto d = DecodeBytes(kGifCodec, out);
    EXPECT_EQ(d.decode, Code::Ok);
    const std::string path = dir / (std::to_string(n) + ".gif");
    lumetta::test::WriteBytes(path, std::string(out.begin(), out.end()));
    int w = 0, h = 0;
    std::string error;
    const Bytes pillow = lumetta::test::PillowRgba(path, &w, &h, &error);
    EXPECT_FALSE(pillow.empty()) << error;
    EXPECT_EQ(CompareRgba(d.pixels, pillow, w, h, 0), "");
    return pillow;
}

// GIF alpha is all or nothing: below 128 transparent, else opaque.
Bytes Thresholded(const Surface &s) {
    Bytes rgba = ToRgba(s);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i + 3] = rgba[i + 3] < 128 ? 0 : 255;
    return rgba;
}

TEST(GifEncode, FewColoursRoundTripExactlyOverOddSizes) {
    TempDir dir;
    int n = 0;
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}};
    for (auto [w, h] : sizes) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (alpha ? " alpha" : ""));
            const Surface picture = TestPicture(w, h, alpha, uint32_t(w * 7 + h));
            const Bytes back = RoundTrip(picture, dir, n++);
            const Bytes want = Thresholded(picture);
            ASSERT_EQ(back.size(), want.size());
            for (size_t i = 0; i < want.size(); i += 4) {
                ASSERT_EQ(back[i + 3], want[i + 3]) << "pixel " << i / 4;
                if (want[i + 3]) {
                    ASSERT_EQ(std::memcmp(&back[i], &want[i], 3), 0) << "pixel " << i / 4;
                }
            }
        }
    }
}

// 256 colours are kept exactly; a 257th sends the image through the
// quantiser, which still lands every colour close.
TEST(GifEncode, PaletteImageExactUpTo256Colours) {
    TempDir dir;
    for (int colours : {256, 257}) {
        SCOPED_TRACE(colours);
        Surface s;
        ASSERT_EQ(Surface::Allocate(32, 9, PixelLayout::Opaque24, &s), Code::Ok);
        for (int i = 0; i < 32 * 9; ++i) {
            const uint32_t k = uint32_t(i % colours);
            s.row(i / 32)[i % 32] = 0xFF000000u | (k * 2654435761u >> 8);
        }
        const Bytes back = RoundTrip(s, dir, colours);
        EXPECT_EQ(CompareRgba(s, back, 32, 9, colours == 256 ? 0 : 48), "");
    }
}

double MeanError(const Bytes &a, const Bytes &b, int w, int h, int box) {
    // Mean absolute difference of box x box averages: the eye sees the
    // average of dithered pixels.
    double sum = 0;
    int n = 0;
    for (int y = 0; y + box <= h; y += box)
        for (int x = 0; x + box <= w; x += box)
            for (int c = 0; c < 3; ++c) {
                int sa = 0, sb = 0;
                for (int dy = 0; dy < box; ++dy)
                    for (int dx = 0; dx < box; ++dx) {
                        sa += a[(size_t(y + dy) * w + x + dx) * 4 + c];
                        sb += b[(size_t(y + dy) * w + x + dx) * 4 + c];
                    }
                sum += std::abs(sa - sb) / double(box * box);
                ++n;
            }
    return sum / n;
}

TEST(GifEncode, PhotographKeepsItsLookThroughTheAdaptivePalette) {
    const std::string dir = Fixtures();
    if (dir.empty()) return;
    const auto photo = DecodeBytes(kPngCodec, lumetta::test::ReadBytes(dir + "/photo.png"));
    ASSERT_EQ(photo.decode, Code::Ok);
    const Bytes original = lumetta::test::ReadBytes(dir + "/photo.rgba");
    TempDir tmp;
    const Bytes back = RoundTrip(photo.pixels, tmp, 0);
    ASSERT_EQ(back.size(), original.size());
    // Pixel by pixel the dither shows; averaged over 4 x 4 it is nearly gone.
    const double pixelError = MeanError(original, back, 320, 180, 1);
    const double areaError = MeanError(original, back, 320, 180, 4);
    std::set<uint32_t> used;
    for (size_t i = 0; i < back.size(); i += 4) used.insert(uint32_t(back[i] << 16 | back[i + 1] << 8 | back[i + 2]));
    RecordProperty("pixel_error", std::to_string(pixelError));
    RecordProperty("area_error", std::to_string(areaError));
    EXPECT_LT(pixelError, 6.0);
    EXPECT_LT(areaError, 1.5);
    EXPECT_GT(used.size(), 200u);

    // Transparent pixels of a photograph get the transparent index.
    Surface cut;
    ASSERT_EQ(Surface::Allocate(320, 180, PixelLayout::Straight, &cut), Code::Ok);
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) cut.row(y)[x] = x < 100 ? 0x40FFFFFFu : photo.pixels.row(y)[x];
    const Bytes holed = RoundTrip(cut, tmp, 1);
    for (int y = 0; y < 180; y += 7) {
        EXPECT_EQ(holed[(size_t(y) * 320 + 50) * 4 + 3], 0);
        EXPECT_EQ(holed[(size_t(y) * 320 + 200) * 4 + 3], 255);
    }
}

}  // namespace
