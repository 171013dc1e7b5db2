// The WebP decoder against files made here with libwebp's encoder: lossless
// files must come back exactly as the pixels that went in, lossy ones as
// libwebp's plain one-shot decoder reads them. Containers the encoder does
// not write by itself (animations with a frame off the canvas origin, EXIF
// and ICC chunks, hostile headers) are assembled chunk by chunk.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/codecs.h"
#include "icc_test_util.h"
#include "objects.h"
#include "support/engine_session.h"

using lumetta::codec::Code;

using namespace lumetta::engine;
using lumetta::codec::kWebpCodec;
using namespace lumetta::test;
using Gdiplus::Ok;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v lowest byte first, the order RIFF uses for its sizes: 0x12345678 is stored as 78 56 34
// 12.
void Put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The three-byte form for VP8X and ANMF fields. The top byte of v is dropped, so a value must stay
// below 2^24 to survive.
void Put24(Bytes &b, uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Builds one RIFF chunk: tag, size, payload. The size field holds the bare payload length; an odd
// payload gets a zero byte that the size does not count, so the next chunk starts at an even
// offset. A 5-byte payload gives 4 + 4 + 5 + 1 = 14 bytes with 5 in the size field. Exactly four
// bytes of the tag are read, so a literal's terminator stays out.
Bytes Chunk(const char tag[4], const Bytes &payload) {
    Bytes b(tag, tag + 4);
    Put32(b, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() & 1) b.push_back(0);
    return b;
}

// The RIFF size counts "WEBP" and the chunks, but not the eight bytes of the tag and the size
// itself. An element of the list may hold several chunks in a row, as the result of ImageChunks
// can.
Bytes Riff(const std::vector<Bytes> &chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const Bytes &c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b = {'R', 'I', 'F', 'F'};
    Put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The payload is ten bytes: the flags, three reserved zeros, and each side stored less one, so 6 x
// 4 is written as 5 and 3. Sides run from 1 to 2^24; a side of 0 would wrap round to the largest
// value.
Bytes Vp8x(uint8_t flags, uint32_t width, uint32_t height) {
    Bytes p = {flags, 0, 0, 0};
    Put24(p, width - 1);
    Put24(p, height - 1);
    return Chunk("VP8X", p);
}

// The chunks of a file after its RIFF header, and after VP8X when present
// (the image data: ALPH + VP8, or VP8L).
Bytes ImageChunks(const Bytes &file) {
    // Skips "RIFF", the size and "WEBP". The file must hold at least these 12 bytes, so an encode
    // that failed must not be passed in.
    size_t at = 12;
    // The VP8X chunk is an eight-byte head and ten bytes of payload. It has to go because the
    // callers write their own VP8X, or put the data inside an ANMF chunk where none belongs.
    if (file.size() >= 16 && std::memcmp(&file[12], "VP8X", 4) == 0) at += 8 + 10;
    return Bytes(file.begin() + long(at), file.end());
}

// Encodes a surface with libwebp: lossless, or lossy at quality 90.
Bytes Encode(const Surface &s, bool lossless) {
    Bytes rgba = ToRgba(s);
    uint8_t *out = nullptr;
    size_t n = 0;
    const bool alpha = !s.opaque_format();
    if (lossless)
        n = alpha ? WebPEncodeLosslessRGBA(rgba.data(), s.width, s.height, s.width * 4, &out)
                  : [&] {
                        // Alpha is left out of the input altogether, three bytes a pixel, which is
                        // why the stride below is width * 3 and not width * 4.
                        Bytes rgb;
                        for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
                        return WebPEncodeLosslessRGB(rgb.data(), s.width, s.height, s.width * 3, &out);
                    }();
    else
        n = WebPEncodeRGBA(rgba.data(), s.width, s.height, s.width * 4, 90, &out);
    // When the encoder fails, n is 0 and out is null, so the result is an empty vector, which
    // callers can test for.
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

// libwebp's one-shot reading of a file, as R, G, B, A rows.
Bytes Reference(const Bytes &file, int *w, int *h) {
    // libwebp allocates the pixels and sets *w and *h. A file it cannot read gives an empty
    // result; otherwise the pixels are copied before its buffer goes back through WebPFree.
    uint8_t *p = WebPDecodeRGBA(file.data(), file.size(), w, h);
    if (!p) return {};
    Bytes b(p, p + size_t(*w) * *h * 4);
    WebPFree(p);
    return b;
}

// Opens the file and decodes it at 1/shrink, keeping the header result, the info and the decode
// result apart. If the header is refused it returns early, so info, decode and pixels keep their
// initial values and the decoder is not touched.
Decoded DecodeShrunk(const Bytes &bytes, int shrink) {
    Decoded d;
    std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kWebpCodec, bytes, &d.header);
    if (d.header != Code::Ok) return d;
    d.info = decoder->Info();
    DecodeOptions o;
    o.shrink = shrink;
    d.decode = decoder->Decode(o, &d.pixels);
    return d;
}

// Four solid blocks of clearly different colours, split off-centre.
Surface Blocks(int w, int h, bool alpha) {
    Surface s;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so only work
    // in functions returning void.
    EXPECT_EQ(Surface::Allocate(w, h, alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &s), Code::Ok);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // For the 67 x 45 picture used below, the right blocks start at x = 41 (335 / 8) and
            // the bottom ones at y = 16 (135 / 8).
            const bool right = x >= w * 5 / 8, bottom = y >= h * 3 / 8;
            static const uint32_t kColours[4] = {0xFFE02010u, 0xFF10C040u, 0xFF2040E0u, 0xFFF0F0F0u};
            uint32_t c = kColours[(right ? 1 : 0) + (bottom ? 2 : 0)];
            // Only the right-hand blocks become half transparent, so one picture checks both full
            // and partial alpha.
            if (alpha && right) c = (c & 0xFFFFFFu) | 0x80000000u;
            s.row(y)[x] = c;
        }
    return s;
}

// One way of encoding a test picture; the name appears only in failure traces.
struct Variant {
    const char *name;
    bool lossless;
    bool alpha;
};
const Variant kVariants[] = {
    {"lossless", true, false}, {"lossless+alpha", true, true}, {"lossy", false, false}, {"lossy+alpha", false, true}};
// Single pixels, single rows and columns, and odd sides make the half-resolution chroma of lossy
// files round up; 64 x 48 is a whole number of 16-pixel macroblocks.
const int kSizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}, {64, 48}};

