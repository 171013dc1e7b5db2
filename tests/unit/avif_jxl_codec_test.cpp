// The AVIF encoder and the JPEG XL codec: what they write read back by a
// second reader (libheif's heif-convert, libjxl's djxl) and by our own
// decoders, lossless output exact, a JPEG's recompression restored bit for
// bit, and cut-short or lying JPEG XL files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "avif.h"
#include "codec_test_util.h"
#include "file_metadata.h"
#include "icc_test_util.h"
#include "jxl.h"
#include "missing_rows.h"
#include "support/files.h"
#include "support/jpeg_writer.h"

using namespace lumetta::test;
namespace codec = lumetta::codec;
using lumetta::codec::AvifSettings;
using lumetta::codec::JxlSettings;
using lumetta::codec::kHeifCodec;
using lumetta::codec::kJxlCodec;
using lumetta::codec::PixelLayout;

namespace {

using Bytes = std::vector<uint8_t>;

// A smooth picture a lossy coder keeps well: gradients and a soft disc, with
// alpha rising from left to right when asked.
Surface Smooth(int w, int h, bool alpha) {
    Surface s;
    if (Surface::Allocate(w, h, alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &s) != Code::Ok) return s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - w / 2.0, y - h / 2.0) / (w / 3.0);
            const uint32_t r = uint32_t(255 * x / (w - 1)), g = uint32_t(255 * y / (h - 1));
            const uint32_t b = d < 1 ? uint32_t(200 * (1 - d)) : 0;
            const uint32_t a = alpha ? uint32_t(55 + 200 * x / (w - 1)) : 255;
            s.row(y)[x] = a << 24 | r << 16 | g << 8 | b;
        }
    return s;
}

// The mean and largest difference of each channel between the surface and
// R, G, B, A rows of its size (alpha left out where the surface has none).
struct Difference {
    double mean = 1e9;
    int max = 255;
};

Difference Compare(const Surface &s, const Bytes &rgba, int w, int h) {
    Difference d;
    if (s.width != w || s.height != h || rgba.size() != size_t(w) * h * 4) return d;
    const int channels = s.opaque_format() ? 3 : 4;
    double sum = 0;
    d.max = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t v = s.row(y)[x];
            const uint8_t *r = &rgba[(size_t(y) * w + x) * 4];
            const int got[4] = {int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255, int(v >> 24)};
            for (int c = 0; c < channels; ++c) {
                const int e = std::abs(got[c] - r[c]);
                sum += e;
                d.max = std::max(d.max, e);
            }
        }
    d.mean = sum / (double(w) * h * channels);
    return d;
}

