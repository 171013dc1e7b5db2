// TIFF codec: strips and tiles, compressions, bit depths, palette, CMYK and
// both kinds of alpha against Pillow; resolution units and orientation;
// damaged files; the encoder's files read back by libtiff and Pillow.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "codec/pixels.h"
#include "codec_test_util.h"
#include "codecs/missing_rows.h"
#include "support/fixture_files.h"
#include "support/tiff_writer.h"

namespace lumetta::test {
namespace {

using codec::kTiffCodec;
using namespace Gdiplus;

// Exercises the TIFF codec on generated fixtures listed in a manifest, on files built byte by byte
// or through libtiff, and on the output of the codec's own encoder. Decoded pixels are checked
// against reference decodes, libtiff's reader, the formula that produced the samples, or a second
// way of decoding the same bytes. The string-returning comparison helpers pass with an empty
// string, so a failure shows their text. Tests that need the fixture directory assert that it is
// not empty before building paths, and several write scratch files there, overwriting the same
// name for each case.
std::string TiffFixtures() {
    std::string error;
    const std::string dir = GeneratedFixtures("tiff", &error);
    EXPECT_FALSE(dir.empty()) << error;
    return dir;
}

TEST(TiffCodec, ReadsEveryLayoutAsPillowDoes) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    const auto manifest = ReadManifest(dir);
    // The loop below would pass without checking anything if the manifest were empty or cut short,
    // so a minimum length is required first.
    ASSERT_GE(manifest.size(), 25u);
    for (const auto &m : manifest) {
        SCOPED_TRACE(m[0]);
        // Field 6 is read below, so the field count has to be asserted before the row is used.
        ASSERT_EQ(m.size(), 7u);
        Decoded d = ExpectReadsAsReference(kTiffCodec, dir, m);
        EXPECT_EQ(d.info.orientation, std::stoi(m[6]));
        // Whether alpha is expected comes from the fixture's name alone: a name containing "rgba"
        // or "alpha" must decode with alpha and any other must not. A new fixture has to be named
        // to match.
        const bool alpha = m[0].find("rgba") != std::string::npos || m[0].find("alpha") != std::string::npos;
        EXPECT_EQ(d.info.hasAlpha, alpha);
        EXPECT_EQ(d.pixels.opaque_format(), !alpha);
    }
}

// Runs f with the process's standard error sent to a file; returns what
// was written there.
template <typename F>
std::string StderrOf(F f) {
    // mkstemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/lumetta-stderr-XXXXXX";
    const int fd = mkstemp(name);
    // f is not run in this case. The text returned is not empty, so callers that compare with ""
    // fail and don't pass unchecked.
    if (fd < 0) return "(no temporary file)";
    // Text already buffered belongs to the real standard error and has to leave before descriptor
    // 2 is redirected.
    std::fflush(stderr);
    const int saved = dup(2);
    // Redirecting the descriptor, and not just the stream, also catches output written straight to
    // descriptor 2. GoogleTest reports failures on standard output, so a failed expectation inside
    // f stays visible and does not land in the file.
    dup2(fd, 2);
    f();
    // What f left in the buffer must reach the file before descriptor 2 is restored, or it would
    // appear on the real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[256];
    // Descriptor 2 was a duplicate of fd and shared its file offset, which now stands after the
    // last byte written. Without the rewind the read would return nothing.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    unlink(name);
    return text;
}

// Two kinds of damage are tried on each file: zeroed pixel data with the directory intact, and
// plain truncation. The whole run sits inside StderrOf because libtiff's default handlers print
// errors and warnings there.
TEST(TiffCodec, DamagedFilesGiveDefinedPixelsAndPrintNothing) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    const std::string printed = StderrOf([&] {
        for (const char *name : {"rgb_lzw", "rgb_tiled_deflate", "rgba_unassociated_lzw", "palette_lzw", "bilevel_g4",
                                 "rgb_jpeg_ycbcr"}) {
            SCOPED_TRACE(name);
            const auto whole = ReadBytes(dir + "/" + name + ".tif");
            // The first directory is written after the pixels: cut into the
            // pixel data while keeping the directory by zeroing strips instead.
            auto zeroed = whole;
            // The first 16 bytes stay, which keeps the 8-byte header with its offset to the
            // directory. Zeroing stops at half the file so that a directory near the end is
            // untouched.
            for (size_t i = 16; i < whole.size() / 2; ++i) zeroed[i] = 0;
            Decoded d = DecodeBytes(kTiffCodec, zeroed);
            // A header that is refused is accepted here. One that passes must lead to an
            // incomplete decode, never a full success, with a surface as wide as the header
            // promised.
            if (d.header == Code::Ok) {
                EXPECT_EQ(d.decode, Code::Incomplete);
                EXPECT_EQ(d.pixels.width, d.info.width);
            }
            // Cut files: the header may or may not survive; nothing crashes.
            for (size_t keep : {size_t(8), whole.size() / 3, whole.size() - 5}) {
                // The three lengths leave only the 8-byte header, a third of the file, and all but
                // the last 5 bytes, so the cut falls before, inside and near the end of the data.
                Decoded cut = DecodeBytes(kTiffCodec, std::vector<uint8_t>(whole.begin(), whole.begin() + long(keep)));
                // The surface is examined only when the decode delivered one.
                if (cut.decode.delivered()) { EXPECT_EQ(cut.pixels.height, cut.info.height); }
            }
        }
    });
    EXPECT_EQ(printed, "");
}

