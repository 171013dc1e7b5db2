// Valid pictures beyond 16 megapixels that their coding makes from very few
// bytes are read: a bilevel document scan in one LZW strip, A4 pages at 600
// and 1200 dpi in CCITT G4, a screenshot in lossless WebP, a flat lossy
// WebP and a progressive photograph with full-resolution chroma. Each is
// made here, and each streaming call on it runs in a child process under
// an address-space limit, within 128 MB of peak memory plus what its format
// can't stream: libwebp's whole picture for lossless WebP (4 bytes a
// pixel), the coefficients of a full-size progressive decode (128 bytes a
// block; reduced ones keep only what the reduced transform reads).
//
// LUMETTA_COST_REPORT=1 prints the time and peak memory of each call.
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"
#include "support/tiff_writer.h"

namespace lumetta::test {
namespace {

using Bytes = std::string;

// A page of "text": bands of dashes of a few lengths, the same on each row
// of a band, as scanned lines of type come out after thresholding.
bool Ink(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (y < 300 || y >= h - 300 || x < 300 || x >= w - 300 || y % 60 <= 4 || y % 60 >= 16) return false;
    const uint32_t line = y / 60;
    return (x + line * 56) % (40 + line % 7 * 8) < 24;
}

// A single-strip 1-bit TIFF of the page (black is 1), written by libtiff.
Bytes BilevelTiff(const std::string &path, uint32_t w, uint32_t h, uint16_t compression) {
    TIFF *t = CreateTiff(path);
    if (!t) return {};
    SetTiffLayout(t, w, h, 1, 1, PHOTOMETRIC_MINISWHITE, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uint8_t> row((w + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; ++x)
            if (Ink(x, y, w, h)) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return FileContents(path).value_or("");
}

Bytes Encoded(WebPConfig &config, WebPPicture &pic) {
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &pic) != 0;
    Bytes out = ok ? Bytes(reinterpret_cast<const char *>(writer.mem), writer.size) : Bytes();
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return out;
}

// A screenshot: a title bar, a white window of text on a grey desktop and
// a blue panel (0x2060C0) from (3200, 600) to (5800, 3800).
Bytes LosslessScreenshot(int w, int h) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    config.method = 3;
    config.quality = 50;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    if (!WebPPictureAlloc(&pic)) return {};
    for (int y = 0; y < h; ++y) {
        uint32_t *row = pic.argb + size_t(y) * size_t(pic.argb_stride);
        for (int x = 0; x < w; ++x) {
            uint32_t c = 0xFFF0F0F0u;
            if (y < 40)
                c = 0xFF303040u;
            else if (x > 300 && x < 3000 && y > 200 && y < 2500)
                c = y > 260 && y % 24 < 12 && (x + y / 24 * 40) % (50 + y / 24 % 5 * 10) < 30 ? 0xFF202020u : 0xFFFFFFFFu;
            else if (x >= 3200 && x < 5800 && y >= 600 && y < 3800)
                c = 0xFF2060C0u;
            row[x] = c;
        }
    }
    return Encoded(config, pic);
}

// One colour, lossy, written straight from its Y, U and V planes.
Bytes FlatLossy(int w, int h) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.method = 0;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    if (!WebPPictureAlloc(&pic)) return {};
    for (int y = 0; y < h; ++y) std::memset(pic.y + size_t(y) * size_t(pic.y_stride), 150, size_t(w));
    for (int y = 0; y < (h + 1) / 2; ++y) {
        std::memset(pic.u + size_t(y) * size_t(pic.uv_stride), 100, size_t(w + 1) / 2);
        std::memset(pic.v + size_t(y) * size_t(pic.uv_stride), 160, size_t(w + 1) / 2);
    }
    return Encoded(config, pic);
}

// A progressive photograph-like picture at quality 90, every component at
// full resolution: smooth gradients under a fine ripple.
Bytes ProgressivePhoto(int w, int h) {
    JpegWriteOptions o;
    o.quality = 90;
    o.fullChroma = true;
    o.progressive = true;
    std::vector<uint8_t> row(size_t(w) * 3);
    const std::vector<uint8_t> file = WriteJpegRows(
        w, h, 3,
        [&](int y) {
            for (int x = 0; x < w; ++x) {
                const int ripple = (x * 7 + y * 3) % 5;
                row[size_t(x) * 3] = uint8_t(40 + x * 160 / w + ripple);
                row[size_t(x) * 3 + 1] = uint8_t(60 + y * 140 / h);
                row[size_t(x) * 3 + 2] = uint8_t(200 - (x + y) * 120 / (w + h) + ripple);
            }
            return row.data();
        },
        o);
    return Bytes(file.begin(), file.end());
}

struct Compressed {
    const char *name;
    const char *extension;
    std::function<Bytes(const std::string &path)> make;
    int width, height;
    long unstreamedKb;          // what the format can't stream, beside the 128 MB every call keeps within
    bool fullSizeOnly;          // ...and only at full size (thumbnails and resizes are decoded reduced)
    int regionX, regionY;       // a 256 x 256 region of one colour...
    uint32_t regionColour;      // ...this one, within kTolerance
};

constexpr long kPeakLimitKb = 128 * 1024;
constexpr uint64_t kAddressSpace = uint64_t(1) << 30;
constexpr double kCeilingSeconds = 20.0;  // catches blow-ups, not a benchmark
constexpr int kTolerance = 6;

bool Near(uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > kTolerance) return false;
    return true;
}