TEST(WebpCodec, DecodesEveryKindAndSizeAsTheEncoderOrReferenceDecoderHasIt) {
    for (const Variant &v : kVariants) {
        for (const auto &size : kSizes) {
            SCOPED_TRACE(std::string(v.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
            // The seed comes from the size, so each size gets a repeatable picture: 17 x 5 uses 17
            // * 31 + 5 = 532.
            const Surface source = TestPicture(size[0], size[1], v.alpha, uint32_t(size[0] * 31 + size[1]));
            const Bytes file = Encode(source, v.lossless);
            ASSERT_FALSE(file.empty());
            const Decoded d = DecodeBytes(kWebpCodec, file);
            EXPECT_TRUE(d.probed);
            ASSERT_EQ(d.header, Code::Ok);
            EXPECT_EQ(d.info.width, size[0]);
            EXPECT_EQ(d.info.height, size[1]);
            EXPECT_EQ(d.info.orientation, 1);
            EXPECT_FLOAT_EQ(d.info.dpiX, 96.0f);
            ASSERT_EQ(d.decode, Code::Ok);
            if (v.lossless) {
                // Lossy alpha has no ALPH-less form, so only lossless says
                // "opaque" by its bitstream.
                EXPECT_EQ(d.info.hasAlpha, v.alpha);
                EXPECT_EQ(d.pixels.opaque_format(), !v.alpha);
                // CompareRgba returns a description of the difference, so an empty string means
                // the pixels match.
                EXPECT_EQ(CompareRgba(d.pixels, ToRgba(source), size[0], size[1], 0), "");
            } else {
                // Lossy pixels differ from the source, so the expected values come from libwebp's
                // own decode of the same file.
                int w = 0, h = 0;
                const Bytes ref = Reference(file, &w, &h);
                EXPECT_EQ(CompareRgba(d.pixels, ref, w, h, 0), "");
            }
            // The condition on v.alpha skips the whole loop for translucent variants. For the
            // others the top byte must be 255 in lossy files too.
            for (int y = 0; !v.alpha && y < d.pixels.height; ++y)
                for (int x = 0; x < d.pixels.width; ++x) ASSERT_EQ(d.pixels.row(y)[x] >> 24, 255u);
        }
    }
}

TEST(WebpCodec, ShrinksOnLoadToTheRoundedUpSizeKeepingTheColours) {
    for (const Variant &v : kVariants) {
        const Surface source = Blocks(67, 45, v.alpha);
        const Bytes file = Encode(source, v.lossless);
        for (int shrink : {1, 2, 4, 8, 16}) {
            SCOPED_TRACE(std::string(v.name) + " 1/" + std::to_string(shrink));
            const Decoded d = DecodeShrunk(file, shrink);
            ASSERT_EQ(d.decode, Code::Ok);
            // A request for 1/16 is still accepted and answered at 1/8, so its expected size is
            // the one for 8.
            const int s = shrink > 8 ? 8 : shrink;  // the codec offers up to 1/8
            // Rounds up so a partly filled last column or row still gets a pixel: at 1/8, 67 gives
            // 74 / 8 = 9 and 45 gives 52 / 8 = 6.
            EXPECT_EQ(d.pixels.width, (67 + s - 1) / s);
            EXPECT_EQ(d.pixels.height, (45 + s - 1) / s);
            // The middle of each block keeps its colour (and alpha).
            const int xs[2] = {67 * 5 / 16, 67 * 13 / 16}, ys[2] = {45 * 3 / 16, 45 * 11 / 16};
            // The sample points are x = 20 and 54, y = 8 and 30. Even at 1/8 the source squares
            // behind them (x 16 to 23 and 48 to 55, y 8 to 15 and 24 to 31) lie inside one block,
            // so no neighbouring colour is averaged in.
            for (int bx = 0; bx < 2; ++bx)
                for (int by = 0; by < 2; ++by) {
                    const uint32_t want = source.row(ys[by])[xs[bx]], got = d.pixels.row(ys[by] / s)[xs[bx] / s];
                    // Shifts 0, 8, 16 and 24 are blue, green, red and alpha. Lossless files are
                    // allowed one step for rounding in the averaging, lossy ones 12 for the coding
                    // loss as well.
                    for (int shift = 0; shift < 32; shift += 8)
                        EXPECT_NEAR(int(got >> shift) & 255, int(want >> shift) & 255, v.lossless ? 1 : 12)
                            << "block " << bx << "," << by << " channel " << shift / 8;
                }
        }
    }
    const Bytes file = Encode(Blocks(67, 45, false), false);
    // Four bits are set, as many as the factors 1, 2, 4 and 8 that the loop above sees honoured.
    EXPECT_EQ(OpenBytes(kWebpCodec, file)->Can().shrinks, 0b1111u);
}

// An animation: canvas w x h, first frame (lossless) at (x, y), and a second
// frame covering everything that must not show.
Bytes Animation(int w, int h, int x, int y, const Surface &first, bool alphaFlag = true) {
    Bytes anim;
    Put32(anim, 0xFFFFFFFFu);  // background colour: a hint the decoder does not use
    // These two bytes are the 16-bit loop count; 0 means repeat without end.
    anim.push_back(0);
    anim.push_back(0);
    auto frame = [](int fx, int fy, const Surface &pic) {
        Bytes p;
        // ANMF stores a frame's offset halved, so fx and fy must be even: 4 and 6 are written as 2
        // and 3, while an odd 5 would come back as 4.
        Put24(p, uint32_t(fx / 2));
        Put24(p, uint32_t(fy / 2));
        Put24(p, uint32_t(pic.width - 1));
        Put24(p, uint32_t(pic.height - 1));
        // The frame's duration in milliseconds, followed by a flags byte of 0: blend onto the
        // canvas and do not dispose of the frame afterwards.
        Put24(p, 100);
        p.push_back(0);
        // A frame holds bare image chunks, so the RIFF header of the separately encoded picture is
        // taken off first.
        const Bytes data = ImageChunks(Encode(pic, true));
        p.insert(p.end(), data.begin(), data.end());
        return Chunk("ANMF", p);
    };
    // Opaque green over the whole canvas: if the decoder went on to this frame, every pixel would
    // differ from what the test expects.
    Surface second;
    EXPECT_EQ(Surface::Allocate(w, h, PixelLayout::Opaque24, &second), Code::Ok);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) second.row(yy)[xx] = 0xFF00FF00u;
    // Flag 0x02 marks an animation and 0x10 says the file has alpha. Leaving out 0x10 lets a test
    // check that the canvas is transparent whatever the header claims.
    return Riff({Vp8x(uint8_t(0x02 | (alphaFlag ? 0x10 : 0)), uint32_t(w), uint32_t(h)), Chunk("ANIM", anim),
                 frame(x, y, first), frame(0, 0, second)});
}

TEST(WebpCodec, AnimationShowsItsFirstFrameInPlaceOnATransparentCanvas) {
    const Surface first = TestPicture(9, 5, false, 7);
    for (bool alphaFlag : {true, false}) {
        const Bytes file = Animation(20, 16, 4, 6, first, alphaFlag);
        for (int shrink : {1, 2}) {
            SCOPED_TRACE("alpha flag " + std::to_string(alphaFlag) + ", 1/" + std::to_string(shrink));
            const Decoded d = DecodeShrunk(file, shrink);
            ASSERT_EQ(d.header, Code::Ok);
            EXPECT_EQ(d.info.width, 20);
            EXPECT_EQ(d.info.height, 16);
            ASSERT_EQ(d.decode, Code::Ok);
            ASSERT_EQ(d.pixels.width, 20 / shrink);
            ASSERT_EQ(d.pixels.height, 16 / shrink);
            EXPECT_FALSE(d.pixels.opaque_format());
            for (int y = 0; y < d.pixels.height; ++y)
                for (int x = 0; x < d.pixels.width; ++x) {
                    // Maps an output pixel to its first source pixel, relative to the frame at (4,
                    // 6). At 1/2, output x = 6 stands for canvas columns 12 and 13; 12 is the
                    // frame's last column (sx = 8), so the pixel counts as inside and must be
                    // fully opaque, not mixed with the empty canvas.
                    const int sx = x * shrink - 4, sy = y * shrink - 6;
                    const bool inside = sx >= 0 && sy >= 0 && sx < 9 && sy < 5;
                    const uint32_t got = d.pixels.row(y)[x];
                    if (!inside)
                        ASSERT_EQ(got, 0u) << x << "," << y;
                    else if (shrink == 1)
                        ASSERT_EQ(got, first.row(sy)[sx]) << x << "," << y;
                    else
                        ASSERT_EQ(got >> 24, 255u) << x << "," << y;
                }
        }
    }
}

// A little-endian EXIF block: orientation and 300 dots per inch.
Bytes ExifBlock(int orientation) {
    // The TIFF header: "II" for little-endian, the number 42, and the offset 8 of the directory
    // that follows at once.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Appends one 12-byte directory entry. Because the block is little-endian, a 16-bit value
    // written with Put32 lands in the first two bytes of the value field, where a reader looks for
    // it.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        b.push_back(uint8_t(tag));
        b.push_back(uint8_t(tag >> 8));
        b.push_back(uint8_t(type));
        b.push_back(uint8_t(type >> 8));
        Put32(b, count);
        Put32(b, value);
    };
    b.push_back(4);
    b.push_back(0);
    entry(0x0112, 3, 1, uint32_t(orientation));
    // A rational does not fit in an entry, so the value is an offset from the start of the block:
    // 8 header + 2 count + 48 entries + 4 next-directory link = 62. The second rational follows at
    // 70. Adding an entry means changing the 4 here, in the next line and in the count above.
    entry(0x011A, 5, 1, 8 + 2 + 4 * 12 + 4);
    entry(0x011B, 5, 1, 8 + 2 + 4 * 12 + 4 + 8);
    // Resolution unit 2 is inches, so the 300/1 written below reads as 300 dots per inch.
    entry(0x0128, 3, 1, 2);
    Put32(b, 0);
    for (int i = 0; i < 2; ++i) {
        Put32(b, 300);
        Put32(b, 1);
    }
    return b;
}

