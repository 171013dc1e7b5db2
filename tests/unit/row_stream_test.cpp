// Rows read a strip at a time equal the rows of a whole decode, for every
// layout a row reader takes (odd sizes, subsampling, progressive scans,
// CMYK, palettes and bit depths, alpha, cut-short and damaged files); the
// files a row-pulling encoder writes equal those of a whole encode; a
// save of an image still in its file, which streams, equals the save of the
// same image decoded whole; and so does an image drawn scaled from its
// streamed rows.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/missing_rows.h"
#include "engine.h"
#include "icc_test_util.h"
#include "objects.h"
#include "support/engine_session.h"
#include "support/files.h"
#include "support/gif_blocks.h"
#include "support/fixture_files.h"
#include "support/jpeg_writer.h"
#include "support/png_chunks.h"

using lumetta::codec::Code;
using lumetta::codec::Result;

using namespace lumetta::engine;
using lumetta::codec::kPngCodec;
using lumetta::codec::kJpegCodec;
using lumetta::codec::kBmpCodec;
using lumetta::codec::kGifCodec;
using lumetta::codec::kTiffCodec;
using lumetta::codec::VectorSink;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Bytes = std::vector<uint8_t>;
using lumetta::test::Chunk;
using lumetta::test::Put32;

// Bytes of a repeatable pseudo-random sequence.
Bytes Noise(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t &b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

// A smooth picture with some noise, so lossy coding keeps it recognisable
// and every row differs.
Bytes Picture(int w, int h, int components) {
    Bytes px(size_t(w) * h * components);
    const Bytes noise = Noise(px.size(), 7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < components; ++c) {
                const size_t i = (size_t(y) * w + x) * components + c;
                px[i] = uint8_t((x * 5 + y * 3 + c * 60) + (noise[i] & 15));
            }
    return px;
}

Bytes Jpeg(int w, int h, int components, lumetta::test::JpegWriteOptions options) {
    const Bytes px = Picture(w, h, components);
    return lumetta::test::WriteJpegRows(
        w, h, components, [&](int y) { return px.data() + size_t(y) * w * components; }, options);
}

// A PNG whose image data is `stream` (a zlib stream, whole or not), split
// over IDAT chunks of at most `chunk` bytes.
Bytes PngOfStream(int w, int h, uint8_t colorType, uint8_t depth, bool interlace, const Bytes &stream,
                  size_t chunk = 700, const Bytes &trns = {}) {
    Bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    Bytes ihdr;
    Put32(ihdr, uint32_t(w));
    Put32(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, uint8_t(interlace ? 1 : 0)});
    Chunk(png, "IHDR", ihdr);
    if (colorType == 3) Chunk(png, "PLTE", Noise(3 * 200, 5));  // indices past 200 are outside it
    if (!trns.empty()) Chunk(png, "tRNS", trns);
    for (size_t i = 0; i < stream.size(); i += chunk)
        Chunk(png, "IDAT", Bytes(stream.begin() + i, stream.begin() + std::min(stream.size(), i + chunk)));
    Chunk(png, "IEND", {});
    return png;
}

// A PNG of random filtered rows (any bytes are valid filtered data; the
// filter bytes repeat `filters`, by default all five in turn), its image
// data split over IDAT chunks of at most `chunk` bytes.
Bytes Png(int w, int h, uint8_t colorType, uint8_t depth, const Bytes &trns = {}, bool interlace = false,
          size_t chunk = 700, const Bytes &filters = {0, 1, 2, 3, 4}) {
    const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    const size_t rowBytes = (size_t(w) * channels * depth + 7) / 8;
    Bytes raw = Noise((rowBytes + 1) * h, 99);
    for (int y = 0; y < h; ++y) raw[(rowBytes + 1) * y] = filters[size_t(y) % filters.size()];
    Bytes packed(compressBound(uLong(raw.size())));
    uLongf size = uLongf(packed.size());
    compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 6);
    packed.resize(size);
    return PngOfStream(w, h, colorType, depth, interlace, packed, chunk, trns);
}

// A PNG of 16-bit samples of a random picture (colour type 2, 4 or 6,
// filter 0), stored in order or interlaced: the same picture either way.
Bytes DeepPng(int w, int h, uint8_t colorType, bool interlace) {
    const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    const size_t pixelBytes = size_t(channels) * 2;
    const Bytes samples = Noise(size_t(w) * h * pixelBytes, 31);
    static const int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int kWhole[1][4] = {{0, 0, 1, 1}};
    Bytes raw;
    for (const auto &pass : interlace ? std::vector<const int *>(std::begin(kAdam7), std::end(kAdam7))
                                      : std::vector<const int *>{kWhole[0]}) {
        for (int y = pass[1]; y < h; y += pass[3]) {
            if (pass[0] >= w) break;
            raw.push_back(0);
            for (int x = pass[0]; x < w; x += pass[2]) {
                const uint8_t *p = samples.data() + (size_t(y) * w + x) * pixelBytes;
                raw.insert(raw.end(), p, p + pixelBytes);
            }
        }
    }
    Bytes packed(compressBound(uLong(raw.size())));
    uLongf size = uLongf(packed.size());
    compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 6);
    packed.resize(size);
    Bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10}, ihdr;
    Put32(ihdr, uint32_t(w));
    Put32(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {16, colorType, 0, 0, uint8_t(interlace ? 1 : 0)});
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", {});
    return png;
}

