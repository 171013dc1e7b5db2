// AVIF and JPEG XL targets as a host writes them: each file read back by a
// second reader (heif-convert, djxl) against its source, a lossless source
// kept exact in JPEG XL, a JPEG carried into JPEG XL so that its own bytes
// come back, ResizeImage's compression as the quality, and RotateImage and
// WriteImage of such files in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

class AvifJxlFiles : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error; }

    // The file as its second reader decodes it.
    std::optional<Picture> ReadBack(const std::string &path) {
        const bool avif = path.size() > 5 && path.compare(path.size() - 5, 5, ".avif") == 0;
        const std::string png = path + ".png";
        const ProgramRun run = RunProgram({avif ? "heif-convert" : "djxl", path, png});
        if (run.status != 0) return std::nullopt;
        return ReadPicture(png);
    }

    const Lumetta &lib = Library();
    TempDir dir;
};

// The mean difference of the colour channels (the pictures are opaque).
double MeanDifference(const Picture &a, const Picture &b) {
    if (a.width != b.width || a.height != b.height) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.argb.size(); ++i)
        for (int shift : {0, 8, 16}) sum += std::abs(int(a.argb[i] >> shift & 255) - int(b.argb[i] >> shift & 255));
    return sum / (3.0 * double(a.argb.size()));
}

// A smooth picture of gradients, which lossy coders keep well.
Picture Gradient(int w, int h) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.at(x, y) = 0xFF000000u | uint32_t(255 * x / (w - 1)) << 16 | uint32_t(255 * y / (h - 1)) << 8 |
                         uint32_t(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
    return p;
}

TEST_F(AvifJxlFiles, CopiesReadBackAsTheirSourceBySecondReaders) {
    const Picture blocks = Blocks(64, 40), gradient = Gradient(96, 64);
    const std::string png = dir / "blocks.png", jpg = dir / "gradient.jpg";
    ASSERT_TRUE(WritePng(png, blocks));
    ASSERT_TRUE(WriteJpeg(jpg, gradient, 90));
    const std::optional<Picture> jpegPixels = ReadPicture(jpg);
    ASSERT_TRUE(jpegPixels);
    const struct {
        const char *source;
        const char *target;
        const Picture &expected;
        double meanBound;  // 0: every pixel exact
    } cases[] = {
        {"blocks.png", "a.jxl", blocks, 0},          // lossless source: lossless JPEG XL
        {"blocks.png", "a.avif", blocks, 3},         // lossless source: AVIF at its high quality
        {"gradient.jpg", "b.avif", *jpegPixels, 3},  // lossy source: AVIF at JPEG 75's level
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.target);
        const std::string target = dir / c.target;
        ASSERT_EQ(lib.CopyImageEx(U16(dir / c.source), U16(target)), 1);
        const std::optional<Picture> got = ReadBack(target);
        ASSERT_TRUE(got) << "the second reader refused it";
        if (c.meanBound == 0) {
            EXPECT_EQ(MaxDifference(*got, c.expected), 0);
        } else {
            EXPECT_LE(MeanDifference(*got, c.expected), c.meanBound);
        }
        int32_t w = 0, h = 0, dpi = 0;
        EXPECT_EQ(lib.GetImageInfo(U16(target), &w, &h, &dpi), 1);
        EXPECT_EQ(w, c.expected.width);
        EXPECT_EQ(h, c.expected.height);
    }
}

// A JPEG copied to JPEG XL is its coded blocks recompressed: djxl gives the
// very file back. Turned first, it goes the pixel road and is no longer a
// JPEG's recompression.
TEST_F(AvifJxlFiles, AJpegCopiedToJpegXlComesBackByteForByte) {
    const std::string jpg = dir / "photo.jpg", jxl = dir / "photo.jxl", back = dir / "back.jpg";
    ASSERT_TRUE(WriteJpeg(jpg, Gradient(120, 80), 80));
    ASSERT_EQ(lib.CopyImageEx(U16(jpg), U16(jxl)), 1);
    ASSERT_EQ(RunProgram({"djxl", jxl, back}).status, 0);
    EXPECT_EQ(FileContents(back), FileContents(jpg));
    EXPECT_LT(FileContents(jxl)->size(), FileContents(jpg)->size());

    ASSERT_EQ(lib.RotateImage(U16(jxl), 1), 1);
    int32_t w = 0, h = 0, dpi = 0;
    ASSERT_EQ(lib.GetImageInfo(U16(jxl), &w, &h, &dpi), 1);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 120);
    const std::optional<Picture> turned = ReadBack(jxl);
    const std::optional<Picture> source = ReadPicture(jpg);
    ASSERT_TRUE(turned && source);
    EXPECT_LE(MeanDifference(*turned, RotateFlip(*source, 1)), 3);
}

