// The JPEG codec against an independent decoder (Pillow reads the same
// files, made at test time by tests/data/jpeg/make_fixtures.py), the EXIF
// reader, colour management, and the encoder's files read back with libjpeg.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "codec_test_util.h"
#include "icc_test_util.h"
#include "codecs/codecs.h"
#include "codecs/missing_rows.h"
#include "color.h"
#include "exif.h"
#include "objects.h"
#include "support/engine_session.h"
#include "support/fixture_files.h"
#include "support/files.h"
#include "support/jpeg_writer.h"

using lumetta::codec::Code;
using lumetta::codec::Result;

using namespace lumetta::engine;
using lumetta::codec::kJpegCodec;
using lumetta::codec::ParseExif;
using lumetta::codec::ExifInfo;
using lumetta::codec::ConvertToSrgb;
using lumetta::codec::ConvertCmykToSrgb;
using lumetta::test::SaveProfile;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string &path) { return lumetta::test::ReadBytes(path); }

// The bytes are packed with no padding, so pixel x, y starts at (y * width + x) * 3, which is how
// Compare indexes them. The size is that of the expected result and not always that of the stored
// file: for the orient fixtures it is the upright size, for the photograph the size at 1/8.
struct Fixture {
    int width = 0, height = 0;
    Bytes rgb;  // Pillow's reading
};

// The fixture files, made once for the whole suite.
class Fixtures {
  public:
    // The function-local static is built on the first call, so the generator runs once however
    // many tests ask for it, and a run that touches no fixture never starts it.
    static Fixtures &Get() {
        static Fixtures f;
        return f;
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name + ".jpg"; }
    Bytes Jpeg(const std::string &name) const { return ReadFile(Path(name)); }
    // Gives null for a name the manifest does not list, so callers check before use. The map is
    // filled in the constructor and not changed afterwards, so a returned pointer stays good for
    // the rest of the run.
    const Fixture *Reference(const std::string &name) const {
        auto it = refs_.find(name);
        return it == refs_.end() ? nullptr : &it->second;
    }

  private:
    // Runs inside whichever test first calls Get. EXPECT records a failure there without leaving
    // the constructor, so a failed generation is reported once and later tests then meet null
    // references or empty files.
    Fixtures() {
        std::string error;
        dir_ = lumetta::test::GeneratedFixtures("jpeg", &error);
        EXPECT_FALSE(dir_.empty()) << error;
        for (const auto &line : lumetta::test::ReadManifest(dir_)) {
            // A usable manifest line has three fields: name, width and height. The pixels come
            // from the .rgb file beside the JPEG, and std::stoi throws if a size is not a number.
            if (line.size() != 3) continue;
            Fixture f;
            f.width = std::stoi(line[1]);
            f.height = std::stoi(line[2]);
            f.rgb = ReadFile(dir_ + "/" + line[0] + ".rgb");
            refs_[line[0]] = std::move(f);
        }
    }
    std::string dir_;
    std::map<std::string, Fixture> refs_;
};

Result ReadHeaderOf(const Bytes &file, ImageInfo *info) {
    Result s;
    std::unique_ptr<lumetta::codec::Decoder> decoder = lumetta::codec::OpenBytes(kJpegCodec, file, &s);
    if (decoder) *info = decoder->Info();
    return s;
}

Result DecodeBytes(const Bytes &file, int shrink, Surface *out) {
    Result s;
    std::unique_ptr<lumetta::codec::Decoder> decoder = lumetta::codec::OpenBytes(kJpegCodec, file, &s);
    if (s != Code::Ok) return s;
    DecodeOptions options;
    options.shrink = shrink;
    return decoder->Decode(options, out);
}

struct Difference {
    int max = 0;
    double mean = 0;
};

// Channel differences between a surface's top `rows` rows (all when
// negative) and 8-bit R, G, B rows.
Difference Compare(const Surface &s, const uint8_t *rgb, int rows = -1) {
    Difference d;
    uint64_t sum = 0;
    if (rows < 0 || rows > s.height) rows = s.height;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < s.width; ++x) {
            const uint32_t p = s.row(y)[x];
            const uint8_t *q = rgb + (size_t(y) * s.width + x) * 3;
            const int got[3] = {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
            for (int c = 0; c < 3; ++c) {
                const int e = std::abs(got[c] - q[c]);
                d.max = std::max(d.max, e);
                sum += uint64_t(e);
            }
        }
    d.mean = rows > 0 ? double(sum) / (3.0 * s.width * rows) : 0;
    return d;
}

// Rows of `s` from `from` down that are not all the missing-row grey.
int RowsNotMissing(const Surface &s, int from) {
    int rows = 0;
    for (int y = std::max(from, 0); y < s.height; ++y)
        rows += !std::all_of(s.row(y), s.row(y) + s.width, [](uint32_t p) { return p == lumetta::codec::kMissingPixel; });
    return rows;
}

bool AllOpaque(const Surface &s) {
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            if ((s.row(y)[x] >> 24) != 255) return false;
    return true;
}

// Writes a JPEG with libjpeg directly, for the colour spaces and markers
// the fixtures cannot make. `pixels` holds `components` bytes a pixel.
using WriteOptions = lumetta::test::JpegWriteOptions;

// The libjpeg error manager has to stay the first member: libjpeg hands back a pointer to it, and
// JumpOut casts that pointer to the whole struct to reach the jump buffer.
struct JumpError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process.
// Jumping back to the caller's setjmp with the value 1 turns a fatal decoding error into an
// ordinary return, so one bad file does not stop the test run.
[[noreturn]] void JumpOut(j_common_ptr c) { std::longjmp(reinterpret_cast<JumpError *>(c->err)->jump, 1); }

// The writer asks for one row at a time, and the lambda answers with a pointer into the packed
// pixels: with 24 pixels of 4 components, row 2 starts at byte 192. The vector must hold w * h *
// components bytes, as nothing here checks it.
Bytes WriteJpeg(int w, int h, int components, const Bytes &pixels, const WriteOptions &o) {
    return lumetta::test::WriteJpegRows(
        w, h, components, [&](int y) { return pixels.data() + size_t(y) * size_t(w) * size_t(components); }, o);
}

// What libjpeg reads back from an encoded file.
struct ReadBack {
    // Set once the header has been read, so false means libjpeg raised an error and the other
    // fields still hold their defaults. Tests assert it before they look at anything else.
    bool ok = false;
    int width = 0, height = 0;
    bool progressive = false;
    int lumaH = 0, lumaV = 0;
    std::vector<int> lumaTable;  // natural order
    bool jfif = false;
    int densityUnit = 0, xDensity = 0, yDensity = 0;
    std::vector<int> otherMarkers;  // every APPn/COM but the JFIF APP0
    bool standardHuffman = false;   // the luminance DC table is the example table of the standard
};