// The PNG with an iCCP chunk holding `icc` after its header.
Bytes WithProfile(const Bytes &png, const Bytes &icc) {
    Bytes data = {'p', 0, 0};
    Bytes packed(compressBound(uLong(icc.size())));
    uLongf size = uLongf(packed.size());
    compress2(packed.data(), &size, icc.data(), uLong(icc.size()), 6);
    data.insert(data.end(), packed.begin(), packed.begin() + size);
    Bytes chunk;
    Chunk(chunk, "iCCP", data);
    Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// What a whole decode gives, and what the row reader gives (strip by
// strip, gathered into one surface). *streamed is false when the codec
// declines to read this file by rows.
struct Both {
    lumetta::codec::Result whole = Code::Unsupported, rows = Code::Unsupported;
    bool streamed = false;
    Surface a, b;
};

Both DecodeBoth(const Codec &codec, const Bytes &file) {
    Both r;
    std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(codec, file);
    if (!decoder) return r;
    r.whole = decoder->Decode(DecodeOptions{}, &r.a);
    std::unique_ptr<RowSource> rows;
    r.rows = decoder->OpenRows(1, &rows);
    if (r.rows == Code::Unsupported) return r;
    r.streamed = true;
    if (r.rows != Code::Ok) return r;
    if (Surface::Allocate(rows->Width(), rows->Height(), rows->Format(), &r.b) != Code::Ok) {
        r.rows = Code::NoMemory;
        return r;
    }
    for (int y = 0; y < rows->Height();) {
        const Surface *strip = nullptr;
        int got = 0;
        r.rows = rows->Next(&strip, &got);
        if (r.rows != Code::Ok) return r;
        if (got <= 0) {
            r.rows = Code::BadHeader;
            return r;
        }
        for (int i = 0; i < got; ++i) std::memcpy(r.b.row(y + i), strip->row(i), size_t(r.b.width) * 4);
        y += got;
    }
    const Surface *strip = nullptr;
    int got = -1;
    if (rows->Next(&strip, &got) != Code::Ok || got != 0) r.rows = Code::BadHeader;  // nothing past the last row
    // A reader that counts the rows with data behind them counts what the
    // whole decode reports.
    if (rows->Decoded() >= 0 && r.whole.delivered()) {
        EXPECT_EQ(rows->Decoded(), r.whole == Code::Incomplete ? r.whole.rows() : rows->Height());
    }
    return r;
}

// "" when the two surfaces hold the same pixels in the same format.
std::string SamePixels(const Surface &a, const Surface &b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    if (a.format != b.format) return "formats differ";
    for (int y = 0; y < a.height; ++y)
        if (std::memcmp(a.row(y), b.row(y), size_t(a.width) * 4) != 0) return "row " + std::to_string(y) + " differs";
    return "";
}

Bytes Truncated(Bytes b, double fraction) {
    b.resize(size_t(double(b.size()) * fraction));
    return b;
}

TEST(RowStream, JpegRowsEqualTheWholeDecode) {
    using Options = lumetta::test::JpegWriteOptions;
    Options sub;
    sub.fullChroma = false;
    Options full;
    Options progressive = sub;
    progressive.progressive = true;
    Options grey;
    grey.in = grey.file = JCS_GRAYSCALE;
    Options cmyk;
    cmyk.in = JCS_CMYK;
    cmyk.file = JCS_YCCK;
    const std::vector<uint8_t> linear = lumetta::test::LinearSrgbProfile();
    Options profiled = sub;
    profiled.icc = &linear;
    const struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"4:2:0 37x23", Jpeg(37, 23, 3, sub)},
        {"colour profile 70x150 (strips of its own)", Jpeg(70, 150, 3, profiled)},
        {"colour profile cut at 70%", Truncated(Jpeg(70, 150, 3, profiled), 0.7)},
        {"4:4:4 37x23", Jpeg(37, 23, 3, full)},
        {"1x1", Jpeg(1, 1, 3, sub)},
        {"4:2:0 203x61 (strips and blocks end apart)", Jpeg(203, 61, 3, sub)},
        {"progressive 61x45", Jpeg(61, 45, 3, progressive)},
        {"grey 33x17", Jpeg(33, 17, 1, grey)},
        {"CMYK 29x19", Jpeg(29, 19, 4, cmyk)},
        {"cut at 60%", Truncated(Jpeg(203, 61, 3, sub), 0.6)},
        {"cut after the header", Truncated(Jpeg(203, 61, 3, sub), 0.1)},
        {"progressive cut at 50%", Truncated(Jpeg(61, 45, 3, progressive), 0.5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const Both r = DecodeBoth(kJpegCodec, c.file);
        ASSERT_TRUE(r.streamed);
        ASSERT_TRUE(r.whole.delivered()) << r.whole;
        ASSERT_EQ(r.rows, Code::Ok);
        EXPECT_EQ(SamePixels(r.a, r.b), "");
    }
}

TEST(RowStream, PngRowsEqualTheWholeDecode) {
    const Bytes linear = lumetta::test::LinearSrgbProfile();
    Bytes badCrc = Png(45, 31, 2, 8);
    badCrc[badCrc.size() - 40] ^= 0x55;  // inside the last IDAT: its CRC fails
    const struct Case {
        const char *name;
        Bytes file;
        bool streamed;
    } cases[] = {
        {"RGB 8 45x31", Png(45, 31, 2, 8), true},
        {"RGBA 8 45x31", Png(45, 31, 6, 8), true},
        // Paeth rows are unfiltered two at a time: in runs, beside other
        // filters, across strips and as a lone last row.
        {"RGB 8 Paeth runs 45x37", Png(45, 37, 2, 8, {}, false, 700, {4, 4, 4, 1, 4, 4, 2, 0, 4}), true},
        {"RGBA 8 Paeth runs 41x35", Png(41, 35, 6, 8, {}, false, 700, {4, 4, 4, 3, 4}), true},
        {"RGB with a key", Png(37, 21, 2, 8, {0, 10, 0, 20, 0, 30}), true},
        {"palette 4 with tRNS", Png(37, 21, 3, 4, {0, 128, 255, 7}), true},
        {"palette 8", Png(37, 21, 3, 8), true},
        {"grey 1 odd width", Png(37, 21, 0, 1), true},
        {"grey 2", Png(19, 5, 0, 2), true},
        {"grey+alpha 8", Png(23, 40, 4, 8), true},
        {"one IDAT", Png(45, 31, 2, 8, {}, false, 1 << 20), true},
        {"tiny IDAT chunks", Png(45, 31, 2, 8, {}, false, 3), true},
        {"cut at 60%", Truncated(Png(45, 31, 2, 8), 0.6), true},
        {"colour profile, RGBA 40x150", WithProfile(Png(40, 150, 6, 8), linear), true},
        {"colour profile, cut at 70%", Truncated(WithProfile(Png(40, 150, 2, 8), linear), 0.7), true},
        {"failed CRC", badCrc, true},
        {"RGB 16 45x31", Png(45, 31, 2, 16), true},
        {"RGBA 16 23x40", Png(23, 40, 6, 16), true},
        {"grey 16 with a key", Png(37, 21, 0, 16, {0x12, 0x34}), true},
        {"RGB 16 with a key", Png(37, 21, 2, 16, {0, 10, 0, 20, 0, 30}), true},
        {"grey+alpha 16", Png(19, 33, 4, 16), true},
        {"16-bit cut at 55%", Truncated(Png(45, 31, 6, 16), 0.55), true},
        {"16-bit colour profile, cut at 70%", Truncated(WithProfile(Png(40, 150, 2, 16), linear), 0.7), true},
        // Interlaced: the rows of the whole decode, or of the picture held
        // at its own depth.
        {"interlaced 16-bit", Png(9, 7, 2, 16, {}, true), true},
        {"interlaced RGB", Png(9, 7, 2, 8, {}, true), true},
        {"interlaced RGB cut at 70%", Truncated(Png(45, 31, 2, 8, {}, true), 0.7), true},
        {"interlaced palette 4 with tRNS", Png(37, 21, 3, 4, {0, 128, 255, 7}, true), true},
        {"interlaced grey 2 cut at 60%", Truncated(Png(37, 21, 0, 2, {}, true), 0.6), true},
        {"interlaced palette, colour profile", WithProfile(Png(40, 50, 3, 8, {}, true), linear), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Both r = DecodeBoth(kPngCodec, c.file);
        ASSERT_EQ(r.streamed, c.streamed);
        if (!c.streamed) continue;
        // Refused alike, or the same pixels (rows the file lacks are
        // handed out filled, as the whole decode fills them).
        ASSERT_EQ(r.rows.ok(), r.whole.delivered()) << "whole " << r.whole << ", rows " << r.rows;
        if (r.whole.delivered()) {
            EXPECT_EQ(SamePixels(r.a, r.b), "");
        }
    }
}

// 16-bit samples are reduced to 8 as libpng reduces them: a picture stored
// in order (read by the engine's own road, whole and by rows) equals the
// same picture interlaced (read through libpng).
TEST(RowStream, DeepPngSamplesReduceAsLibpngReducesThem) {
    for (uint8_t colorType : {2, 4, 6}) {
        SCOPED_TRACE(int(colorType));
        const Both ordered = DecodeBoth(kPngCodec, DeepPng(37, 29, colorType, false));
        const Both interlaced = DecodeBoth(kPngCodec, DeepPng(37, 29, colorType, true));
        ASSERT_EQ(ordered.whole, Code::Ok);
        ASSERT_EQ(interlaced.whole, Code::Ok);
        ASSERT_TRUE(ordered.streamed);
        EXPECT_EQ(SamePixels(ordered.a, interlaced.a), "");
        EXPECT_EQ(SamePixels(ordered.b, interlaced.a), "");
    }
}

// A BMP file (BITMAPINFOHEADER) around its pixel data, with a palette of
// `colours` random entries.
Bytes BmpFile(int w, int h, int bitCount, uint32_t compression, bool topDown, uint32_t colours, const Bytes &pixels) {
    auto le = [](Bytes &b, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t offset = 14 + 40 + colours * 4;
    Bytes b = {'B', 'M'};
    le(b, uint32_t(offset + pixels.size()), 4);
    le(b, 0, 4);
    le(b, offset, 4);
    le(b, 40, 4);
    le(b, uint32_t(w), 4);
    le(b, uint32_t(topDown ? -h : h), 4);
    le(b, 1, 2);
    le(b, uint32_t(bitCount), 2);
    le(b, compression, 4);
    le(b, uint32_t(pixels.size()), 4);
    le(b, 2835, 4);
    le(b, 2835, 4);
    le(b, colours, 4);
    le(b, 0, 4);
    const Bytes palette = Noise(colours * 4, 11);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// An uncompressed BMP of random pixels; palettes of 256 random colours for
// bit counts up to 8.
Bytes Bmp(int w, int h, int bitCount, bool topDown) {
    const size_t rowBytes = (size_t(w) * bitCount + 31) / 32 * 4;
    return BmpFile(w, h, bitCount, 0, topDown, bitCount <= 8 ? 1u << bitCount : 0, Noise(rowBytes * h, 12));
}

// A run-length BMP (RLE8 or RLE4) of random codes: runs, literals (odd
// lengths padded), deltas within a row and across rows, ends of lines,
// pixels pushed past the right edge, and an end-of-bitmap code unless
// `ended` is false; a palette of 256 random colours.
Bytes RleBmp(int w, int h, bool rle8, bool topDown, uint32_t seed, bool ended = true) {
    Bytes codes;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    int x = 0, y = 0;
    while (y < h) {
        const uint32_t kind = next(20);
        if (kind < 8) {  // a run, at times past the edge
            const int n = 1 + int(next(kind == 0 ? 255 : 12));
            codes.insert(codes.end(), {uint8_t(n), uint8_t(next(256))});
            x += n;
        } else if (kind < 14) {  // a literal
            const int n = 3 + int(next(kind == 8 ? 250 : 9));
            codes.insert(codes.end(), {0, uint8_t(n)});
            const size_t bytes = rle8 ? size_t(n) : size_t(n + 1) / 2;
            for (size_t i = 0; i < bytes + (bytes & 1); ++i) codes.push_back(uint8_t(next(256)));
            x += n;
        } else if (kind < 16) {  // a delta, down the stored rows at times
            const int dx = int(next(9)), dy = kind == 14 ? int(next(3)) : 0;
            codes.insert(codes.end(), {0, 2, uint8_t(dx), uint8_t(dy)});
            x += dx;
            y += dy;
        } else if (kind < 19 || x >= w) {  // end of line
            codes.insert(codes.end(), {0, 0});
            x = 0;
            ++y;
        }
    }
    if (ended) codes.insert(codes.end(), {0, 1});
    return BmpFile(w, h, rle8 ? 8 : 4, rle8 ? 1 : 2, topDown, 256, codes);
}

// Sets every whole chunk's CRC of a PNG to match its bytes, so that damage
// inside the image data reaches the inflater.
void FixCrcs(Bytes &png) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = (uint32_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        if (length > png.size() - at - 12) break;
        const uint32_t crc = uint32_t(crc32(0, png.data() + at + 4, uInt(length + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

// Every layout of the TIFF fixtures, whole and cut short: stripped and
// tiled ones are read by rows as by the whole decode (those only libtiff's
// RGBA reader takes are decoded whole).
TEST(RowStream, TiffRowsEqualTheWholeDecode) {
    std::string error;
    const std::string dir = lumetta::test::GeneratedFixtures("tiff", &error);
    ASSERT_FALSE(dir.empty()) << error;
    int streamed = 0;
    for (const auto &m : lumetta::test::ReadManifest(dir)) {
        const Bytes whole = lumetta::test::ReadBytes(dir + "/" + m[0] + "." + m[1]);
        ASSERT_FALSE(whole.empty()) << m[0];
        for (double keep : {1.0, 0.6}) {
            SCOPED_TRACE(m[0] + " kept " + std::to_string(keep));
            const Both r = DecodeBoth(kTiffCodec, Truncated(whole, keep));
            if (!r.streamed) continue;
            ++streamed;
            ASSERT_EQ(r.rows.ok(), r.whole.delivered()) << "whole " << r.whole << ", rows " << r.rows;
            if (r.whole.delivered()) {
                EXPECT_EQ(SamePixels(r.a, r.b), "");
            }
        }
    }
    EXPECT_GE(streamed, 20);
}

int AppendGif(GifFileType *gif, const GifByteType *data, int n) {
    Bytes *out = static_cast<Bytes *>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// A GIF written with giflib: a screen of sw x sh (0 x 0: none stated), one
// frame of w x h at (left, top) of random indices into a palette of
// `colours`, the index `transparent` (-1: none) transparent.
Bytes Gif(int sw, int sh, int left, int top, int w, int h, int colours, int transparent, bool interlace = false) {
    Bytes out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, AppendGif, &error);
    EGifSetGifVersion(gif, true);
    const Bytes rgb = Noise(size_t(colours) * 3, 21);
    ColorMapObject *map = GifMakeMapObject(colours, reinterpret_cast<const GifColorType *>(rgb.data()));
    EGifPutScreenDesc(gif, sw, sh, 8, 0, map);
    if (transparent >= 0) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
        GifByteType ext[4];
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, ext)), ext);
    }
    EGifPutImageDesc(gif, left, top, w, h, interlace, nullptr);
    const Bytes noise = Noise(size_t(w) * h, 22);
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) line[size_t(x)] = GifPixelType(noise[size_t(y) * w + x] % colours);
        EGifPutLine(gif, line.data(), w);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// A GIF of w x h whose LZW data has the minimum code size `codeSize` (the
// sizes giflib refuses are read by the codec's own LZW reader): literal
// codes of a four-colour picture, a clear before the code width would grow.
Bytes GifOfCodeSize(int w, int h, int codeSize) {
    Bytes lzw;
    const int clear = 1 << codeSize, width = codeSize + 1;
    uint32_t acc = 0;
    int bits = 0, since = 0;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc));
    };
    put(clear);
    for (int i = 0; i < w * h; ++i) {
        put((i * 7 / 3) % 4);
        if (++since >= (1 << width) - clear - 3) put(clear), since = 0;
    }
    put(clear + 1);
    if (bits) lzw.push_back(uint8_t(acc));
    Bytes out = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0xF1, 0, 0,
                 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                 0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, uint8_t(codeSize)};
    lumetta::test::AppendSubBlocksAndTrailer(out, lzw);
    return out;
}

