// PNG codec: every colour type and bit depth, palettes with tRNS, Adam7 and
// all five row filters, decoded against the samples written and against
// Pillow; resolution; damaged and hostile files; the encoder's output read
// back by us and by Pillow.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/codecs.h"
#include "codecs/missing_rows.h"
#include "codecs/png_writer.h"
#include "color.h"
#include "engine.h"
#include "row_shrink.h"
#include "support/files.h"
#include "support/fixture_files.h"
#include "support/png_chunks.h"

using lumetta::codec::Code;

using namespace lumetta::engine;
using lumetta::codec::kPngCodec;
using lumetta::codec::RowShrinker;
using lumetta::codec::kMissingPixel;
using lumetta::codec::PngRowWriter;
using lumetta::codec::ConvertToSrgb;
using lumetta::test::CompareRgba;
using lumetta::test::DecodeBytes;
using lumetta::test::TempDir;
using lumetta::test::TestPicture;
using lumetta::test::ToRgba;
using lumetta::test::Chunk;
using lumetta::test::Put32;
using lumetta::codec::Result;

namespace {

using Bytes = std::vector<uint8_t>;

// A PNG to write: samples are given at the file's bit depth, `channels`
// per pixel, row by row.
struct PngLayout {
    const char *name;
    int width, height;
    uint8_t colorType, depth;
    bool interlace;
    Bytes palette;  // RGB triples
    Bytes trns;     // the tRNS chunk's bytes as stored
    std::vector<uint16_t> samples;
};

int ChannelsOf(uint8_t colorType) { return colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1; }

// Packs one row of samples at the bit depth (big-endian, MSB first).
Bytes PackRow(const PngLayout &p, const std::vector<uint16_t> &row) {
    Bytes out;
    if (p.depth == 16) {
        for (uint16_t v : row) out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    } else if (p.depth == 8) {
        for (uint16_t v : row) out.push_back(uint8_t(v));
    } else {
        out.assign((row.size() * p.depth + 7) / 8, 0);
        for (size_t i = 0; i < row.size(); ++i)
            out[i * p.depth / 8] |= uint8_t(row[i] << (8 - p.depth - int(i * p.depth % 8)));
    }
    return out;
}

int PaethPredictor(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filters a packed row with filter type `f` against the row above.
Bytes FilterRow(int f, const Bytes &row, const Bytes &prev, size_t bpp) {
    Bytes out{uint8_t(f)};
    for (size_t i = 0; i < row.size(); ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev.empty() ? 0 : prev[i],
                  c = (i >= bpp && !prev.empty()) ? prev[i - bpp] : 0;
        const int predicted = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? PaethPredictor(a, b, c) : 0;
        out.push_back(uint8_t(row[i] - predicted));
    }
    return out;
}

// Writes the file: every row takes the next of the five filters, and the
// image data is split over IDAT chunks of 100 bytes.
Bytes WritePng(const PngLayout &p, const std::vector<Bytes> &extraChunks = {}) {
    Bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    Bytes ihdr;
    Put32(ihdr, uint32_t(p.width));
    Put32(ihdr, uint32_t(p.height));
    ihdr.insert(ihdr.end(), {p.depth, p.colorType, 0, 0, uint8_t(p.interlace ? 1 : 0)});
    Chunk(png, "IHDR", ihdr);
    for (const Bytes &c : extraChunks) png.insert(png.end(), c.begin(), c.end());
    if (!p.palette.empty()) Chunk(png, "PLTE", p.palette);
    if (!p.trns.empty()) Chunk(png, "tRNS", p.trns);

    const int ch = ChannelsOf(p.colorType);
    const size_t bpp = std::max<size_t>(1, size_t(ch) * p.depth / 8);
    struct Pass {
        int x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = p.interlace ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                                                     {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                                                     {0, 1, 1, 2}}
                                                 : std::vector<Pass>{{0, 0, 1, 1}};
    Bytes raw;
    int filter = 0;
    for (const Pass &pass : passes) {
        Bytes prev;
        for (int y = pass.y0; y < p.height; y += pass.dy) {
            std::vector<uint16_t> row;
            for (int x = pass.x0; x < p.width; x += pass.dx)
                for (int c = 0; c < ch; ++c) row.push_back(p.samples[(size_t(y) * p.width + x) * ch + c]);
            if (row.empty()) continue;
            const Bytes packed = PackRow(p, row);
            const Bytes filtered = FilterRow(filter++ % 5, packed, prev, bpp);
            raw.insert(raw.end(), filtered.begin(), filtered.end());
            prev = packed;
        }
    }
    uLongf size = compressBound(uLong(raw.size()));
    Bytes z(size);
    compress2(z.data(), &size, raw.data(), uLong(raw.size()), 6);
    for (size_t at = 0; at < size; at += 100)
        Chunk(png, "IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min<size_t>(at + 100, size))));
    Chunk(png, "IEND", {});
    return png;
}

// The pixels the file means, worked out from the samples: R, G, B, A rows.
Bytes Expected(const PngLayout &p) {
    const int ch = ChannelsOf(p.colorType);
    const int max = (1 << p.depth) - 1;
    auto to8 = [&](uint32_t v) { return uint8_t(p.depth == 16 ? (v * 255 + 32767) / 65535 : v * 255 / max); };
    auto be16 = [&](size_t i) { return uint16_t((p.trns[i] << 8) | p.trns[i + 1]); };
    Bytes out;
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i) {
        const uint16_t *s = &p.samples[i * ch];
        uint8_t px[4];
        switch (p.colorType) {
            case 0:
                px[0] = px[1] = px[2] = to8(s[0]);
                px[3] = (!p.trns.empty() && s[0] == be16(0)) ? 0 : 255;
                break;
            case 2:
                for (int c = 0; c < 3; ++c) px[c] = to8(s[c]);
                px[3] = (!p.trns.empty() && s[0] == be16(0) && s[1] == be16(2) && s[2] == be16(4)) ? 0 : 255;
                break;
            case 3:
                for (int c = 0; c < 3; ++c) px[c] = p.palette[s[0] * 3 + c];
                px[3] = s[0] < p.trns.size() ? p.trns[s[0]] : 255;
                break;
            case 4:
                px[0] = px[1] = px[2] = to8(s[0]);
                px[3] = to8(s[1]);
                break;
            default:
                for (int c = 0; c < 4; ++c) px[c] = to8(s[c]);
        }
        out.insert(out.end(), px, px + 4);
    }
    return out;
}

uint32_t Next(uint32_t &state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Samples drawn from `values` when given (so that tRNS keys occur), else
// over the whole range of the depth.
PngLayout Make(const char *name, uint8_t colorType, uint8_t depth, bool interlace, int w = 37, int h = 23,
             std::vector<uint16_t> values = {}) {
    PngLayout p{name, w, h, colorType, depth, interlace, {}, {}, {}};
    uint32_t state = uint32_t(colorType * 131 + depth * 7 + (interlace ? 1 : 0) + w);
    const int ch = ChannelsOf(colorType);
    const uint32_t range = 1u << depth;
    for (size_t i = 0; i < size_t(w) * h * ch; ++i)
        p.samples.push_back(values.empty() ? uint16_t(Next(state) % range) : values[Next(state) % values.size()]);
    if (colorType == 3) {
        for (uint32_t i = 0; i < range * 3; ++i) p.palette.push_back(uint8_t(Next(state)));
    }
    return p;
}

std::vector<PngLayout> Table() {
    std::vector<PngLayout> t;
    for (bool il : {false, true}) {
        for (uint8_t d : {1, 2, 4, 8, 16}) t.push_back(Make("grey", 0, d, il));
        t.push_back(Make("rgb8", 2, 8, il));
        t.push_back(Make("rgb16", 2, 16, il));
        for (uint8_t d : {1, 2, 4, 8}) t.push_back(Make("palette", 3, d, il));
        t.push_back(Make("grey-alpha8", 4, 8, il));
        t.push_back(Make("grey-alpha16", 4, 16, il));
        t.push_back(Make("rgba8", 6, 8, il));
        t.push_back(Make("rgba16", 6, 16, il));

        PngLayout g = Make("grey2+key", 0, 2, il);
        g.trns = {0, 2};
        t.push_back(g);
        g = Make("grey8+key", 0, 8, il, 37, 23, {0, 9, 128, 255});
        g.trns = {0, 9};
        t.push_back(g);
        g = Make("grey16+key", 0, 16, il, 37, 23, {0, 0x1234, 0x1299, 65535});
        g.trns = {0x12, 0x34};  // 0x1299 has the same high byte and stays opaque
        t.push_back(g);
        g = Make("rgb8+key", 2, 8, il, 37, 23, {0, 7, 200});
        g.trns = {0, 7, 0, 200, 0, 0};
        t.push_back(g);
        g = Make("rgb16+key", 2, 16, il, 37, 23, {0, 0x0107, 0x0100});
        g.trns = {0x01, 0x07, 0x01, 0x00, 0, 0};
        t.push_back(g);
        g = Make("palette8+trns", 3, 8, il);
        g.trns = {0, 40, 255, 128, 3};  // shorter than the palette: the rest opaque
        t.push_back(g);
        g = Make("palette4+trns", 3, 4, il);
        g.trns = Bytes(16, 77);
        t.push_back(g);
        // Adam7 passes that are empty or one pixel wide.
        t.push_back(Make("rgb8-tiny", 2, 8, il, 3, 2));
        t.push_back(Make("palette1-column", 3, 1, il, 1, 9));
    }
    return t;
}

std::string Describe(const PngLayout &p) {
    return std::string(p.name) + " depth " + std::to_string(p.depth) + (p.interlace ? " interlaced" : "") + " " +
           std::to_string(p.width) + "x" + std::to_string(p.height);
}

TEST(PngDecode, EveryColourTypeAndDepthMatchesTheSamplesAndPillow) {
    TempDir dir;
    int n = 0;
    for (const PngLayout &p : Table()) {
        SCOPED_TRACE(Describe(p));
        const Bytes file = WritePng(p);
        const auto d = DecodeBytes(kPngCodec, file);
        ASSERT_TRUE(d.probed);
        ASSERT_EQ(d.header, Code::Ok);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.info.width, p.width);
        EXPECT_EQ(d.info.height, p.height);
        const bool alpha = p.colorType == 4 || p.colorType == 6 || !p.trns.empty();
        EXPECT_EQ(d.info.hasAlpha, alpha);
        EXPECT_EQ(d.pixels.opaque_format(), !alpha);
        EXPECT_EQ(CompareRgba(d.pixels, Expected(p), p.width, p.height, 0), "");

        // Pillow reads 16-bit colour by its high byte and 16-bit grey not as
        // 8-bit at all, and it matches a tRNS key against the 8-bit values it
        // made of samples below or above 8 bits (the file means the samples).
        if (p.depth == 16 && p.colorType == 0) continue;
        if (p.depth != 8 && p.colorType != 3 && !p.trns.empty()) continue;
        const std::string path = dir / (std::to_string(n++) + ".png");
        lumetta::test::WriteBytes(path, std::string(file.begin(), file.end()));
        int w = 0, h = 0;
        std::string error;
        const Bytes pillow = lumetta::test::PillowRgba(path, &w, &h, &error);
        if (pillow.empty()) GTEST_SKIP() << "Pillow unavailable: " << error;
        EXPECT_EQ(CompareRgba(d.pixels, pillow, w, h, p.depth == 16 ? 1 : 0), "");
    }
}

Surface DecodeWith(const Bytes &file, const DecodeOptions &options, Result *status) {
    Surface s;
    std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kPngCodec, file, status);
    if (*status == Code::Ok) *status = decoder->Decode(options, &s);
    return s;
}

// The whole decode box-averaged by the row shrinker: what a shrunk decode
// must give.
Surface ShrunkReference(const Surface &whole, int shrink, int rows) {
    lumetta::codec::RowShrinker shrinker;
    Surface out;
    EXPECT_EQ(shrinker.Start(whole.width, rows, shrink, whole.format, &out), Code::Ok);
    for (int y = 0; y < rows; ++y) shrinker.Add(whole.row(y));
    shrinker.Finish();
    return out;
}

std::string SamePixels(const Surface &a, const Surface &b) {
    if (a.width != b.width || a.height != b.height || a.format != b.format)
        return "shape " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " + std::to_string(b.width) +
               "x" + std::to_string(b.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.row(y)[x] != b.row(y)[x]) return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

// Shrink-on-load and top-rows-only decodes give what the whole decode gives,
// shrunk or cut, over every layout (interlaced ones are decoded whole and
// then shrunk) and over a file cut short.
TEST(PngDecode, ShrunkAndTopRowDecodesMatchTheWholeDecode) {
    std::vector<PngLayout> layouts = Table();
    layouts.push_back(Make("rgba8-large", 6, 8, false, 301, 203));
    for (const PngLayout &p : layouts) {
        SCOPED_TRACE(Describe(p));
        const Bytes file = WritePng(p);
        Result status;
        const Surface whole = DecodeWith(file, DecodeOptions{}, &status);
        ASSERT_EQ(status, Code::Ok);
        for (int shrink : {2, 4, 8, 64}) {
            DecodeOptions o;
            o.shrink = shrink;
            EXPECT_EQ(SamePixels(DecodeWith(file, o, &status), ShrunkReference(whole, shrink, whole.height)), "")
                << "shrink " << shrink;
            if (p.interlace) continue;
            o.maxRows = 3;
            const int rows = std::min(whole.height, 3 * shrink);
            EXPECT_EQ(SamePixels(DecodeWith(file, o, &status), ShrunkReference(whole, shrink, rows)), "")
                << "shrink " << shrink << ", 3 rows";
        }
    }
    // Cut short: the shrunk rows the file holds match, the rest are the fill.
    const PngLayout p = Make("rgb8", 2, 8, false, 64, 64);
    const Bytes file = WritePng(p);
    const Bytes part(file.begin(), file.begin() + long(file.size() / 2));
    Result status;
    const Surface cut = DecodeWith(part, DecodeOptions{}, &status);
    int rows = 0;
    while (rows < 64 && cut.row(rows)[0] != kMissingPixel) ++rows;
    ASSERT_GT(rows, 8);
    ASSERT_EQ(status, Result::Incomplete(rows));
    DecodeOptions o;
    o.shrink = 4;
    const Surface shrunk = DecodeWith(part, o, &status);
    // Block rows count when all their rows were decoded.
    ASSERT_EQ(status, Result::Incomplete(rows / 4));
    const Surface reference = ShrunkReference(cut, 4, rows);
    ASSERT_EQ(shrunk.height, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(shrunk.row(y)[x], y < reference.height ? reference.row(y)[x] : kMissingPixel) << x << "," << y;
}

Bytes PhysChunk(uint32_t x, uint32_t y, uint8_t unit) {
    Bytes data, chunk;
    Put32(data, x);
    Put32(data, y);
    data.push_back(unit);
    Chunk(chunk, "pHYs", data);
    return chunk;
}

TEST(PngHeader, ResolutionFromPhys) {
    struct Case {
        uint32_t x, y;
        uint8_t unit;
        float dpiX, dpiY;
    } cases[] = {
        {3779, 3779, 1, 95.9866f, 95.9866f}, {3780, 3780, 1, 96.012f, 96.012f}, {11811, 3780, 1, 299.9994f, 96.012f},
        {3000, 3000, 0, 96.0f, 96.0f},       {0, 0, 1, 96.0f, 96.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " unit " + std::to_string(c.unit));
        const Bytes file = WritePng(Make("rgb8", 2, 8, false, 4, 4), {PhysChunk(c.x, c.y, c.unit)});
        const auto d = DecodeBytes(kPngCodec, file);
        ASSERT_EQ(d.header, Code::Ok);
        EXPECT_NEAR(d.info.dpiX, c.dpiX, 0.0005);
        EXPECT_NEAR(d.info.dpiY, c.dpiY, 0.0005);
    }
    const auto none = DecodeBytes(kPngCodec, WritePng(Make("rgb8", 2, 8, false, 4, 4)));
    EXPECT_EQ(none.info.dpiX, 96.0f);
}

TEST(PngHeader, OrientationFromExif) {
    // A big-endian TIFF structure with one field: Orientation (0x0112) = 6.
    const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes chunk;
    Chunk(chunk, "eXIf", exif);
    const auto d = DecodeBytes(kPngCodec, WritePng(Make("rgb8", 2, 8, false, 5, 3), {chunk}));
    ASSERT_EQ(d.header, Code::Ok);
    EXPECT_EQ(d.info.orientation, 6);
    // Stored orientation: the decoder leaves turning to the engine.
    EXPECT_EQ(d.pixels.width, 5);
}

TEST(PngHeader, ReadsOnlyTheChunksBeforeTheImageData) {
    // The header read succeeds on a file that ends early in its image data;
    // with no image data at all the file is refused.
    Bytes file = WritePng(Make("rgba8", 6, 8, false, 300, 200), {PhysChunk(5906, 5906, 1)});
    const size_t idat = 8 + 25 + 21;
    ASSERT_EQ(std::memcmp(&file[idat + 4], "IDAT", 4), 0);
    ImageInfo info;
    for (size_t cut : {idat, idat + 8 + 400}) {
        Bytes part(file.begin(), file.begin() + long(cut));
        Result header;
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kPngCodec, part, &header);
        info = decoder ? decoder->Info() : ImageInfo();
        EXPECT_EQ(header == Code::Ok, cut != idat) << cut;
    }
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 200);
    EXPECT_TRUE(info.hasAlpha);
    EXPECT_NEAR(info.dpiX, 150.0124f, 0.0005);
}

// Complete rows of `rowBytes` (and a filter byte) that the image data of a
// possibly cut-short PNG inflates to.
int RowsHeld(const Bytes &png, size_t rowBytes) {
    Bytes data;
    for (size_t pos = 8; pos + 8 <= png.size();) {
        const size_t length = (size_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            data.insert(data.end(), png.begin() + long(pos + 8),
                        png.begin() + long(std::min(png.size(), pos + 8 + length)));
        pos += 12 + length;
    }
    z_stream z{};
    inflateInit(&z);
    Bytes out(1 << 20);
    z.next_in = data.data();
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    const size_t got = out.size() - z.avail_out;
    inflateEnd(&z);
    return int(got / (rowBytes + 1));
}

// Damaged data: the rows before the damage come out as in the whole file,
// the rest is the missing-row fill, and nothing crashes at any cut.
TEST(PngDecode, TruncatedAndDamagedFilesGiveDefinedPixels) {
    for (bool interlace : {false, true}) {
        for (uint8_t type : {uint8_t(2), uint8_t(6)}) {
            SCOPED_TRACE(std::string(interlace ? "interlaced " : "") + (type == 2 ? "rgb" : "rgba"));
            const PngLayout p = Make("cut", type, 8, interlace, 64, 64);
            const Bytes file = WritePng(p);
            const auto whole = DecodeBytes(kPngCodec, file);
            ASSERT_EQ(whole.decode, Code::Ok);
            const size_t idat = 8 + 25;
            int lastGood = 0;
            for (size_t cut = idat + 40; cut < file.size(); cut += 97) {
                const Bytes part(file.begin(), file.begin() + long(cut));
                const auto d = DecodeBytes(kPngCodec, part);
                ASSERT_EQ(d.pixels.width, 64);
                ASSERT_EQ(d.pixels.height, 64);
                if (interlace) {
                    // No row is whole before the last pass.
                    ASSERT_TRUE(d.decode == Result::Incomplete(0) || d.decode == Code::Ok) << "cut at " << cut;
                    continue;
                }
                // Rows come whole or not at all: the rows that made it are
                // exact, every row after them is the fill.
                const uint32_t fill = kMissingPixel;
                int good = 0;
                while (good < 64 && std::memcmp(d.pixels.row(good), whole.pixels.row(good), 64 * 4) == 0) ++good;
                for (int y = good; y < 64; ++y)
                    for (int x = 0; x < 64; ++x) ASSERT_EQ(d.pixels.row(y)[x], fill) << "cut " << cut << " row " << y;
                // The result says how many rows made it.
                ASSERT_EQ(d.decode, good < 64 ? Result::Incomplete(good) : Result(Code::Ok)) << "cut " << cut;
                EXPECT_GE(good, lastGood) << cut;
                // Every row the bytes hold is kept.
                EXPECT_GE(good, std::min(64, RowsHeld(part, 64 * size_t(type == 2 ? 3 : 4)))) << "cut " << cut;
                lastGood = good;
            }
            if (!interlace) {
                EXPECT_GE(lastGood, 60);
            }
            // Flipped bytes in the image data.
            Bytes bad = file;
            for (size_t i = idat + 60; i < bad.size() - 12; i += 50) bad[i] ^= 0x5A;
            const auto d = DecodeBytes(kPngCodec, bad);
            EXPECT_EQ(d.pixels.width, d.decode.delivered() ? 64 : 0) << d.decode;
        }
    }
}

Bytes IccpOf(const Bytes &profile);

// A profile whose header claims `declaredSize` bytes, followed by zeros.
Bytes IccpChunk(uint32_t declaredSize, size_t actualBytes) {
    Bytes profile(actualBytes, 0);
    for (int s = 0; s < 4; ++s) profile[size_t(s)] = uint8_t(declaredSize >> (24 - 8 * s));
    return IccpOf(profile);
}

// Offset of the first chunk of this type, or 0.
size_t FindChunk(const Bytes &png, const char *type) {
    for (size_t pos = 8; pos + 12 <= png.size(); pos += 12 + ((size_t(png[pos]) << 24) | (png[pos + 1] << 16) |
                                                             (png[pos + 2] << 8) | png[pos + 3]))
        if (std::memcmp(&png[pos + 4], type, 4) == 0) return pos;
    return 0;
}

// Recomputes the CRC of the chunk at `pos` after its data was changed.
void Reseal(Bytes &png, size_t pos) {
    const size_t length = (size_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    const uint32_t crc = uint32_t(crc32(0, &png[pos + 4], uInt(length + 4)));
    for (int i = 0; i < 4; ++i) png[pos + 8 + length + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
}

// Sets the declared size in IHDR, with a valid CRC.
Bytes Declaring(Bytes png, uint32_t width, uint32_t height) {
    for (int i = 0; i < 4; ++i) {
        png[16 + size_t(i)] = uint8_t(width >> (24 - 8 * i));
        png[20 + size_t(i)] = uint8_t(height >> (24 - 8 * i));
    }
    Reseal(png, 8);
    return png;
}

// Files the header read refuses, and the decode with it: what GetImageInfo
// accepts is what decodes.
TEST(PngDecode, RefusedAtTheHeaderAsAtTheDecode) {
    const PngLayout small = Make("rgb8", 2, 8, false, 8, 8);
    const Bytes good = WritePng(small);
    PngLayout noPalette = Make("palette", 3, 8, false, 4, 4);
    noPalette.palette.clear();
    auto flipped = [&](const char *type, size_t at) {
        Bytes b = good;
        b[FindChunk(b, type) + at] ^= 0x10;
        return b;
    };
    Bytes noData = good;
    noData.erase(noData.begin() + long(FindChunk(noData, "IDAT")), noData.end() - 12);
    Bytes badPalette = WritePng(Make("palette", 3, 8, false, 4, 4));
    badPalette[FindChunk(badPalette, "PLTE") + 8] ^= 1;
    Bytes secondHeader = good;
    secondHeader.insert(secondHeader.begin() + 33, good.begin() + 8, good.begin() + 33);
    const Code large = Code::TooLarge, bad = Code::BadHeader;
    const struct {
        const char *name;
        Bytes file;
        Code refusal;  // the header read's, and the decode's of the same file
    } cases[] = {
        {"beyond the engine's size limit", Declaring(good, 65536, 65536), large},
        {"16000 x 16000 from a few hundred bytes of image data", Declaring(good, 16000, 16000), large},
        {"IHDR data fails its CRC", flipped("IHDR", 8 + 3), bad},
        {"IHDR CRC itself damaged", flipped("IHDR", 8 + 13), bad},
        {"PLTE fails its CRC", badPalette, bad},
        {"IDAT fails its CRC", flipped("IDAT", 8 + 50), bad},
        {"palette image without a palette", WritePng(noPalette), bad},
        {"no image data", noData, bad},
        {"a second IHDR", secondHeader, bad},
    };
    ASSERT_EQ(DecodeBytes(kPngCodec, good).decode, Code::Ok);
    for (const auto &c : cases) {
        const auto d = DecodeBytes(kPngCodec, c.file);
        EXPECT_EQ(d.header.code(), c.refusal) << c.name;
    }
}

// Damage that is not refused: an ancillary chunk with a bad CRC is passed
// over, and the image decodes as without it.
TEST(PngDecode, AncillaryChunkWithBadCrcIsIgnored) {
    const PngLayout p = Make("rgb8", 2, 8, false, 8, 8);
    Bytes file = WritePng(p, {PhysChunk(5906, 5906, 1)});
    file[FindChunk(file, "pHYs") + 8] ^= 1;
    const auto d = DecodeBytes(kPngCodec, file);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.info.dpiX, 96.0f);
    EXPECT_EQ(CompareRgba(d.pixels, Expected(p), 8, 8, 0), "");
}

TEST(PngDecode, HostileHeadersAreRefusedOrIgnored) {
    lumetta::test::Decoded d;
    // A profile that claims 1 GB and one that is garbage: ignored, pixels kept.
    const PngLayout p = Make("rgb8", 2, 8, false, 8, 8);
    for (const Bytes &chunk : {IccpChunk(1u << 30, 1000), IccpChunk(1000, 1000)}) {
        d = DecodeBytes(kPngCodec, WritePng(p, {chunk}));
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(CompareRgba(d.pixels, Expected(p), 8, 8, 0), "");
    }

    // Image data padded far beyond what its pixels need: the pixels still
    // come out, without the padding being gathered.
    {
        Bytes padded = WritePng(p);
        Bytes junk;
        Chunk(junk, "IDAT", Bytes(300000, 0));
        padded.insert(padded.end() - 12, junk.begin(), junk.end());
        d = DecodeBytes(kPngCodec, padded);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(CompareRgba(d.pixels, Expected(p), 8, 8, 0), "");
    }

    // Invalid IHDR fields and a missing palette.
    for (auto [type, depth] : {std::pair<uint8_t, uint8_t>{2, 4}, {3, 16}, {7, 8}, {6, 1}}) {
        PngLayout q = Make("rgb8", 2, 8, false, 2, 2);
        q.colorType = type;
        q.depth = depth;
        EXPECT_EQ(DecodeBytes(kPngCodec, WritePng(q)).header, Code::BadHeader) << int(type) << "/" << int(depth);
    }
    PngLayout noPalette = Make("palette", 3, 8, false, 4, 4);
    noPalette.palette.clear();
    EXPECT_EQ(DecodeBytes(kPngCodec, WritePng(noPalette)).header, Code::BadHeader);
}

Bytes IccpOf(const Bytes &profile) {
    uLongf size = compressBound(uLong(profile.size()));
    Bytes z(size);
    compress2(z.data(), &size, profile.data(), uLong(profile.size()), 9);
    Bytes data = {'p', 0, 0};
    data.insert(data.end(), z.begin(), z.begin() + long(size));
    Bytes chunk;
    Chunk(chunk, "iCCP", data);
    return chunk;
}

// An embedded profile is honoured: the pixels are those of the plain file
// taken from the profile's space to sRGB; an sRGB profile changes nothing.
TEST(PngDecode, EmbeddedProfileConvertsToSrgb) {
    const Bytes wide = lumetta::test::ReadBytes("/usr/share/color/icc/ghostscript/a98.icc");
    const Bytes srgb = lumetta::test::ReadBytes("/usr/share/color/icc/ghostscript/srgb.icc");
    if (wide.empty() || srgb.empty()) GTEST_SKIP() << "no ICC profiles installed";
    for (uint8_t type : {uint8_t(2), uint8_t(6)}) {
        const PngLayout p = Make("rgb8", type, 8, false, 16, 16);
        auto plain = DecodeBytes(kPngCodec, WritePng(p));
        ASSERT_EQ(plain.decode, Code::Ok);
        const auto tagged = DecodeBytes(kPngCodec, WritePng(p, {IccpOf(wide)}));
        ASSERT_EQ(tagged.decode, Code::Ok);
        EXPECT_NE(ToRgba(tagged.pixels), ToRgba(plain.pixels));
        const auto same = DecodeBytes(kPngCodec, WritePng(p, {IccpOf(srgb)}));
        EXPECT_EQ(ToRgba(same.pixels), ToRgba(plain.pixels));
        ASSERT_TRUE(ConvertToSrgb(plain.pixels, wide.data(), wide.size()));
        EXPECT_EQ(ToRgba(tagged.pixels), ToRgba(plain.pixels));
    }
}

uint32_t PhysOf(const Bytes &png) {
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t len = (uint32_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "pHYs", 4) == 0)
            return (uint32_t(png[pos + 8]) << 24) | (png[pos + 9] << 16) | (png[pos + 10] << 8) | png[pos + 11];
        pos += 12 + len;
    }
    return 0;
}

// An encoded file decodes to exactly `picture`, through us and, written to
// `path`, through Pillow; *dpiY receives the vertical resolution we read.
void ExpectDecodesTo(const Bytes &png, const Surface &picture, const std::string &path, float *dpiY = nullptr) {
    const auto d = DecodeBytes(kPngCodec, png);
    ASSERT_EQ(d.decode, Code::Ok);
    if (dpiY) *dpiY = d.info.dpiY;
    EXPECT_EQ(CompareRgba(d.pixels, ToRgba(picture), picture.width, picture.height, 0), "");
    lumetta::test::WriteBytes(path, std::string(png.begin(), png.end()));
    int pw = 0, ph = 0;
    std::string error;
    const Bytes pillow = lumetta::test::PillowRgba(path, &pw, &ph, &error);
    if (pillow.empty()) GTEST_SKIP() << error;
    EXPECT_EQ(CompareRgba(d.pixels, pillow, pw, ph, 0), "");
}

// Encoding: RGB when opaque, RGBA otherwise, pHYs from the resolution, and
// the pixels come back exactly, through us and through Pillow.
TEST(PngEncode, RoundTripsOverOddSizes) {
    TempDir dir;
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}, {64, 33}};
    int n = 0;
    for (auto [w, h] : sizes) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (alpha ? " alpha" : ""));
            const Surface picture = TestPicture(w, h, alpha, uint32_t(w * 31 + h));
            Bytes out;
            ASSERT_EQ(EncodeWith(kPngCodec, picture, 96.0f, 300.0f, EncodeOptions{}, &out), Code::Ok);
            ASSERT_GT(out.size(), 33u);
            // 1x1 with alpha may draw an opaque pixel: the colour type follows the pixels.
            bool translucent = false;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) translucent |= (picture.row(y)[x] >> 24) != 255;
            EXPECT_EQ(out[25], translucent ? 6 : 2);
            EXPECT_EQ(PhysOf(out), 3780u);
            float dpiY = 0;
            ExpectDecodesTo(out, picture, dir / (std::to_string(n++) + ".png"), &dpiY);
            EXPECT_NEAR(dpiY, 299.9994f, 0.001);
        }
    }
}