// Reads the header and stops before any pixel is decoded: size, sampling, tables and markers that
// stand ahead of the first scan are known by then.
ReadBack Inspect(const Bytes &file) {
    ReadBack r;
    jpeg_decompress_struct c;
    JumpError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JumpOut;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return r;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), file.size());
    // Saving has to be asked for before jpeg_read_header, since that call walks the markers and
    // drops those nobody wanted. The limit of 0xFFFF keeps each segment whole, and the loop covers
    // APP0 to APP15.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&c, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    r.ok = true;
    r.width = int(c.image_width);
    r.height = int(c.image_height);
    // Arithmetic coding is counted in as well, so a test that expects false here rules out both
    // progressive and arithmetic-coded output.
    r.progressive = c.progressive_mode || c.arith_code;
    r.lumaH = c.comp_info[0].h_samp_factor;
    r.lumaV = c.comp_info[0].v_samp_factor;
    for (int i = 0; i < 64; ++i) r.lumaTable.push_back(c.quant_tbl_ptrs[0]->quantval[i]);
    r.jfif = c.saw_JFIF_marker;
    r.densityUnit = c.density_unit;
    r.xDensity = c.X_density;
    r.yDensity = c.Y_density;
    // Because APP0 is saved too, the JFIF segment turns up in this list and has to be told apart.
    // Its identifier is compared over five bytes, including the closing zero, and the length is
    // checked first so that a shorter segment is not read past its end. An EXIF or profile segment
    // ends up in otherMarkers.
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        if (!(m->marker == JPEG_APP0 && m->data_length >= 5 && std::memcmp(m->data, "JFIF", 5) == 0))
            r.otherMarkers.push_back(m->marker);
    static const uint8_t kStandardDcBits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    r.standardHuffman = c.dc_huff_tbl_ptrs[0] &&
                        std::memcmp(c.dc_huff_tbl_ptrs[0]->bits, kStandardDcBits, sizeof kStandardDcBits) == 0;
    jpeg_destroy_decompress(&c);
    return r;
}

// A smooth opaque test picture in the given format.
Surface Gradient(int w, int h, PixelLayout format) {
    Surface s;
    EXPECT_EQ(Surface::Allocate(w, h, format, &s), Code::Ok);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t r = uint32_t(40 + 160 * x / std::max(1, w - 1));
            const uint32_t g = uint32_t(200 - 150 * y / std::max(1, h - 1));
            s.row(y)[x] = 0xFF000000u | (r << 16) | (g << 8) | 90u;
        }
    return s;
}

Bytes Encode(const Surface &s, int quality, float dpiX = 96, float dpiY = 96, bool hasQuality = true) {
    EncodeOptions o;
    o.hasQuality = hasQuality;
    o.quality = quality;
    Bytes out;
    EXPECT_EQ(EncodeWith(kJpegCodec, s, dpiX, dpiY, o, &out), Code::Ok);
    return out;
}

// sRGB's primaries with red and blue exchanged: pixels stored under it
// show with their red and blue swapped.
Bytes SwappedPrimariesProfile() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    // The triple is ordered red, green, blue, so the first entry gives the red channel the
    // chromaticity of sRGB's blue and the last gives blue that of red. Green stays where it is,
    // which lets a test expect it unchanged.
    const cmsCIExyYTRIPLE primaries = {{0.1500, 0.0600, 1.0}, {0.3000, 0.6000, 1.0}, {0.6400, 0.3300, 1.0}};
    cmsToneCurve *curve = cmsBuildGamma(nullptr, 2.2);
    // One gamma curve serves the three channels. lcms stores its own copy in the profile, so the
    // curve can be freed before the profile is written out.
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return SaveProfile(p);
}

// ---- Decoding against Pillow ----------------------------------------------

TEST(JpegDecode, MatchesAnIndependentDecoder) {
    const Fixtures &fx = Fixtures::Get();
    // Same IDCT family and upsampling in both, so the readings agree closely.
    const char *names[] = {"baseline420", "baseline444", "progressive", "grey", "cmyk_adobe",
                           "restart",     "truncated",   "truncated_progressive"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const Fixture *ref = fx.Reference(name);
        ASSERT_TRUE(ref) << "fixture missing";
        Surface s;
        // A cut-short file says so, with the pixels libjpeg makes of it
        // above the iMCU row it was cut in, the missing-row grey from there
        // (a progressive file cut in a later scan has all its rows).
        const bool cut = std::string(name).rfind("truncated", 0) == 0;
        const Result r = DecodeBytes(fx.Jpeg(name), 1, &s);
        ASSERT_EQ(r.code(), cut ? Code::Incomplete : Code::Ok);
        ASSERT_EQ(s.width, ref->width);
        ASSERT_EQ(s.height, ref->height);
        EXPECT_EQ(s.format, PixelLayout::Opaque24);
        EXPECT_TRUE(AllOpaque(s));
        const int rows = cut ? r.rows() : s.height;
        EXPECT_GT(rows, s.height / 4);
        EXPECT_EQ(RowsNotMissing(s, rows), 0);
        const Difference d = Compare(s, ref->rgb.data(), rows);
        EXPECT_LE(d.max, 2);
        EXPECT_LT(d.mean, 0.2);
    }
}

TEST(JpegDecode, RealPhotographShrunkOnLoadMatchesPillowsScaledDecode) {
    const char *photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
    const Fixture *ref = Fixtures::Get().Reference("kleiber_8");
    // The test needs both the installed photograph and the reference made from it, and is skipped
    // when either is missing, so a machine without the package shows no failure.
    if (access(photo, R_OK) != 0 || !ref) GTEST_SKIP() << "lomiri-wallpapers-20.04 is not installed";
    Surface s;
    ASSERT_EQ(DecodeBytes(ReadFile(photo), 8, &s), Code::Ok);
    ASSERT_EQ(s.width, ref->width);  // 6028 x 3391 at 1/8, rounded up
    ASSERT_EQ(s.height, ref->height);
    const Difference d = Compare(s, ref->rgb.data());
    // Single channels may be off by up to 24, yet the mean has to stay below 1, so scattered
    // differences at sharp edges pass while a shift of the picture or of its colours does not.
    EXPECT_LE(d.max, 24);
    EXPECT_LT(d.mean, 1.0);
}

// libjpeg's own reading of a file held in memory, with the settings the
// codec uses: B, G, R, 255 rows at 1/shrink; empty when libjpeg fails.
Bytes LibjpegReading(const Bytes &file, int shrink, int *width, int *height) {
    jpeg_decompress_struct c;
    JumpError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JumpOut;
    // Warnings are silenced because cut-short files are read on purpose, and libjpeg would
    // otherwise print a line to stderr for them. Fatal errors still go through JumpOut.
    err.pub.output_message = [](j_common_ptr) {};
    Bytes out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return {};
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), file.size());
    jpeg_read_header(&c, TRUE);
    // These settings belong between the two calls: jpeg_read_header fills in defaults that would
    // overwrite them, and jpeg_start_decompress works out the output size from them. Bytes in the
    // order B, G, R, 255 match a surface's 32-bit pixels in little-endian memory, so rows can be
    // compared with memcmp. libjpeg has no conversion from CMYK to this format, so such files come
    // back empty.
    c.out_color_space = JCS_EXT_BGRA;
    c.scale_num = 1;
    c.scale_denom = unsigned(shrink);
    c.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&c);
    *width = int(c.output_width);
    *height = int(c.output_height);
    out.resize(size_t(c.output_width) * c.output_height * 4);
    // jpeg_read_scanlines moves output_scanline on by the rows it delivered, so the row pointer is
    // worked out anew each time. For a truncated file libjpeg makes up the rest of the picture, so
    // the loop still reaches the last row.
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.data() + size_t(c.output_scanline) * c.output_width * 4;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_destroy_decompress(&c);
    return out;
}