// Builds small files whose directory claims sizes, layouts or codings that the bytes may not
// support, and checks at which stage and with which code each is refused. Cases marked ok need
// only pass the header; their decode may still fail.
TEST(TiffCodec, HostileHeadersFail) {
    // A hand-made little-endian file: one directory of the given tags.
    auto make = [](uint32_t width, uint32_t height, uint16_t bits, uint32_t stripBytes, uint16_t compression = 1,
                   uint16_t sampleFormat = 1, uint32_t rowsPerStrip = 0, uint16_t photometric = 1) {
        // Little-endian mark, the number 42, and the offset 8, which places the directory straight
        // after this header.
        std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
        // Each pair is a tag number and its field type, 3 for a 16-bit SHORT and 4 for a 32-bit
        // LONG. TIFF wants tags in ascending order, so a new one must be inserted in place here
        // and at the same position in values, and the count of 10 changed.
        const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3}, {273, 4},
                                    {277, 3}, {278, 4}, {279, 4}, {339, 3}};
        // The single strip is placed at offset 200, clear of the directory. A rowsPerStrip of 0
        // stands for the full height, which puts the image in one strip.
        const uint32_t values[] = {width, height, bits, compression, photometric, 200, 1, rowsPerStrip ? rowsPerStrip : height,
                                   stripBytes, sampleFormat};
        // Appends the low n bytes of v, lowest first. A SHORT can therefore be written as 4 bytes:
        // its value lands in the first two, where a little-endian reader looks for it.
        auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) f.push_back(uint8_t(v >> (8 * i)));
        };
        put(10, 2);
        for (int i = 0; i < 10; ++i) {
            put(tags[i][0], 2);
            put(tags[i][1], 2);
            // A count of one keeps each value inside its entry, with no offset to follow. It also
            // means that only one strip is ever located, whatever the height and rows per strip
            // imply.
            put(1, 4);
            put(values[i], 4);
        }
        put(0, 4);
        // Header, directory and end marker take 8 + 2 + 10 * 12 + 4 = 134 bytes. Padding to 264
        // leaves 64 bytes from offset 200, exactly the strip of an 8 x 8 image with 8-bit samples,
        // all of them 0x55.
        f.resize(264, 0x55);
        return f;
    };
    const Code ok = Code::Ok, bad = Code::BadHeader, large = Code::TooLarge, unsupported = Code::Unsupported;
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        Code header;
    };
    // The sizes straddle the limits. 16000 x 16000 at 8 bits is 256,000,000 bytes, an eighth of
    // which is 32,000,000, far above 264. 4200 x 4200 is 17,640,000 pixels, just over the
    // 16,777,216 of 4096 x 4096, so those cases fall under the size rule and show which codings it
    // lets through.
    const Case cases[] = {
        {"plain 8x8", make(8, 8, 8, 64), ok},
        {"beyond the pixel limit", make(70000, 70000, 8, 64), large},
        {"zero width", make(0, 8, 8, 64), bad},
        {"strip past the end", make(8, 8, 8, 100000), ok},
        // What the decoder can't read fails at the header.
        {"32-bit samples", make(8, 8, 32, 256), unsupported},
        {"12-bit samples", make(8, 8, 12, 96), unsupported},
        {"floating-point samples", make(8, 8, 32, 256, 1, 3), unsupported},
        {"16-bit floating-point samples", make(8, 8, 16, 128, 1, 3), unsupported},
        {"unknown compression", make(8, 8, 8, 64, 60000), unsupported},
        // Images the file's bytes can't make: uncompressed ones must be
        // there for an eighth, compressed ones are held to their coding's
        // greatest expansion (counted in bytes of samples, so 1-bit scans
        // get eight pixels a byte of it); codings without a useful bound
        // are decoded. Up to 4096 x 4096 nothing is asked.
        {"16000 x 16000 uncompressed in 264 bytes", make(16000, 16000, 8, 64), large},
        {"16000 x 16000 deflate in 264 bytes", make(16000, 16000, 8, 64, 8), large},
        {"16000 x 16000 1-bit LZW in 264 bytes", make(16000, 16000, 1, 64, 5), large},
        {"16000 x 16000 1-bit PackBits in 264 bytes", make(16000, 16000, 1, 64, 32773), large},
        {"16000 x 16000 JPEG in 264 bytes", make(16000, 16000, 8, 64, 7), large},
        {"4200 x 4200 1-bit G4 in 264 bytes", make(4200, 4200, 1, 64, 4), ok},
        {"4200 x 4200 1-bit G3 in 264 bytes", make(4200, 4200, 1, 64, 3), ok},
        // Layouts only libtiff's RGBA reader takes are decoded whole, so
        // codings without a bound are held to deflate's there.
        {"4200 x 4200 16-bit grey zstd in 264 bytes", make(4200, 4200, 16, 64, 50000), ok},
        {"4200 x 4200 16-bit white-is-zero zstd in 264 bytes", make(4200, 4200, 16, 64, 50000, 1, 0, 0), large},
        {"4096 x 4096 deflate in 264 bytes", make(4096, 4096, 8, 64, 8), ok},
        {"a strip a row, more strips than the file can locate", make(1, 100000, 8, 1, 1, 1, 1), bad},
        {"not a directory", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, bad},
        {"signature only", {'M', 'M', 0, 42}, bad},
    };
    const std::string printed = StderrOf([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Decoded d = DecodeBytes(kTiffCodec, c.file);
            // Refusal has to come from the header, not the probe: even the four-byte file with
            // nothing but a signature must be recognised as TIFF.
            EXPECT_TRUE(d.probed);
            EXPECT_EQ(d.header.code(), c.header) << d.header;
            if (d.header == Code::Ok && d.decode.delivered()) { EXPECT_EQ(d.pixels.width, d.info.width); }
        }
    });
    EXPECT_EQ(printed, "");
    Decoded plain = DecodeBytes(kTiffCodec, cases[0].file);
    ASSERT_EQ(plain.decode, Code::Ok);
    // The last pixel comes from the last byte of the file, offset 263. Its 0x55 grey is repeated
    // in the three colour channels under full alpha.
    EXPECT_EQ(plain.pixels.row(7)[7], 0xFF555555u);
    // A strip the file lacks shows the missing-row grey.
    Decoded cut = DecodeBytes(kTiffCodec, std::vector<uint8_t>(cases[0].file.begin(), cases[0].file.begin() + 230));
    // 30 of the strip's 64 bytes remain, enough for three rows of 8, yet no rows are expected: an
    // uncompressed strip that runs past the end of the file counts as missing whole.
    ASSERT_EQ(cut.decode, Result::Incomplete(0));
    EXPECT_EQ(cut.pixels.row(7)[7], codec::kMissingPixel);
}