TEST(WebpCodec, ExifChunkGivesOrientationAndResolution) {
    const Surface pic = TestPicture(6, 4, true, 3);
    // 0x18 is the alpha flag 0x10 together with the EXIF flag 0x08, which announces the chunk at
    // the end.
    const Bytes file = Riff({Vp8x(0x18, 6, 4), ImageChunks(Encode(pic, true)), Chunk("EXIF", ExifBlock(6))});
    const Decoded d = DecodeBytes(kWebpCodec, file);
    ASSERT_EQ(d.header, Code::Ok);
    EXPECT_EQ(d.info.orientation, 6);
    EXPECT_FLOAT_EQ(d.info.dpiX, 300.0f);
    EXPECT_FLOAT_EQ(d.info.dpiY, 300.0f);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(CompareRgba(d.pixels, ToRgba(pic), 6, 4, 0), "");  // stored orientation

    // Loaded as a file, the image is upright: 4 x 6.
    char path[] = "/tmp/lumetta-webp-XXXXXX";
    // mkstemp writes the chosen name over the X's, so path must be a writable array and not a
    // pointer to a literal.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    {
        lumetta::testing::EngineSession session;
        // Widens each char to one UTF-16 unit, which is right only because the path is plain
        // ASCII.
        std::u16string wide(path, path + std::strlen(path));
        Gdiplus::GpImage *image = nullptr;
        ASSERT_EQ(Gdiplus::DllExports::GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &image), Ok);
        UINT w = 0, h = 0;
        Gdiplus::DllExports::GdipGetImageWidth(image, &w);
        Gdiplus::DllExports::GdipGetImageHeight(image, &h);
        // Orientation 6 is a quarter turn, so the stored 6 x 4 comes out with its sides swapped.
        EXPECT_EQ(w, 4u);
        EXPECT_EQ(h, 6u);
        Gdiplus::DllExports::GdipDisposeImage(image);
    }
    unlink(path);
}