// Decoding pulls the file through a small buffer with positional reads: a
// file many buffers long, one cut short, one whose markers skip past whole
// buffers, read from disk and from memory, come out as libjpeg reads the
// whole file from memory.
TEST(JpegDecode, FileReadInChunksDecodesAsTheWholeFileInMemory) {
    const int w = 640, h = 480;
    Bytes noise(size_t(w) * h * 3);
    uint32_t seed = 12345;
    for (uint8_t &v : noise) v = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    const Bytes big = WriteJpeg(w, h, 3, noise, WriteOptions{});
    ASSERT_GT(big.size(), size_t(4) << 16);  // several read chunks long
    Bytes commented(big.begin(), big.begin() + 2);
    for (int i = 0; i < 3; ++i) {
        // COM segments libjpeg skips without reading them, filled with
        // start-of-image markers, which a skip landing short would meet.
        const Bytes segment = {0xFF, 0xFE, 0xFF, 0xF0};
        commented.insert(commented.end(), segment.begin(), segment.end());
        for (int k = 0; k < (0xFFF0 - 2) / 2; ++k) commented.insert(commented.end(), {0xFF, 0xD8});
    }
    commented.insert(commented.end(), big.begin() + 2, big.end());

    struct Case {
        const char *name;
        Bytes file;
    };
    std::vector<Case> cases = {{"big", big},
                               {"big cut short", Bytes(big.begin(), big.begin() + long(big.size() * 3 / 5))},
                               {"big behind comments", commented}};
    for (const char *name : {"progressive", "truncated", "truncated_progressive", "restart"})
        cases.push_back({name, Fixtures::Get().Jpeg(name)});
    const char *photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
    if (access(photo, R_OK) == 0) cases.push_back({"photograph", ReadFile(photo)});

    lumetta::test::TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir / "in.jpg";
        lumetta::test::WriteBytes(path, std::string(c.file.begin(), c.file.end()));
        for (int shrink : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(shrink));
            int rw = 0, rh = 0;
            const Bytes ref = LibjpegReading(c.file, shrink, &rw, &rh);
            ASSERT_FALSE(ref.empty());
            for (bool fromFile : {true, false}) {
                std::unique_ptr<ByteSource> src(new ByteSource);
                if (fromFile)
                    ASSERT_EQ(src->Open(path), Code::Ok);
                else
                    src->OpenMemory(c.file.data(), c.file.size());
                std::unique_ptr<lumetta::codec::Decoder> decoder;
                ASSERT_EQ(kJpegCodec.Open(&src, &decoder), Code::Ok);
                DecodeOptions options;
                options.shrink = shrink;
                Surface s;
                const Result r = decoder->Decode(options, &s);
                // Cut short, a full-size decode is incomplete (at 1/8 one may
                // stop before the cut).
                const std::string name = c.name;
                const bool cut = name.find("cut") != std::string::npos || name.rfind("truncated", 0) == 0;
                ASSERT_TRUE(r.delivered()) << r;
                if (shrink == 1) {
                    ASSERT_EQ(r == Code::Incomplete, cut) << r;
                }
                ASSERT_EQ(s.width, rw);
                ASSERT_EQ(s.height, rh);
                // libjpeg's rows above the iMCU row the data was cut in, the
                // missing-row grey from there. A reduced progressive file
                // keeps only the low frequencies (its subsampled chroma
                // differs from libjpeg's within the progressive decoder's
                // bound).
                const bool approximate = shrink > 1 && name.find("progressive") != std::string::npos;
                const int rows = r == Code::Incomplete ? r.rows() : rh;
                int differing = 0, worst = 0;
                for (int y = 0; y < rows; ++y) {
                    const uint8_t *a = reinterpret_cast<const uint8_t *>(s.row(y)), *b = ref.data() + size_t(y) * rw * 4;
                    differing += std::memcmp(a, b, size_t(rw) * 4) != 0;
                    for (int i = 0; i < rw * 4; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
                }
                if (approximate)
                    EXPECT_LE(worst, 40) << (fromFile ? "from the file" : "from memory");
                else
                    EXPECT_EQ(differing, 0) << (fromFile ? "from the file" : "from memory");
                EXPECT_EQ(RowsNotMissing(s, rows), 0) << (fromFile ? "from the file" : "from memory");
            }
        }
    }
}

TEST(JpegDecode, ShrinkOnLoadSizesRoundUp) {
    const Bytes file = Fixtures::Get().Jpeg("baseline420");  // 67 x 45
    const struct {
        int shrink, w, h;
    } cases[] = {{1, 67, 45}, {2, 34, 23}, {4, 17, 12}, {8, 9, 6}};
    for (const auto &c : cases) {
        Surface s;
        ASSERT_EQ(DecodeBytes(file, c.shrink, &s), Code::Ok);
        EXPECT_EQ(s.width, c.w) << c.shrink;
        EXPECT_EQ(s.height, c.h) << c.shrink;
        EXPECT_TRUE(AllOpaque(s));
    }
    EXPECT_EQ(lumetta::codec::OpenBytes(kJpegCodec, file)->Can().shrinks, 0b1111u);
}

TEST(JpegDecode, RowLimitDecodesOnlyTheTopRows) {
    for (const char *name : {"baseline420", "progressive"}) {
        const Bytes file = Fixtures::Get().Jpeg(name);
        Surface whole;
        ASSERT_EQ(DecodeBytes(file, 1, &whole), Code::Ok);
        // Seven rows end inside the first row of 8 x 8 blocks, so the decoder has to stop partway
        // through rows it has already transformed.
        EXPECT_EQ(lumetta::test::TopRowsMatch(kJpegCodec, file, 7, whole), "") << name;
    }
}

// A rectangle decoded alone (rows above it skipped, columns cropped to
// whole blocks and cut) equals the same rectangle of the whole decode:
// odd offsets, rectangles across block edges, at the edges of the image,
// single rows and columns, and in truncated files above, across and below
// where the data ends.
TEST(JpegDecode, RectangleDecodesAsTheSameRectangleOfTheWholeImage) {
    struct Case {
        const char *file;
        int x, y, w, h;
    } cases[] = {
        {"baseline420", 1, 1, 5, 3},    {"baseline420", 15, 15, 3, 3},  {"baseline420", 7, 9, 18, 20},
        {"baseline420", 60, 40, 7, 5},  {"baseline420", 0, 44, 67, 1},  {"baseline420", 66, 0, 1, 45},
        {"baseline420", 17, 0, 33, 45}, {"baseline444", 1, 1, 5, 3},    {"baseline444", 9, 7, 50, 31},
        {"baseline444", 66, 44, 1, 1},  {"progressive", 1, 1, 5, 3},    {"progressive", 15, 17, 34, 20},
        {"progressive", 64, 32, 3, 13}, {"grey", 3, 5, 7, 9},           {"grey", 8, 8, 59, 37},
        {"cmyk_adobe", 5, 11, 31, 17},  {"restart", 13, 19, 40, 26},    {"truncated", 10, 30, 50, 20},
        {"truncated", 100, 80, 40, 30}, {"truncated", 5, 60, 150, 40},  {"truncated_progressive", 33, 41, 90, 70},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.x) + "," + std::to_string(c.y) + " " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bytes file = Fixtures::Get().Jpeg(c.file);
        Surface whole, part;
        ASSERT_TRUE(DecodeBytes(file, 1, &whole).delivered());
        std::unique_ptr<lumetta::codec::Decoder> decoder = lumetta::codec::OpenBytes(kJpegCodec, file);
        ASSERT_TRUE(decoder);
        DecodeOptions options;
        options.cropX = c.x, options.cropY = c.y, options.cropWidth = c.w, options.cropHeight = c.h;
        options.maxRows = c.y + c.h;
        ASSERT_TRUE(decoder->Decode(options, &part).delivered());
        ASSERT_EQ(part.width, c.w);
        ASSERT_EQ(part.height, c.h);
        EXPECT_EQ(part.format, whole.format);
        int wrong = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) wrong += part.row(y)[x] != whole.row(c.y + y)[c.x + x];
        EXPECT_EQ(wrong, 0);
    }
}