TEST(TiffCodec, RowLimitDecodesOnlyTheTopRows) {
    // The picture is far taller than the 5 rows asked for, so a limit that is ignored or misplaced
    // has plenty of rows to go wrong in.
    const Surface original = TestPicture(7, 300, false, 3);
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeWith(kTiffCodec, original, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok);
    EXPECT_EQ(TopRowsMatch(kTiffCodec, file, 5, original), "");
}

TEST(TiffCodec, ShrinkOnLoadAveragesAsTheFullDecode) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    const auto manifest = ReadManifest(dir);
    ASSERT_GE(manifest.size(), 25u);
    for (const auto &m : manifest) {
        const auto file = ReadBytes(dir + "/" + m[0] + ".tif");
        // Both a mild and a strong reduction are run over the entire manifest, so each layout's
        // shrinking path is held to the average of its own full decode.
        for (int shrink : {2, 8}) EXPECT_EQ(ShrinksAsTheFullDecode(kTiffCodec, file, shrink), "") << m[0] << " 1/" << shrink;
    }
}

// A tile is decoded whole even when the image fills only part of it, so a tiny image can ask for a
// lot of memory. The cases fix which ratios are tolerated: 64 x 64 for 20 x 20 is about 10 times
// the pixels and passes, 1024 x 1024 for 16 x 16 is 4096 times and is refused.
TEST(TiffCodec, TilesMayReachPastASmallImageButNotFar) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    struct Case {
        uint32_t width, height, tile;
        bool ok;
    } cases[] = {{300, 200, 512, true}, {20, 20, 64, true}, {16, 16, 1024, false}};
    for (const Case &c : cases) {
        const std::string path = dir + "/tiled.tif";
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
        // 77 is 0x4D, the grey expected in each colour channel of the last pixel below.
        std::vector<uint8_t> tile(size_t(c.tile) * c.tile, 77);
        for (uint32_t y = 0; y < c.height; y += c.tile)
            for (uint32_t x = 0; x < c.width; x += c.tile) TIFFWriteTile(tif, tile.data(), x, y, 0, 0);
        TIFFClose(tif);
        Decoded d = DecodeBytes(kTiffCodec, ReadBytes(path));
        // The refusal has to show in the header result, before any pixels are decoded.
        EXPECT_EQ(d.header == Code::Ok, c.ok) << c.width << " with tiles of " << c.tile;
        if (c.ok) {
            ASSERT_EQ(d.decode, Code::Ok);
            EXPECT_EQ(d.pixels.row(int(c.height) - 1)[c.width - 1], 0xFF4D4D4Du);
        }
    }
}