// The canvas rows of a GIF's first frame: the frame anywhere on its screen
// (inside it, past its right and bottom edges, on a screen of no stated
// size), palettes, transparency, minimum code sizes giflib refuses, and
// files cut short (the frame's rows they lack filled, in strips or not).
TEST(RowStream, GifRowsEqualTheWholeDecode) {
    const Bytes framed = Gif(53, 40, 7, 5, 30, 20, 16, 3);
    const struct Case {
        const char *name;
        Bytes file;
        bool streamed;
    } cases[] = {
        {"covering 45x37, 256 colours", Gif(45, 37, 0, 0, 45, 37, 256, -1), true},
        {"covering, transparent index", Gif(45, 37, 0, 0, 45, 37, 64, 5), true},
        {"frame inside the screen", framed, true},
        {"frame past the screen's edges", Gif(40, 30, 25, 20, 30, 20, 8, -1), true},
        {"screen of no size", Gif(0, 0, 3, 4, 17, 35, 4, 2), true},
        {"tall, strips end apart", Gif(13, 77, 0, 0, 13, 77, 32, -1), true},
        {"code size 10", GifOfCodeSize(37, 21, 10), true},
        {"code size 1", GifOfCodeSize(37, 21, 1), true},
        {"code size 10, cut at 60%", Truncated(GifOfCodeSize(37, 41, 10), 0.6), true},
        {"framed, cut at 50%", Truncated(framed, 0.5), true},
        {"tall, cut at 30%", Truncated(Gif(13, 77, 0, 0, 13, 77, 32, -1), 0.3), true},
        // Interlaced: the rows of the picture held a byte a pixel, or of the
        // whole decode.
        {"interlaced", Gif(20, 20, 0, 0, 20, 20, 4, -1, true), true},
        {"interlaced frame inside the screen, cut at 60%", Truncated(Gif(40, 30, 5, 4, 30, 20, 8, 3, true), 0.6),
         true},
        // More colours than a byte a pixel tells apart: the whole decode's rows.
        {"interlaced, 256 colours and the screen around", Gif(40, 30, 5, 4, 30, 20, 256, -1, true), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Both r = DecodeBoth(kGifCodec, c.file);
        ASSERT_EQ(r.streamed, c.streamed);
        if (!c.streamed) continue;
        ASSERT_TRUE(r.whole.delivered()) << r.whole;
        ASSERT_EQ(r.rows, Code::Ok);
        EXPECT_EQ(SamePixels(r.a, r.b), "");
    }
}

// Damaged files of every kind a row reader takes: a byte changed or the file
// cut at a place a seeded sequence picks. The row reader and the whole
// decode refuse alike or give the same pixels.
TEST(RowStream, DamagedFilesReadByRowsAsByTheWholeDecode) {
    lumetta::test::JpegWriteOptions progressive;
    progressive.progressive = true;
    progressive.fullChroma = false;
    const struct Base {
        const Codec &codec;
        Bytes file;
    } bases[] = {
        {kJpegCodec, Jpeg(45, 37, 3, lumetta::test::JpegWriteOptions{})},
        {kJpegCodec, Jpeg(45, 37, 3, progressive)},
        {kPngCodec, Png(41, 23, 6, 8)},
        {kPngCodec, Png(41, 23, 2, 8, {}, false, 700, {4, 4, 4, 1})},
        {kPngCodec, Png(41, 23, 3, 2, {0, 255})},
        {kPngCodec, Png(41, 23, 6, 16)},
        {kGifCodec, Gif(50, 31, 4, 3, 41, 23, 32, 7)},
        {kGifCodec, GifOfCodeSize(41, 23, 10)},
        {kBmpCodec, Bmp(41, 23, 8, false)},
        {kBmpCodec, RleBmp(41, 23, true, false, 9)},
        {kBmpCodec, RleBmp(41, 23, false, true, 10)},
    };
    uint32_t seed = 2024;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (const Base &base : bases) {
        int compared = 0;  // damaged files both read: the sweep must reach some
        for (int k = 0; k < 90; ++k) {
            Bytes file = base.file;
            const size_t at = next(uint32_t(file.size()));
            if (k % 3 == 2) {
                file.resize(at);
            } else {
                file[at] = uint8_t(next(256));
                // Some of the damage to a PNG keeps its chunks' CRCs right.
                if (&base.codec == &kPngCodec && k % 3 == 1) FixCrcs(file);
            }
            SCOPED_TRACE(std::string(base.codec.Name()) + " damage " + std::to_string(k) + " at " + std::to_string(at));
            const Both r = DecodeBoth(base.codec, file);
            if (!r.streamed) continue;
            ASSERT_EQ(r.rows.ok(), r.whole.delivered()) << "whole " << r.whole << ", rows " << r.rows;
            if (r.whole.delivered()) {
                EXPECT_EQ(SamePixels(r.a, r.b), "");
                ++compared;
            }
        }
        EXPECT_GE(compared, 5) << base.codec.Name();
    }
}

// A zlib stream of one block of deflate's fixed codes, written by hand so
// that it can hold what no compressor writes: a copy from before the
// stream's first byte. Its check value is that of `adler`'s bytes.
struct FixedCodes {
    Bytes out = {0x78, 0x01};
    uint32_t bits = 0;
    int count = 0;
    FixedCodes() { Put(1 | (1 << 1), 3); }  // the last block, fixed codes
    void Put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bits |= ((v >> i) & 1) << count;
            if (++count == 8) out.push_back(uint8_t(bits)), bits = 0, count = 0;
        }
    }
    void Code(uint32_t code, int n) {  // a Huffman code goes first bit first
        for (int i = n - 1; i >= 0; --i) Put((code >> i) & 1, 1);
    }
    void Symbol(int s) {
        if (s < 144) Code(0x30 + s, 8);
        else if (s < 256) Code(0x190 + s - 144, 9);
        else if (s < 280) Code(s - 256, 7);
        else Code(0xC0 + s - 280, 8);
    }
    void Literals(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) Symbol(p[i]);
    }
    // A copy of 3 to 10 bytes from `distance` (1 to 32768) back.
    void Copy(int length, int distance) {
        Symbol(254 + length);
        auto base = [](int c) { return c < 4 ? c + 1 : (1 << (c / 2)) + 1 + (c & 1) * (1 << (c / 2 - 1)); };
        int code = 0;
        while (code < 29 && base(code + 1) <= distance) ++code;
        Code(uint32_t(code), 5);
        Put(uint32_t(distance - base(code)), code < 4 ? 0 : code / 2 - 1);
    }
    // The stream so far; with `end`, its end of block and check value.
    Bytes Finish(bool end, const Bytes &adler) {
        if (end) Symbol(256);
        if (count) out.push_back(uint8_t(bits));
        if (end) Put32(out, uint32_t(adler32(adler32(0, nullptr, 0), adler.data(), uInt(adler.size()))));
        return out;
    }
};