// Drawing a part of an undecoded image decodes only that part (the object
// then holds a rectangle of it), yet draws what the whole decode draws:
// at unit scale and scaled, partly outside the image, at its edges. A
// later use of the whole image decodes it all. Drawn onto a bitmap, and
// unscaled also onto an image still in its file (the drawing then waits
// for the target's rows, with the part it draws copied out at once).
TEST(JpegDecode, DrawingAPartDecodesOnlyThatPartAndDrawsAsTheWholeImage) {
    const Fixtures &fx = Fixtures::Get();
    lumetta::testing::EngineSession session;
    const std::string canvasPath = fx.Path("truncated");  // 160 x 120
    const std::u16string canvasWide(canvasPath.begin(), canvasPath.end());
    struct Case {
        const char *file;
        int sx, sy, sw, sh, dw, dh;
        bool cropped;  // the source rectangle leaves out columns or rows above
    } cases[] = {
        {"baseline420", 9, 7, 30, 20, 30, 20, true},    {"baseline420", -5, 30, 40, 30, 40, 30, true},
        {"baseline420", 50, -3, 40, 10, 40, 10, true},  {"baseline420", 0, 0, 67, 20, 67, 20, false},
        {"progressive", 17, 17, 31, 11, 62, 33, true},  {"grey", 3, 5, 50, 30, 30, 18, true},
        {"truncated", 20, 50, 100, 60, 100, 60, true},  {"truncated_progressive", 33, 41, 90, 70, 45, 35, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.sx) + "," + std::to_string(c.sy));
        const std::string path = fx.Path(c.file);
        const std::u16string wide(path.begin(), path.end());
        for (int onFile = 0; onFile < 2; ++onFile) {
            if (onFile && (c.dw != c.sw || c.dh != c.sh)) continue;
            Surface drawn[2];
            for (int whole = 0; whole < 2; ++whole) {
                GpImage *image = nullptr;
                ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &image), Ok);
                Surface *pixels = nullptr;
                if (whole) {
                    ASSERT_EQ(ImagePixelsFull(AsImage(image), &pixels), Ok);
                }
                GpImage *canvas = nullptr;
                if (onFile) {
                    const auto *name = reinterpret_cast<const WCHAR *>(canvasWide.c_str());
                    ASSERT_EQ(GdipLoadImageFromFile(name, &canvas), Ok);
                } else {
                    GpBitmap *bitmap = nullptr;
                    ASSERT_EQ(GdipCreateBitmapFromScan0(c.dw, c.dh, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
                    canvas = bitmap;
                }
                GpGraphics *g = nullptr;
                ASSERT_EQ(GdipGetImageGraphicsContext(canvas, &g), Ok);
                ASSERT_EQ(GdipDrawImageRectRectI(g, image, 0, 0, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh, UnitPixel,
                                                 nullptr, nullptr, nullptr),
                          Ok);
                GdipDeleteGraphics(g);
                ImageObject *object = AsImage(image);
                if (!whole) {
                    EXPECT_EQ(object->decoded.part && object->pixels.width < object->decoded.width, c.cropped);
                    ASSERT_EQ(ImagePixelsFull(object, &pixels), Ok);
                    Surface *reference = nullptr;
                    GpImage *again = nullptr;
                    ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &again), Ok);
                    ASSERT_EQ(ImagePixelsFull(AsImage(again), &reference), Ok);
                    ASSERT_FALSE(object->decoded.part);
                    ASSERT_EQ(pixels->width, reference->width);
                    ASSERT_EQ(pixels->height, reference->height);
                    for (int y = 0; y < pixels->height; ++y)
                        ASSERT_EQ(std::memcmp(pixels->row(y), reference->row(y), size_t(pixels->width) * 4), 0)
                            << y;
                    GdipDisposeImage(again);
                }
                ASSERT_EQ(ImagePixelsFull(AsImage(canvas), &pixels), Ok);
                ASSERT_EQ(Surface::Allocate(c.dw, c.dh, pixels->format, &drawn[whole]), Code::Ok);
                for (int y = 0; y < c.dh; ++y) std::memcpy(drawn[whole].row(y), pixels->row(y), size_t(c.dw) * 4);
                GdipDisposeImage(canvas);
                GdipDisposeImage(image);
            }
            int wrong = 0;
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x) wrong += drawn[0].row(y)[x] != drawn[1].row(y)[x];
            EXPECT_EQ(wrong, 0) << (onFile ? "onto a file" : "onto a bitmap");
        }
    }
}

TEST(JpegDecode, EighthScaleOfAProgressiveFileStopsAfterItsDcAndMatchesBaseline) {
    // The same coefficients sent in one scan and progressively (DC whole
    // first, then the AC bands): at 1/8 only the DC counts, so the two
    // decode alike though the AC scans of the second are never read.
    const int w = 203, h = 131;
    Bytes pixels(size_t(w) * h * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 611) & 255);
    const Bytes baseline = WriteJpeg(w, h, 3, pixels, WriteOptions{});
    const std::vector<jpeg_scan_info> script = {{3, {0, 1, 2, 0}, 0, 0, 0, 0},
                                                {1, {0, 0, 0, 0}, 1, 63, 0, 0},
                                                {1, {1, 0, 0, 0}, 1, 63, 0, 0},
                                                {1, {2, 0, 0, 0}, 1, 63, 0, 0}};
    WriteOptions o;
    o.scans = &script;
    const Bytes progressive = WriteJpeg(w, h, 3, pixels, o);
    ASSERT_FALSE(progressive.empty());
    Surface a, b;
    ASSERT_EQ(DecodeBytes(baseline, 8, &a), Code::Ok);
    ASSERT_EQ(DecodeBytes(progressive, 8, &b), Code::Ok);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) ASSERT_EQ(a.row(y)[x], b.row(y)[x]) << x << "," << y;
    // Cut inside its first AC scan, it still decodes whole at 1/8 (the
    // file is reported cut short, as at full size).
    Surface c;
    const Result cut = DecodeBytes(Bytes(progressive.begin(), progressive.begin() + long(progressive.size() / 2)), 8, &c);
    ASSERT_TRUE(cut.delivered()) << cut;
    ASSERT_EQ(c.height, b.height);
    for (int y = 0; y < b.height; ++y) ASSERT_EQ(std::memcmp(b.row(y), c.row(y), size_t(b.width) * 4), 0) << y;
}