// Writes packed samples through libtiff, then compares the codec pixel by pixel with libtiff's
// RGBA conversion of the same file. This covers inverted grey, narrow samples and both scales of
// colour map.
TEST(TiffCodec, PackedGreyAndPaletteMatchLibtiffsOwnReader) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    struct Case {
        uint16_t bits, photometric;
        bool wideMap;  // 16-bit colour map entries (else 8-bit values)
    } cases[] = {{1, PHOTOMETRIC_MINISWHITE, false}, {2, PHOTOMETRIC_MINISWHITE, false},
                 {4, PHOTOMETRIC_MINISBLACK, false}, {2, PHOTOMETRIC_MINISBLACK, false},
                 {8, PHOTOMETRIC_MINISWHITE, false}, {4, PHOTOMETRIC_PALETTE, true},
                 {2, PHOTOMETRIC_PALETTE, false},    {8, PHOTOMETRIC_PALETTE, true}};
    // The width is odd so that packed rows end inside a byte: 37 pixels take 37 bits at 1 bit,
    // with 3 left over, and 148 bits at 4 bits. With 4 rows a strip, a height of 11 also leaves a
    // short last strip of 3 rows.
    const uint32_t w = 37, h = 11;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "-bit photometric " + std::to_string(c.photometric));
        const std::string path = dir + "/packed.tif";
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<uint16_t> map[3];
        if (c.photometric == PHOTOMETRIC_PALETTE) {
            // One map per channel, each with a different step so that swapped channels show. For
            // entry 1 of the first map the value is 53 + 17 = 70, stored as 70 * 257 = 17990 in a
            // 16-bit map and as plain 70 in an 8-bit one.
            for (int k = 0; k < 3; ++k)
                for (uint32_t i = 0; i < (1u << c.bits); ++i)
                    map[k].push_back(uint16_t(((i * (53 + 40 * k) + 17) & 255) * (c.wideMap ? 257 : 1)));
            // libtiff takes 2^bits entries from each array, so the bit depth has to be set before
            // this call.
            TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        // Rounded up to whole bytes, since TIFF rows start on a byte boundary: at 2 bits, 74 bits
        // need 10 bytes.
        std::vector<uint8_t> row((w * c.bits + 7) / 8);
        for (uint32_t y = 0; y < h; ++y) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 97 + y * 31 + 5);
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
        TIFFClose(tif);
        std::vector<uint32_t> ref(size_t(w) * h);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_TRUE(tif);
        // The top-left orientation is asked for because libtiff's plain RGBA call puts the bottom
        // row first, which would turn the comparison upside down.
        ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, ref.data(), ORIENTATION_TOPLEFT, 0));
        TIFFClose(tif);
        Decoded d = DecodeBytes(kTiffCodec, ReadBytes(path));
        ASSERT_EQ(d.decode, Code::Ok);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t r = ref[y * w + x];  // A, B, G, R from the top byte down
                // Swaps red and blue to get from libtiff's order to the surface's ARGB: 0xFF332211
                // becomes 0xFF112233. Alpha is forced to opaque, as none of these files has any.
                const uint32_t want = 0xFF000000u | (r & 0xFF) << 16 | (r & 0xFF00) | ((r >> 16) & 0xFF);
                ASSERT_EQ(d.pixels.row(int(y))[x], want) << x << "," << y;
            }
        EXPECT_EQ(ShrinksAsTheFullDecode(kTiffCodec, ReadBytes(path), 4), "");
    }
}