TEST(CompressedPictures, ExtremelyCompressedValidPicturesAreReadWithinTheirCost) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const Compressed cases[] = {
        {"bilevel scan 7795x3122, one LZW strip", "tif",
         [](const std::string &p) { return BilevelTiff(p, 7795, 3122, COMPRESSION_LZW); }, 7795, 3122, 0, false, 100,
         100, 0xFFFFFFu},
        {"A4 page at 600 dpi 4960x7016, CCITT G4", "tif",
         [](const std::string &p) { return BilevelTiff(p, 4960, 7016, COMPRESSION_CCITTFAX4); }, 4960, 7016, 0, false,
         4600, 6700, 0xFFFFFFu},
        // Strips beyond 8 MB are read a line at a time.
        {"A4 page at 1200 dpi 9920x14032, CCITT G4", "tif",
         [](const std::string &p) { return BilevelTiff(p, 9920, 14032, COMPRESSION_CCITTFAX4); }, 9920, 14032, 0, false,
         9300, 13750, 0xFFFFFFu},
        {"screenshot 6000x4000, lossless WebP", "webp", [](const std::string &) { return LosslessScreenshot(6000, 4000); },
         6000, 4000, 6000L * 4000 * 4 / 1024, false, 4000, 3000, 0x2060C0u},
        {"flat picture 8000x6000, lossy WebP", "webp", [](const std::string &) { return FlatLossy(8000, 6000); }, 8000,
         6000, 0, false, 7000, 5000, 0},
        {"photograph 6000x4000, progressive 4:4:4 quality 90", "jpg",
         [](const std::string &) { return ProgressivePhoto(6000, 4000); }, 6000, 4000, 6000L * 4000 * 3 / 64 * 128 / 1024,
         true, 0, 0, 0},
    };
    const bool report = std::getenv("LUMETTA_COST_REPORT") != nullptr;
    for (const Compressed &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir / (std::string("src.") + c.extension);
        size_t bytes = 0;
        {
            const Bytes file = c.make(src);
            ASSERT_FALSE(file.empty());
            WriteBytes(src, file);
            bytes = file.size();
        }
        const std::string thumb = dir / "thumb.png", resized = dir / "resized.png", region = dir / "region.png";
        struct Call {
            const char *name;
            std::function<int()> run;
            bool fullSize;
        };
        const Call calls[] = {
            {"GetImageInfo",
             [&] {
                 int32_t w = 0, h = 0, r = 0;
                 return lib.GetImageInfo(U16(src), &w, &h, &r) == 1 && w == c.width && h == c.height ? 0 : 1;
             },
             false},
            {"CreateThumbnail", [&] { return lib.CreateThumbnail(U16(src), U16(thumb), 256, 256) == 1 ? 0 : 1; }, false},
            {"ResizeImage", [&] { return lib.ResizeImage(U16(src), U16(resized), 1280, 1280, -1) == 1 ? 0 : 1; }, false},
            {"ReadImage",
             [&] { return lib.ReadImage(U16(src), U16(region), c.regionX, c.regionY, 256, 256) == 1 ? 0 : 1; }, true},
        };
        for (const Call &call : calls) {
            SCOPED_TRACE(call.name);
            const ChildResult r = RunBounded(call.run, {kAddressSpace, kCeilingSeconds});
            if (report)
                std::printf("%-52s %8zu B  %-16s %7.3f s %7ld KB\n", c.name, bytes, call.name, r.seconds, r.peakRssKb);
            EXPECT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << (r.timedOut ? ", timed out" : "");
            if (!SanitizerBuild()) {
                EXPECT_LE(r.peakRssKb, kPeakLimitKb + (call.fullSize || !c.fullSizeOnly ? c.unstreamedKb : 0));
            }
        }
        // What came out is the picture.
        const std::optional<Picture> t = ReadPicture(thumb), z = ReadPicture(resized), g = ReadPicture(region);
        ASSERT_TRUE(t && z && g);
        const bool wide = c.width >= c.height;
        EXPECT_EQ(wide ? t->width : t->height, 256);
        EXPECT_EQ(wide ? z->width : z->height, 1280);
        ASSERT_EQ(g->width, 256);
        ASSERT_EQ(g->height, 256);
        // A region of one colour: the given one, else the thumbnail's at the
        // same place (the decoder's own colour for the flat picture, the
        // gradient's for the photograph).
        const uint32_t expected =
            c.regionColour ? c.regionColour
                           : t->at(int(int64_t(c.regionX + 128) * t->width / c.width),
                                   int(int64_t(c.regionY + 128) * t->height / c.height));
        for (const auto &[x, y] : {std::pair{128, 128}, std::pair{0, 0}, std::pair{255, 255}}) {
            if (!c.regionColour && x != 128) continue;  // the gradient moves across the region
            EXPECT_TRUE(Near(g->at(x, y), expected)) << std::hex << g->at(x, y) << " vs " << expected;
        }
    }
}

}  // namespace
}  // namespace lumetta::test