// Raw image data of random Paeth rows (Adam7's passes one after the other
// when interlaced), and where its rows start.
Bytes PaethRows(int w, int h, int channels, int depth, bool interlace, std::vector<size_t> *starts) {
    static const int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int kWhole[1][4] = {{0, 0, 1, 1}};
    Bytes raw;
    for (int p = 0; p < (interlace ? 7 : 1); ++p) {
        const int *pass = interlace ? kAdam7[p] : kWhole[0];
        if (pass[0] >= w) continue;
        const size_t width = size_t(w - pass[0] + pass[2] - 1) / size_t(pass[2]);
        for (int y = pass[1]; y < h; y += pass[3]) {
            const Bytes noise = Noise((width * channels * depth + 7) / 8, uint32_t(raw.size()));
            starts->push_back(raw.size());
            raw.push_back(4);
            raw.insert(raw.end(), noise.begin(), noise.end());
        }
    }
    return raw;
}

// Damage in the image data ends the picture at the last good byte, on every
// road (the row reader, the whole decode, the picture at its own depth,
// libpng's for 16-bit interlaced images) and whatever room the inflater is
// given: each damaged file decodes as the same data cut at that byte does.
TEST(RowStream, DamagedPngDataEndsThePictureWhereItIs) {
    enum Kind { CopyBeforeTheStart, StreamEnds, BadFilter };
    const struct Case {
        const char *name;
        int w, h;
        uint8_t colorType, depth;
        bool interlace;
        Kind kind;
        int row;       // the row (of all rows, passes one after the other) the damage falls in
        size_t into;   // how far into that row
        int reach;     // how far before the stream's start the copy reaches
        size_t chunk;  // IDAT chunks of at most this many bytes
    } cases[] = {
        {"RGB 16x12, a byte before the start, in the second row", 16, 12, 2, 8, false, CopyBeforeTheStart, 1, 3, 1, 700},
        {"RGB 45x20, in the second row of a pair", 45, 20, 2, 8, false, CopyBeforeTheStart, 3, 60, 1, 700},
        {"RGB 45x20, far before the start, in the first of a pair", 45, 20, 2, 8, false, CopyBeforeTheStart, 2, 9, 300, 1 << 20},
        {"RGBA 2500x6, rows wider than the inflater's own buffer", 2500, 6, 6, 8, false, CopyBeforeTheStart, 1, 4000, 1, 1 << 20},
        {"RGBA 2500x6, the same in small chunks", 2500, 6, 6, 8, false, CopyBeforeTheStart, 1, 4000, 7000, 997},
        {"grey 1-bit 300x40", 300, 40, 0, 1, false, CopyBeforeTheStart, 5, 20, 2, 700},
        {"palette 8-bit 40x30", 40, 30, 3, 8, false, CopyBeforeTheStart, 3, 7, 1, 700},
        {"RGB 45x20 interlaced", 45, 20, 2, 8, true, CopyBeforeTheStart, 12, 5, 1, 700},
        {"palette 4-bit 40x30 interlaced", 40, 30, 3, 4, true, CopyBeforeTheStart, 20, 2, 40, 700},
        {"RGB 16-bit 21x13 interlaced", 21, 13, 2, 16, true, CopyBeforeTheStart, 9, 10, 1, 700},
        {"RGB 45x20, ends in the second row of a pair", 45, 20, 2, 8, false, StreamEnds, 5, 70, 0, 700},
        {"RGBA 41x20, ends in the first row of a pair", 41, 20, 6, 8, false, StreamEnds, 4, 3, 0, 700},
        {"RGB 45x20, a bad filter byte in the second row of a pair", 45, 20, 2, 8, false, BadFilter, 7, 0, 0, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.colorType == 2 ? 3 : c.colorType == 6 ? 4 : 1;
        std::vector<size_t> starts;
        Bytes raw = PaethRows(c.w, c.h, channels, c.depth, c.interlace, &starts);
        ASSERT_LT(size_t(c.row), starts.size());
        const size_t at = starts[size_t(c.row)] + c.into;  // the first byte not made
        ASSERT_LT(at + 5, raw.size());
        if (c.kind == BadFilter) raw[at] = 9;
        FixedCodes damaged, cut;
        damaged.Literals(raw.data(), at);
        cut.Literals(raw.data(), at);
        if (c.kind == CopyBeforeTheStart) {
            damaged.Copy(5, int(at) + c.reach);
            damaged.Literals(raw.data() + at + 5, raw.size() - at - 5);
        } else if (c.kind == BadFilter) {
            damaged.Literals(raw.data() + at, raw.size() - at);
        }
        const bool ends = c.kind != StreamEnds;
        const Bytes file = PngOfStream(c.w, c.h, c.colorType, c.depth, c.interlace, damaged.Finish(ends, raw), c.chunk);
        const Bytes expected = PngOfStream(c.w, c.h, c.colorType, c.depth, c.interlace, cut.Finish(false, raw), c.chunk);

        const Both r = DecodeBoth(kPngCodec, file), want = DecodeBoth(kPngCodec, expected);
        ASSERT_TRUE(want.whole.delivered()) << want.whole;
        EXPECT_EQ(r.whole, want.whole);
        EXPECT_EQ(SamePixels(r.a, want.a), "");
        if (r.streamed) {
            EXPECT_EQ(r.rows, Code::Ok);
            EXPECT_EQ(SamePixels(r.a, r.b), "");
        }
        if (!c.interlace && r.whole.delivered()) {
            // The rows before the damage hold pixels, the rest the fill.
            EXPECT_EQ(r.whole.rows(), c.row);
            int unfilled = 0;
            for (int y = c.row; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) unfilled += r.a.row(y)[x] != lumetta::codec::kMissingPixel;
            EXPECT_EQ(unfilled, 0);
        }
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kPngCodec, file);
        lumetta::codec::PackedPicture picture;
        ASSERT_TRUE(decoder);
        if (decoder->DecodePacked(&picture) == Code::Unsupported) continue;
        std::unique_ptr<RowSource> rows;
        ASSERT_TRUE(lumetta::codec::OpenPackedRows(picture, 0, &rows).ok());
        for (int y = 0; y < c.h;) {
            const Surface *strip = nullptr;
            int got = 0;
            ASSERT_TRUE(rows->Next(&strip, &got).ok());
            ASSERT_GT(got, 0);
            for (int i = 0; i < got; ++i)
                EXPECT_EQ(std::memcmp(strip->row(i), r.a.row(y + i), size_t(c.w) * 4), 0) << "packed row " << y + i;
            y += got;
        }
    }
}

// A source that hands out a surface's rows a few at a time.
struct Strips final : RowSource {
    Strips(const Surface &s, int rows) : surface(s), step(rows) {
        width_ = s.width;
        height_ = s.height;
        format_ = s.format;
        if (!Surface::Allocate(s.width, rows, s.format, &strip).ok()) ADD_FAILURE() << "no strip";
    }
    lumetta::codec::Result ReadRows(const Surface **out, int *got) override {
        *out = &strip;
        *got = std::min(step, height_ - next);
        for (int i = 0; i < *got; ++i) std::memcpy(strip.row(i), surface.row(next + i), size_t(width_) * 4);
        next += *got;
        return Code::Ok;
    }
    lumetta::codec::Result RewindRows() override {
        next = 0;
        ++rewinds;
        return Code::Ok;
    }
    const Surface &surface;
    int step, next = 0, rewinds = 0;
    Surface strip;
};

Surface Filled(int w, int h, PixelLayout format) {
    Surface s;
    if (!Surface::Allocate(w, h, format, &s).ok()) ADD_FAILURE() << "no surface";
    const Bytes noise = Noise(size_t(w) * h * 4, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p;
            std::memcpy(&p, noise.data() + (size_t(y) * w + x) * 4, 4);
            p = (p & 0xFF0F0F0Fu) + uint32_t(x * 0x010203 + y * 0x030201);
            if (format == PixelLayout::Opaque24) p |= 0xFF000000u;
            if (format == PixelLayout::Premultiplied) {
                const uint32_t a = p >> 24;
                uint32_t q = a << 24;
                for (int sh = 0; sh < 24; sh += 8) q |= ((((p >> sh) & 255) * a) / 255) << sh;
                p = q;
            }
            s.row(y)[x] = p;
        }
    return s;
}