// Bands of noise and of flat colour and gradients, so that the compressor's
// settings change between rows many times and the data spans several IDAT
// chunks: every pixel comes back, from our decoder and from Pillow.
TEST(PngEncode, PhotographicAndFlatBandsRoundTrip) {
    TempDir dir;
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha" : "opaque");
        const int w = 1001, h = 700;
        Surface picture;
        ASSERT_EQ(Surface::Allocate(w, h, PixelLayout::Straight, &picture), Code::Ok);
        uint32_t state = 7;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                state = state * 1664525u + 1013904223u;
                const bool noisy = (y / 37) % 2 == 0;
                const uint32_t a = alpha ? (noisy ? state >> 24 : uint32_t(x * 255 / w)) : 255;
                picture.row(y)[x] = (a << 24) | (noisy ? (state >> 8) & 0xFFFFFF : uint32_t(x / 50) * 0x010203u);
            }
        Bytes out;
        ASSERT_EQ(EncodeWith(kPngCodec, picture, 96.0f, 96.0f, EncodeOptions{}, &out), Code::Ok);
        int chunks = 0;
        for (size_t pos = 8; pos + 12 <= out.size();) {
            const size_t length = (size_t(out[pos]) << 24) | (out[pos + 1] << 16) | (out[pos + 2] << 8) | out[pos + 3];
            chunks += std::memcmp(&out[pos + 4], "IDAT", 4) == 0;
            pos += 12 + length;
        }
        EXPECT_GT(chunks, 2);
        ExpectDecodesTo(out, picture, dir / (alpha ? "a.png" : "o.png"));
    }
}

