// WriteImage and ReadImage decode no more of an image than the call needs,
// and report the call as failed when even that can't be had; turning an
// animation at the frame limits costs its canvases, not more. Each call runs
// in a child process under an address-space limit that decoding the whole
// 16000 x 16000 image (1 GB of pixels) would exceed, and a time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/gif_blocks.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"
#include "support/tiff_writer.h"

using namespace lumetta::test;

namespace {

// A PNG of w x h opaque pixels of one colour, deflated as it is made (every
// row but the first an "up" row of zeros): some 400 KB for 100 megapixels.
std::string FlatPng(int w, int h, uint32_t rgb) {
    auto put32 = [](std::string &b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
    };
    auto chunk = [&](std::string &png, const char *type, const std::string &data) {
        put32(png, uint32_t(data.size()));
        const std::string body = type + data;
        png += body;
        put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
    };
    std::string idat;
    z_stream z{};
    deflateInit(&z, 1);
    std::string row(size_t(w) * 3 + 1, '\0');
    for (int x = 0; x < w; ++x) {
        row[1 + 3 * size_t(x)] = char(rgb >> 16);
        row[2 + 3 * size_t(x)] = char(rgb >> 8);
        row[3 + 3 * size_t(x)] = char(rgb);
    }
    std::vector<char> out(1 << 16);
    for (int y = 0; y < h; ++y) {
        if (y == 1) row.assign(row.size(), '\0'), row[0] = 2;
        z.next_in = reinterpret_cast<Bytef *>(row.data());
        z.avail_in = uInt(row.size());
        const int flush = y == h - 1 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef *>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            idat.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);
    std::string png = "\x89PNG\r\n\x1a\n", ihdr;
    put32(ihdr, uint32_t(w));
    put32(ihdr, uint32_t(h));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", "");
    return png;
}

// A run-length (RLE8) bitmap of w x h pixels, bottom-up, all of palette
// index 1 (red) in runs of 255: 16000 x 16000 takes 2 MB.
std::string FlatRleBmp(int w, int h) {
    std::string codes;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 255) {
            codes.push_back(char(std::min(255, w - x)));
            codes.push_back('\x01');
        }
        codes.append("\0\0", 2);  // end of line
    }
    codes.append("\0\x01", 2);  // end of bitmap
    std::string out = "BM";
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(char(v >> (8 * i)));
    };
    const uint32_t offset = 14 + 40 + 8;
    le(offset + uint32_t(codes.size()), 4), le(0, 4), le(offset, 4);
    le(40, 4), le(uint32_t(w), 4), le(uint32_t(h), 4), le(1, 2), le(8, 2), le(1, 4), le(uint32_t(codes.size()), 4);
    le(2835, 4), le(2835, 4), le(2, 4), le(0, 4);
    le(0, 4), le(0x00FF0000u, 4);  // black, red
    return out + codes;
}

// A JPEG-coded YCbCr TIFF of w x h pixels of one colour, written by
// libtiff from RGB rows in strips of 16.
bool FlatJpegTiff(const std::string &path, uint32_t w, uint32_t h, uint32_t rgb) {
    TIFF *t = CreateTiff(path);
    if (!t) return false;
    SetTiffLayout(t, w, h, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (uint32_t x = 0; x < w; ++x) {
        row[3 * size_t(x)] = uint8_t(rgb >> 16);
        row[3 * size_t(x) + 1] = uint8_t(rgb >> 8);
        row[3 * size_t(x) + 2] = uint8_t(rgb);
    }
    bool ok = true;
    for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    TIFFClose(t);
    return ok;
}

// A tiled grey TIFF of w x h pixels of one value, deflated, in tiles of
// 256 x 256.
bool FlatTiledTiff(const std::string &path, uint32_t w, uint32_t h, uint8_t grey) {
    TIFF *t = CreateTiff(path);
    if (!t) return false;
    SetTiffLayout(t, w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
    std::vector<uint8_t> tile(256 * 256, grey);
    bool ok = true;
    for (uint32_t y = 0; y < h && ok; y += 256)
        for (uint32_t x = 0; x < w && ok; x += 256) ok = TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
    TIFFClose(t);
    return ok;
}

// Under this the whole 16000 x 16000 image can't be decoded; everything
// else the calls do fits many times over.
constexpr uint64_t kAddressSpace = 640ull << 20;

class BoundedCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.ok()) << lib.error;
        big = dir / "big.gif";
        WriteBytes(big, FlatGif(16000, 16000));
        Picture blue(64, 64, 0xFF2040C0u);
        base = dir / "base.png";
        ASSERT_TRUE(WritePng(base, blue));
    }

    // Runs the call in a bounded child; its return value and what it cost.
    ChildResult Run(const std::function<int()> &call, uint64_t addressSpace = kAddressSpace) {
        ChildResult r = RunBounded(call, ChildLimits{addressSpace, 30.0});
        RecordProperty(::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           std::string("_peak_rss_kb"),
                       std::to_string(r.peakRssKb));
        return r;
    }

    const Lumetta &lib = Library();
    TempDir dir;
    std::string big, base;
};

}  // namespace