TEST(RowStream, JpegEncodedFromRowsEqualsTheWholeEncode) {
    const struct Case {
        int w, h;
        PixelLayout format;
        int strip;
        bool quality;
    } cases[] = {
        {37, 23, PixelLayout::Opaque24, 5, false},
        {37, 23, PixelLayout::Straight, 16, true},
        {64, 33, PixelLayout::Premultiplied, 7, false},
        {1, 1, PixelLayout::Opaque24, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " strip " + std::to_string(c.strip));
        const Surface px = Filled(c.w, c.h, c.format);
        EncodeOptions options;
        options.hasQuality = c.quality;
        options.quality = 92;
        Bytes whole;
        ASSERT_EQ(EncodeWith(kJpegCodec, px, 72, 300, options, &whole), Code::Ok);
        Strips rows(px, c.strip);
        Bytes written;
        VectorSink sink(&written);
        ASSERT_EQ(EncodeRowsWith(kJpegCodec, rows, 72, 300, options, sink), Code::Ok);
        // Small images get optimal tables either way: the files are equal.
        EXPECT_EQ(written, whole);
    }
    // Large ones get the standard tables when streamed: the same pixels.
    const Surface big = Filled(2100, 1500, PixelLayout::Opaque24);
    Bytes whole;
    ASSERT_EQ(EncodeWith(kJpegCodec, big, 96, 96, EncodeOptions{}, &whole), Code::Ok);
    Strips rows(big, 16);
    Bytes written;
    VectorSink sink(&written);
    ASSERT_EQ(EncodeRowsWith(kJpegCodec, rows, 96, 96, EncodeOptions{}, sink), Code::Ok);
    const Both a = DecodeBoth(kJpegCodec, whole), b = DecodeBoth(kJpegCodec, written);
    ASSERT_EQ(a.whole, Code::Ok);
    ASSERT_EQ(b.whole, Code::Ok);
    EXPECT_EQ(SamePixels(a.a, b.a), "");
}

// A PNG written from rows is the file the whole encode writes: RGB while
// every pixel is opaque (whatever the source's format), RGBA once any is
// not, found in the first strip or the last (the rows are then written
// again), premultiplied sources included.
// A reader that breaks its promise is caught where its rows are pulled:
// RowSource::Next, the one way to them, refuses it (and keeps refusing:
// the failure ends the rows), so every consumer, each encoder here, fails
// instead of reading past its strip.
TEST(RowStream, ARowReaderBreakingItsPromiseIsRefusedWhereItsRowsArePulled) {
    // An 8 x 6 image handed out `rows` rows a call (0 on the call numbered
    // `none`) of a strip `stripWidth` wide and `stripRows` tall in
    // `stripFormat`, `extra` rows more after the last; when `counts`, it
    // reports the rows it decoded as every row handed out but `short_` on
    // the second call.
    struct Liar final : RowSource {
        struct Faults {
            int rows = 3, stripWidth = 8, stripRows = 3, extra = 0, none = -1;
            PixelLayout stripFormat = PixelLayout::Opaque24;
            bool counts = false;
            int short_ = 0;
            bool fails = false;  // the second call fails
        };
        explicit Liar(const Faults &f) : f(f) {
            width_ = 8;
            height_ = 6;
            if (!Surface::Allocate(f.stripWidth, f.stripRows, f.stripFormat, &strip).ok()) ADD_FAILURE();
        }
        Result ReadRows(const Surface **out, int *got) override {
            ++calls;
            *out = &strip;
            *got = calls == f.none + 1 ? 0 : next < height_ ? f.rows : f.extra;
            next += *got;
            if (f.counts) CountDecoded(next - (calls == 2 ? f.short_ : 0));
            return f.fails && calls == 2 ? Result(Code::Io) : Result(Code::Ok);
        }
        Result RewindRows() override {
            next = calls = 0;
            return Code::Ok;
        }
        Faults f;
        int next = 0, calls = 0;
        Surface strip;
    };
    using Faults = Liar::Faults;
    auto with = [](auto set) {
        Faults f;
        set(f);
        return f;
    };
    struct Case {
        const char *what;
        Faults faults;
        Result expected;
    };
    const Case cases[] = {
        {"honest", Faults{}, Code::Ok},
        {"honest, counting", with([](Faults &f) { f.counts = true; }), Code::Ok},
        {"a strip of another width", with([](Faults &f) { f.stripWidth = 7; }), Code::BadHeader},
        {"a strip of another format", with([](Faults &f) { f.stripFormat = PixelLayout::Straight; }), Code::BadHeader},
        {"more rows than the strip holds", with([](Faults &f) { f.stripRows = 2; }), Code::BadHeader},
        {"more rows than remain", with([](Faults &f) { f.rows = f.stripRows = 4; }), Code::BadHeader},
        {"no rows while rows remain", with([](Faults &f) { f.none = 1; }), Code::BadHeader},
        {"more rows decoded than handed out", with([](Faults &f) { f.counts = true, f.short_ = -1; }),
         Code::BadHeader},
        {"fewer rows decoded than before", with([](Faults &f) { f.counts = true, f.short_ = 4; }), Code::BadHeader},
        // Never asked past its last row, it can't hand out more.
        {"rows after the last", with([](Faults &f) { f.extra = 1; }), Code::Ok},
        {"a failure", with([](Faults &f) { f.fails = true; }), Code::Io},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Liar liar(c.faults);
        Result status = Code::Ok;
        int handed = 0, got = 1;
        while (status == Code::Ok && got > 0) {
            const Surface *strip = nullptr;
            status = liar.Next(&strip, &got);
            handed += got;
            if (status == Code::Ok && got > 0) {
                ASSERT_NE(strip, nullptr);
            }
        }
        EXPECT_EQ(status, c.expected);
        if (c.expected == Code::Ok) {
            EXPECT_EQ(handed, 6);
            EXPECT_EQ(liar.Handed(), 6);
            EXPECT_EQ(liar.Decoded(), c.faults.counts ? 6 : -1);
        }
        // Asked again, it answers the same and hands out nothing.
        const Surface *strip = nullptr;
        EXPECT_EQ(liar.Next(&strip, &got), status);
        EXPECT_EQ(got, 0);
        // Every encoder that pulls rows meets the same answer.
        for (const lumetta::codec::Codec *codec : {&kJpegCodec, &kPngCodec, &kBmpCodec, &kGifCodec, &kTiffCodec}) {
            SCOPED_TRACE(codec->Name());
            Liar fed(c.faults);
            Bytes written;
            VectorSink sink(&written);
            EXPECT_EQ(EncodeRowsWith(*codec, fed, 96, 96, EncodeOptions{}, sink), c.expected);
        }
    }
}

TEST(RowStream, PngEncodedFromRowsEqualsTheWholeEncode) {
    const struct Case {
        const char *name;
        int w, h;
        PixelLayout format;
        int strip;
        int translucentRow;  // the one row with a translucent pixel; -1: none
        bool rewinds;
    } cases[] = {
        {"opaque RGB 37x23", 37, 23, PixelLayout::Opaque24, 5, -1, false},
        {"ARGB, every pixel opaque", 37, 23, PixelLayout::Straight, 16, -1, false},
        {"ARGB, translucent in row 0", 37, 23, PixelLayout::Straight, 16, 0, true},
        {"ARGB, translucent in the last row", 37, 23, PixelLayout::Straight, 16, 22, true},
        {"ARGB, translucent at a strip's first row", 61, 33, PixelLayout::Straight, 16, 16, true},
        {"PARGB, translucent mid-strip", 64, 33, PixelLayout::Premultiplied, 7, 10, true},
        {"1x1 translucent", 1, 1, PixelLayout::Straight, 1, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Surface px = Filled(c.w, c.h, c.format);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                uint32_t &p = px.row(y)[x];
                if (y != c.translucentRow || x != c.w / 2) p |= 0xFF000000u;
                else if (c.format == PixelLayout::Premultiplied) p = 0x40202020u;
                else p = (p & 0x00FFFFFFu) | 0x40000000u;
            }
        Bytes whole;
        ASSERT_EQ(EncodeWith(kPngCodec, px, 72, 300, EncodeOptions{}, &whole), Code::Ok);
        Strips rows(px, c.strip);
        Bytes written;
        VectorSink sink(&written);
        ASSERT_EQ(EncodeRowsWith(kPngCodec, rows, 72, 300, EncodeOptions{}, sink), Code::Ok);
        EXPECT_EQ(written, whole);
        EXPECT_EQ(rows.rewinds > 0, c.rewinds);
        EXPECT_EQ(whole[25], c.translucentRow >= 0 ? 6 : 2);  // the colour type
    }
    // A source that can't start over, once a translucent pixel shows: the
    // image is encoded whole instead.
    struct Once final : RowSource {
        explicit Once(const Surface &s) : rows(s) {
            width_ = s.width;
            height_ = s.height;
            format_ = s.format;
        }
        lumetta::codec::Result ReadRows(const Surface **out, int *got) override { return rows.Next(out, got); }
        SurfaceRows rows;
    };
    const Surface translucent = Filled(20, 10, PixelLayout::Straight);
    Once once(translucent);
    Bytes written;
    VectorSink sink(&written);
    EXPECT_EQ(EncodeRowsWith(kPngCodec, once, 96, 96, EncodeOptions{}, sink), Code::Unsupported);
}