TEST(WebpCodec, IccProfileIsConvertedToSrgb) {
    const Bytes icc = LinearSrgbProfile();  // mid grey 128 is sRGB ~188

    Surface grey;
    ASSERT_EQ(Surface::Allocate(4, 4, PixelLayout::Opaque24, &grey), Code::Ok);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) grey.row(y)[x] = 0xFF808080u;
    // 0x20 is the ICC flag. The profile chunk stands before the image data, as the container
    // format requires.
    const Bytes file = Riff({Vp8x(0x20, 4, 4), Chunk("ICCP", icc), ImageChunks(Encode(grey, true))});
    const Decoded d = DecodeBytes(kWebpCodec, file);
    ASSERT_EQ(d.decode, Code::Ok);
    // Linear 128/255 = 0.502 becomes about 0.737 in the sRGB curve, which is 188 of 255. The loop
    // stops before shift 24, leaving alpha out.
    for (int shift = 0; shift < 24; shift += 8) EXPECT_NEAR(int(d.pixels.row(2)[2] >> shift) & 255, 188, 2);
}

TEST(WebpCodec, TruncatedFileKeepsTheRowsItHoldsAndFillsTheRest) {
    const Surface pic = TestPicture(64, 64, false, 11);
    const Bytes whole = Encode(pic, false);
    int w = 0, h = 0;
    const Bytes ref = Reference(whole, &w, &h);
    const Bytes cut(whole.begin(), whole.begin() + long(whole.size() * 6 / 10));
    const Decoded d = DecodeBytes(kWebpCodec, cut);
    ASSERT_EQ(d.header, Code::Ok);
    // The rows decoded are counted: the first one after them is the fill.
    ASSERT_EQ(d.decode, Code::Incomplete);
    // At least eight rows must survive, since the comparison below reads exactly that many.
    ASSERT_GE(d.decode.rows(), 8);
    ASSERT_EQ(d.pixels.width, 64);
    ASSERT_EQ(d.pixels.height, 64);
    // rows() used as an index names the first row that was not decoded, so it must hold the opaque
    // mid grey fill.
    EXPECT_EQ(d.pixels.row(d.decode.rows())[5], 0xFF808080u);
    const Bytes top(ref.begin(), ref.begin() + 64 * 8 * 4);
    Surface firstRows;
    ASSERT_EQ(Surface::Allocate(64, 8, PixelLayout::Opaque24, &firstRows), Code::Ok);
    // The top rows go into a surface of their own so that its size matches the 64 * 8 * 4 = 2048
    // reference bytes.
    for (int y = 0; y < 8; ++y) std::memcpy(firstRows.row(y), d.pixels.row(y), 64 * 4);
    EXPECT_EQ(CompareRgba(firstRows, top, 64, 8, 0), "");
    EXPECT_EQ(d.pixels.row(63)[0], 0xFF808080u);
    EXPECT_EQ(d.pixels.row(63)[63], 0xFF808080u);
}

