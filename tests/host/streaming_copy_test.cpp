// A format copy of a large JPEG or PNG to JPEG, of the JPEG to PNG, of the
// PNG to BMP (its rows placed bottom up as they come) and TIFF, of a
// PNG with alpha or 16-bit samples, and a watermark on a large JPEG, go
// from decoder to encoder a strip of rows at a time: they run in a child process under an address-space limit that the 8000 x 8000 image's
// pixels alone (256 MB) would exceed four times over, and write the picture
// they were given. A rewritten base keeps its resolution in every format.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"
#include "support/png_chunks.h"

using namespace lumetta::test;

namespace {

constexpr int kSide = 8000;
constexpr uint64_t kAddressSpace = 64ull << 20;

// Row y of the picture: a horizontal ramp whose colour changes with y, in
// bands of 500 rows, so that a row out of place or out of order shows.
void RowOf(int y, std::vector<uint8_t> *row) {
    row->resize(size_t(kSide) * 3);
    const int band = y / 500;
    for (int x = 0; x < kSide; ++x) {
        uint8_t *p = row->data() + size_t(x) * 3;
        p[0] = uint8_t(x / 32);
        p[1] = uint8_t(band * 16);
        p[2] = uint8_t(255 - band * 16);
    }
}

std::string BigJpeg(const std::string &path) {
    std::vector<uint8_t> row;
    JpegWriteOptions options;
    options.fullChroma = false;
    options.quality = 75;
    const std::vector<uint8_t> file = WriteJpegRows(
        kSide, kSide, 3,
        [&](int y) {
            RowOf(y, &row);
            return row.data();
        },
        options);
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
}

// The picture as a PNG: 8-bit RGB, or with `alphaFrom` at 0 or above RGBA,
// opaque above that row and half transparent from it on; `deep` makes the
// samples 16-bit (v * 257, which reduces back to v).
std::string BigPng(const std::string &path, int alphaFrom = -1, bool deep = false) {
    const bool alpha = alphaFrom >= 0;
    std::vector<uint8_t> png = {137, 'P', 'N', 'G', 13, 10, 26, 10}, ihdr;
    Put32(ihdr, kSide);
    Put32(ihdr, kSide);
    ihdr.insert(ihdr.end(), {uint8_t(deep ? 16 : 8), uint8_t(alpha ? 6 : 2), 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 1);
    std::vector<uint8_t> row, in, out(1 << 20);
    for (int y = 0; y < kSide; ++y) {
        RowOf(y, &row);
        in.assign(1, 0);  // filter: none
        for (int x = 0; x < kSide; ++x) {
            for (int c = 0; c < (alpha ? 4 : 3); ++c) {
                const uint8_t v = c < 3 ? row[size_t(x) * 3 + c] : uint8_t(y >= alphaFrom ? 128 : 255);
                in.push_back(v);
                if (deep) in.push_back(v);
            }
        }
        z.next_in = in.data();
        z.avail_in = uInt(in.size());
        const int flush = y + 1 == kSide ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            const size_t n = out.size() - z.avail_out;
            if (n > 0) Chunk(png, "IDAT", std::vector<uint8_t>(out.begin(), out.begin() + n));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);
    Chunk(png, "IEND", {});
    WriteBytes(path, std::string(png.begin(), png.end()));
    return path;
}

// The copy's pixels: the ramp and bands of RowOf, within JPEG's error; with
// `alphaFrom` at 0 or above, half transparent from that row on.
void ExpectThePicture(const std::string &path, int alphaFrom = -1) {
    std::optional<Picture> got = ReadPicture(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, kSide);
    ASSERT_EQ(got->height, kSide);
    for (int y : {0, 250, 4321, kSide - 1})
        for (int x : {0, 1000, 5555, kSide - 1}) {
            std::vector<uint8_t> row;
            RowOf(y, &row);
            const uint32_t p = got->at(x, y);
            const uint8_t *want = row.data() + size_t(x) * 3;
            EXPECT_NEAR(int((p >> 16) & 255), want[0], 6) << x << "," << y;
            EXPECT_NEAR(int((p >> 8) & 255), want[1], 6) << x << "," << y;
            EXPECT_NEAR(int(p & 255), want[2], 6) << x << "," << y;
            EXPECT_EQ(p >> 24, alphaFrom >= 0 && y >= alphaFrom ? 128u : 255u) << x << "," << y;
        }
}

TEST(StreamingCopy, LargeJpegAndPngCopyWithinAFewRowsOfMemory) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::string jpeg = BigJpeg(dir / "big.jpg"), png = BigPng(dir / "big.png");
    const std::pair<std::string, std::string> copies[] = {
        {jpeg, dir / "copy.jpg"}, {png, dir / "copy.jpg"}, {jpeg, dir / "copy.png"},
        {png, dir / "copy.bmp"},  {png, dir / "copy.tif"}};
    for (const auto &copy : copies) {
        const std::string &source = copy.first, &target = copy.second;
        SCOPED_TRACE(source + " to " + target);
        const ChildResult r = RunBounded([&] { return lib.CopyImageEx(U16(source), U16(target)) == 1 ? 0 : 1; },
                                         ChildLimits{kAddressSpace, 60.0});
        ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
        if (!SanitizerBuild()) {
            EXPECT_LT(r.peakRssKb, 48 * 1024);
        }
        ExpectThePicture(target);
        std::remove(target.c_str());
    }
}

// A PNG with alpha copied to PNG, BMP and TIFF, and one of 16-bit samples
// to JPEG, stream as well: the first with its translucent rows only at the
// bottom, so that the file is begun as RGB and written again with alpha
// once they show.
TEST(StreamingCopy, LargePngsWithAlphaOrDeepSamplesCopyWithinAFewRowsOfMemory) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    constexpr int kAlphaFrom = 7600;
    const std::string alpha = BigPng(dir / "alpha.png", kAlphaFrom), deep = BigPng(dir / "deep.png", -1, true);
    const struct {
        std::string source, target;
        int alphaFrom;
    } copies[] = {{alpha, dir / "copy.png", kAlphaFrom},
                  {alpha, dir / "copy.bmp", kAlphaFrom},
                  {alpha, dir / "copy.tif", kAlphaFrom},
                  {deep, dir / "copy.jpg", -1}};
    for (const auto &copy : copies) {
        SCOPED_TRACE(copy.source + " to " + copy.target);
        const ChildResult r =
            RunBounded([&] { return lib.CopyImageEx(U16(copy.source), U16(copy.target)) == 1 ? 0 : 1; },
                       ChildLimits{kAddressSpace, 90.0});
        ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
        if (!SanitizerBuild()) {
            EXPECT_LT(r.peakRssKb, 48 * 1024);
        }
        ExpectThePicture(copy.target, copy.alphaFrom);
        std::remove(copy.target.c_str());
    }
}