// GIF's two single-picture encoders write their rows the one way: from rows
// in strips of any height the file equals the whole encode's (the exact
// palette found in a first pass, the rows written in a second); a picture
// of more colours than a palette holds can't be streamed. A source that
// breaks its promise about its strips is refused, not read past.
TEST(RowStream, GifEncodedFromRowsEqualsTheWholeEncode) {
    Surface few;
    ASSERT_TRUE(Surface::Allocate(37, 21, PixelLayout::Straight, &few).ok());
    for (int y = 0; y < few.height; ++y)
        for (int x = 0; x < few.width; ++x)
            few.row(y)[x] = (x + y) % 9 == 0 ? 0x10203040u : 0xFF000000u | uint32_t(((x * 7 + y * 3) % 40) * 0x050301);
    Bytes whole;
    ASSERT_EQ(EncodeWith(kGifCodec, few, 96, 96, EncodeOptions{}, &whole), Code::Ok);
    for (int strip : {1, 5, 16, 21}) {
        SCOPED_TRACE(strip);
        Strips rows(few, strip);
        Bytes written;
        VectorSink sink(&written);
        ASSERT_EQ(EncodeRowsWith(kGifCodec, rows, 96, 96, EncodeOptions{}, sink), Code::Ok);
        EXPECT_EQ(written, whole);
        EXPECT_EQ(rows.rewinds, 1);
    }
    const Surface many = Filled(37, 21, PixelLayout::Opaque24);
    Strips manyRows(many, 8);
    Bytes unused;
    VectorSink manySink(&unused);
    EXPECT_EQ(EncodeRowsWith(kGifCodec, manyRows, 96, 96, EncodeOptions{}, manySink), Code::Unsupported);

    // Strips that break the promise, on the first pass or on the second.
    struct Broken final : RowSource {
        Broken(const Surface &s, int fault, bool second) : rows(s, 8), fault(fault), second(second) {
            width_ = s.width;
            height_ = s.height;
            format_ = s.format;
            if (!Surface::Allocate(s.width - 1, 8, s.format, &narrow).ok()) ADD_FAILURE() << "no strip";
        }
        lumetta::codec::Result ReadRows(const Surface **out, int *got) override {
            lumetta::codec::Result r = rows.Next(out, got);
            if (second && rows.rewinds == 0) return r;
            if (fault == 0) *got = 0;            // none while rows remain
            if (fault == 1) *got = height_ + 1;  // past the last row
            if (fault == 2) *out = nullptr;      // no strip
            if (fault == 3) *out = &narrow;      // a strip of another width
            return r;
        }
        lumetta::codec::Result RewindRows() override { return rows.Rewind(); }
        Strips rows;
        Surface narrow;
        int fault;
        bool second;
    };
    for (int fault = 0; fault < 4; ++fault)
        for (bool second : {false, true}) {
            SCOPED_TRACE(fault * 2 + second);
            Broken broken(few, fault, second);
            Bytes written;
            VectorSink sink(&written);
            EXPECT_EQ(EncodeRowsWith(kGifCodec, broken, 96, 96, EncodeOptions{}, sink), Code::BadHeader);
        }
}

TEST(RowStream, BmpRowsEqualTheWholeDecode) {
    const Surface translucent = Filled(37, 21, PixelLayout::Straight);
    Surface opaqueArgb = Filled(37, 21, PixelLayout::Straight);
    for (int y = 0; y < opaqueArgb.height; ++y)
        for (int x = 0; x < opaqueArgb.width; ++x) opaqueArgb.row(y)[x] |= 0xFF000000u;
    Bytes withAlpha, opaque;
    ASSERT_EQ(EncodeWith(kBmpCodec, translucent, 96, 96, EncodeOptions{}, &withAlpha), Code::Ok);
    ASSERT_EQ(EncodeWith(kBmpCodec, opaqueArgb, 96, 96, EncodeOptions{}, &opaque), Code::Ok);
    // The same with every alpha byte zero: read as opaque.
    Bytes zeroAlpha = withAlpha;
    const uint32_t bits = zeroAlpha[10] | (zeroAlpha[11] << 8) | (zeroAlpha[12] << 16) | (uint32_t(zeroAlpha[13]) << 24);
    for (size_t i = bits + 3; i < zeroAlpha.size(); i += 4) zeroAlpha[i] = 0;
    const struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"24-bit bottom-up 37x21", Bmp(37, 21, 24, false)},
        {"alpha mask over zeros", zeroAlpha},
        {"24-bit top-down 37x21", Bmp(37, 21, 24, true)},
        {"8-bit 33x40", Bmp(33, 40, 8, false)},
        {"4-bit top-down 29x17", Bmp(29, 17, 4, true)},
        {"1-bit 61x19", Bmp(61, 19, 1, false)},
        {"16-bit 23x18", Bmp(23, 18, 16, false)},
        {"32-bit with alpha", withAlpha},
        {"written from opaque ARGB", opaque},
        {"bottom-up cut at 60%", Truncated(Bmp(37, 41, 24, false), 0.6)},
        {"top-down cut at 60%", Truncated(Bmp(37, 41, 24, true), 0.6)},
        {"with alpha cut at 70%", Truncated(withAlpha, 0.7)},
        {"RLE8 bottom-up 67x41", RleBmp(67, 41, true, false, 1)},
        {"RLE8 top-down 67x41", RleBmp(67, 41, true, true, 2)},
        {"RLE4 bottom-up 53x37", RleBmp(53, 37, false, false, 3)},
        {"RLE4 top-down 53x37", RleBmp(53, 37, false, true, 4)},
        {"RLE8 without its end code", RleBmp(31, 20, true, false, 5, false)},
        {"RLE8 cut at 40%", Truncated(RleBmp(67, 41, true, false, 6), 0.4)},
        {"RLE4 top-down cut at 60%", Truncated(RleBmp(53, 37, false, true, 7), 0.6)},
        {"RLE8 cut inside its header", Truncated(RleBmp(67, 41, true, false, 8), 0.02)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Both r = DecodeBoth(kBmpCodec, c.file);
        if (!r.whole.delivered()) {
            EXPECT_EQ(r.rows, Code::Unsupported) << "no header: neither reads";
            continue;
        }
        ASSERT_TRUE(r.streamed);
        ASSERT_TRUE(r.whole.delivered()) << r.whole;
        ASSERT_EQ(r.rows, Code::Ok);
        EXPECT_EQ(SamePixels(r.a, r.b), "");
    }
    // Every layout of the fixtures, whole and cut short.
    std::string error;
    const std::string dir = lumetta::test::GeneratedFixtures("bmp", &error);
    ASSERT_FALSE(dir.empty()) << error;
    for (const auto &m : lumetta::test::ReadManifest(dir)) {
        const Bytes whole = lumetta::test::ReadBytes(dir + "/" + m[0] + "." + m[1]);
        ASSERT_FALSE(whole.empty()) << m[0];
        for (double keep : {1.0, 0.6}) {
            SCOPED_TRACE(m[0] + " kept " + std::to_string(keep));
            const Both r = DecodeBoth(kBmpCodec, Truncated(whole, keep));
            if (!r.whole.delivered()) continue;
            ASSERT_TRUE(r.streamed);
            ASSERT_EQ(r.rows, Code::Ok);
            EXPECT_EQ(SamePixels(r.a, r.b), "");
        }
    }
    // A run-length bitmap shrunk on load (through its rows) is the box
    // average of its whole decode.
    for (const Bytes &file : {RleBmp(67, 41, true, false, 11), Truncated(RleBmp(53, 37, false, true, 12), 0.5)})
        for (int shrink : {2, 8}) EXPECT_EQ(lumetta::test::ShrinksAsTheFullDecode(kBmpCodec, file, shrink), "");
}

// A sink that fails after some bytes: the encode fails with it.
TEST(RowStream, AFailingSinkFailsTheEncode) {
    struct Full final : ByteSink {
        size_t room = 3000;
        bool Write(const uint8_t *, size_t n) override {
            if (n > room) return false;
            room -= n;
            return true;
        }
    };
    const Surface px = Filled(900, 700, PixelLayout::Opaque24);
    Strips rows(px, 16);
    Full sink;
    // A write that failed, not a file or a picture that is wrong.
    EXPECT_EQ(EncodeRowsWith(kJpegCodec, rows, 96, 96, EncodeOptions{}, sink), lumetta::codec::Result::IoError(0));
}

// A file the codec writes of an opaque w x h picture with one translucent
// pixel in row `translucentRow`.
Bytes Encoded(const Codec &codec, int w, int h, int translucentRow) {
    Surface px = Filled(w, h, PixelLayout::Straight);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.row(y)[x] |= 0xFF000000u;
    px.row(translucentRow)[w / 2] &= 0x40FFFFFFu;
    Bytes out;
    if (!EncodeWith(codec, px, 96, 96, EncodeOptions{}, &out).ok()) out.clear();
    return out;
}

