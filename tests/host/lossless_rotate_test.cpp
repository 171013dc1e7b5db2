// RotateImage of a JPEG turns its coded blocks when its size allows it, so
// a photograph loses nothing however often it is turned: the result is
// what jpegtran's exact transformations give, pixel for pixel. Where an
// edge block would have to move half-filled, the file is decoded, turned
// and re-encoded instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

// jpegtran's arguments for RotateFlipType code k.
const std::vector<std::string> kJpegtranOps[8] = {
    {}, {"-rotate", "90"}, {"-rotate", "180"}, {"-rotate", "270"},
    {"-flip", "horizontal"}, {"-transpose"}, {"-flip", "vertical"}, {"-transverse"},
};

// jpegtran's exact transformation of `in` into `out`; its exit status.
int JpegtranPerfect(int code, const std::string &in, const std::string &out) {
    std::vector<std::string> argv = {"jpegtran", "-perfect", "-copy", "none"};
    argv.insert(argv.end(), kJpegtranOps[code].begin(), kJpegtranOps[code].end());
    argv.insert(argv.end(), {"-outfile", out, in});
    return RunProgram(argv).status;
}

class LosslessRotate : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Library().ok()) << Library().error; }
    TempDir dir;
};

TEST_F(LosslessRotate, EveryCodeGivesJpegtransExactPixels) {
    // 64 x 48 at 2 x 2 chroma subsampling: whole 16 x 16 blocks every way.
    const std::string original = dir / "original.jpg";
    ASSERT_TRUE(WriteJpeg(original, Blocks(64, 48), 90));
    for (int code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        const std::string ours = dir / ("ours" + std::to_string(code) + ".jpg");
        const std::string theirs = dir / ("theirs" + std::to_string(code) + ".jpg");
        WriteBytes(ours, *FileContents(original));
        ASSERT_EQ(Library().RotateImage(U16(ours), code), 1);
        ASSERT_EQ(JpegtranPerfect(code, original, theirs), 0);
        const auto a = ReadPicture(ours), b = ReadPicture(theirs);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->format, "jpeg");
        EXPECT_EQ(MaxDifference(*a, *b), 0);
    }
}

TEST_F(LosslessRotate, FourQuarterTurnsGiveBackThePixelsAndTheResolution) {
    const std::string path = dir / "photo.jpg";
    ASSERT_TRUE(WriteJpeg(path, Blocks(64, 32), 75));
    // 300 dots per inch in the JFIF header, which a turn must keep.
    std::string bytes = *FileContents(path);
    ASSERT_EQ(bytes.compare(6, 4, "JFIF"), 0);
    bytes.replace(13, 5, std::string("\x01\x01\x2C\x01\x2C", 5));
    WriteBytes(path, bytes);
    const auto before = ReadPicture(path);
    ASSERT_TRUE(before);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Library().RotateImage(U16(path), 1), 1);
    const auto after = ReadPicture(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(MaxDifference(*after, *before), 0);  // re-encoding four times would not be exact
    int32_t w = 0, h = 0, dpi = 0;
    ASSERT_EQ(Library().GetImageInfo(U16(path), &w, &h, &dpi), 1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_EQ(dpi, 300);
}

TEST_F(LosslessRotate, SizesWithPartEdgeBlocksAreDecodedAndTurned) {
    // 70 x 45 leaves half-filled blocks on the right and bottom edges: an
    // exact transformation can't move them, so the turn goes through pixels.
    const Picture picture = Blocks(70, 45);
    for (int code : {1, 4, 7}) {
        SCOPED_TRACE(code);
        const std::string path = dir / ("odd" + std::to_string(code) + ".jpg");
        ASSERT_TRUE(WriteJpeg(path, picture, 95));
        ASSERT_NE(JpegtranPerfect(code, path, dir / "refused.jpg"), 0);
        ASSERT_EQ(Library().RotateImage(U16(path), code), 1);
        const auto turned = ReadPicture(path);
        ASSERT_TRUE(turned);
        EXPECT_LE(MaxDifference(*turned, RotateFlip(picture, code), 4), 32);
    }
}

}  // namespace