TEST_F(AvifJxlFiles, RotateAndWriteImageRewriteTheFilesInPlace) {
    const Picture source = Blocks(48, 32);
    ASSERT_TRUE(WritePng(dir / "source.png", source));
    Picture overlay(8, 8, 0xFF0000FFu);
    ASSERT_TRUE(WritePng(dir / "overlay.png", overlay));
    for (const char *ext : {".jxl", ".avif"}) {
        SCOPED_TRACE(ext);
        const bool lossless = std::string(ext) == ".jxl";
        const std::string file = dir / (std::string("image") + ext);
        ASSERT_EQ(lib.CopyImageEx(U16(dir / "source.png"), U16(file)), 1);
        ASSERT_EQ(lib.RotateImage(U16(file), 3), 1);
        std::optional<Picture> got = ReadBack(file);
        ASSERT_TRUE(got);
        const Picture turned = RotateFlip(source, 3);
        if (lossless) {
            EXPECT_EQ(MaxDifference(*got, turned), 0);
        } else {
            EXPECT_LE(MeanDifference(*got, turned), 4);
        }
        ASSERT_EQ(lib.WriteImage(U16(file), U16(dir / "overlay.png"), 4, 6, 0), 1);
        got = ReadBack(file);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->width, turned.width);
        const uint32_t inside = got->at(7, 9);
        EXPECT_LE(std::abs(int(inside & 255) - 255) + int(inside >> 16 & 255) + int(inside >> 8 & 255), 24)
            << std::hex << inside;
    }
}

// ResizeImage's compression is the quality of a lossy AVIF or JPEG XL, as
// of a JPEG: less compression, more bytes; above 100 the call gives 0.
TEST_F(AvifJxlFiles, ResizeImageCompressionSetsTheQuality) {
    ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", Gradient(200, 150), 95));
    for (const char *ext : {".avif", ".jxl"}) {
        SCOPED_TRACE(ext);
        const std::string fine = dir / (std::string("fine") + ext), coarse = dir / (std::string("coarse") + ext);
        ASSERT_EQ(lib.ResizeImage(U16(dir / "photo.jpg"), U16(fine), 160, 160, 5), 1);
        ASSERT_EQ(lib.ResizeImage(U16(dir / "photo.jpg"), U16(coarse), 160, 160, 70), 1);
        EXPECT_GT(FileContents(fine)->size(), FileContents(coarse)->size());
        const std::optional<Picture> a = ReadBack(fine), b = ReadBack(coarse);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->width, 160);
        EXPECT_EQ(a->height, 120);
        EXPECT_EQ(lib.ResizeImage(U16(dir / "photo.jpg"), U16(dir / (std::string("no") + ext)), 160, 160, 101), 0);
        EXPECT_FALSE(Exists(dir / (std::string("no") + ext)));
    }
}

}  // namespace

namespace {

// A JPEG XL animation can't be written back with every frame (the encoder
// writes still pictures), so turning or drawing on it in place gives 0
// and leaves the file as it was, as for any animation.
TEST_F(AvifJxlFiles, AnAnimationIsNeverRewrittenAsItsFirstFrame) {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    const std::optional<std::string> seed =
        FileContents(std::string(root ? root : ".") + "/fuzz/corpus/jxl/animation.jxl");
    ASSERT_TRUE(seed);
    const std::string file = dir / "animation.jxl";
    WriteBytes(file, *seed);
    ASSERT_TRUE(WritePng(dir / "overlay.png", Picture(4, 4, 0xFF00FF00u)));
    EXPECT_EQ(lib.RotateImage(U16(file), 1), 0);
    EXPECT_EQ(lib.WriteImage(U16(file), U16(dir / "overlay.png"), 0, 0, 0), 0);
    EXPECT_EQ(FileContents(file), seed);
    int32_t w = 0, h = 0, dpi = 0;
    EXPECT_EQ(lib.GetImageInfo(U16(file), &w, &h, &dpi), 1);
    EXPECT_EQ(lib.CreateThumbnail(U16(file), U16(dir / "thumb.png"), 8, 8), 1);
}

}  // namespace

namespace {

// A thumbnail is a new picture drawn from its source: of lossy data (a
// JPEG) it is written lossy, of lossless data (a PNG) losslessly as JPEG XL
// and at AVIF's high quality, with whole chroma.
TEST_F(AvifJxlFiles, ThumbnailsFollowTheirSourcesKindOfData) {
    const Picture noise = Noise(96, 64);
    ASSERT_TRUE(WritePng(dir / "noise.png", noise));
    ASSERT_TRUE(WriteJpeg(dir / "noise.jpg", noise, 95));
    auto thumb = [&](const char *source, const char *target) {
        EXPECT_EQ(lib.CreateThumbnail(U16(dir / source), U16(dir / target), 48, 48), 1) << target;
        return dir / target;
    };
    const std::optional<Picture> fromPng = ReadPicture(thumb("noise.png", "p.png"));
    const std::optional<Picture> fromJpeg = ReadPicture(thumb("noise.jpg", "j.png"));
    const std::optional<Picture> pngJxl = ReadBack(thumb("noise.png", "p.jxl"));
    const std::optional<Picture> jpegJxl = ReadBack(thumb("noise.jpg", "j.jxl"));
    ASSERT_TRUE(fromPng && fromJpeg && pngJxl && jpegJxl);
    EXPECT_EQ(MaxDifference(*pngJxl, *fromPng), 0);
    EXPECT_GT(MaxDifference(*jpegJxl, *fromJpeg), 0);
    EXPECT_LT(FileContents(dir / "j.jxl")->size(), FileContents(dir / "p.jxl")->size() / 2);
    // Quality 75 at 4:2:0 against 90 at 4:4:4.
    EXPECT_LT(FileContents(thumb("noise.jpg", "j.avif"))->size(), FileContents(thumb("noise.png", "p.avif"))->size());
}

}  // namespace
