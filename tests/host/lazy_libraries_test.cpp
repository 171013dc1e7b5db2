// Libraries the engine loads only when a file needs them (libheif,
// HarfBuzz, libtiff): the dynamic loader's own account (LD_DEBUG=files) of
// what a command-line process maps, for files that need them and files
// that don't.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

// Runs the command line with the loader reporting every library it maps.
ProgramRun CallCliTracingLibraries(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The program's name goes in front of the arguments because RunProgram takes it as their first
    // element. Without LUMETTA_CLI the bare name `lumetta` is run.
    const char *cli = std::getenv("LUMETTA_CLI");
    args.insert(args.begin(), cli ? cli : "lumetta");
    // glibc's loader writes this trace to stderr, so Maps searches `err` while a call's own
    // printed result is read from `out`. It joins the caller's variables, such as the
    // LD_LIBRARY_PATH of the last test.
    env.push_back("LD_DEBUG=files");
    return RunProgram(args, env);
}

// True when the trace has the loader open a file whose name contains
// `library` ("file=/path/libname.so.N [0];  ...").
bool Maps(const ProgramRun &run, const std::string &library) {
    // Only the word after each `file=` is searched, up to a space or newline, so a library named
    // elsewhere in the trace doesn't count. From "file=libtiff.so.6 [0]" the word is
    // "file=libtiff.so.6", which matches both "libtiff" and "libtiff.so.6". With no delimiter
    // left, `end` is npos and substr stops at the end of the trace.
    for (size_t at = run.err.find("file="); at != std::string::npos; at = run.err.find("file=", at + 1)) {
        const size_t end = run.err.find_first_of(" \n", at);
        if (run.err.substr(at, end - at).find(library) != std::string::npos) return true;
    }
    return false;
}

std::string HeifFixture() {
    // The fallback is relative, so it holds only when the tests run from the directory that
    // contains tests/data.
    const char *data = std::getenv("LUMETTA_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/heif/gradient.heic";
}

}  // namespace

TEST(LazyLibraries, ThumbnailsOfJpegAndPngMapNoneOfThem) {
    TempDir dir;
    ASSERT_TRUE(WriteJpeg(dir / "photo.jpg", Blocks(64, 48)));
    ASSERT_TRUE(WritePng(dir / "photo.png", Blocks(64, 48)));
    for (const char *name : {"photo.jpg", "photo.png"}) {
        SCOPED_TRACE(name);
        const ProgramRun run = CallCliTracingLibraries({"CreateThumbnail", dir / name, dir / "t.jpg", "32", "32"});
        EXPECT_EQ(run.status, 0);
        // This keeps the four checks below honest: with an empty trace they would all pass.
        EXPECT_TRUE(Maps(run, "liblumetta")) << "the loader's trace is missing";
        EXPECT_FALSE(Maps(run, "libheif"));
        EXPECT_FALSE(Maps(run, "libharfbuzz"));
        EXPECT_FALSE(Maps(run, "libglib"));
        EXPECT_FALSE(Maps(run, "libtiff"));
    }
}

TEST(LazyLibraries, TiffFilesLoadLibtiff) {
    TempDir dir;
    const Picture blocks = Blocks(64, 48);
    ASSERT_TRUE(WritePng(dir / "photo.png", blocks));
    // The source is a PNG, so only the .tif output can call for libtiff here.
    const ProgramRun write = CallCliTracingLibraries({"CopyImageEx", dir / "photo.png", dir / "photo.tif"});
    EXPECT_EQ(write.status, 0);
    EXPECT_TRUE(Maps(write, "libtiff"));
    const auto tiff = ReadPicture(dir / "photo.tif");
    ASSERT_TRUE(tiff);
    EXPECT_EQ(MaxDifference(*tiff, blocks), 0);
    // A new process starts with nothing loaded, so this shows that reading alone loads libtiff,
    // whatever the write did.
    const ProgramRun read = CallCliTracingLibraries({"GetImageInfo", dir / "photo.tif"});
    EXPECT_TRUE(Maps(read, "libtiff"));
    EXPECT_EQ(read.out, "width=64 height=48 resolution=96 result=1\n");
}

