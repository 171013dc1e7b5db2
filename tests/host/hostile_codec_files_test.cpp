// Hostile files cost what they hold: small BMP, TIFF, JPEG, WebP, AVIF,
// JPEG XL and icon files that declare far more than they contain go through every export in
// a child process under an address-space and a time limit, and each call
// must stay within 128 MB of peak memory. A file whose picture is valid may
// cost CopyImageEx and RotateImage what writing that picture needs.
//
// LUMETTA_HOSTILE_REPORT=1 prints the time and peak memory of each call.
#include <gtest/gtest.h>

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
#include "support/tiff_writer.h"

namespace lumetta::test {
namespace {

using Bytes = std::string;

void Put(Bytes &b, size_t at, uint64_t v, int n, bool bigEndian = false) {
    if (b.size() < at + size_t(n)) b.resize(at + size_t(n), '\0');
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = char(uint8_t(v >> (8 * (bigEndian ? n - 1 - i : i))));
}

// A bitmap's file and info headers (no palette unless bpp <= 8 gives one).
Bytes Bmp(int32_t w, int32_t h, int bpp, uint32_t compression, size_t dataBytes) {
    Bytes b;
    b += "BM";
    const size_t palette = bpp <= 8 ? (size_t(4) << bpp) : 0;
    Put(b, 10, 54 + palette, 4);
    Put(b, 14, 40, 4);
    Put(b, 18, uint32_t(w), 4);
    Put(b, 22, uint32_t(h), 4);
    Put(b, 26, 1, 2);
    Put(b, 28, uint32_t(bpp), 2);
    Put(b, 30, compression, 4);
    b.resize(54 + palette + dataBytes, '\0');
    Put(b, 2, b.size(), 4);
    return b;
}

// RLE8: runs of 255 pixels of colour 1, a whole stream of them.
Bytes RleBomb(int32_t w, int32_t h, size_t bytes) {
    Bytes b = Bmp(w, h, 8, 1, 0);
    for (size_t i = 0; i + 2 <= bytes; i += 2) b += std::string("\xFF\x01", 2);
    Put(b, 2, b.size(), 4);
    return b;
}

// One little-endian directory; a single strip at 200 of stripBytes bytes.
Bytes Tiff(uint32_t w, uint32_t h, uint16_t bits, uint16_t compression, uint32_t rowsPerStrip, uint32_t stripBytes) {
    Bytes f("II\x2A\0\x08\0\0\0", 8);
    const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    const uint32_t values[] = {w, h, bits, compression, 1, 200, 1, rowsPerStrip, stripBytes};
    Put(f, f.size(), 9, 2);
    for (int i = 0; i < 9; ++i) {
        Put(f, f.size(), tags[i][0], 2);
        Put(f, f.size(), tags[i][1], 2);
        Put(f, f.size(), 1, 4);
        Put(f, f.size(), values[i], 4);
    }
    Put(f, f.size(), 0, 4);
    f.resize(264, '\x55');
    return f;
}

// A TIFF written by libtiff: `pages` pages of w x h grey zeros, deflated.
Bytes TiffPages(const std::string &path, uint32_t w, uint32_t h, int pages) {
    TIFF *t = CreateTiff(path);
    if (!t) return {};
    std::vector<uint8_t> row(w, 0);
    for (int p = 0; p < pages; ++p) {
        SetTiffLayout(t, w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_ZIPQUALITY, 9);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return FileContents(path).value_or("");
}

// A flat grey JPEG written by libjpeg (4:2:0 when in colour); `scans` a
// progressive script of one's own.
Bytes FlatJpeg(int w, int h, int components, const std::vector<jpeg_scan_info> *scans, bool progressive,
               bool arithmetic = false) {
    JpegWriteOptions o;
    o.in = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    o.file = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    o.adobe = false;
    o.fullChroma = false;
    o.quality = 75;
    o.progressive = progressive;
    o.scans = scans;
    o.arithmetic = arithmetic;
    const std::vector<uint8_t> row(size_t(w) * size_t(components), 128);
    const std::vector<uint8_t> file = WriteJpegRows(w, h, components, [&](int) { return row.data(); }, o);
    return Bytes(file.begin(), file.end());
}

// A 16 x 16 sequential JPEG whose frame header claims w x h.
Bytes JpegClaiming(int w, int h, bool arithmetic = false) {
    Bytes f = FlatJpeg(16, 16, 3, nullptr, false, arithmetic);
    const size_t sof = f.find(arithmetic ? "\xFF\xC9" : "\xFF\xC0");
    if (sof == std::string::npos) return {};
    Put(f, sof + 5, uint32_t(h), 2, true);
    Put(f, sof + 7, uint32_t(w), 2, true);
    return f;
}

// One grey component sent band by band, each band bit plane by bit plane:
// a valid script of 694 scans.
std::vector<jpeg_scan_info> ManyScans() {
    std::vector<jpeg_scan_info> script = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}};
    for (int band = 1; band < 64; ++band) {
        script.push_back({1, {0, 0, 0, 0}, band, band, 0, 10});
        for (int al = 9; al >= 0; --al) script.push_back({1, {0, 0, 0, 0}, band, band, al + 1, al});
    }
    return script;
}

// A JPEG of a 1 x 1 picture behind `count` APP1 and APP2 markers of 65533
// bytes each.
Bytes JpegWithMarkers(int count) {
    const Bytes small = FlatJpeg(1, 1, 3, nullptr, false);
    Bytes f = small.substr(0, 2);
    for (int i = 0; i < count; ++i) {
        Bytes m("\xFF", 1);
        m += char(i % 2 ? 0xE2 : 0xE1);
        Put(m, 2, 65535, 2, true);
        m += i % 2 ? Bytes("ICC_PROFILE\0\x01\x01", 14) : Bytes("Exif\0\0MM\0\x2A", 10);
        m.resize(2 + 65535, '\0');
        f += m;
    }
    return f + small.substr(2);
}

// A lossless WebP header claiming w x h, and a few bytes of stream.
Bytes WebpClaiming(uint32_t w, uint32_t h) {
    Bytes f = "RIFF";
    Put(f, 4, 0, 4);
    f += "WEBPVP8L";
    Put(f, 16, 64, 4);
    f += '\x2F';
    Put(f, 21, (w - 1) | (uint64_t(h - 1) << 14), 4);
    f.resize(20 + 64, '\0');
    Put(f, 4, f.size() - 8, 4);
    return f;
}

// An icon whose one entry is a 32-bit DIB of w x h and no pixels.
Bytes IcoClaiming(int32_t w, int32_t h) {
    Bytes f("\0\0\x01\0\x01\0", 6);
    Bytes e(16, '\0');
    Put(e, 8, 40, 4);
    Put(e, 12, 22, 4);
    f += e;
    Bytes dib;
    Put(dib, 0, 40, 4);
    Put(dib, 4, uint32_t(w), 4);
    Put(dib, 8, uint32_t(h * 2), 4);
    Put(dib, 12, 1, 2);
    Put(dib, 14, 32, 2);
    return f + dib;
}

// A file the library writes (CreateImage's blank picture), as bytes.
Bytes Written(const Lumetta &lib, const std::string &path, int w, int h) {
    return lib.CreateImage(U16(path), w, h) == 1 ? FileContents(path).value_or("") : "";
}

// An AVIF file whose image size boxes (the picture's and its alpha's) claim
// w x h over the coded data of a small picture.
Bytes AvifClaiming(const Lumetta &lib, const std::string &path, uint32_t w, uint32_t h) {
    Bytes f = Written(lib, path, 64, 64);
    for (size_t at = f.find("ispe"); at != std::string::npos && at + 16 <= f.size(); at = f.find("ispe", at + 4)) {
        Put(f, at + 8, w, 4, true);
        Put(f, at + 12, h, 4, true);
    }
    return f;
}

// A file of the test data.
Bytes TestData(const std::string &name) {
    const char *root = std::getenv("LUMETTA_TEST_DATA");
    return FileContents(std::string(root ? root : "tests/data") + "/" + name).value_or("");
}

struct Hostile {
    const char *name;
    const char *extension;
    std::function<Bytes()> make;  // made when its turn comes, so the parent holds one file at a time
    bool valid;  // a real picture: CopyImageEx and RotateImage may write all of it
    // A picture beyond 16 megapixels that its coding makes from a few bytes:
    // the calls that write all of it are left out (they cost its pixels,
    // seconds of time for a 256-megapixel picture).
    bool writesLeftOut = false;
    // What the case shows needs the address-space limit, which sanitizer
    // builds can't set: it is left out there.
    bool needsAddressLimit = false;
};

constexpr long kPeakLimitKb = 128 * 1024;      // the bound for every call
constexpr long kWritePeakLimitKb = 512 * 1024;  // writing a valid picture of 16 megapixels
constexpr double kCeilingSeconds = 10.0;        // catches blow-ups, not a benchmark
constexpr uint64_t kAddressSpace = uint64_t(2) << 30;

TEST(HostileCodecFiles, EveryExportStaysWithinItsBounds) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::vector<jpeg_scan_info> script = ManyScans();
    const Hostile cases[] = {
        {"bmp 16000x16000 24-bit, no pixels", "bmp", [&] { return Bmp(16000, 16000, 24, 0, 0); }, false},
        {"bmp 16000x16000 1-bit, 60 KB", "bmp", [&] { return Bmp(16000, 16000, 1, 0, 60000); }, false},
        {"bmp 4096x4096 24-bit, no pixels", "bmp", [&] { return Bmp(4096, 4096, 24, 0, 0); }, true},
        {"bmp RLE8 bomb 16000x16000", "bmp", [&] { return RleBomb(16000, 16000, 60000); }, false},
        {"tiff 16000x16000 uncompressed, 264 bytes", "tif", [&] { return Tiff(16000, 16000, 8, 1, 16000, 64); }, false},
        {"tiff 16000x16000 deflate, 264 bytes", "tif", [&] { return Tiff(16000, 16000, 8, 8, 16000, 64); }, false},
        {"tiff a strip a row, 100000 strips", "tif", [&] { return Tiff(1, 100000, 8, 1, 1, 1); }, false},
        // The fax codings have no bound on their expansion (a blank line in a
        // bit): the picture is decoded as far as its data goes.
        {"tiff 16000x16000 1-bit G4, 264 bytes", "tif", [&] { return Tiff(16000, 16000, 1, 4, 16000, 64); }, true, true},
        {"tiff 4096x4096 deflate", "tif", [&] { return TiffPages(dir / "flat.tif", 4096, 4096, 1); }, true},
        {"tiff 10000 pages", "tif", [&] { return TiffPages(dir / "pages.tif", 1, 1, 10000); }, true},
        {"jpeg claiming 16000x16000", "jpg", [&] { return JpegClaiming(16000, 16000); }, false},
        // Arithmetic coding has no floor on the bits a block costs.
        {"arithmetic jpeg claiming 16000x16000", "jpg", [&] { return JpegClaiming(16000, 16000, true); }, true, true},
        {"jpeg progressive 4096x4096", "jpg", [&] { return FlatJpeg(4096, 4096, 3, nullptr, true); }, true},
        {"jpeg progressive 2048x2048, 694 scans", "jpg", [&] { return FlatJpeg(2048, 2048, 1, &script, true); }, true},
        {"jpeg behind 1 MB of APP1/APP2 markers", "jpg", [&] { return JpegWithMarkers(16); }, true},
        // Lossless WebP has no bound on its expansion (a code of one symbol
        // costs no bits): the picture is decoded, and data that breaks at
        // once costs none of its pixels, at full size too.
        {"lossless webp claiming 16000x16000", "webp", [&] { return WebpClaiming(16000, 16000); }, false},
        {"ico entry claiming 16000x16000", "ico", [&] { return IcoClaiming(16000, 16000); }, false},
        // AVIF and JPEG XL pictures are decoded whole (libheif, libjxl), and
        // neither coding has a useful floor on the bits a pixel costs.
        {"avif claiming 16000x16000", "avif", [&] { return AvifClaiming(lib, dir / "a.avif", 16000, 16000); }, false},
        {"jxl 16000x16000 cut short", "jxl", [&] { return TestData("jxl/flat-16000.jxl").substr(0, 300); }, false},
        {"jxl 2048x2048 blank", "jxl", [&] { return Written(lib, dir / "blank.jxl", 2048, 2048); }, true},
        // libjxl would ask for 4 GB and stop the process when it can't have
        // them: the call gives 0 instead, within the address-space limit.
        {"jxl 16000x16000 flat in 383 bytes", "jxl", [&] { return TestData("jxl/flat-16000.jxl"); }, true, true, true},
    };
    const bool report = std::getenv("LUMETTA_HOSTILE_REPORT") != nullptr;
    const std::string base = dir / "base.png";
    for (const Hostile &h : cases) {
        SCOPED_TRACE(h.name);
        if (h.needsAddressLimit && SanitizerBuild()) continue;
        const std::string src = dir / (std::string("src.") + h.extension);
        size_t bytes = 0;
        {
            const Bytes file = h.make();
            ASSERT_FALSE(file.empty());
            WriteBytes(src, file);
            bytes = file.size();
        }
        const std::string turned = dir / (std::string("turned.") + h.extension);
        struct Call {
            const char *name;
            std::function<int()> run;
            bool writesPicture;
        };
        const Call calls[] = {
            {"GetImageInfo",
             [&] {
                 int32_t w = 0, hh = 0, r = 0;
                 return lib.GetImageInfo(U16(src), &w, &hh, &r);
             },
             false},
            {"CreateThumbnail", [&] { return lib.CreateThumbnail(U16(src), U16(dir / "thumb.jpg"), 128, 128); }, false},
            {"ResizeImage", [&] { return lib.ResizeImage(U16(src), U16(dir / "resized.jpg"), 300, 300, 20); }, false},
            {"ReadImage", [&] { return lib.ReadImage(U16(src), U16(dir / "region.bmp"), 10, 10, 64, 64); }, false},
            {"WriteImage",
             [&] {
                 if (!lib.CreateImage(U16(base), 64, 64)) return -1;
                 return lib.WriteImage(U16(base), U16(src), 0, 0, 0);
             },
             false},
            {"CopyImageEx", [&] { return lib.CopyImageEx(U16(src), U16(dir / "copy.tif")); }, true},
            {"RotateImage",
             [&] {
                 WriteBytes(turned, FileContents(src).value_or(""));
                 return lib.RotateImage(U16(turned), 1);
             },
             true},
        };
        for (const Call &call : calls) {
            SCOPED_TRACE(call.name);
            if (call.writesPicture && h.writesLeftOut) continue;
            const ChildResult r = RunBounded([&] { return call.run() >= 0 ? 0 : 1; }, {kAddressSpace, kCeilingSeconds});
            if (report)
                std::printf("%-44s %8zu B  %-16s %7.3f s %7ld KB\n", h.name, bytes, call.name, r.seconds, r.peakRssKb);
            EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timedOut ? ", timed out" : "");
            if (SanitizerBuild()) continue;  // shadow memory inflates the figures
            EXPECT_LE(r.peakRssKb, h.valid && call.writesPicture ? kWritePeakLimitKb : kPeakLimitKb);
        }
    }
}

}  // namespace
}  // namespace lumetta::test