TEST_F(BoundedCalls, OverlayWhoseLowerPartFallsOffTheBaseDecodesOnlyItsTop) {
    const ChildResult r = Run([&] { return lib.WriteImage(U16(base), U16(big), 8, 16, 0) == 1 ? 0 : 1; });
    ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
    std::optional<Picture> got = ReadPicture(base);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, 64);
    EXPECT_EQ(got->at(7, 40), 0xFF2040C0u);
    EXPECT_EQ(got->at(8, 16), 0xFFFF0000u);
    EXPECT_EQ(got->at(63, 63), 0xFFFF0000u);
    EXPECT_EQ(got->at(30, 15), 0xFF2040C0u);
}

TEST_F(BoundedCalls, RegionAtTheTopOfALargeImageDecodesOnlyTheRowsAboveItsBottom) {
    const std::string target = dir / "corner.png";
    const ChildResult r =
        Run([&] { return lib.ReadImage(U16(big), U16(target), 0, 0, 100, 100) == 1 ? 0 : 1; });
    ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
    std::optional<Picture> got = ReadPicture(target);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, 100);
    ASSERT_EQ(got->height, 100);
    for (uint32_t v : got->argb) ASSERT_EQ(v, 0xFFFF0000u);
}

// Where the rows a call needs can't be decoded in the memory there is (a
// region of an interlaced frame at full size is decoded as the whole
// frame's top: each pass reaches every part of it), the call reports it: no
// region is written. Drawn whole, the same frame is held at a byte a pixel
// (its rows expanded a strip at a time), which fits: the overlay is drawn.
TEST_F(BoundedCalls, PixelsThatCantBeDecodedFailTheCall) {
    if (SanitizerBuild()) GTEST_SKIP() << "no address-space limit under the sanitizers";
    const std::string target = dir / "bottom.png", interlaced = dir / "interlaced.gif";
    WriteBytes(interlaced, FlatGif(16000, 16000, true));
    ChildResult r = Run([&] { return lib.ReadImage(U16(interlaced), U16(target), 15900, 15900, 100, 100); });
    ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timedOut;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Exists(target));

    r = Run([&] { return lib.WriteImage(U16(base), U16(interlaced), 0, -15990, 1); });
    ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timedOut;
    EXPECT_EQ(r.exitCode, 1);
    std::optional<Picture> got = ReadPicture(base);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at(0, 0), 0xFFFF0000u);
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}

// 1024 frames of one pixel each on a 512 x 512 screen (23 KB): the most
// frames and canvas pixels a rewrite takes. Every frame is turned, within
// memory of a few canvases.
TEST_F(BoundedCalls, AnimationAtTheFrameLimitsIsTurnedInBoundedMemory) {
    std::string gif = "GIF89a";
    gif += std::string("\x00\x02\x00\x02\xF0\x00\x00\x00\x00\x00\xFF\x00\x00", 13);
    for (int k = 0; k < 1024; ++k) {
        gif += std::string("\x21\xF9\x04\x04\x05\x00\x00\x00", 8);
        const int x = k % 512, y = k / 512;
        gif += std::string{',', char(x & 0xFF), char(x >> 8), char(y), 0, 1, 0, 1, 0, 0};
        gif += std::string("\x02\x02\x4C\x01\x00", 5);  // clear, index 1, end
    }
    gif += ';';
    const std::string path = dir / "frames.gif";
    WriteBytes(path, gif);
    const ChildResult r = Run([&] { return lib.RotateImage(U16(path), 1) == 1 ? 0 : 1; });
    ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
    if (!SanitizerBuild()) {
        EXPECT_LT(r.peakRssKb, 128 * 1024);
    }
    std::optional<Picture> got = ReadPicture(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 512);
    EXPECT_EQ(got->at(511, 0), 0xFFFF0000u);  // the first frame's pixel (0, 0), turned
}