// The row writer refuses rows past the height and a file short of rows,
// and a sink that fails (a full disk) fails the writing.
TEST(PngEncode, RowWriterKeepsToItsRows) {
    const uint32_t row[3] = {0xFF102030u, 0xFF405060u, 0xFF708090u};
    Bytes out;
    PngRowWriter writer;
    ASSERT_EQ(writer.Start(3, 2, false, 96.0f, 96.0f, PngRowWriter::AppendToVector, &out), Code::Ok);
    EXPECT_EQ(writer.AddRow(row, false), Code::Ok);
    EXPECT_NE(writer.Finish(), Code::Ok);  // one row of two
    ASSERT_EQ(writer.Start(3, 1, false, 96.0f, 96.0f, PngRowWriter::AppendToVector, &(out = Bytes())), Code::Ok);
    EXPECT_EQ(writer.AddRow(row, false), Code::Ok);
    EXPECT_NE(writer.AddRow(row, false), Code::Ok);  // past the height
    EXPECT_EQ(writer.Finish(), Code::Ok);
    const auto d = DecodeBytes(kPngCodec, out);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.row(0)[2], 0xFF708090u);

    // A sink that takes the signature and header, then fails.
    struct Limited {
        size_t left;
    } limited{60};
    auto sink = [](void *context, const uint8_t *, size_t n) {
        auto *l = static_cast<Limited *>(context);
        if (n > l->left) return false;
        l->left -= n;
        return true;
    };
    const Surface picture = TestPicture(300, 300, false, 3);
    ASSERT_EQ(writer.Start(300, 300, false, 96.0f, 96.0f, sink, &limited), Code::Ok);
    Result s = Code::Ok;
    for (int y = 0; y < 300 && s == Code::Ok; ++y) s = writer.AddRow(picture.row(y), false);
    if (s == Code::Ok) s = writer.Finish();
    EXPECT_NE(s, Code::Ok);
}