TEST(TiffCodec, MutatedFilesNeverCrash) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // One seed with a fixed start is handed by pointer to the run for each fixture, so a failure
    // does not depend on a random start.
    uint32_t seed = 3;
    const std::string printed = StderrOf([&] {
        for (const auto &m : ReadManifest(dir))
            EXPECT_EQ(SurvivesMutations(kTiffCodec, ReadBytes(dir + "/" + m[0] + ".tif"), 40, &seed), "") << m[0];
    });
    EXPECT_EQ(printed, "");
}

// The tags libtiff reads from an encoded file.
struct Tags {
    // Zero marks a tag that could not be read. The round-trip test expects non-zero values for
    // everything but the extra-sample fields of opaque files, so a file libtiff can't open fails
    // there.
    uint16_t compression = 0, predictor = 0, samples = 0, extraCount = 0, extra = 0, unit = 0;
    float xres = 0, yres = 0;
};

Tags ReadTags(const std::string &path) {
    Tags t;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &t.predictor);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    uint16_t *extra = nullptr;
    // The array belongs to libtiff and goes away with TIFFClose, so the first entry is copied out
    // now. The count is tested as well, because entry 0 exists only when it is not zero.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extraCount, &extra) && t.extraCount) t.extra = extra[0];
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &t.unit);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.yres);
    TIFFClose(tif);
    return t;
}

void Save(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // A failed assertion leaves only this function; the caller carries on and then fails when it
    // reads the file back.
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Encodes pictures and checks them twice: through the codec's own decoder for pixels and
// resolution, and through libtiff for the tags, so that an error shared by encoder and decoder
// does not hide.
TEST(TiffCodec, RoundTripsOddSizesOpaqueAndWithAlpha) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // Single pixels, single rows and single columns are the edges for the horizontal predictor and
    // for row lengths; 300 x 41 gives a larger picture.
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}, {300, 41}};
    for (const auto &sz : sizes) {
        for (bool alpha : {false, true}) {
            const std::string name = std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + (alpha ? "_alpha" : "_opaque");
            SCOPED_TRACE(name);
            Surface original = TestPicture(sz[0], sz[1], alpha, uint32_t(sz[0] * 7 + sz[1]));
            // Puts a half-transparent, coloured pixel in the picture whatever the generator drew,
            // so even the 1 x 1 case really tests alpha.
            if (alpha) original.row(0)[0] = 0x80102030u;
            std::vector<uint8_t> file;
            // The two resolutions differ so that swapped axes would be noticed.
            ASSERT_EQ(EncodeWith(kTiffCodec, original, 150.0f, 75.0f, codec::EncodeOptions{}, &file), Code::Ok);
            Decoded d = DecodeBytes(kTiffCodec, file);
            ASSERT_EQ(d.decode, Code::Ok);
            EXPECT_EQ(d.pixels.opaque_format(), !alpha);
            EXPECT_FLOAT_EQ(d.info.dpiX, 150.0f);
            EXPECT_FLOAT_EQ(d.info.dpiY, 75.0f);
            EXPECT_EQ(CompareRgba(d.pixels, ToRgba(original), sz[0], sz[1], 0), "");

            const std::string path = dir + "/ours_" + name + ".tif";
            Save(path, file);
            const Tags t = ReadTags(path);
            EXPECT_EQ(t.compression, COMPRESSION_LZW);
            EXPECT_EQ(t.predictor, PREDICTOR_HORIZONTAL);
            EXPECT_EQ(t.samples, alpha ? 4 : 3);
            EXPECT_EQ(t.extraCount, alpha ? 1 : 0);
            // The alpha is tagged as unassociated, which tells readers that the colours are not
            // multiplied by it.
            if (alpha) { EXPECT_EQ(t.extra, EXTRASAMPLE_UNASSALPHA); }
            EXPECT_EQ(t.unit, RESUNIT_INCH);
            EXPECT_FLOAT_EQ(t.xres, 150.0f);
            // Only the 17 x 5 pictures, opaque and with alpha, are also read by Pillow.
            if (sz[0] == 17) { EXPECT_EQ(PillowReadsAs(file, path, original), ""); }
        }
    }
}

// A 4x4 RGB file of one grey level, with the given ICC profile (none when empty).
std::vector<uint8_t> GreyWithProfile(const std::string &path, uint8_t level, const std::vector<uint8_t> &icc) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    // The empty result can't decode, so the calling test reports the failure.
    if (!tif) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The tag takes a length and a pointer. With no profile it is left out altogether, so that
    // case differs from a file with an unusable profile.
    if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    // Four pixels of three samples, all at the same level.
    std::vector<uint8_t> row(12, level);
    for (uint32_t y = 0; y < 4; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
    return ReadBytes(path);
}