// Saving through the flat interface: an image still in its file streams
// (where both codecs can; to PNG with alpha too, found in the first row or
// the last); the same image after a pixel was read is saved from its
// decoded pixels. The files are the same. (The JPEG files are RGB-coded: a
// YCbCr one saved as JPEG is re-encoded from its planes, see
// jpeg_planes_test.)
TEST(RowStream, StreamedSaveEqualsTheSaveOfTheDecodedImage) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    lumetta::test::JpegWriteOptions sub;
    sub.fullChroma = false;
    sub.file = JCS_RGB;
    const struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"in.jpg", Jpeg(203, 61, 3, sub)},
        {"cut.jpg", Truncated(Jpeg(203, 61, 3, sub), 0.5)},
        {"in.png", Png(45, 31, 2, 8)},
        {"alpha.png", Png(45, 31, 6, 8)},
        {"cut.png", Truncated(Png(45, 31, 3, 8), 0.5)},
        {"deep.png", Png(45, 31, 6, 16)},
        {"keyed.png", Png(45, 31, 2, 16, {0, 10, 0, 20, 0, 30})},
        {"late.png", Encoded(kPngCodec, 45, 40, 39)},
        {"alpha.tif", Encoded(kTiffCodec, 45, 40, 0)},
        {"framed.gif", Gif(53, 40, 7, 5, 30, 20, 16, 3)},
        {"rle.bmp", RleBmp(67, 41, true, false, 1)},
    };
    const struct Target {
        const char *extension;
        CLSID clsid;
    } targets[] = {{".jpg", {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}},
                   {".png", {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}}};
    for (const Case &c : cases) {
        std::ofstream(dir / c.name, std::ios::binary)
            .write(reinterpret_cast<const char *>(c.file.data()), std::streamsize(c.file.size()));
        const std::u16string in = lumetta::test::U16(dir / c.name).str();
        for (const Target &t : targets) {
            SCOPED_TRACE(std::string(c.name) + " to " + t.extension);
            Bytes outputs[2];
            for (int decoded = 0; decoded < 2; ++decoded) {
                GpImage *image = nullptr;
                ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(in.c_str()), &image), Ok);
                ARGB pixel = 0;
                if (decoded) {
                    ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 0, 0, &pixel), Ok);
                }
                const std::string name = dir / (std::to_string(decoded) + t.extension);
                const std::u16string out = lumetta::test::U16(name).str();
                EXPECT_EQ(GdipSaveImageToFile(image, reinterpret_cast<const WCHAR *>(out.c_str()), &t.clsid, nullptr),
                          Ok);
                GdipDisposeImage(image);
                outputs[decoded] = lumetta::test::ReadBytes(name);
            }
            ASSERT_FALSE(outputs[0].empty());
            EXPECT_EQ(outputs[0], outputs[1]);
        }
    }
}

}  // namespace

namespace {

// Drawings on a base still in its file wait for its rows: the save that
// streams them, and any other use of the pixels, give what drawing on the
// decoded base gives. (The base is RGB-coded: a YCbCr one with nothing
// drawn on it would be re-encoded from its planes.)
TEST(RowStream, DrawingsThatWaitForTheRowsEqualDrawingOnTheDecodedBase) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    lumetta::test::JpegWriteOptions sub;
    sub.fullChroma = false;
    sub.file = JCS_RGB;
    const Bytes file = Jpeg(203, 61, 3, sub);
    const std::string base = dir / "base.jpg";
    std::ofstream(base, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    const CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

    // Decode first: draw on the pixels (0), let the drawings wait (1), let
    // them wait and then read a pixel, which makes them on the whole image (2).
    enum Mode { kDecodedFirst, kWaiting, kMadeByAPixelRead };
    const struct Place {
        INT x, y;
        bool fill;
    } places[] = {{10, 7, false}, {-9, -5, true}, {190, 50, false}, {-40, 20, true}, {300, 0, false}};
    for (const Place &p : places) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        Bytes outputs[3];
        ARGB pixels[3] = {};
        for (int mode = kDecodedFirst; mode <= kMadeByAPixelRead; ++mode) {
            GpImage *image = nullptr;
            const std::u16string in = lumetta::test::U16(base).str();
            ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(in.c_str()), &image), Ok);
            ARGB pixel = 0;
            if (mode == kDecodedFirst) {
                ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 0, 0, &pixel), Ok);
            }
            // A translucent overlay, disposed of before the base is saved.
            const Surface overlayPixels = Filled(23, 14, PixelLayout::Straight);
            GpBitmap *overlay = nullptr;
            ASSERT_EQ(GdipCreateBitmapFromScan0(23, 14, INT(overlayPixels.stride), PixelFormat32bppARGB,
                                                const_cast<BYTE *>(overlayPixels.data()), &overlay),
                      Ok);
            GpGraphics *g = nullptr;
            ASSERT_EQ(GdipGetImageGraphicsContext(image, &g), Ok);
            GpSolidFill *white = nullptr;
            ASSERT_EQ(GdipCreateSolidFill(0xC0FFFFFFu, &white), Ok);
            if (p.fill) {
                EXPECT_EQ(GdipFillRectangleI(g, white, p.x, p.y, 23, 14), Ok);
            }
            EXPECT_EQ(GdipDrawImageRectI(g, overlay, p.x, p.y, 23, 14), Ok);
            GdipDeleteBrush(white);
            GdipDeleteGraphics(g);
            GdipDisposeImage(overlay);
            if (mode == kMadeByAPixelRead) {
                ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 12, 9, &pixel), Ok);
            }
            const std::string name = dir / (std::to_string(mode) + ".jpg");
            const std::u16string out = lumetta::test::U16(name).str();
            EXPECT_EQ(GdipSaveImageToFile(image, reinterpret_cast<const WCHAR *>(out.c_str()), &jpeg, nullptr), Ok);
            ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 12, 9, &pixels[mode]), Ok);
            GdipDisposeImage(image);
            outputs[mode] = lumetta::test::ReadBytes(name);
        }
        ASSERT_FALSE(outputs[kDecodedFirst].empty());
        EXPECT_EQ(outputs[kWaiting], outputs[kDecodedFirst]);
        EXPECT_EQ(outputs[kMadeByAPixelRead], outputs[kDecodedFirst]);
        EXPECT_EQ(pixels[kWaiting], pixels[kDecodedFirst]);
        EXPECT_EQ(pixels[kMadeByAPixelRead], pixels[kDecodedFirst]);
    }
}

// A turn after drawings that wait turns the drawn picture.
TEST(RowStream, ATurnAfterWaitingDrawingsTurnsThemToo) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    const Bytes file = Jpeg(40, 30, 3, lumetta::test::JpegWriteOptions{});
    const std::string base = dir / "base.jpg";
    std::ofstream(base, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    const std::u16string in = lumetta::test::U16(base).str();
    GpImage *image = nullptr;
    ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(in.c_str()), &image), Ok);
    GpGraphics *g = nullptr;
    ASSERT_EQ(GdipGetImageGraphicsContext(image, &g), Ok);
    GpSolidFill *red = nullptr;
    ASSERT_EQ(GdipCreateSolidFill(0xFFFF0000u, &red), Ok);
    EXPECT_EQ(GdipFillRectangleI(g, red, 0, 0, 5, 3), Ok);  // the top left corner
    GdipDeleteBrush(red);
    GdipDeleteGraphics(g);
    ASSERT_EQ(GdipImageRotateFlip(image, Rotate90FlipNone), Ok);
    ARGB pixel = 0;
    ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 29, 0, &pixel), Ok);  // now the top right
    EXPECT_EQ(pixel, 0xFFFF0000u);
    ASSERT_EQ(GdipBitmapGetPixel(static_cast<GpBitmap *>(image), 0, 0, &pixel), Ok);
    EXPECT_NE(pixel, 0xFFFF0000u);
    GdipDisposeImage(image);
}

// A smooth picture (no hard edges for the filters' ringing to clamp at).
Bytes SmoothJpeg(int w, int h) {
    Bytes px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(128 + 60 * std::sin(x / 7.0 + c) * std::cos(y / 5.0));
    return lumetta::test::WriteJpegRows(
        w, h, 3, [&](int y) { return px.data() + size_t(y) * w * 3; }, {});
}

// A JPEG with an EXIF block whose only entry is the orientation, right
// after the start-of-image marker.
Bytes WithOrientation(const Bytes &jpeg, int orientation) {
    Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                  1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
    app1[3] = uint8_t(app1.size() - 2);
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The image of a file drawn whole (or its part {x, y, width, height}) into
// w x h of an opaque white canvas, as a resize draws it: fresh from the
// file (its rows stream; *streamed tells that nothing was decoded), or
// decoded first at the scale the drawing asks for (the whole-image road).
Surface DrawnOnWhite(const std::u16string &path, int w, int h, bool decodedFirst, bool *streamed,
                     const int *part = nullptr) {
    Surface out;
    GpImage *image = nullptr;
    EXPECT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(path.c_str()), &image), Ok);
    if (!image) return out;
    UINT W = 0, H = 0;
    GdipGetImageWidth(image, &W);
    GdipGetImageHeight(image, &H);
    const int from[4] = {0, 0, int(W), int(H)};
    if (!part) part = from;
    if (decodedFirst) {
        Surface *pixels = nullptr;
        const int tw = int(std::ceil(double(W) * (double(w) / part[2]))),
                  th = int(std::ceil(double(H) * (double(h) / part[3])));
        EXPECT_EQ(ImagePixels(AsImage(image), tw, th, &pixels), Ok);
    }
    GpBitmap *canvas = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromScan0(w, h, 0, PixelFormat24bppRGB, nullptr, &canvas), Ok);
    GpGraphics *g = nullptr;
    GpSolidFill *white = nullptr;
    GdipGetImageGraphicsContext(canvas, &g);
    GdipCreateSolidFill(0xFFFFFFFFu, &white);
    EXPECT_EQ(GdipFillRectangleI(g, white, 0, 0, w, h), Ok);
    EXPECT_EQ(GdipDrawImageRectRectI(g, image, 0, 0, w, h, part[0], part[1], part[2], part[3], UnitPixel, nullptr,
                                     nullptr, nullptr),
              Ok);
    *streamed = AsImage(image)->decoded.shrink == 0;
    GdipDeleteBrush(white);
    GdipDeleteGraphics(g);
    Surface *pixels = nullptr;
    EXPECT_EQ(ImagePixelsFull(AsImage(canvas), &pixels), Ok);
    if (pixels && Surface::Allocate(w, h, pixels->format, &out).ok())
        for (int y = 0; y < h; ++y) std::memcpy(out.row(y), pixels->row(y), size_t(w) * 4);
    GdipDisposeImage(canvas);
    GdipDisposeImage(image);
    return out;
}