// Rows as wide as the engine holds are written (libpng's own default stops
// at a million pixels).
TEST(PngEncode, WidestRowTheEngineHolds) {
    Surface s;
    ASSERT_EQ(Surface::Allocate(kMaxSide, 2, PixelLayout::Opaque24, &s), Code::Ok);
    s.row(1)[kMaxSide - 1] = 0xFF123456u;
    Bytes out;
    ASSERT_EQ(EncodeWith(kPngCodec, s, 96.0f, 96.0f, EncodeOptions{}, &out), Code::Ok);
    const auto d = DecodeBytes(kPngCodec, out);
    ASSERT_EQ(d.decode, Code::Ok);
    ASSERT_EQ(d.pixels.width, kMaxSide);
    EXPECT_EQ(d.pixels.row(1)[kMaxSide - 1], 0xFF123456u);
}

TEST(PngEncode, PremultipliedPixelsAreWrittenStraight) {
    Surface s;
    ASSERT_EQ(Surface::Allocate(2, 1, PixelLayout::Premultiplied, &s), Code::Ok);
    s.row(0)[0] = 0x80400000u;  // half-transparent red at half intensity
    s.row(0)[1] = 0xFF00FF00u;
    Bytes out;
    ASSERT_EQ(EncodeWith(kPngCodec, s, 96.0f, 96.0f, EncodeOptions{}, &out), Code::Ok);
    const auto d = DecodeBytes(kPngCodec, out);
    ASSERT_EQ(d.decode, Code::Ok);
    EXPECT_EQ(d.pixels.row(0)[0], 0x80800000u);
    EXPECT_EQ(d.pixels.row(0)[1], 0xFF00FF00u);
}

}  // namespace