TEST(WebpCodec, EveryPrefixOfAFileIsHandledSafely) {
    const Surface pic = TestPicture(17, 5, true, 5);
    const std::vector<Bytes> files = {Encode(pic, true), Encode(pic, false), Animation(20, 16, 4, 6, pic),
                                      Riff({Vp8x(0x18, 17, 5), ImageChunks(Encode(pic, true)),
                                            Chunk("EXIF", ExifBlock(3))})};
    for (const Bytes &file : files)
        for (size_t n = 0; n <= file.size(); ++n) {
            const Bytes cut(file.begin(), file.begin() + long(n));
            const Decoded d = DecodeBytes(kWebpCodec, cut);
            // A cut file may fail in any way, but once pixels are handed over they must have the
            // size that Info announced.
            if (d.decode.delivered()) {
                ASSERT_EQ(d.pixels.width, d.info.width) << n;
                ASSERT_EQ(d.pixels.height, d.info.height) << n;
            }
        }
}

// A region or the top rows alone, at odd places, are the whole decode's
// pixels there: the chroma at a cropped edge is interpolated as in the
// whole picture.
TEST(WebpCodec, RegionAndTopRowsAreTheWholeDecodesPixels) {
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        const Surface source = TestPicture(67, 45, v.alpha, 5);
        const Bytes file = Encode(source, v.lossless);
        const Decoded whole = DecodeBytes(kWebpCodec, file);
        ASSERT_EQ(whole.decode, Code::Ok);
        EXPECT_EQ(TopRowsMatch(kWebpCodec, file, 7, whole.pixels), "");
        // The first row alone, odd origins whose chroma samples are shared with pixels outside the
        // crop, a region ending exactly at the corner (40 + 27 = 67, 30 + 15 = 45), and the last
        // pixel by itself.
        const int rects[][4] = {{0, 0, 67, 1}, {1, 1, 5, 3}, {3, 7, 30, 21}, {40, 30, 27, 15}, {66, 44, 1, 1}};
        for (const auto &r : rects) {
            SCOPED_TRACE(std::to_string(r[0]) + "," + std::to_string(r[1]));
            Result header;
            std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kWebpCodec, file, &header);
            ASSERT_EQ(header, Code::Ok);
            DecodeOptions o;
            o.cropX = r[0], o.cropY = r[1], o.cropWidth = r[2], o.cropHeight = r[3];
            // maxRows counts from the top of the picture and not of the crop, so it has to reach
            // the crop's lower edge: 7 + 21 = 28 for the third region.
            o.maxRows = r[1] + r[3];
            Surface part;
            ASSERT_EQ(decoder->Decode(o, &part), Code::Ok);
            ASSERT_EQ(part.width, r[2]);
            ASSERT_EQ(part.height, r[3]);
            for (int y = 0; y < r[3]; ++y)
                for (int x = 0; x < r[2]; ++x)
                    ASSERT_EQ(part.row(y)[x], whole.pixels.row(r[1] + y)[r[0] + x]) << x << "," << y;
        }
    }
}