TEST(JpegDecode, CmykYcckAndRgbFilesMatchTheirRgbOriginal) {
    // C = 255 - R, M = 255 - G, Y = 255 - B, K = 0 reads back as the RGB
    // original; Adobe's writers store 255 - ink, plain CMYK stores ink.
    // RGB stored without the YCbCr transform reads back as it is.
    const int w = 24, h = 16;
    Surface original = Gradient(w, h, PixelLayout::Opaque24);
    Bytes rgb, ink, inverted;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = original.row(y)[x];
            const uint8_t c[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
            for (int i = 0; i < 3; ++i) {
                rgb.push_back(c[i]);
                ink.push_back(uint8_t(255 - c[i]));
                inverted.push_back(c[i]);
            }
            ink.push_back(0);
            inverted.push_back(255);
        }
    struct Case {
        const char *name;
        const Bytes *pixels;
        J_COLOR_SPACE in, file;
        bool adobe;
    } cases[] = {{"CMYK, Adobe", &inverted, JCS_CMYK, JCS_CMYK, true},
                 {"YCCK, Adobe", &inverted, JCS_CMYK, JCS_YCCK, true},
                 {"CMYK, plain", &ink, JCS_CMYK, JCS_CMYK, false},
                 {"RGB, Adobe", &rgb, JCS_RGB, JCS_RGB, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteOptions o;
        o.in = c.in;
        o.file = c.file;
        o.adobe = c.adobe;
        const Bytes file = WriteJpeg(w, h, c.in == JCS_RGB ? 3 : 4, *c.pixels, o);
        ASSERT_FALSE(file.empty());
        Surface s;
        ASSERT_EQ(DecodeBytes(file, 1, &s), Code::Ok);
        ASSERT_EQ(s.width, w);
        EXPECT_TRUE(AllOpaque(s));
        const Difference d = Compare(s, rgb.data());
        EXPECT_LE(d.max, 6);
        EXPECT_LT(d.mean, 1.5);
    }
}

// ---- Colour profiles --------------------------------------------------------

TEST(JpegDecode, EmbeddedProfilesConvertToSrgb) {
    const int w = 16, h = 8;
    Bytes rgb;
    // One flat colour leaves no detail for the compression to lose, so what differs between the
    // decodes below comes from the profile.
    for (int i = 0; i < w * h; ++i) {
        rgb.push_back(200);
        rgb.push_back(120);
        rgb.push_back(30);
    }
    WriteOptions plain;
    Surface reference;
    // The same pixels without a profile are the yardstick for both cases below, so the JPEG loss
    // is the same on each side and cancels out.
    ASSERT_EQ(DecodeBytes(WriteJpeg(w, h, 3, rgb, plain), 1, &reference), Code::Ok);

    // sRGB itself changes nothing.
    const Bytes srgb = SaveProfile(cmsCreate_sRGBProfile());
    WriteOptions withSrgb;
    withSrgb.icc = &srgb;
    Surface same;
    ASSERT_EQ(DecodeBytes(WriteJpeg(w, h, 3, rgb, withSrgb), 1, &same), Code::Ok);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(same.row(y), reference.row(y), size_t(w) * 4), 0) << y;

    // Red and blue primaries exchanged: the stored orange shows as azure.
    const Bytes swapped = SwappedPrimariesProfile();
    WriteOptions withSwapped;
    withSwapped.icc = &swapped;
    Surface converted;
    ASSERT_EQ(DecodeBytes(WriteJpeg(w, h, 3, rgb, withSwapped), 1, &converted), Code::Ok);
    const uint32_t p = reference.row(4)[8], q = converted.row(4)[8];
    // Red and blue are compared crosswise: an original near 200, 120, 30 has to come out near 30,
    // 120, 200, with green left in place.
    EXPECT_NEAR(int((q >> 16) & 255), int(p & 255), 6);
    EXPECT_NEAR(int((q >> 8) & 255), int((p >> 8) & 255), 6);
    EXPECT_NEAR(int(q & 255), int((p >> 16) & 255), 6);
    EXPECT_EQ(q >> 24, 255u);
}

// A JPEG saved as JPEG goes through its Y, Cb and Cr planes only where
// they are its colours: a file with a profile, in CMYK or RGB-coded is
// converted first, copied or turned, as its decode shows it.
TEST(JpegSave, ProfilesAndInksAreConvertedWhetherCopiedOrTurned) {
    lumetta::testing::EngineSession session;
    lumetta::test::TempDir dir;
    const int w = 37, h = 21;  // part-filled edge blocks: no exact turn
    Bytes rgb, inverted;
    for (int i = 0; i < w * h; ++i) {
        const uint8_t c[3] = {200, 120, 30};
        for (int k = 0; k < 3; ++k) {
            rgb.push_back(c[k]);
            inverted.push_back(c[k]);
        }
        inverted.push_back(255);
    }
    const Bytes swapped = SwappedPrimariesProfile();
    WriteOptions profiled, cmyk, rgbCoded;
    profiled.icc = &swapped;
    cmyk.in = cmyk.file = JCS_CMYK;
    rgbCoded.file = JCS_RGB;
    const struct Case {
        const char *name;
        Bytes file;
    } cases[] = {{"profile", WriteJpeg(w, h, 3, rgb, profiled)},
                 {"CMYK", WriteJpeg(w, h, 4, inverted, cmyk)},
                 {"RGB-coded", WriteJpeg(w, h, 3, rgb, rgbCoded)}};
    const CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    for (const Case &c : cases) {
        Surface shown;
        ASSERT_EQ(DecodeBytes(c.file, 1, &shown), Code::Ok);
        // The codec's own decode sets the expected colour, so this test asks whether saving agrees
        // with what is shown, not whether the colour conversion itself is right; other tests cover
        // that.
        const uint32_t want = shown.row(h / 2)[w / 2];
        const std::string in = dir / "in.jpg", out = dir / "out.jpg";
        std::FILE *f = std::fopen(in.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(c.file.data(), 1, c.file.size(), f);
        std::fclose(f);
        // Code 0 is no turn, so the file could be copied through, and code 1 is a quarter turn,
        // which needs new blocks at this size. Both paths must convert the colours.
        for (int code : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(code));
            const std::u16string inWide(in.begin(), in.end()), outWide(out.begin(), out.end());
            GpImage *image = nullptr;
            ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(inWide.c_str()), &image), Ok);
            ASSERT_EQ(GdipImageRotateFlip(image, RotateFlipType(code)), Ok);
            EXPECT_EQ(GdipSaveImageToFile(image, reinterpret_cast<const WCHAR *>(outWide.c_str()), &jpeg, nullptr), Ok);
            GdipDisposeImage(image);
            Surface saved;
            ASSERT_EQ(DecodeBytes(lumetta::test::ReadBytes(out), 1, &saved), Code::Ok);
            // After the quarter turn the picture is 21 wide and 37 high, so row and column change
            // places to stay at the centre: row 18, column 10.
            const uint32_t got = saved.row(code ? w / 2 : h / 2)[code ? h / 2 : w / 2];
            for (int shift = 0; shift < 24; shift += 8)
                EXPECT_NEAR(int((got >> shift) & 255), int((want >> shift) & 255), 8) << shift;
        }
    }
}

TEST(ColorManagement, GreyProfilesAndUnusableProfiles) {
    // A linear grey profile: stored 128 is half the light, sRGB's 188.
    cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
    const Bytes grey = SaveProfile(cmsCreateGrayProfile(cmsD50_xyY(), linear));
    cmsFreeToneCurve(linear);
    Surface s;
    ASSERT_EQ(Surface::Allocate(3, 2, PixelLayout::Straight, &s), Code::Ok);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) s.row(y)[x] = 0x80808080u;
    s.row(0)[0] = 0xFF204080u;  // a colour pixel under a grey profile keeps its colour
    EXPECT_TRUE(ConvertToSrgb(s, grey.data(), grey.size()));
    const uint32_t p = s.row(1)[2];
    EXPECT_EQ(p >> 24, 0x80u);  // alpha kept
    EXPECT_NEAR(int(p & 255), 188, 2);
    EXPECT_EQ((p >> 16) & 255, p & 255);
    const uint32_t c = s.row(0)[0];
    EXPECT_LT((c >> 16) & 255, (c >> 8) & 255);
    EXPECT_LT((c >> 8) & 255, c & 255);
    EXPECT_NEAR(int(c & 255), 188, 2);

    // Garbage, truncated and mismatched profiles leave the pixels alone.
    const Bytes swapped = SwappedPrimariesProfile();
    const Bytes garbage(600, 0x5A);
    const Bytes cut(swapped.begin(), swapped.begin() + long(swapped.size() / 2));
    for (const Bytes *profile : {&garbage, &cut}) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) s.row(y)[x] = 0xFF336699u;
        EXPECT_FALSE(ConvertToSrgb(s, profile->data(), profile->size()));
        EXPECT_EQ(s.row(1)[2], 0xFF336699u);
    }
    EXPECT_FALSE(ConvertToSrgb(s, nullptr, 0));
}