// Every frame of an animation the writer made, as the frame reader shows it:
// the frames given, then the same through files with bytes changed or cut.
TEST(PngAnimation, FramesWrittenReadBackAndDamagedFilesNeverCrash) {
    using lumetta::codec::AnimationWriter;
    using lumetta::codec::FrameCursor;
    using lumetta::codec::FrameTable;
    const int w = 23, h = 17;
    std::vector<Surface> frames;
    for (uint32_t k = 0; k < 4; ++k) {
        frames.push_back(TestPicture(w, h, k % 2 == 1, 7 + k));
        // Unchanged parts, so that later frames are rectangles of the canvas.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (k > 0 && (x < 5 || y > 12)) frames[k].row(y)[x] = frames[0].row(y)[x] | 0xFF000000u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (frames[k].opaque_format()) frames[k].row(y)[x] |= 0xFF000000u;
    }
    std::unique_ptr<AnimationWriter> writer;
    ASSERT_EQ(kPngCodec.Writer()->StartAnimation(2, &writer), Code::Ok);
    for (size_t k = 0; k < frames.size(); ++k) ASSERT_EQ(writer->Add(frames[k], int(10 * k + 5)), Code::Ok);
    std::vector<uint8_t> file;
    ASSERT_EQ(writer->Finish(&file), Code::Ok);

    // Reads the frame table and every frame; "" when each frame is the
    // canvas's size (and, for `expected`, equal to it).
    auto readAll = [&](const std::vector<uint8_t> &bytes, const std::vector<Surface> *expected, FrameTable *table) {
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kPngCodec, bytes);
        if (!decoder) return std::string();
        const lumetta::codec::ImageInfo &info = decoder->Info();
        if (decoder->ReadFrames(table) != Code::Ok || table->count < 2) return std::string();
        std::unique_ptr<FrameCursor> cursor;
        if (decoder->OpenFrames(&cursor) != Code::Ok) return std::string();
        for (int k = 0; k < table->count; ++k) {
            Surface frame;
            if (cursor->Next(&frame) != Code::Ok) return std::string();
            if (cursor->Index() != k || frame.width != info.width || frame.height != info.height)
                return "frame " + std::to_string(k) + " is not the canvas";
            if (expected && CompareRgba(frame, ToRgba((*expected)[size_t(k)]), w, h, 0) != "")
                return "frame " + std::to_string(k) + ": " + CompareRgba(frame, ToRgba((*expected)[size_t(k)]), w, h, 0);
        }
        Surface past;
        return cursor->Next(&past) == Code::Ok ? std::string("a frame past the table") : std::string();
    };
    FrameTable table;
    EXPECT_EQ(readAll(file, &frames, &table), "");
    EXPECT_EQ(table.count, 4);
    EXPECT_EQ(table.loopCount, 2);
    EXPECT_EQ(table.delays, (std::vector<int>{5, 15, 25, 35}));

    uint32_t seed = 99;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = file;
        for (int k = 0; k < 3; ++k) {
            seed = seed * 1103515245u + 12345u;
            bytes[(seed >> 8) % bytes.size()] = uint8_t(seed >> 24);
        }
        if (round % 10 == 9) bytes.resize((seed >> 4) % bytes.size());
        FrameTable t;
        EXPECT_EQ(readAll(bytes, nullptr, &t), "") << "round " << round;
    }
}