TEST(WebpCodec, RefusesHostileHeadersBeforeAllocating) {
    const Surface pic = TestPicture(8, 8, false, 1);
    const Bytes data = ImageChunks(Encode(pic, true));
    // A canvas of 2^24 x 2^24 around an 8 x 8 image: libwebp's own
    // consistency check refuses it.
    Bytes huge = Riff({Vp8x(0x00, 1u << 24, 1u << 24), data});
    // Stored less one, 2^24 is 0xFFFFFF, the largest value the 24-bit field can hold.
    EXPECT_EQ(DecodeBytes(kWebpCodec, huge).header, Code::BadHeader);
    // An animation over the limit: its frames never come into play.
    Bytes anim;
    Put32(anim, 0);
    anim.push_back(0);
    anim.push_back(0);
    // 20000 x 20000 is 400 million pixels from a file of a few dozen bytes. There is no ANMF
    // chunk, so the canvas size alone must bring the refusal.
    Bytes bigAnim = Riff({Vp8x(0x02, 20000, 20000), Chunk("ANIM", anim)});
    EXPECT_EQ(DecodeBytes(kWebpCodec, bigAnim).header, Code::TooLarge);
    // A frame reaching past the canvas.
    const Bytes outside = Animation(10, 10, 6, 6, pic);
    // The 8 x 8 frame at (6, 6) would end at 14 on a canvas of 10. The refusal is looked for in
    // the decode result.
    const Decoded d = DecodeBytes(kWebpCodec, outside);
    EXPECT_EQ(d.decode, Code::BadHeader);
}

TEST(WebpCodec, ProbeWantsRiffAndWebp) {
    // The length is kept beside the bytes because the zeros in the size field would end a C string
    // after five characters.
    struct Case {
        const char *bytes;
        size_t n;
        bool accepted;
    } cases[] = {
        {"RIFF\x10\0\0\0WEBPVP8 ", 16, true},
        {"RIFF\x10\0\0\0WEBP", 12, true},
        {"RIFF\x10\0\0\0WEB", 11, false},
        {"RIFF\x10\0\0\0WAVEfmt ", 16, false},
        {"RIFX\x10\0\0\0WEBPVP8 ", 16, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kWebpCodec.Probe(reinterpret_cast<const uint8_t *>(c.bytes), c.n), c.accepted) << c.bytes;
    // The same bytes through the codec lookup must lead to this very codec object, so the
    // addresses are compared.
    EXPECT_EQ(FindDecoder(reinterpret_cast<const uint8_t *>("RIFF\x10\0\0\0WEBPVP8 "), 16)->codec, &kWebpCodec);
}

}  // namespace