// Resized or thumbnailed into a large box, or a region read out of it, an
// image streams through the resampler as its rows are decoded: under an
// address-space limit that its whole decode at the scale used (400 MB of a
// 10000 x 10000 PNG or tiled TIFF at full size, 256 MB of an 8000 x 8000
// JPEG or JPEG-coded TIFF) exceeds on its own, each call writes its picture
// in the memory of its output.
TEST_F(BoundedCalls, ResizesAndThumbnailsStreamInTheMemoryOfTheirOutput) {
    constexpr uint64_t kStreamingSpace = 256ull << 20;
    const std::string png = dir / "flat.png", jpeg = dir / "flat.jpg";
    WriteBytes(png, FlatPng(10000, 10000, 0x3060C0));
    const std::vector<uint8_t> row(8000 * 3, 0x50);
    const std::vector<uint8_t> file =
        WriteJpegRows(8000, 8000, 3, [&](int) { return row.data(); }, JpegWriteOptions{});
    WriteBytes(jpeg, std::string(file.begin(), file.end()));
    const std::string tiff = dir / "flat.tif";
    ASSERT_TRUE(FlatJpegTiff(tiff, 8000, 8000, 0x505050));
    const std::string tiled = dir / "tiled.tif";
    ASSERT_TRUE(FlatTiledTiff(tiled, 10000, 10000, 0x50));
    const struct Case {
        const char *name;
        std::string source;
        int box;
        char call;  // Resize, Thumbnail or a Region of box x box near the bottom
        int width;
        uint32_t colour;
    } cases[] = {
        {"resize png", png, 3000, 'R', 3000, 0xFF3060C0u},
        {"thumbnail png", png, 3000, 'T', 3000, 0xFF3060C0u},
        {"region png", png, 1000, 'G', 1000, 0xFF3060C0u},
        {"resize jpeg", jpeg, 4500, 'R', 4500, 0xFF505050u},
        {"thumbnail jpeg-coded tiff", tiff, 3000, 'T', 3000, 0xFF505050u},
        {"resize tiled tiff", tiled, 3000, 'R', 3000, 0xFF505050u},
        {"region tiled tiff", tiled, 1000, 'G', 1000, 0xFF505050u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / "out.png";
        const ChildResult r = Run(
            [&] {
                const U16 from(c.source), to(target);
                const int32_t got = c.call == 'R'   ? lib.ResizeImage(from, to, c.box, c.box, -1)
                                    : c.call == 'T' ? lib.CreateThumbnail(from, to, c.box, c.box)
                                                    : lib.ReadImage(from, to, 4321, 8765, c.box, c.box);
                return got == 1 ? 0 : 1;
            },
            kStreamingSpace);
        ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
        std::optional<Picture> got = ReadPicture(target);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, c.width);
        EXPECT_EQ(got->height, c.width);
        EXPECT_EQ(got->at(0, 0), c.colour);
        EXPECT_EQ(got->at(c.width / 2, c.width - 1), c.colour);
    }
}

// A GIF and a run-length bitmap too large to hold are read a strip of rows
// at a time: copied to JPEG, and thumbnailed (rows shrunk as they come).
// The copies are checked through their thumbnails, made in bounded
// children too.
TEST_F(BoundedCalls, GifAndRunLengthBitmapTooLargeToHoldAreCopiedAndThumbnailedByRows) {
    const std::string rle = dir / "big.bmp", gifCopy = dir / "gif.jpg", bmpCopy = dir / "bmp.jpg";
    WriteBytes(rle, FlatRleBmp(16000, 16000));
    for (const auto &[source, target] : {std::pair{big, gifCopy}, std::pair{rle, bmpCopy}}) {
        const std::string from = source, to = target;
        const ChildResult r = Run([&] { return lib.CopyImageEx(U16(from), U16(to)) == 1 ? 0 : 1; });
        ASSERT_TRUE(r.ok()) << from << ": exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
    }
    for (const std::string &image : {big, rle, gifCopy, bmpCopy}) {
        const std::string thumb = dir / "thumb.png";
        const ChildResult r = Run([&] { return lib.CreateThumbnail(U16(image), U16(thumb), 50, 50) == 1 ? 0 : 1; });
        ASSERT_TRUE(r.ok()) << image << ": exit " << r.exitCode << " signal " << r.signal;
        std::optional<Picture> got = ReadPicture(thumb);
        ASSERT_TRUE(got) << image;
        ASSERT_EQ(got->width, 50);
        const uint32_t p = got->at(25, 25);
        EXPECT_NEAR(int((p >> 16) & 255), 255, 3) << image;
        EXPECT_NEAR(int(p & 0xFFFF), 0, 3) << image;
    }
}
