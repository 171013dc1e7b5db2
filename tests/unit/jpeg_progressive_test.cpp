// The progressive decoder of reduced sizes against libjpeg's own scaled
// decode of the same files (made at test time with libjpeg): samplings,
// colour spaces, scan scripts with and without successive approximation,
// restart markers, odd sizes, and files cut short or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "codec/jpeg_planes.h"
#include "codecs/codecs.h"
#include "jpeg_libjpeg.h"
#include "jpeg_progressive.h"
#include "missing_rows.h"
#include "support/bounded_child.h"
#include "support/jpeg_reference.h"
#include "support/jpeg_writer.h"

using lumetta::codec::ByteSource;
using lumetta::codec::Code;
using lumetta::codec::DecodeOptions;
using lumetta::codec::ImageInfo;
using lumetta::codec::kJpegCodec;
using lumetta::codec::PixelLayout;
using lumetta::codec::Result;
using lumetta::codec::Surface;
using lumetta::test::KeptCoefficientsOnly;
using lumetta::test::LibjpegScaled;
using Reference = lumetta::test::ScaledReading;

namespace {

using Bytes = std::vector<uint8_t>;

// The decoder of `file` (which must outlive it), its header read; nullptr,
// with *header saying why, when the read refuses it.
std::unique_ptr<lumetta::codec::Decoder> OpenJpeg(const Bytes &file, Result *header) {
    std::unique_ptr<ByteSource> src = lumetta::codec::MemorySource(file.data(), file.size());
    std::unique_ptr<lumetta::codec::Decoder> decoder;
    *header = kJpegCodec.Open(&src, &decoder);
    return decoder;
}

// A photograph's mix: smooth gradients, hard edges, fine stripes, noise.
Bytes Picture(int w, int h, int components, bool fine = true) {
    Bytes px(size_t(w) * h * components);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = fine ? int(seed >> 27) - 16 : int(seed >> 30) - 2;
            const double dx = x - w * 0.4, dy = y - h * 0.55;
            const bool disc = dx * dx + dy * dy < double(w) * h * 0.05;
            const bool stripes = fine && x > w * 3 / 4 && (y / 2) % 2 == 0;
            for (int c = 0; c < components; ++c) {
                int v = (x * 255 / std::max(w - 1, 1) * (c + 1) + y * 255 / std::max(h - 1, 1) * (3 - c % 3)) / 4;
                if (disc) v = 255 - v / (c + 2);
                if (stripes) v = c % 2 ? 20 : 235;
                v += noise;
                px[(size_t(y) * w + x) * components + c] = uint8_t(std::clamp(v, 0, 255));
            }
        }
    return px;
}

struct Ours {
    Result result;
    Surface surface;
};

Ours Decode(const Bytes &file, int shrink) {
    ByteSource src;
    src.OpenMemory(file.data(), file.size());
    Ours o;
    o.result = lumetta::codec::DecodeProgressiveJpeg(src, shrink, 0, &o.surface);
    return o;
}

struct Diff {
    int max = 0;
    double mean = 0;
};

Diff Compare(const Reference &ref, const Surface &s) {
    Diff d;
    uint64_t sum = 0, n = 0;
    for (int y = 0; y < ref.height; ++y) {
        const uint8_t *a = ref.bgra.data() + size_t(y) * ref.width * 4;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(s.row(y));
        for (int i = 0; i < ref.width * 4; ++i) {
            if (i % 4 == 3) continue;
            const int e = std::abs(int(a[i]) - int(b[i]));
            d.max = std::max(d.max, e);
            sum += uint64_t(e);
            ++n;
        }
    }
    d.mean = n ? double(sum) / double(n) : 0;
    return d;
}

// The rows handed out a strip at a time are those of the whole decode.
void ExpectRowsAre(lumetta::codec::RowSource &rows, const Surface &whole) {
    int y = 0;
    for (;;) {
        const Surface *strip = nullptr;
        int got = 0;
        ASSERT_EQ(rows.Next(&strip, &got), Code::Ok);
        if (got == 0) break;
        for (int i = 0; i < got; ++i, ++y) {
            ASSERT_LT(y, whole.height);
            ASSERT_EQ(std::memcmp(strip->row(i), whole.row(y), size_t(whole.width) * 4), 0) << "row " << y;
        }
    }
    EXPECT_EQ(y, whole.height);
}