std::string Save(const TempDir &dir, const std::string &name, const Bytes &bytes) {
    const std::string path = dir / name;
    WriteBytes(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// The file decoded by a command-line reader into PNG and read by Pillow.
Bytes SecondReader(const std::string &command, const std::string &in, const std::string &png, int *w, int *h) {
    const std::string line = command + " '" + in + "' '" + png + "' >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) return {};
    std::string error;
    return PillowRgba(png, w, h, &error);
}

// Whether the JPEG XL file says its picture is coded lossy.
bool IsLossy(const Bytes &file) {
    codec::ByteSource src;
    src.OpenMemory(file.data(), file.size());
    return codec::JxlIsLossy(src);
}

TEST(JxlCodec, LosslessPicturesComeBackExactFromBothReaders) {
    ASSERT_TRUE(codec::JxlAvailable());
    TempDir dir;
    const struct {
        const char *name;
        Surface pixels;
    } cases[] = {
        {"noise", TestPicture(67, 45, false, 1)},
        {"noise with alpha", TestPicture(45, 67, true, 2)},
        {"smooth", Smooth(130, 70, false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        ASSERT_EQ(codec::EncodeJxl(c.pixels, JxlSettings{true, 75}, &file), Code::Ok);
        EXPECT_FALSE(IsLossy(file));
        const Decoded d = DecodeBytes(kJxlCodec, file);
        EXPECT_TRUE(d.probed);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.info.hasAlpha, !c.pixels.opaque_format());
        EXPECT_EQ(CompareRgba(d.pixels, ToRgba(c.pixels), c.pixels.width, c.pixels.height, 0), "");
        int w = 0, h = 0;
        const Bytes theirs = SecondReader("djxl", Save(dir, "a.jxl", file), dir / "a.png", &w, &h);
        EXPECT_EQ(CompareRgba(c.pixels, theirs, w, h, 0), "");
    }
}

// Lossy output at the default quality and at a low one, against the
// source: a mean difference of a few levels (a swapped channel or a wrong
// colour space is off by tens), with alpha.
TEST(LossyEncoders, ReadBackCloseToTheSourceByTheSecondReaderAndOurs) {
    TempDir dir;
    struct Case {
        const char *name;
        bool avif;
        bool alpha;
        int quality;
        double meanBound;
        int maxBound;
    };
    const Case cases[] = {
        {"jxl 75", false, false, 75, 2.5, 48},      {"jxl 75 alpha", false, true, 75, 2.5, 48},
        {"jxl 30", false, false, 30, 6.0, 80},      {"avif 75", true, false, 75, 2.5, 48},
        {"avif 75 alpha", true, true, 75, 2.5, 48}, {"avif 95 (4:4:4)", true, false, 95, 1.5, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Surface src = Smooth(160, 96, c.alpha);
        Bytes file;
        if (c.avif) {
            ASSERT_EQ(codec::EncodeAvif(src, AvifSettings{c.quality}, &file), Code::Ok);
        } else {
            ASSERT_EQ(codec::EncodeJxl(src, JxlSettings{false, c.quality}, &file), Code::Ok);
            EXPECT_TRUE(IsLossy(file));
        }
        const Decoded d = DecodeBytes(c.avif ? kHeifCodec : kJxlCodec, file);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.pixels.opaque_format(), !c.alpha);
        const Bytes ref = ToRgba(src);
        const Difference ours = Compare(d.pixels, ref, src.width, src.height);
        EXPECT_LE(ours.mean, c.meanBound);
        EXPECT_LE(ours.max, c.maxBound);
        int w = 0, h = 0;
        const std::string path = Save(dir, c.avif ? "a.avif" : "a.jxl", file);
        const Bytes theirs = SecondReader(c.avif ? "heif-convert" : "djxl", path, dir / "a.png", &w, &h);
        const Difference second = Compare(d.pixels, theirs, w, h);
        // Both readers give the same pixels, to the rounding of their
        // colour conversions.
        EXPECT_LE(second.mean, 0.5);
        EXPECT_LE(second.max, 3);
    }
}

TEST(JxlCodec, AJpegRecompressedRestoresItsOriginalBytes) {
    TempDir dir;
    const Surface picture = Smooth(203, 131, false);
    const Bytes rgb = [&] {
        Bytes b;
        for (uint8_t v : ToRgba(picture)) b.push_back(v);
        Bytes out;
        for (size_t i = 0; i < b.size(); i += 4) out.insert(out.end(), {b[i], b[i + 1], b[i + 2]});
        return out;
    }();
    const struct {
        const char *name;
        bool fullChroma, progressive;
        int restart;
        Bytes exif;  // an EXIF block, which the JPEG XL file carries
        float dpiX, dpiY;
        int orientation;
    } cases[] = {
        {"4:2:0 baseline", false, false, 0, {}, 96, 96, 1},
        {"4:4:4 progressive", true, true, 0, {}, 96, 96, 1},
        {"4:2:0 with restart markers and EXIF's resolution", false, false, 3, ExifResolution(), 300, 150, 1},
        // libjxl takes EXIF's orientation into the image's header.
        {"EXIF orientation 6", false, false, 0, {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0},
         96, 96, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JpegWriteOptions o;
        o.adobe = false;
        o.fullChroma = c.fullChroma;
        o.progressive = c.progressive;
        o.restartInterval = c.restart;
        o.quality = 80;
        Bytes jpeg = WriteJpegRows(picture.width, picture.height, 3,
                                   [&](int y) { return &rgb[size_t(y) * picture.width * 3]; }, o);
        ASSERT_FALSE(jpeg.empty());
        if (!c.exif.empty()) {
            const Bytes &tiff = c.exif;
            Bytes app1 = {0xFF, 0xE1, uint8_t((tiff.size() + 8) >> 8), uint8_t(tiff.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
            app1.insert(app1.end(), tiff.begin(), tiff.end());
            jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
        }
        Bytes jxl;
        ASSERT_EQ(codec::RecompressJpegToJxl(jpeg.data(), jpeg.size(), uint64_t(picture.width) * picture.height, &jxl), Code::Ok);
        EXPECT_LT(jxl.size(), jpeg.size());
        EXPECT_TRUE(IsLossy(jxl));  // its DCT blocks
        const std::string back = dir / "back.jpg";
        ASSERT_EQ(std::system(("djxl '" + Save(dir, "r.jxl", jxl) + "' '" + back + "' >/dev/null 2>&1").c_str()), 0);
        EXPECT_TRUE(ReadBytes(back) == jpeg);
        // Our reader takes it as the JPEG's pixels.
        const Decoded d = DecodeBytes(kJxlCodec, jxl);
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(d.info.width, picture.width);
        EXPECT_EQ(d.info.height, picture.height);  // as stored
        EXPECT_EQ(d.info.orientation, c.orientation);
        EXPECT_FLOAT_EQ(d.info.dpiX, c.dpiX);
        EXPECT_FLOAT_EQ(d.info.dpiY, c.dpiY);
        EXPECT_LE(Compare(d.pixels, ToRgba(picture), picture.width, picture.height).mean, 2.0);
    }
    const Bytes notJpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    Bytes jxl;
    EXPECT_NE(codec::RecompressJpegToJxl(notJpeg.data(), notJpeg.size(), 1, &jxl), Code::Ok);
}

// libjxl hands out a frame's rows only once the frame is whole, so a file
// cut short in its pixel data gives no picture (its header reads) and is
// told apart from a damaged one; one that ends before its header is
// refused there, and one that lies about its size beyond the limits too.
TEST(JxlCodec, CutShortAndLyingFilesGiveDefinedAnswers) {
    const Surface src = TestPicture(300, 600, false, 7);
    Bytes file;
    ASSERT_EQ(codec::EncodeJxl(src, JxlSettings{true, 75}, &file), Code::Ok);
    auto looksCutShort = [](const Bytes &bytes) {
        codec::ByteSource s;
        s.OpenMemory(bytes.data(), bytes.size());
        return kJxlCodec.LooksCutShort(s);
    };
    EXPECT_FALSE(looksCutShort(file));

    const Bytes half(file.begin(), file.begin() + long(file.size() / 2));
    const Decoded cut = DecodeBytes(kJxlCodec, half);
    EXPECT_EQ(cut.header, Code::Ok);
    EXPECT_EQ(cut.decode, Code::BadHeader);
    EXPECT_TRUE(looksCutShort(half));
    Bytes damaged = file;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] ^= 0x5A;
    const Decoded broken = DecodeBytes(kJxlCodec, damaged);
    EXPECT_TRUE(broken.decode == Code::BadHeader || broken.decode == Code::Ok) << broken.decode;
    EXPECT_FALSE(looksCutShort(damaged));

    const Decoded stub = DecodeBytes(kJxlCodec, Bytes(file.begin(), file.begin() + 3));
    EXPECT_TRUE(stub.probed);
    EXPECT_EQ(stub.header, Code::BadHeader);

    // A codestream's size header claiming 2^20 x 2^20 (small sizes are coded
    // in few bits; this one takes the 30-bit form both ways).
    Bytes huge = {0xFF, 0x0A};
    int n = 0;
    auto put = [&](uint32_t v, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i, ++n) {
            if (n / 8 + 2 >= int(huge.size())) huge.push_back(0);
            huge[size_t(2 + n / 8)] |= uint8_t(((v >> i) & 1) << (n % 8));
        }
    };
    put(0, 1);                           // not the small form
    put(3, 2), put((1u << 20) - 1, 30);  // height - 1 in 30 bits
    put(0, 3);                           // no ratio: the width follows
    put(3, 2), put((1u << 20) - 1, 30);
    put(1, 1);                           // the image's metadata all at its defaults
    huge.resize(64, 0);
    const Decoded lying = DecodeBytes(kJxlCodec, huge);
    EXPECT_TRUE(lying.probed);
    EXPECT_EQ(lying.header, Code::TooLarge);
}

}  // namespace

namespace {

// What a save hands the encoders beside the pixels comes back from the
// file: the profile (where the pixels stay in its space), EXIF (its
// resolution read by the header) and XMP.
TEST(LossyEncoders, MetadataGivenIsWrittenAndReadBack) {
    codec::Metadata m;
    m.exif = ExifResolution();
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    m.xmp.assign(xmp.begin(), xmp.end());
    m.icc = LinearSrgbProfile();
    const Surface src = Smooth(64, 48, false);
    for (const char *format : {"jxl lossless", "jxl lossy", "avif"}) {
        SCOPED_TRACE(format);
        const bool avif = std::string(format) == "avif";
        Bytes file;
        if (avif) {
            ASSERT_EQ(codec::EncodeAvif(src, AvifSettings{75, &m}, &file), Code::Ok);
        } else {
            ASSERT_EQ(codec::EncodeJxl(src, JxlSettings{std::string(format) == "jxl lossless", 75, &m}, &file),
                      Code::Ok);
        }
        codec::ByteSource bytes;
        bytes.OpenMemory(file.data(), file.size());
        codec::Metadata back;
        ASSERT_EQ(avif ? codec::ReadHeifMetadata(bytes, &back) : codec::ReadJxlMetadata(bytes, &back), Code::Ok);
        EXPECT_TRUE(back.exif == m.exif);
        EXPECT_TRUE(back.xmp == m.xmp);
        // A lossy JPEG XL picture is stored in libjxl's perceptual space and
        // decoded to sRGB: the profile it was made from is not its own.
        if (std::string(format) == "jxl lossy") {
            EXPECT_TRUE(back.icc.empty());
        } else {
            EXPECT_TRUE(back.icc == m.icc);
        }
        const Decoded d = DecodeBytes(avif ? kHeifCodec : kJxlCodec, file);
        EXPECT_FLOAT_EQ(d.info.dpiX, 300.0f);
    }
}

}  // namespace

namespace {

// An animation's frames are counted with their delays and loop count (the
// seed of the fuzz corpus: two frames of 100 ms, looping forever), so that
// nothing rewrites it as its first frame.
TEST(JxlCodec, AnAnimationsFramesAreCounted) {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    const Bytes file = ReadBytes(std::string(root ? root : ".") + "/fuzz/corpus/jxl/animation.jxl");
    ASSERT_FALSE(file.empty());
    Result r;
    std::unique_ptr<codec::Decoder> d = OpenBytes(kJxlCodec, file, &r);
    ASSERT_EQ(r, Code::Ok);
    EXPECT_TRUE(d->Can().frames && d->Can().animation);
    codec::FrameTable frames;
    ASSERT_EQ(d->ReadFrames(&frames), Code::Ok);
    EXPECT_EQ(frames.count, 2);
    EXPECT_EQ(frames.delays, (std::vector<int>{10, 10}));
    EXPECT_EQ(frames.loopCount, 0);

    Bytes still;
    ASSERT_EQ(codec::EncodeJxl(Smooth(8, 8, false), JxlSettings{true, 75}, &still), Code::Ok);
    EXPECT_FALSE(OpenBytes(kJxlCodec, still, &r)->Can().frames);
}

}  // namespace

namespace {

// A picture stored in its own RGB profile keeps its values for a decode
// that keeps the file's colours (a save that writes the profile with
// them), and is converted to sRGB for any other.
TEST(JxlCodec, OwnColoursAreKeptWhenAsked) {
    codec::Metadata m;
    m.icc = LinearSrgbProfile();
    Surface grey;
    ASSERT_EQ(Surface::Allocate(4, 4, PixelLayout::Opaque24, &grey), Code::Ok);
    for (int y = 0; y < 4; ++y) std::fill(grey.row(y), grey.row(y) + 4, 0xFF808080u);
    Bytes file;
    ASSERT_EQ(codec::EncodeJxl(grey, JxlSettings{true, 75, &m}, &file), Code::Ok);
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        Result r;
        std::unique_ptr<codec::Decoder> d = OpenBytes(kJxlCodec, file, &r);
        ASSERT_EQ(r, Code::Ok);
        d->KeepColours(keep);
        Surface s;
        ASSERT_EQ(d->Decode(codec::DecodeOptions{}, &s), Code::Ok);
        const int g = int(s.row(1)[1] >> 8 & 255);
        if (keep) {
            EXPECT_EQ(g, 128);
        } else {
            EXPECT_NEAR(g, 188, 3);
        }
    }
}

}  // namespace