TEST(LazyLibraries, TextLoadsHarfbuzz) {
    TempDir dir;
    const ProgramRun run =
        CallCliTracingLibraries({"GetCaptchaImage", "Xk7pQ2", "DejaVu Sans", "20", dir / "c.png"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Maps(run, "libharfbuzz"));
    EXPECT_FALSE(Maps(run, "libheif"));
    const auto png = ReadPicture(dir / "c.png");
    ASSERT_TRUE(png);
    EXPECT_GT(png->width, 0);
}

TEST(LazyLibraries, LibheifIsMappedWhenAHeifFileIsRead) {
    TempDir dir;

    // A 48 x 32 HEVC gradient: red 40 -> 200 left to right, green 200 -> 50
    // top to bottom, blue 90.
    const ProgramRun info = CallCliTracingLibraries({"GetImageInfo", HeifFixture()});
    EXPECT_TRUE(Maps(info, "libheif"));
    EXPECT_NE(info.out.find("width=48 height=32"), std::string::npos) << info.out;
    // The size asked for is the picture's own 48 x 32, so the corner pixels below can be compared
    // without any scaling.
    const ProgramRun thumb = CallCliTracingLibraries({"CreateThumbnail", HeifFixture(), dir / "h.png", "48", "32"});
    EXPECT_EQ(thumb.status, 0);
    const auto png = ReadPicture(dir / "h.png");
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, 48);
    ASSERT_EQ(png->height, 32);
    // Expected red and green at the ends of both gradients; x = 47 and y = 31 are the last column
    // and row. The tolerance of 8 leaves room for lossy coding and colour conversion.
    const struct {
        int x, y, r, g;
    } corners[] = {{0, 0, 40, 200}, {47, 0, 200, 200}, {0, 31, 40, 50}, {47, 31, 200, 50}};
    for (const auto &c : corners) {
        const uint32_t p = png->at(c.x, c.y);
        EXPECT_NEAR(int(p >> 16 & 255), c.r, 8) << c.x << "," << c.y;
        EXPECT_NEAR(int(p >> 8 & 255), c.g, 8) << c.x << "," << c.y;
        EXPECT_NEAR(int(p & 255), 90, 8) << c.x << "," << c.y;
    }
}

TEST(LazyLibraries, ALibraryThatFailsToLoadMakesTheCallFailCleanly) {
    // A file of the library's name that is no shared object, found first
    // through LD_LIBRARY_PATH: dlopen fails, the call returns 0.
    TempDir dir;
    ASSERT_TRUE(WritePng(dir / "photo.png", Blocks(16, 16)));
    // Each name must be the exact file name the loader looks for, version included: under another
    // name the fake would be passed over and the real library loaded.
    const struct {
        const char *library;
        std::vector<std::string> args;
    } cases[] = {
        {"libheif.so.1", {"GetImageInfo", HeifFixture()}},
        {"libheif.so.1", {"CreateThumbnail", HeifFixture(), dir / "h.png", "8", "8"}},
        {"libtiff.so.6", {"CopyImageEx", dir / "photo.png", dir / "photo.tif"}},
        {"libharfbuzz.so.0", {"GetCaptchaImage", "Xk7pQ2", "DejaVu Sans", "20", dir / "c.png"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " without " + c.library);
        // A new directory for each case puts one fake in place at a time, so the other libraries
        // still load normally.
        TempDir fake;
        // Bytes without an ELF header end the loader's search with an error, so it doesn't go on
        // to the real library in a later directory.
        WriteBytes(fake / c.library, std::string(4096, 'x'));
        const ProgramRun run = CallCliTracingLibraries(c.args, {"LD_LIBRARY_PATH=" + fake.path()});
        // Without this, a call that failed for some other reason would pass the two checks below.
        EXPECT_TRUE(Maps(run, c.library)) << "the library was not asked for";
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.out.find("result=1"), std::string::npos) << run.out;
    }
    // `dir` outlives the loop, so these cover every case that names an output: a failed call
    // leaves no file behind.
    EXPECT_FALSE(Exists(dir / "h.png"));
    EXPECT_FALSE(Exists(dir / "photo.tif"));
    EXPECT_FALSE(Exists(dir / "c.png"));
}