// The largest difference of one channel between two surfaces of one size,
// and the mean difference.
int LargestDifference(const Surface &a, const Surface &b, double *mean = nullptr) {
    int most = 0;
    double sum = 0;
    for (int y = 0; y < a.height; ++y) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(a.row(y)), *q = reinterpret_cast<const uint8_t *>(b.row(y));
        for (int i = 0; i < a.width * 4; ++i) {
            const int d = std::abs(int(p[i]) - int(q[i]));
            most = std::max(most, d);
            sum += d;
        }
    }
    if (mean) *mean = sum / (double(a.width) * a.height * 4);
    return most;
}

// Drawn scaled from rows as they are decoded (a JPEG at its transform's
// scale, other formats averaged as their decoders average), an image
// gives what the whole decode at that scale gives: shrunk a lot or a
// little, enlarged, shrunk on one axis and enlarged on the other, 1:1, at
// sizes that fit neither the JPEG blocks nor the averaged boxes, with
// alpha over white, cut short.
TEST(RowStream, ScaledDrawingsOfStreamedRowsEqualThoseOfTheWholeDecode) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    lumetta::test::JpegWriteOptions sub, progressive, grey;
    sub.fullChroma = false;
    progressive.progressive = true;
    grey.in = grey.file = JCS_GRAYSCALE;
    const struct Case {
        const char *name;
        int width, height;
        Bytes file;
        bool cut;  // box-averaged rows: the block row at the cut averages the fill in
    } cases[] = {
        {"sub.jpg", 517, 389, Jpeg(517, 389, 3, sub), false},
        {"progressive.jpg", 517, 389, Jpeg(517, 389, 3, progressive), false},
        {"grey.jpg", 301, 203, Jpeg(301, 203, 1, grey), false},
        {"cut.jpg", 517, 389, Truncated(Jpeg(517, 389, 3, sub), 0.6), false},
        {"rgb.png", 301, 203, Png(301, 203, 2, 8), false},
        {"alpha.png", 301, 203, Png(301, 203, 6, 8), false},
        {"palette.png", 301, 203, Png(301, 203, 3, 4, {0, 128, 255}), false},
        {"cut.png", 301, 203, Truncated(Png(301, 203, 2, 8), 0.6), true},
        {"bottom-up.bmp", 301, 203, Bmp(301, 203, 24, false), false},
    };
    for (const Case &c : cases) {
        std::ofstream(dir / c.name, std::ios::binary)
            .write(reinterpret_cast<const char *>(c.file.data()), std::streamsize(c.file.size()));
        const std::u16string path = lumetta::test::U16(dir / c.name).str();
        const int W = c.width, H = c.height;
        const int sizes[][2] = {{W / 7, H / 7}, {W * 2 / 3, H * 2 / 3}, {W / 3, H / 4}, {W * 3 / 2, H * 3 / 2},
                                {W / 2, H * 2}, {W, H}, {1, 1}};
        for (const auto &size : sizes) {
            SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
            bool streamed = false, again = false;
            const Surface rows = DrawnOnWhite(path, size[0], size[1], false, &streamed);
            const Surface whole = DrawnOnWhite(path, size[0], size[1], true, &again);
            EXPECT_TRUE(streamed);
            EXPECT_FALSE(again);
            if (c.cut && (size[0] * 2 <= W || size[1] * 2 <= H)) {
                // Shrunk on load: only the block row where the data ends differs.
                EXPECT_LE(LargestDifference(rows, whole), 128);
                continue;
            }
            EXPECT_EQ(SamePixels(rows, whole), "");
        }
    }
}

// A JPEG stored turned or mirrored is resampled as stored, and the small
// result turned upright: what a drawing of the upright whole decode gives,
// exactly for mirrors, and but for the rounding of the two filter passes
// where the orientation swaps the axes (the passes then run in the other
// order).
TEST(RowStream, TurnedImagesAreShrunkAsStoredAndTurnedAfterwards) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    const Bytes plain = SmoothJpeg(517, 389);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const std::string name = dir / ("o" + std::to_string(orientation) + ".jpg");
        const Bytes file = WithOrientation(plain, orientation);
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        const std::u16string path = lumetta::test::U16(name).str();
        const bool swaps = orientation >= 5;
        const int W = swaps ? 389 : 517, H = swaps ? 517 : 389;
        const int sizes[][2] = {{W / 7, H / 7}, {W * 2 / 3, H * 2 / 3}, {W * 3 / 2, H / 2}};
        for (const auto &size : sizes) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + " to " + std::to_string(size[0]) + "x" +
                         std::to_string(size[1]));
            bool streamed = false, again = false;
            const Surface rows = DrawnOnWhite(path, size[0], size[1], false, &streamed);
            const Surface whole = DrawnOnWhite(path, size[0], size[1], true, &again);
            EXPECT_TRUE(streamed);
            ASSERT_EQ(rows.width, whole.width);
            ASSERT_EQ(rows.height, whole.height);
            if (!swaps) {
                EXPECT_EQ(SamePixels(rows, whole), "");
                continue;
            }
            // Each pass rounds to 8 bits (the second's taps, ringing lobes
            // included, can carry the first's rounding past one level).
            double mean = 0;
            EXPECT_LE(LargestDifference(rows, whole, &mean), 2);
            EXPECT_LT(mean, 0.2);
        }
    }
}

// Parts of an image (a region read out at full size, a part drawn scaled)
// come from its rows as they stream, those above the part decoded and
// dropped, and equal what the whole decode draws; a JPEG stored upright
// keeps decoding the part alone.
TEST(RowStream, PartsDrawnFromStreamedRowsEqualThoseOfTheWholeDecode) {
    lumetta::testing::EngineSession started;
    lumetta::test::TempDir dir;
    const struct Case {
        const char *name;
        Bytes file;
        bool streams;
    } cases[] = {
        {"rgb.png", Png(301, 203, 2, 8), true},
        {"alpha.png", Png(301, 203, 6, 8), true},
        {"cut.png", Truncated(Png(301, 203, 2, 8), 0.6), true},
        {"bottom-up.bmp", Bmp(301, 203, 24, false), true},
        {"turned.jpg", WithOrientation(SmoothJpeg(203, 301), 6), true},
        {"upright.jpg", Jpeg(301, 203, 3, {}), false},
    };
    const struct Part {
        int x, y, width, height, drawnWidth, drawnHeight;
    } parts[] = {{37, 23, 101, 77, 101, 77}, {0, 150, 301, 53, 301, 53}, {10, 10, 200, 150, 100, 75},
                 {250, 180, 40, 20, 120, 60}};
    for (const Case &c : cases) {
        std::ofstream(dir / c.name, std::ios::binary)
            .write(reinterpret_cast<const char *>(c.file.data()), std::streamsize(c.file.size()));
        const std::u16string path = lumetta::test::U16(dir / c.name).str();
        for (const Part &p : parts) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
            const int rect[4] = {p.x, p.y, p.width, p.height};
            bool streamed = false, again = false;
            const Surface rows = DrawnOnWhite(path, p.drawnWidth, p.drawnHeight, false, &streamed, rect);
            const Surface whole = DrawnOnWhite(path, p.drawnWidth, p.drawnHeight, true, &again, rect);
            EXPECT_EQ(streamed, c.streams);
            if (c.name[0] == 't' && p.drawnWidth != p.width) {
                // Resampled as stored: the passes swap (see above).
                double mean = 0;
                EXPECT_LE(LargestDifference(rows, whole, &mean), 2);
                EXPECT_LT(mean, 0.2);
                continue;
            }
            EXPECT_EQ(SamePixels(rows, whole), "");
        }
    }
}

}  // namespace
namespace {

// Damaged files a decoder makes only part of a buffer's bytes of (deflate
// copies reaching back before the first byte inflated; a fax strip that
// breaks off): whatever the memory handed out held before (here blocks
// filled and freed just before), the pixels are the same, whole and by
// rows: nothing of an earlier image shows through.
TEST(RowStream, DamagedDataShowsNothingOfEarlierMemory) {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    ASSERT_TRUE(root);
    const struct {
        const Codec &codec;
        const char *file;
    } cases[] = {{kPngCodec, "png/inflate-lookback-before-the-first-byte.png"},
                 {kTiffCodec, "tiff/fax-strip-decoded-in-part.tif"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = lumetta::test::ReadBytes(std::string(root) + "/fuzz/regressions/" + c.file);
        ASSERT_FALSE(file.empty());
        Both first;
        for (int fill : {0x00, 0xFF, 0x5A}) {
            SCOPED_TRACE(fill);
            // Blocks of many sizes, dirtied and freed so the allocator
            // hands them out again.
            for (size_t size = 1024; size <= (size_t(1) << 17); size += size / 4) {
                std::unique_ptr<uint8_t[]> dirty(new uint8_t[size]);
                std::memset(dirty.get(), fill, size);
                volatile uint8_t keep = dirty[size / 2];
                (void)keep;
            }
            const Both r = DecodeBoth(c.codec, file);
            ASSERT_TRUE(r.whole.delivered()) << r.whole;
            ASSERT_EQ(r.rows, Code::Ok);
            EXPECT_EQ(SamePixels(r.a, r.b), "");
            if (fill == 0x00) {
                first = DecodeBoth(c.codec, file);
            } else {
                EXPECT_EQ(SamePixels(r.a, first.a), "");
            }
        }
    }
}

}  // namespace