TEST(StreamingCopy, WatermarkOnALargeJpegIsDrawnAsItsRowsPass) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::string base = BigJpeg(dir / "big.jpg"), mark = dir / "mark.png";
    ASSERT_TRUE(WritePng(mark, Picture(300, 200, 0xFF00FF00u)));
    const ChildResult r = RunBounded([&] { return lib.WriteImage(U16(base), U16(mark), 4000, 4100, 0) == 1 ? 0 : 1; },
                                     ChildLimits{kAddressSpace, 60.0});
    ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
    if (!SanitizerBuild()) {
        EXPECT_LT(r.peakRssKb, 48 * 1024);
    }
    std::optional<Picture> got = ReadPicture(base);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, kSide);
    for (auto [x, y] : {std::pair{4010, 4110}, std::pair{4250, 4250}}) {
        const uint32_t p = got->at(x, y);
        EXPECT_NEAR(int((p >> 8) & 255), 255, 6) << x << "," << y;
        EXPECT_NEAR(int((p >> 16) & 255), 0, 6) << x << "," << y;
    }
    const uint32_t outside = got->at(3990, 4110);
    EXPECT_NEAR(int((outside >> 8) & 255), 8 * 16, 6);
}

// A small PNG of one colour at 300 dpi (pHYs), RGB or RGBA.
std::string PngAt300Dpi(int w, int h, bool alpha) {
    std::vector<uint8_t> png = {137, 'P', 'N', 'G', 13, 10, 26, 10}, ihdr, phys, raw;
    Put32(ihdr, uint32_t(w));
    Put32(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {8, uint8_t(alpha ? 6 : 2), 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    Put32(phys, 11811);  // pixels a metre
    Put32(phys, 11811);
    phys.push_back(1);
    Chunk(png, "pHYs", phys);
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            raw.insert(raw.end(), {0x20, 0x40, 0x80});
            if (alpha) raw.push_back(0x80);
        }
    }
    std::vector<uint8_t> packed(compressBound(uLong(raw.size())));
    uLongf size = uLongf(packed.size());
    compress(packed.data(), &size, raw.data(), uLong(raw.size()));
    packed.resize(size);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", {});
    return std::string(png.begin(), png.end());
}

// A small JPEG at 300 dpi (JFIF density).
std::string JpegAt300Dpi(int w, int h) {
    std::vector<uint8_t> row(size_t(w) * 3, 0x60);
    std::vector<uint8_t> file =
        WriteJpegRows(w, h, 3, [&](int) { return row.data(); }, JpegWriteOptions{});
    // JFIF's APP0 follows the start of image: units, then X and Y density.
    if (file.size() < 18 || file[3] != 0xE0) return "";
    file[13] = 1;
    file[14] = file[16] = 300 >> 8;
    file[15] = file[17] = 300 & 0xFF;
    return std::string(file.begin(), file.end());
}

// The base at 300 dpi, as JPEG (drawn on its own rows), PNG (drawn on a
// canvas) and PNG with alpha (a canvas too): it comes back at 300 dpi.
TEST(StreamingCopy, RewrittenBaseKeepsItsResolution) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::string mark = dir / "mark.png";
    ASSERT_TRUE(WritePng(mark, Picture(8, 8, 0x80FF0000u)));
    const struct {
        const char *name;
        std::string bytes;
    } bases[] = {{"base.jpg", JpegAt300Dpi(40, 30)}, {"base.png", PngAt300Dpi(40, 30, false)},
                 {"alpha.png", PngAt300Dpi(40, 30, true)}};
    for (const auto &b : bases) {
        SCOPED_TRACE(b.name);
        const std::string base = dir / b.name;
        WriteBytes(base, b.bytes);
        std::optional<Picture> before = ReadPicture(base);
        ASSERT_TRUE(before);
        ASSERT_NEAR(before->dpi, 300, 0.5) << "the fixture holds no resolution";
        ASSERT_EQ(lib.WriteImage(U16(base), U16(mark), 3, 4, 0), 1);
        std::optional<Picture> after = ReadPicture(base);
        ASSERT_TRUE(after);
        EXPECT_NEAR(after->dpi, 300, 0.5);
    }
}

}  // namespace