// Builds a profile in memory with Little CMS, embeds it in a grey file and checks the converted
// level. Files with no profile or an unreadable one must decode with their samples unchanged.
TEST(TiffCodec, EmbeddedProfileIsConvertedToSrgb) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // sRGB primaries with a linear tone curve: linear 128/255 is sRGB 188.
    cmsCIExyY white;
    // About 6504 K is the D65 white of sRGB, so the tone curve is what sets this profile apart and
    // the grey should stay neutral.
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve *curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The three array slots name one curve, so it is freed once. The profile holds its own copy by
    // then.
    cmsFreeToneCurve(linear);
    ASSERT_TRUE(profile);
    cmsUInt32Number size = 0;
    // With a null buffer the call only reports the size needed; the second call fills a buffer of
    // that size.
    ASSERT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    std::vector<uint8_t> icc(size);
    ASSERT_TRUE(cmsSaveProfileToMem(profile, icc.data(), &size));
    cmsCloseProfile(profile);

    const struct {
        const char *name;
        std::vector<uint8_t> icc;
        // For the linear profile, 128 / 255 is 0.502, and the sRGB curve gives 1.055 *
        // 0.502^(1/2.4) - 0.055 = 0.737, which times 255 is 188.
        int expected;
    } cases[] = {{"linear profile", icc, 188}, {"no profile", {}, 128}, {"damaged profile", {1, 2, 3, 4}, 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = DecodeBytes(kTiffCodec, GreyWithProfile(dir + "/profile.tif", 128, c.icc));
        ASSERT_EQ(d.decode, Code::Ok);
        // The shifts pick blue, green and red in turn. A difference of 1 is allowed for rounding
        // in the colour conversion.
        for (int shift : {0, 8, 16}) EXPECT_NEAR(int(d.pixels.row(2)[3] >> shift) & 255, c.expected, 1);
    }
}

TEST(TiffCodec, OneHugeStripIsReadLineByLine) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // 16-bit RGB, uncompressed, every row in one strip of 13 MB.
    const uint32_t w = 2000, h = 1100;
    const std::string path = dir + "/one_strip.tif";
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Rows per strip equal to the height is what forces a single strip, here 2000 * 3 * 2 * 1100 =
    // 13,200,000 bytes.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uint16_t> row(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // The factors spread the values over the 16-bit range without wrapping: the largest
            // are 1999 * 32 = 63968, 1099 * 59 = 64841 and 3098 * 13 = 40274. Each channel depends
            // on position differently, so a shifted row or column is noticed.
            row[x * 3] = uint16_t(x * 32);
            row[x * 3 + 1] = uint16_t(y * 59);
            row[x * 3 + 2] = uint16_t((x + y) * 13);
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
    TIFFClose(tif);
    Decoded d = DecodeBytes(kTiffCodec, ReadBytes(path));
    ASSERT_EQ(d.decode, Code::Ok);
    for (uint32_t y : {0u, 1u, 300u, 520u, 1099u}) {
        for (uint32_t x : {0u, 7u, 1999u}) {
            // The high byte of each sample is expected. At x = 7, y = 300 the samples are 224,
            // 17700 and 3991, giving 0, 69 and 15, or 0xFF00450F.
            const uint32_t want = 0xFF000000u | (((x * 32) & 0xFFFF) >> 8) << 16 | (((y * 59) & 0xFFFF) >> 8) << 8 |
                                  (((x + y) * 13) & 0xFFFF) >> 8;
            EXPECT_EQ(d.pixels.row(int(y))[x], want) << x << "," << y;
        }
    }
    EXPECT_EQ(ShrinksAsTheFullDecode(kTiffCodec, ReadBytes(path), 16), "");
}