TEST(ColorManagement, CmykProfileIsUsedWhenPresent) {
    const Bytes profile = ReadFile("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    if (profile.empty()) GTEST_SKIP() << "libgs-common is not installed";
    // No ink is paper white; full K is near black; full cyan is a blue-green.
    Surface s;
    ASSERT_EQ(Surface::Allocate(3, 1, PixelLayout::Opaque24, &s), Code::Ok);
    uint8_t *row = reinterpret_cast<uint8_t *>(s.row(0));
    const uint8_t inks[12] = {0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0};
    std::memcpy(row, inks, sizeof inks);
    ConvertCmykToSrgb(s, false, profile.data(), profile.size());
    auto channel = [&](int x, int shift) { return int((s.row(0)[x] >> shift) & 255); };
    EXPECT_GT(channel(0, 16) + channel(0, 8) + channel(0, 0), 3 * 235);
    EXPECT_LT(channel(1, 16) + channel(1, 8) + channel(1, 0), 3 * 60);
    EXPECT_LT(channel(2, 16), 80);
    EXPECT_GT(channel(2, 0), 150);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(s.row(0)[x] >> 24, 255u);
}

// ---- Orientation and resolution ---------------------------------------------

TEST(JpegHeader, OrientationComesOutUprightThroughTheImageObject) {
    const Fixtures &fx = Fixtures::Get();
    lumetta::testing::EngineSession session;
    // The eight values are the full range of the EXIF orientation tag. The codec reports the
    // stored width of 32 each time; the image object applies the turn or mirroring, so its size is
    // compared with the upright reference. Values 5 to 8 swap width and height.
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        const std::string name = "orient" + std::to_string(n);
        ImageInfo info;
        ASSERT_EQ(ReadHeaderOf(fx.Jpeg(name), &info), Code::Ok);
        EXPECT_EQ(info.orientation, n);
        EXPECT_EQ(info.width, 32);  // as stored
        const Fixture *ref = fx.Reference(name);
        ASSERT_TRUE(ref);
        const std::string path = fx.Path(name);
        const std::u16string wide(path.begin(), path.end());
        GpImage *image = nullptr;
        ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(wide.c_str()), &image), Ok);
        UINT w = 0, h = 0;
        GdipGetImageWidth(image, &w);
        GdipGetImageHeight(image, &h);
        EXPECT_EQ(int(w), ref->width);
        EXPECT_EQ(int(h), ref->height);
        Surface *pixels = nullptr;
        ASSERT_EQ(ImagePixelsFull(AsImage(image), &pixels), Ok);
        ASSERT_EQ(pixels->width, ref->width);
        EXPECT_LE(Compare(*pixels, ref->rgb.data()).max, 12);
        GdipDisposeImage(image);
    }
}

TEST(JpegHeader, ResolutionFromJfifThenExifThenDefault) {
    // Values per centimetre are multiplied by 2.54: 299.72 fits 118 dots and 254 fits 100. A JFIF
    // header that gives just an aspect ratio says nothing about size, so the default of 96 is
    // expected, and with both sources present the JFIF value of 300 wins.
    const struct {
        const char *name;
        float dpi;
    } cases[] = {
        {"res_jfif300", 300.0f},    {"res_jfif_dpcm", 299.72f}, {"res_aspect", 96.0f}, {"res_exif72", 72.0f},
        {"res_exif_cm", 254.0f},    {"res_both", 300.0f},       {"res_none", 96.0f},
    };
    for (const auto &c : cases) {
        ImageInfo info;
        ASSERT_EQ(ReadHeaderOf(Fixtures::Get().Jpeg(c.name), &info), Code::Ok) << c.name;
        EXPECT_NEAR(info.dpiX, c.dpi, 0.01) << c.name;
        EXPECT_NEAR(info.dpiY, c.dpi, 0.01) << c.name;
        EXPECT_EQ(info.width, 16);
        EXPECT_FALSE(info.hasAlpha);
    }
}