jpeg_scan_info Scan(std::initializer_list<int> comps, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = int(comps.size());
    int i = 0;
    for (int c : comps) s.component_index[i++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

// Scripts of three components (grey files take the first component's scans).
enum class Script { Libjpeg, Spectral, Approximation, DcApart };

std::vector<jpeg_scan_info> ScriptFor(Script script, int components) {
    std::vector<jpeg_scan_info> s;
    auto all = [&](int ss, int se, int ah, int al) {
        for (int c = 0; c < components; ++c) s.push_back(Scan({c}, ss, se, ah, al));
    };
    switch (script) {
        case Script::Spectral:
            s.push_back(components == 1 ? Scan({0}, 0, 0, 0, 0) : Scan({0, 1, 2}, 0, 0, 0, 0));
            all(1, 2, 0, 0);
            all(3, 9, 0, 0);
            all(10, 63, 0, 0);
            break;
        case Script::Approximation:
            // Every band refined twice, the refinements spanning kept and
            // unkept coefficients alike.
            s.push_back(components == 1 ? Scan({0}, 0, 0, 0, 2) : Scan({0, 1, 2}, 0, 0, 0, 2));
            all(1, 3, 0, 2);
            all(4, 63, 0, 2);
            s.push_back(components == 1 ? Scan({0}, 0, 0, 2, 1) : Scan({0, 1, 2}, 0, 0, 2, 1));
            all(1, 63, 2, 1);
            s.push_back(components == 1 ? Scan({0}, 0, 0, 1, 0) : Scan({0, 1, 2}, 0, 0, 1, 0));
            all(1, 5, 1, 0);
            all(6, 63, 1, 0);
            break;
        case Script::DcApart:
            all(0, 0, 0, 0);
            all(1, 63, 0, 0);
            break;
        case Script::Libjpeg:
            break;
    }
    return s;
}

struct Case {
    const char *name;
    int width, height;
    int components;    // 1 grey, 3 YCbCr or RGB, 4 CMYK or YCCK
    J_COLOR_SPACE file;
    int lumaH, lumaV;  // 0: every component at full resolution
    Script script;
    int restart;       // MCUs between restart markers
};

Bytes MakeFile(const Case &c, bool fine = true, int quality = 90) {
    lumetta::test::JpegWriteOptions o;
    o.in = c.components == 1 ? JCS_GRAYSCALE : c.components == 4 ? JCS_CMYK : JCS_RGB;
    o.file = c.file;
    o.adobe = c.components == 4 || c.file == JCS_RGB;
    o.fullChroma = true;
    o.lumaH = c.lumaH;
    o.lumaV = c.lumaV;
    o.quality = quality;
    o.restartInterval = c.restart;
    const std::vector<jpeg_scan_info> scans = ScriptFor(c.script, c.components);
    if (c.script == Script::Libjpeg || c.components == 4)
        o.progressive = true;
    else
        o.scans = &scans;
    const Bytes px = Picture(c.width, c.height, c.components, fine);
    return lumetta::test::WriteJpegRows(
        c.width, c.height, c.components,
        [&](int y) { return px.data() + size_t(y) * c.width * c.components; }, o);
}

const Case kCases[] = {
    {"444", 301, 203, 3, JCS_YCbCr, 0, 0, Script::Libjpeg, 0},
    {"420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Libjpeg, 0},
    {"422", 299, 157, 3, JCS_YCbCr, 2, 1, Script::Libjpeg, 0},
    {"440", 157, 299, 3, JCS_YCbCr, 1, 2, Script::Libjpeg, 0},
    {"411", 203, 101, 3, JCS_YCbCr, 4, 1, Script::Libjpeg, 0},
    {"grey", 255, 129, 1, JCS_GRAYSCALE, 0, 0, Script::Libjpeg, 0},
    {"rgb", 97, 61, 3, JCS_RGB, 0, 0, Script::Spectral, 0},
    {"cmyk", 121, 77, 4, JCS_CMYK, 0, 0, Script::Libjpeg, 0},
    {"ycck", 121, 77, 4, JCS_YCCK, 0, 0, Script::Libjpeg, 0},
    {"spectral420", 257, 255, 3, JCS_YCbCr, 2, 2, Script::Spectral, 0},
    {"approximation444", 203, 131, 3, JCS_YCbCr, 0, 0, Script::Approximation, 0},
    {"approximation420", 203, 131, 3, JCS_YCbCr, 2, 2, Script::Approximation, 0},
    {"approximation_grey", 131, 203, 1, JCS_GRAYSCALE, 0, 0, Script::Approximation, 0},
    {"dc_apart422", 166, 94, 3, JCS_YCbCr, 2, 1, Script::DcApart, 0},
    {"restart420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Approximation, 3},
    {"restart444_each_block", 99, 67, 3, JCS_YCbCr, 0, 0, Script::Libjpeg, 1},
    {"tiny", 1, 1, 3, JCS_YCbCr, 2, 2, Script::Libjpeg, 0},
    {"thin", 3, 90, 3, JCS_YCbCr, 2, 2, Script::Libjpeg, 0},
    {"flat", 90, 3, 3, JCS_YCbCr, 2, 1, Script::Libjpeg, 0},
};

// Everything but the coefficients left out: the entropy decoding of every
// kind of scan, the transforms, the upsampling and the colour conversion
// are libjpeg's to the bit.
TEST(ProgressiveJpeg, IsLibjpegsScaledDecodeOfTheKeptCoefficients) {
    for (const Case &c : kCases) {
        const Bytes file = MakeFile(c);
        ASSERT_FALSE(file.empty()) << c.name;
        for (int shrink : {2, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(shrink));
            const Reference ref = LibjpegScaled(KeptCoefficientsOnly(file, shrink), shrink);
            ASSERT_TRUE(ref.ok);
            const Ours ours = Decode(file, shrink);
            ASSERT_EQ(ours.result, Code::Ok);
            ASSERT_EQ(ours.surface.width, ref.width);
            ASSERT_EQ(ours.surface.height, ref.height);
            EXPECT_EQ(Compare(ref, ours.surface).max, 0);
        }
    }
}

// Against libjpeg's scaled decode of the file itself. A component
// transformed at one sample a block side (every component at 1/8 without
// subsampling) is libjpeg's exactly. At 2 and 4 samples libjpeg's reduced
// transforms also read the odd higher frequencies (3, 5 and 7 of each row
// and column; 5 to 7 at 4 samples) that are not kept here; on a smooth
// picture with edges and a little noise, as photographs are, that is a
// mean difference below 1 and at most 40 at the hardest edges (the
// wallpapers of Debian's packages: mean 0.13 to 0.45, at most 25).
TEST(ProgressiveJpeg, IsNearLibjpegsScaledDecodeOfTheFile) {
    for (const Case &c : kCases) {
        const Bytes file = MakeFile(c, false);
        ASSERT_FALSE(file.empty()) << c.name;
        for (int shrink : {2, 4, 8}) {
            SCOPED_TRACE(std::string(c.name) + " at 1/" + std::to_string(shrink));
            const Reference ref = LibjpegScaled(file, shrink);
            ASSERT_TRUE(ref.ok);
            const Ours ours = Decode(file, shrink);
            ASSERT_EQ(ours.result, Code::Ok);
            const Diff d = Compare(ref, ours.surface);
            const bool whole = shrink == 8 && c.lumaH == 0;
            EXPECT_LE(d.max, whole ? 0 : 40);
            // A picture narrower than a block is mostly its blocks' padding.
            if (ref.width >= 8 && ref.height >= 8) {
                EXPECT_LE(d.mean, whole ? 0.0 : 1.0);
            }
        }
    }
}

const Case kCutCases[] = {
    {"420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Approximation, 0},
    {"444_restart", 203, 131, 3, JCS_YCbCr, 0, 0, Script::Libjpeg, 2},
    {"grey", 131, 203, 1, JCS_GRAYSCALE, 0, 0, Script::Spectral, 0},
};

struct Variant {
    std::string name;
    Bytes bytes;
    bool cut;
};

// The file cut short at several places, and damaged in its scans.
std::vector<Variant> CutAndDamaged(const Bytes &file) {
    std::vector<Variant> variants;
    for (double at : {0.02, 0.1, 0.35, 0.7, 0.999})
        variants.push_back({"cut at " + std::to_string(at), Bytes(file.begin(), file.begin() + long(file.size() * at)), true});
    for (double at : {0.05, 0.3, 0.6}) {
        Bytes damaged = file;
        for (size_t i = 0; i < 24; ++i) damaged[size_t(file.size() * at) + i] ^= uint8_t(0x5A + i * 7);
        variants.push_back({"damaged at " + std::to_string(at), damaged, false});
        // A code that is no marker at all inside the data: libjpeg
        // resynchronises past it at the next restart marker.
        Bytes stray = file;
        stray[size_t(file.size() * at)] = 0xFF;
        stray[size_t(file.size() * at) + 1] = 0x19;
        variants.push_back({"stray code at " + std::to_string(at), stray, false});
    }
    return variants;
}

// A file cut short, or with bytes of its scans overwritten, decodes to what
// libjpeg reads of it: the coefficients up to where the data ends or
// breaks, decoded past damage as libjpeg's bit reader and restart handling
// decode it, zero (mid-grey) where none came. Cut short, the decode says
// Incomplete.
TEST(ProgressiveJpeg, FilesCutShortOrDamagedAreReadAsLibjpegReadsThem) {
    for (const Case &c : kCutCases) {
        const Bytes file = MakeFile(c);
        ASSERT_FALSE(file.empty());
        for (const Variant &v : CutAndDamaged(file)) {
            // The full-size decode (libjpeg's) of the same bytes.
            Surface full;
            Result fullResult;
            std::unique_ptr<lumetta::codec::Decoder> whole = OpenJpeg(v.bytes, &fullResult);
            if (fullResult.ok()) fullResult = whole->Decode(DecodeOptions{}, &full);
            for (int shrink : {2, 4, 8}) {
                SCOPED_TRACE(std::string(c.name) + ", " + v.name + ", 1/" + std::to_string(shrink));
                const Bytes kept = KeptCoefficientsOnly(v.bytes, shrink);
                const Ours ours = Decode(v.bytes, shrink);
                if (kept.empty()) {
                    // libjpeg gives up on the file: so does the decode.
                    EXPECT_FALSE(ours.result.delivered());
                    continue;
                }
                Reference ref = LibjpegScaled(kept, shrink);
                ASSERT_TRUE(ref.ok);
                ASSERT_TRUE(ours.result.delivered()) << lumetta::codec::CodeName(ours.result.code());
                if (v.cut) {
                    EXPECT_EQ(ours.result.code(), Code::Incomplete);
                }
                ASSERT_EQ(ours.surface.width, ref.width);
                ASSERT_EQ(ours.surface.height, ref.height);
                // Rows from the first with no data behind them are the
                // missing-row grey (libjpeg's are grey but for the block
                // where the data broke off, which holds what zero bits make).
                const int rows = ours.result == Code::Incomplete ? ours.result.rows() : ref.height;
                if (v.name == "cut at 0.020000") {
                    EXPECT_LT(rows, ref.height) << "a cut in the first scan leaves rows without data";
                }
                for (int y = rows; y < ref.height; ++y)
                    for (int x = 0; x < ref.width; ++x) {
                        ASSERT_EQ(ours.surface.row(y)[x], lumetta::codec::kMissingPixel) << x << "," << y;
                        std::memcpy(ref.bgra.data() + (size_t(y) * ref.width + x) * 4, &ours.surface.row(y)[x], 4);
                    }
                EXPECT_EQ(Compare(ref, ours.surface).max, 0);
                // Its rows with data are those of the full-size decode.
                ASSERT_TRUE(fullResult.delivered());
                const int fullRows = fullResult == Code::Incomplete ? fullResult.rows() : full.height;
                EXPECT_EQ(rows, std::min((fullRows + shrink - 1) / shrink, ref.height));
                EXPECT_EQ(ours.result.code(), fullResult.code());
            }
        }
    }
}

// Scans whose headers libjpeg refuses as it reaches them (a progression
// that can't be, a table or component that does not exist) are refused at
// every size, as the full-size decode refuses them.
TEST(ProgressiveJpeg, RefusesTheScansLibjpegRefuses) {
    const Case c = {"444", 64, 48, 3, JCS_YCbCr, 0, 0, Script::Spectral, 0};
    const Bytes file = MakeFile(c);
    // The last scan's header: its Ss, Se and Ah/Al bytes end it.
    size_t sos = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) sos = i;
    ASSERT_GT(sos, 0u);
    const size_t params = sos + 2 + 2 + 1 + 2;  // marker, length, count, one component
    struct Fault {
        const char *name;
        size_t at;
        uint8_t value;
    };
    const Fault faults[] = {
        {"Ss after Se", params + 1, 5},
        {"Se past the block", params + 1, 64},
        {"refinement not one bit", params + 2, 0x20},
        {"unknown component", sos + 5, 9},
        {"undefined AC table", sos + 6, 0x03},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        Bytes bad = file;
        bad[f.at] = f.value;
        ASSERT_FALSE(LibjpegScaled(bad, 1).ok);
        for (int shrink : {2, 4, 8}) EXPECT_EQ(Decode(bad, shrink).result, Code::BadHeader) << shrink;
    }
}

// The codec takes this decoder for reduced decodes and rows of a
// progressive file, and libjpeg for the rest.
TEST(ProgressiveJpeg, TheCodecDecodesReducedProgressiveFilesWithIt) {
    const Case progressive = {"420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Libjpeg, 0};
    const Bytes file = MakeFile(progressive);
    for (int shrink : {2, 4, 8}) {
        SCOPED_TRACE(shrink);
        const Ours direct = Decode(file, shrink);
        ASSERT_EQ(direct.result, Code::Ok);
        Result header;
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenJpeg(file, &header);
        ASSERT_EQ(header, Code::Ok);
        DecodeOptions options;
        options.shrink = shrink;
        Surface s;
        ASSERT_EQ(decoder->Decode(options, &s), Code::Ok);
        EXPECT_EQ(Compare(LibjpegScaled(KeptCoefficientsOnly(file, shrink), shrink), s).max, 0);
        std::unique_ptr<lumetta::codec::RowSource> rows;
        ASSERT_EQ(decoder->OpenRows(shrink, &rows), Code::Ok);
        ExpectRowsAre(*rows, s);
    }
    // A baseline file is not this decoder's.
    lumetta::test::JpegWriteOptions o;
    const Bytes px = Picture(64, 48, 3);
    const Bytes sequential = lumetta::test::WriteJpegRows(
        64, 48, 3, [&](int y) { return px.data() + size_t(y) * 64 * 3; }, o);
    EXPECT_EQ(Decode(sequential, 8).result, Code::Unsupported);
}

// A 20-megapixel progressive picture reduced 8 times keeps a coefficient a
// block: a few megabytes, where libjpeg keeps 60.
TEST(ProgressiveJpeg, AnEighthOfTwentyMegapixelsCostsAFewMegabytes) {
    const int w = 5472, h = 3648;
    Bytes row(size_t(w) * 3);
    for (int x = 0; x < w; ++x) row[size_t(x) * 3] = row[size_t(x) * 3 + 1] = row[size_t(x) * 3 + 2] = uint8_t(x * 7);
    lumetta::test::JpegWriteOptions o;
    o.fullChroma = false;
    o.progressive = true;
    o.quality = 80;
    const Bytes file = lumetta::test::WriteJpegRows(w, h, 3, [&](int) { return row.data(); }, o);
    ASSERT_FALSE(file.empty());
    // Through the codec, as a thumbnail decodes it.
    auto decode = [&] {
        Result header;
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenJpeg(file, &header);
        if (!header.ok()) return 2;
        DecodeOptions options;
        options.shrink = 8;
        Surface s;
        return decoder->Decode(options, &s).ok() && s.width == w / 8 ? 0 : 1;
    };
    const lumetta::test::ChildResult ours = lumetta::test::RunBounded(decode, {});
    ASSERT_TRUE(ours.ok());
    std::printf("1/8 of %d x %d progressive: %ld KB peak\n", w, h, ours.peakRssKb);
    // (A sanitizer's shadow memory is counted in the resident set.)
    if (!lumetta::test::SanitizerBuild()) {
        EXPECT_LT(ours.peakRssKb, 20 * 1024);
    }
}

// ---- Full size by bands.

// Sends every multi-scan file down the band road, bandBytes of
// coefficients a band, while it lives.
class BandRoad {
  public:
    explicit BandRoad(uint64_t bandBytes) { lumetta::codec::libjpeg::SetBandThresholdsForTesting(1, bandBytes); }
    ~BandRoad() { lumetta::codec::libjpeg::SetBandThresholdsForTesting(0, 0); }
};

struct Whole {
    Result result;
    Surface surface;
};

// Through the codec, as a full-size decode of it is asked for.
Whole CodecDecode(const Bytes &file, const DecodeOptions &options = {}) {
    Whole w;
    std::unique_ptr<lumetta::codec::Decoder> decoder = OpenJpeg(file, &w.result);
    if (w.result.ok()) w.result = decoder->Decode(options, &w.surface);
    return w;
}

// The band road's rows are libjpeg's full-size decode of the file, to the
// bit: every kind of scan, restart markers, every sampling and colour space,
// bands of two block rows and more, their edges inside a subsampled
// colour's upsampling. Its rows handed out a strip at a time are the same.
TEST(ProgressiveJpegBands, FullSizeIsLibjpegsDecodeOfTheFile) {
    for (const Case &c : kCases) {
        const Bytes file = MakeFile(c);
        ASSERT_FALSE(file.empty()) << c.name;
        const Reference ref = LibjpegScaled(file, 1);
        ASSERT_TRUE(ref.ok);
        // Two iMCU rows a band, then about five.
        const int perRowBytes = (c.width + 15) / 8 * 2 * c.components * 128;
        for (uint64_t band : {uint64_t(1), uint64_t(perRowBytes) * 5}) {
            SCOPED_TRACE(std::string(c.name) + ", band of " + std::to_string(band) + " bytes");
            const BandRoad road(band);
            const Ours direct = Decode(file, 1);
            ASSERT_EQ(direct.result, Code::Ok);
            ASSERT_EQ(direct.surface.width, ref.width);
            ASSERT_EQ(direct.surface.height, ref.height);
            EXPECT_EQ(Compare(ref, direct.surface).max, 0);
            const Whole codec = CodecDecode(file);
            ASSERT_EQ(codec.result, Code::Ok);
            EXPECT_EQ(Compare(ref, codec.surface).max, 0);
            Result header;
            std::unique_ptr<lumetta::codec::Decoder> decoder = OpenJpeg(file, &header);
            ASSERT_EQ(header, Code::Ok);
            std::unique_ptr<lumetta::codec::RowSource> rows;
            ASSERT_EQ(decoder->OpenRows(1, &rows), Code::Ok);
            ExpectRowsAre(*rows, direct.surface);
        }
    }
}

// A rectangle of the band road is that of its whole decode.
TEST(ProgressiveJpegBands, ARegionIsThatOfTheWholeDecode) {
    const Case c = {"420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Approximation, 3};
    const Bytes file = MakeFile(c);
    const BandRoad road(1);
    const Whole whole = CodecDecode(file);
    ASSERT_EQ(whole.result, Code::Ok);
    DecodeOptions options;
    options.cropX = 37;
    options.cropY = 61;
    options.cropWidth = 101;
    options.cropHeight = 77;
    const Whole region = CodecDecode(file, options);
    ASSERT_EQ(region.result, Code::Ok);
    ASSERT_EQ(region.surface.width, 101);
    ASSERT_EQ(region.surface.height, 77);
    for (int y = 0; y < 77; ++y)
        ASSERT_EQ(std::memcmp(region.surface.row(y), whole.surface.row(61 + y) + 37, 101 * 4), 0) << y;
}

// Cut short or damaged, the band road reads what libjpeg reads of the
// file's coefficients (libjpeg's own decode then guesses at the missing
// high frequencies by smoothing; the band road, as the reduced decodes,
// does not): the rows past the first with no data behind it are the
// missing-row grey, and the rows and the answer are those libjpeg's road
// gives where the file is small enough for it.
TEST(ProgressiveJpegBands, FilesCutShortOrDamagedAreReadAsLibjpegReadsThem) {
    for (const Case &c : kCutCases) {
        const Bytes file = MakeFile(c);
        for (const Variant &v : CutAndDamaged(file)) {
            SCOPED_TRACE(std::string(c.name) + ", " + v.name);
            const Whole libjpegRoad = CodecDecode(v.bytes);
            const Bytes kept = KeptCoefficientsOnly(v.bytes, 1);
            const BandRoad road(1);
            const Whole ours = CodecDecode(v.bytes);
            if (kept.empty()) {
                EXPECT_FALSE(ours.result.delivered());
                continue;
            }
            Reference ref = LibjpegScaled(kept, 1);
            ASSERT_TRUE(ref.ok);
            ASSERT_TRUE(ours.result.delivered()) << lumetta::codec::CodeName(ours.result.code());
            ASSERT_EQ(ours.surface.width, ref.width);
            ASSERT_EQ(ours.surface.height, ref.height);
            const int rows = ours.result == Code::Incomplete ? ours.result.rows() : ref.height;
            for (int y = rows; y < ref.height; ++y)
                for (int x = 0; x < ref.width; ++x) {
                    ASSERT_EQ(ours.surface.row(y)[x], lumetta::codec::kMissingPixel) << x << "," << y;
                    std::memcpy(ref.bgra.data() + (size_t(y) * ref.width + x) * 4, &ours.surface.row(y)[x], 4);
                }
            EXPECT_EQ(Compare(ref, ours.surface).max, 0);
            ASSERT_TRUE(libjpegRoad.result.delivered());
            EXPECT_EQ(ours.result.code(), libjpegRoad.result.code());
            const int libjpegRows = libjpegRoad.result == Code::Incomplete ? libjpegRoad.result.rows() : ref.height;
            EXPECT_EQ(rows, libjpegRows);
        }
    }
}

// The planes a turn or copy takes from the band road are those libjpeg's
// raw decode gives: the file written from them is the same, byte for byte,
// whole or cut short.
TEST(ProgressiveJpegBands, ThePlanesAreThoseOfLibjpegsRawDecode) {
    const Case cases[] = {
        {"420", 301, 203, 3, JCS_YCbCr, 2, 2, Script::Approximation, 3},
        {"422", 299, 157, 3, JCS_YCbCr, 2, 1, Script::Libjpeg, 0},
        {"grey", 131, 203, 1, JCS_GRAYSCALE, 0, 0, Script::Spectral, 0},
    };
    for (const Case &c : cases) {
        const Bytes file = MakeFile(c);
        for (const Bytes &bytes : {file, Bytes(file.begin(), file.begin() + long(file.size() / 3))})
            for (int code : {1, 4, 6}) {
                SCOPED_TRACE(std::string(c.name) + (bytes.size() < file.size() ? ", cut short" : "") + ", turn " +
                             std::to_string(code));
                const auto write = [&](Bytes *out) {
                    ByteSource src;
                    src.OpenMemory(bytes.data(), bytes.size());
                    std::unique_ptr<lumetta::codec::JpegPlanes> planes;
                    Result r = lumetta::codec::OpenJpegPlanes(src, code, 96, 96, {}, &planes);
                    if (r != Code::Ok) return r;
                    lumetta::codec::VectorSink sink(out);
                    return planes->Write(sink);
                };
                Bytes libjpeg, bands;
                const Result viaLibjpeg = write(&libjpeg);
                ASSERT_TRUE(viaLibjpeg.delivered()) << lumetta::codec::CodeName(viaLibjpeg.code());
                const BandRoad road(1);
                const Result viaBands = write(&bands);
                EXPECT_EQ(viaBands.code(), viaLibjpeg.code());
                if (bytes.size() == file.size()) {
                    EXPECT_TRUE(bands == libjpeg);
                } else {
                    // Where coefficients are missing libjpeg smooths its
                    // blocks; the rest, and the grey past the data, agree.
                    const Reference a = LibjpegScaled(libjpeg, 1), b = LibjpegScaled(bands, 1);
                    ASSERT_TRUE(a.ok && b.ok);
                    ASSERT_EQ(a.bgra.size(), b.bgra.size());
                    Surface s;
                    ASSERT_EQ(Surface::Allocate(b.width, b.height, PixelLayout::Opaque24, &s), Code::Ok);
                    for (int y = 0; y < b.height; ++y)
                        std::memcpy(s.row(y), b.bgra.data() + size_t(y) * b.width * 4, size_t(b.width) * 4);
                    const Diff d = Compare(a, s);
                    EXPECT_LE(d.max, 64);
                    EXPECT_LT(d.mean, 3.0);
                }
            }
    }
}

}  // namespace