// The file with the byte count of its last strip made `cut` bytes smaller:
// that strip's data ends early. Classic little-endian files only.
std::vector<uint8_t> LastStripShortened(std::vector<uint8_t> f, uint32_t cut) {
    // Reads n bytes at an offset, lowest first. It holds f by reference and does not check bounds,
    // so it suits only well-formed files such as those libtiff has just written.
    auto le = [&f](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(f[at + size_t(i)]) << (8 * i);
        return v;
    };
    // Bytes 4 to 7 of the header give the directory's offset, and the directory starts with a
    // 2-byte entry count.
    const size_t ifd = le(4, 4), entries = le(ifd, 2);
    // An entry is 12 bytes: tag at 0, type at 2, count at 4, and the value or its offset at 8.
    for (size_t e = ifd + 2; e < ifd + 2 + entries * 12; e += 12) {
        if (le(e, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const int size = le(e + 2, 2) == TIFF_SHORT ? 2 : 4;
        const uint32_t count = le(e + 4, 4);
        // Values that fit in 4 bytes sit in the entry itself; longer lists are reached through an
        // offset. One strip is therefore patched at e + 8, while 8 SHORT counts take 16 bytes, so
        // the last is found 7 * 2 = 14 bytes after the offset.
        const size_t last = (count * uint32_t(size) <= 4 ? e + 8 : le(e + 8, 4)) + size_t(count - 1) * size_t(size);
        // The cut must be smaller than the strip's byte count, or the unsigned subtraction wraps
        // to a huge length.
        const uint32_t v = le(last, size) - cut;
        for (int i = 0; i < size; ++i) f[last + size_t(i)] = uint8_t(v >> (8 * i));
    }
    return f;
}

TEST(TiffCodec, AStripWhoseDataEndsEarlyKeepsTheRowsItHolds) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    const uint32_t w = 127, h = 64;
    for (uint16_t compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
        // With 8 rows a strip the damage is confined to the last of 8 strips; with 64 the whole
        // picture hangs on the one damaged strip, and its earlier rows must still survive.
        for (uint32_t rowsPerStrip : {8u, 64u}) {
            const std::string path = dir + "/short_strip.tif";
            TIFF *tif = TIFFOpen(path.c_str(), "w");
            ASSERT_TRUE(tif);
            SetTiffLayout(tif, w, h, 8, 3, PHOTOMETRIC_RGB, compression);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
            std::vector<uint8_t> row(w * 3);
            for (uint32_t y = 0; y < h; ++y) {
                // Sample s of pixel p in row y is p * (s + 1) + y * 5, cut to a byte: pixel 2 in
                // row 1 is 7, 9, 11. Neighbouring rows differ, so a row taken from the wrong place
                // is not counted as kept.
                for (uint32_t i = 0; i < row.size(); ++i) row[i] = uint8_t((i / 3) * (i % 3 + 1) + y * 5);
                ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
            }
            TIFFClose(tif);
            const std::vector<uint8_t> whole = ReadBytes(path);
            const Decoded reference = DecodeBytes(kTiffCodec, whole);
            ASSERT_EQ(reference.decode, Code::Ok);
            for (uint32_t cut : {2u, 5u}) {
                SCOPED_TRACE(testing::Message() << "compression " << compression << ", " << rowsPerStrip
                                                << " rows a strip, last strip " << cut << " bytes short");
                const std::vector<uint8_t> file = LastStripShortened(whole, cut);
                const Decoded d = DecodeBytes(kTiffCodec, file);
                // Only delivery is required, not a particular code, because the shortened data may
                // still yield all the rows.
                ASSERT_TRUE(d.decode.delivered());
                ASSERT_EQ(d.pixels.height, int(h));
                // The rows the data still makes are kept; below them only
                // the missing-row grey.
                int kept = 0;
                while (kept < int(h) && std::memcmp(d.pixels.row(kept), reference.pixels.row(kept), w * 4) == 0) ++kept;
                // Losing up to 5 coded bytes may cost the last row and no more.
                EXPECT_GE(kept, int(h) - 1);
                // One pixel in mid-row stands for the whole row. When all rows were kept the loop
                // has nothing to do.
                for (int y = kept; y < int(h); ++y) EXPECT_EQ(d.pixels.row(y)[w / 2], codec::kMissingPixel) << y;
                // The row reader gives the same.
                Surface rows;
                ASSERT_EQ(RowsOf(kTiffCodec, file, 1, &rows), Code::Ok);
                for (int y = 0; y < int(h); ++y)
                    EXPECT_EQ(std::memcmp(rows.row(y), d.pixels.row(y), w * 4), 0) << "row " << y;
            }
        }
    }
}

// Mixes good tiles with undecodable ones and expects the same picture from the full decode and the
// row reader, and a matching average from the shrinking one: grey exactly where a tile is broken
// and correct pixels elsewhere.
TEST(TiffCodec, TilesTheFileDoesNotGiveAreGreyOnEveryRoad) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // 3 x 3 tiles of 16, the last row of them 8 rows high; the broken tiles
    // (column, row) hold bytes deflate can't decode.
    const uint32_t w = 48, h = 40, t = 16;
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> broken;
        // The top row of the highest broken tile. With tiles (2,1) and (0,2) broken that is 1 * 16
        // = 16, although the list could name them in either order.
        int firstMissingRow;
    } cases[] = {
        {{{1, 0}}, 0},                  // one tile
        {{{0, 0}, {2, 0}}, 0},          // two gaps in the same rows
        {{{0, 0}, {1, 0}, {2, 0}}, 0},  // a whole row of tiles
        {{{2, 1}, {0, 2}}, 16},         // gaps that move from one row of tiles to the next
        {{{1, 1}, {1, 2}}, 16},         // the same columns in two rows of tiles
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.broken.size() << " broken tiles, the first at " << c.broken[0].first
                                        << "," << c.broken[0].second);
        const std::string path = dir + "/broken_tiles.tif";
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(tif);
        SetTiffLayout(tif, w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t);
        std::vector<uint8_t> tile(size_t(t) * t * 3);
        std::vector<uint8_t> junk(64, 0xFF);
        // Takes pixel coordinates, so it serves both the writing loop, which passes tile corners,
        // and the check of single pixels: (20, 5) lies in tile (1, 0).
        auto broken = [&](uint32_t x, uint32_t y) {
            for (const auto &b : c.broken)
                if (b.first == x / t && b.second == y / t) return true;
            return false;
        };
        for (uint32_t ty = 0; ty < h; ty += t)
            for (uint32_t tx = 0; tx < w; tx += t) {
                if (broken(tx, ty)) {
                    const ttile_t at = TIFFComputeTile(tif, tx, ty, 0, 0);
                    // The raw call stores the bytes without compressing them. TIFFWriteTile would
                    // turn the junk into a valid deflate stream.
                    ASSERT_GE(TIFFWriteRawTile(tif, at, junk.data(), tmsize_t(junk.size())), 0);
                    continue;
                }
                // Sample s of pixel (x, y) is x * 5 + y * 3 + s.
                for (size_t i = 0; i < tile.size(); ++i)
                    tile[i] = uint8_t((tx + (i / 3) % t) * 5 + (ty + i / 3 / t) * 3 + i % 3);
                // Tiles are written at full size even in the bottom row, where only the first 8 of
                // their 16 rows lie inside the image.
                ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
            }
        TIFFClose(tif);
        const std::vector<uint8_t> file = ReadBytes(path);
        const Decoded d = DecodeBytes(kTiffCodec, file);
        ASSERT_EQ(d.decode, Code::Incomplete);
        // The row count stops at the first gap, even though good tiles beside and below it are
        // delivered too.
        EXPECT_EQ(d.decode.rows(), c.firstMissingRow);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Wraps to a byte as the written samples did: at (47, 39) the sum 352 becomes 96.
                // The other two channels are cut after their own additions, since v + 1 or v + 2
                // can pass 255.
                const uint32_t v = uint8_t(x * 5 + y * 3);
                const uint32_t expected = broken(x, y) ? codec::kMissingPixel
                                                       : 0xFF000000u | v << 16 | uint8_t(v + 1) << 8 | uint8_t(v + 2);
                ASSERT_EQ(d.pixels.row(int(y))[x], expected) << x << "," << y;
            }
        Surface rows;
        ASSERT_EQ(RowsOf(kTiffCodec, file, 1, &rows), Code::Ok);
        for (uint32_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(rows.row(int(y)), d.pixels.row(int(y)), w * 4), 0) << "row " << y;
        EXPECT_EQ(ShrinksAsTheFullDecode(kTiffCodec, file, 2), "");
    }
}