// A TIFF block with IFD0 entries (tag, type, count, value), in either byte
// order; RATIONAL values go after the directory.
Bytes ExifBlock(bool little, const std::vector<std::array<uint32_t, 4>> &entries, bool prefix = true) {
    Bytes b;
    auto u16 = [&](uint32_t v) {
        if (little) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
        else b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](uint32_t v) {
        if (little) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    b.insert(b.end(), little ? std::initializer_list<uint8_t>{'I', 'I'} : std::initializer_list<uint8_t>{'M', 'M'});
    u16(42);
    // The offset of the directory: it follows directly on the 8-byte header.
    u32(8);
    u16(uint32_t(entries.size()));
    // Where the RATIONAL values begin: 8 bytes of header, 2 for the entry count, 12 for each entry
    // and 4 for the link to the next directory. Two entries give 38.
    const uint32_t extra = 8 + 2 + uint32_t(entries.size()) * 12 + 4;
    std::vector<uint32_t> rationals;
    for (const auto &e : entries) {
        u16(e[0]);
        u16(e[1]);
        u32(e[2]);
        if (e[1] == 5) {
            // An entry's value field has 4 bytes and a RATIONAL needs 8, so the field holds an
            // offset. The list stores single 32-bit numbers, two to a value, so with two entries
            // the first value lands at 38 and the next at 46. The denominator is always 1.
            u32(extra + uint32_t(rationals.size()) * 4);
            rationals.push_back(e[3]);
            rationals.push_back(1);
        } else if (e[1] == 3) {
            // A SHORT sits in the first two bytes of the field in either byte order. Written as a
            // 32-bit number it would land in the last two bytes of a big-endian block and read
            // back as 0.
            u16(e[3]);
            u16(0);
        } else {
            u32(e[3]);
        }
    }
    u32(0);
    for (uint32_t r : rationals) u32(r);
    // The prefix goes in last because offsets in the block count from the byte-order mark; adding
    // it earlier would not change the offsets written, but it is no part of what they measure.
    if (prefix) b.insert(b.begin(), {'E', 'x', 'i', 'f', 0, 0});
    return b;
}

TEST(Exif, ReadsOrientationAndResolutionInBothByteOrders) {
    // The last case's RATIONAL lies past the end of the block it names.
    Bytes outside = ExifBlock(true, {{0x0112, 3, 1, 5}, {0x011A, 5, 1, 72}});
    // The last 8 bytes are the one RATIONAL of this block. With them gone its entry still points
    // to offset 38, which is now the end of the data, while the orientation stays readable.
    outside.erase(outside.end() - 8, outside.end());
    // Without a unit tag the numbers are taken as inches, so 300 and 150 come out as they are. In
    // the centimetre case 100 becomes 254, and the vertical value follows the horizontal one since
    // no vertical tag is given. An orientation of 9 falls back to 1, and unit 1 means no absolute
    // resolution.
    const struct {
        const char *name;
        Bytes block;
        int orientation;
        bool hasResolution;
        float dpiX, dpiY;
    } cases[] = {
        {"big-endian", ExifBlock(false, {{0x0112, 3, 1, 6}, {0x011A, 5, 1, 300}, {0x011B, 5, 1, 150}}), 6, true,
         300, 150},
        {"little-endian, cm", ExifBlock(true, {{0x0112, 3, 1, 8}, {0x011A, 5, 1, 100}, {0x0128, 3, 1, 3}}, false),
         8, true, 254, 254},
        {"unit none", ExifBlock(true, {{0x011A, 5, 1, 72}, {0x0128, 3, 1, 1}}), 1, false, 0, 0},
        {"orientation out of range", ExifBlock(true, {{0x0112, 3, 1, 9}}), 1, false, 0, 0},
        {"orientation as LONG", ExifBlock(false, {{0x0112, 4, 1, 3}}), 3, false, 0, 0},
        {"rational outside the block", outside, 5, false, 0, 0},
    };
    for (const auto &c : cases) {
        ExifInfo info;
        // Success means the block could be read as a directory, not that its values were usable:
        // the cases with a bad orientation or a missing value return true as well and leave the
        // defaults.
        EXPECT_TRUE(ParseExif(c.block.data(), c.block.size(), &info)) << c.name;
        EXPECT_EQ(info.orientation, c.orientation) << c.name;
        EXPECT_EQ(info.hasResolution, c.hasResolution) << c.name;
        if (c.hasResolution) {
            EXPECT_NEAR(info.dpiX, c.dpiX, 0.01) << c.name;
            EXPECT_NEAR(info.dpiY, c.dpiY, 0.01) << c.name;
        }
    }
}

TEST(Exif, EveryPrefixOfABlockIsSafe) {
    const Bytes block = ExifBlock(false, {{0x0112, 3, 1, 6}, {0x011A, 5, 1, 300}, {0x0128, 3, 1, 2}});
    // The upper bound is included, so the run goes from no bytes at all to the complete block and
    // cuts through the header, each entry and the values behind the directory.
    for (size_t n = 0; n <= block.size(); ++n) {
        ExifInfo info;
        ParseExif(block.data(), n, &info);  // a copy of exactly n bytes would show overreads under ASan
        Bytes copy(block.begin(), block.begin() + long(n));
        ParseExif(copy.data(), copy.size(), &info);
        EXPECT_GE(info.orientation, 1);
        EXPECT_LE(info.orientation, 8);
    }
    ExifInfo info;
    // The mark and the offset are those of a valid little-endian header, but the number between
    // them is 43 where TIFF demands 42, so the block must be refused.
    const uint8_t notExif[] = {'I', 'I', 43, 0, 8, 0, 0, 0};
    EXPECT_FALSE(ParseExif(notExif, sizeof notExif, &info));
    EXPECT_FALSE(ParseExif(nullptr, 0, &info));
    // A directory that claims 65535 entries and ends at once.
    const uint8_t huge[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF};
    EXPECT_TRUE(ParseExif(huge, sizeof huge, &info));
    EXPECT_EQ(info.orientation, 1);
}

// ---- Hostile and broken files --------------------------------------------------

// A declared size is held to the fewest bits its coding spends on a block
// (Huffman: 2 in a sequential scan, 1 in a progressive file's DC scans;
// arithmetic coding: none), counted over every component's blocks, and a
// multi-scan file's coefficients (128 bytes a block) to 1024 bytes a byte
// of it. Small files padded with comments to a size, claiming a larger
// picture in their frame header.
TEST(JpegDecode, DeclaredSizeIsHeldToTheFewestBitsItsCodingSpendsOnABlock) {
    auto claiming = [](int components, bool progressive, bool arithmetic, int w, int h, size_t bytes) {
        WriteOptions o;
        o.in = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        o.file = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
        o.adobe = false;
        o.progressive = progressive;
        o.arithmetic = arithmetic;
        Bytes f = WriteJpeg(16, 16, components, Bytes(16 * 16 * size_t(components), 120), o);
        size_t sof = 0;
        for (size_t i = 2; i + 1 < f.size() && !sof; ++i)
            if (f[i] == 0xFF && (f[i + 1] & 0xF0) == 0xC0 && f[i + 1] != 0xC4 && f[i + 1] != 0xC8 && f[i + 1] != 0xCC)
                sof = i;
        EXPECT_GT(sof, 0u);
        f[sof + 5] = uint8_t(h >> 8), f[sof + 6] = uint8_t(h);
        f[sof + 7] = uint8_t(w >> 8), f[sof + 8] = uint8_t(w);
        while (f.size() < bytes) {
            const size_t n = std::min<size_t>(65533, std::max<size_t>(bytes - f.size(), 8) - 4);
            Bytes com = {0xFF, 0xFE, uint8_t((n + 2) >> 8), uint8_t(n + 2)};
            com.resize(n + 4, 'c');
            f.insert(f.begin() + 2, com.begin(), com.end());
        }
        return f;
    };
    const Code ok = Code::Ok, large = Code::TooLarge;
    const struct Case {
        const char *name;
        int components;
        bool progressive, arithmetic;
        int w, h;
        size_t bytes;
        Code header;
    } cases[] = {
        // 5000 x 5000 grey: 390,625 blocks, 97.7 KB at 2 bits, 48.9 KB at 1.
        {"sequential, 2 bits a block", 1, false, false, 5000, 5000, 100000, ok},
        {"sequential, less", 1, false, false, 5000, 5000, 90000, large},
        {"progressive, 1 bit a block", 1, true, false, 5000, 5000, 50000, ok},
        {"progressive, less", 1, true, false, 5000, 5000, 45000, large},
        // 6000 x 4000 at 4:4:4: 1,125,000 blocks, 144 MB of coefficients.
        {"progressive 4:4:4, coefficients within 1024 bytes a byte", 3, true, false, 6000, 4000, 145000, ok},
        {"progressive 4:4:4, less", 3, true, false, 6000, 4000, 135000, large},
        // Up to 16 megapixels (and 64 MB of coefficients) nothing is asked.
        {"sequential 4096 x 4096", 1, false, false, 4096, 4096, 0, ok},
        {"arithmetic, no floor", 1, false, true, 16000, 16000, 0, ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info;
        EXPECT_EQ(ReadHeaderOf(claiming(c.components, c.progressive, c.arithmetic, c.w, c.h, c.bytes), &info),
                  c.header);
        if (c.header == ok) {
            EXPECT_EQ(info.width, c.w);
        }
    }
}

TEST(JpegDecode, BrokenAndHostileFilesFailCleanly) {
    const Bytes good = Fixtures::Get().Jpeg("baseline420");
    // The header alone (up to the first scan) is enough for the header read.
    size_t sos = 0;
    for (size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    ASSERT_GT(sos, 0u);
    ImageInfo info;
    EXPECT_EQ(ReadHeaderOf(Bytes(good.begin(), good.begin() + long(sos) + 14), &info), Code::Ok);
    EXPECT_EQ(info.width, 67);

    size_t sof = 0;
    for (size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_GT(sof, 0u);
    const Bytes cases[] = {
        {},
        {0xFF, 0xD8, 0xFF},
        Bytes(good.begin(), good.begin() + long(sof) + 4),  // cut inside the frame header
        {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0x41, 0x42, 0x43},
    };
    for (const Bytes &c : cases) {
        Surface s;
        EXPECT_EQ(DecodeBytes(c, 1, &s), Code::BadHeader) << c.size();
        EXPECT_TRUE(s.empty());
    }

    // More pixels than the file can hold (2 bits a block beyond 16
    // megapixels): the header read refuses them.
    for (const int side : {65000, 5000}) {
        Bytes huge = good;
        huge[sof + 5] = huge[sof + 7] = uint8_t(side >> 8);
        huge[sof + 6] = huge[sof + 8] = uint8_t(side);
        EXPECT_EQ(ReadHeaderOf(huge, &info), Code::TooLarge) << side;
    }

    // Thousands of repeated scans, each of which libjpeg warns refines
    // coefficients out of order, decode within the scan budget at every
    // scale alike (at 1/8 the AC scans are not read at all); a valid script
    // of 2080 scans (every band of every component sent bit plane by bit
    // plane) on a small image costs what its bytes hold and decodes.
    Surface s;
    for (int shrink : {1, 2, 8}) {
        SCOPED_TRACE(shrink);
        EXPECT_EQ(DecodeBytes(Fixtures::Get().Jpeg("many_scans"), shrink, &s), Code::Ok);
        EXPECT_EQ(RowsNotMissing(s, 0), s.height);
    }
    std::vector<jpeg_scan_info> script = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
    for (int comp = 0; comp < 3; ++comp)
        for (int band = 1; band < 64; ++band) {
            script.push_back({1, {comp, 0, 0, 0}, band, band, 0, 10});
            for (int al = 9; al >= 0; --al) script.push_back({1, {comp, 0, 0, 0}, band, band, al + 1, al});
        }
    WriteOptions o;
    o.scans = &script;
    const Bytes valid = WriteJpeg(16, 16, 3, Bytes(16 * 16 * 3, 99), o);
    ASSERT_FALSE(valid.empty());
    EXPECT_EQ(DecodeBytes(valid, 1, &s), Code::Ok);
    EXPECT_EQ(s.row(15)[15], 0xFF636363u);
}

// ---- Encoding ---------------------------------------------------------------

TEST(JpegEncode, QualitySetsTheStandardTablesAndSubsampling) {
    // The example luminance table of the JPEG standard, scaled as the IJG
    // software scales it, so other tools estimate the same quality.
    static const int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const Surface picture = Gradient(40, 24, PixelLayout::Opaque24);
    for (int q : {0, 1, 10, 50, 75, 89, 90, 100, -1}) {
        SCOPED_TRACE(q);
        const bool given = q >= 0;
        const int quality = given ? q : 75;
        const ReadBack r = Inspect(Encode(picture, q, 96, 96, given));
        ASSERT_TRUE(r.ok);
        EXPECT_FALSE(r.progressive);
        const int scale = quality <= 0 ? 5000 : quality < 50 ? 5000 / quality : 200 - 2 * quality;
        for (int i = 0; i < 64; ++i) {
            const int expected = std::clamp((kLuma[i] * scale + 50) / 100, 1, 255);
            ASSERT_EQ(r.lumaTable[size_t(i)], expected) << i;
        }
        const int sampling = quality >= 90 ? 1 : 2;
        EXPECT_EQ(r.lumaH, sampling);
        EXPECT_EQ(r.lumaV, sampling);
        EXPECT_FALSE(r.standardHuffman);  // optimised tables
    }
    EncodeOptions bad;
    bad.hasQuality = true;
    bad.quality = 101;
    Bytes out;
    EXPECT_NE(EncodeWith(kJpegCodec, picture, 96, 96, bad, &out), Code::Ok);
}

TEST(JpegEncode, WritesTheResolutionAndNoOtherMetadata) {
    // An upload with EXIF and a profile: its pixels re-encoded carry neither.
    const Bytes swapped = SwappedPrimariesProfile();
    WriteOptions o;
    o.icc = &swapped;
    Bytes rgb(16 * 8 * 3, 100);
    Surface decoded;
    ASSERT_EQ(DecodeBytes(WriteJpeg(16, 8, 3, rgb, o), 1, &decoded), Code::Ok);
    // The two axes are written separately and rounded to whole dots, so 299.6 becomes 300. Zero,
    // negative, not-a-number and values beyond the 16-bit field of the JFIF header are each
    // replaced by 96.
    const struct {
        float dpiX, dpiY;
        int x, y;
    } cases[] = {{72, 144, 72, 144}, {299.6f, 299.6f, 300, 300}, {0, -5, 96, 96}, {NAN, 1e9f, 96, 96}};
    for (const auto &c : cases) {
        const ReadBack r = Inspect(Encode(decoded, 80, c.dpiX, c.dpiY));
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.jfif);
        // Unit 1 is dots per inch. With 0 the two densities would be a mere aspect ratio, and
        // readers would not take them as a resolution.
        EXPECT_EQ(r.densityUnit, 1);
        EXPECT_EQ(r.xDensity, c.x);
        EXPECT_EQ(r.yDensity, c.y);
        EXPECT_TRUE(r.otherMarkers.empty());
    }
}

TEST(JpegEncode, TranslucentPixelsAreFlattenedOntoWhite) {
    // Left half transparent (black underneath), right half half-transparent red.
    for (PixelLayout format : {PixelLayout::Straight, PixelLayout::Premultiplied}) {
        SCOPED_TRACE(format);
        Surface s;
        ASSERT_EQ(Surface::Allocate(16, 8, format, &s), Code::Ok);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                s.row(y)[x] = x < 8 ? 0x00000000u : format == PixelLayout::Straight ? 0x80FF0000u : 0x80800000u;
        Surface back;
        ASSERT_EQ(DecodeBytes(Encode(s, 100), 1, &back), Code::Ok);
        const uint32_t left = back.row(4)[3], right = back.row(4)[12];
        EXPECT_NEAR(int((left >> 16) & 255), 255, 2);
        EXPECT_NEAR(int((left >> 8) & 255), 255, 2);
        EXPECT_NEAR(int(left & 255), 255, 2);
        EXPECT_NEAR(int((right >> 16) & 255), 255, 2);
        EXPECT_NEAR(int((right >> 8) & 255), 127, 2);
        EXPECT_NEAR(int(right & 255), 127, 2);
    }
}

TEST(JpegEncode, RoundTripsOddSizes) {
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}, {9, 16}, {33, 17}};
    for (const auto &size : sizes)
        for (PixelLayout format : {PixelLayout::Opaque24, PixelLayout::Opaque32, PixelLayout::Straight}) {
            SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
            const Surface original = Gradient(size.w, size.h, format);
            Surface back;
            ASSERT_EQ(DecodeBytes(Encode(original, 95), 1, &back), Code::Ok);
            ASSERT_EQ(back.width, size.w);
            ASSERT_EQ(back.height, size.h);
            Bytes rgb;
            for (int y = 0; y < size.h; ++y)
                for (int x = 0; x < size.w; ++x) {
                    const uint32_t p = original.row(y)[x];
                    rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
                }
            EXPECT_LE(Compare(back, rgb.data()).max, 10);
        }
}

TEST(JpegCodec, ConcurrentDecodesAndEncodesAgree) {
    const Bytes file = Fixtures::Get().Jpeg("progressive");
    const Bytes swapped = SwappedPrimariesProfile();
    WriteOptions o;
    o.icc = &swapped;
    const Bytes withProfile = WriteJpeg(16, 8, 3, Bytes(16 * 8 * 3, 77), o);
    Surface a, b;
    ASSERT_EQ(DecodeBytes(file, 1, &a), Code::Ok);
    ASSERT_EQ(DecodeBytes(withProfile, 1, &b), Code::Ok);
    const Bytes encoded = Encode(a, 85);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Surface x, y;
                if (DecodeBytes(file, 1, &x) != Code::Ok || std::memcmp(x.data(), a.data(), a.stride * a.height) != 0)
                    ++failures[size_t(t)];
                if (DecodeBytes(withProfile, 1, &y) != Code::Ok ||
                    std::memcmp(y.data(), b.data(), b.stride * b.height) != 0)
                    ++failures[size_t(t)];
                EncodeOptions eo;
                eo.hasQuality = true;
                eo.quality = 85;
                Bytes out;
                if (EncodeWith(kJpegCodec, a, 96, 96, eo, &out) != Code::Ok || out != encoded) ++failures[size_t(t)];
            }
        });
    for (std::thread &t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