TEST(TiffCodec, ReadsFromAFileAsFromMemory) {
    const std::string dir = TiffFixtures();
    ASSERT_FALSE(dir.empty());
    // The four files cover tiles, alpha, a palette and JPEG, so reading through a file is tried on
    // quite different access patterns.
    for (const char *name : {"rgb_tiled_deflate", "rgba_unassociated_lzw", "palette_lzw", "rgb_jpeg_ycbcr"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name + ".tif";
        Decoded fromFile = DecodeFile(kTiffCodec, path);
        ASSERT_EQ(fromFile.decode, Code::Ok);
        Decoded fromMemory = DecodeBytes(kTiffCodec, ReadBytes(path));
        ASSERT_EQ(fromMemory.decode, Code::Ok);
        EXPECT_EQ(CompareRgba(fromFile.pixels, ToRgba(fromMemory.pixels), fromFile.info.width, fromFile.info.height, 0),
                  "");
    }
}

// The encoder tags its alpha as unassociated, so premultiplied colours have to be divided by alpha
// before writing or readers would show them too dark.
TEST(TiffCodec, PremultipliedPixelsAreWrittenStraight) { EXPECT_EQ(PremultipliedWrittenStraight(kTiffCodec), ""); }

}  // namespace
}  // namespace lumetta::test
