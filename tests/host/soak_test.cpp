// Many mixed calls, successful and failing, in one process: resident memory
// stays flat, no file stays open and nothing is printed (nothing is kept or
// logged between calls). $LUMETTA_SOAK_CALLS sets the
// number of calls (10,000 by default, 1,000 under the sanitizers, where
// LeakSanitizer checks at exit that every call gave back what it took).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

TEST(Soak, MixedCallsKeepResidentMemoryFlat) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::string png = dir / "source.png", jpg = dir / "source.jpg", gif = dir / "source.gif",
                      tif = dir / "source.tif", bmp = dir / "source.bmp", words = dir / "words.png";
    ASSERT_TRUE(WritePng(png, Blocks(80, 60)));
    for (const std::string &copy : {jpg, gif, tif, bmp}) ASSERT_EQ(lib.CopyImageEx(U16(png), U16(copy)), 1);
    WriteBytes(words, "no picture here");
    const std::string out = dir / "out", inPlace = dir / "in-place.png";
    const std::string image = *FileContents(png);

    // Each returns whether the call gave what it should.
    const std::vector<std::function<bool()>> calls = {
        [&] {
            int32_t w, h, r;
            return lib.GetImageInfo(U16(tif), &w, &h, &r) == 1 && w == 80;
        },
        [&] { return lib.GetImageInfo(U16(words), nullptr, nullptr, nullptr) == 0; },
        [&] { return lib.CreateThumbnail(U16(jpg), U16(out + ".png"), 32, 32) == 1; },
        [&] { return lib.CreateThumbnail(U16(words), U16(out + ".jpg"), 32, 32) == 0; },
        [&] { return lib.ResizeImage(U16(gif), U16(out + ".jpg"), 50, 40, 25) == 1; },
        [&] { return lib.ResizeImage(U16(bmp), U16(out + ".txt"), 50, 40, 25) == 0; },
        [&] { return lib.CopyImageEx(U16(png), U16(out + ".tif")) == 1; },
        [&] { return lib.CopyImageEx(U16(dir / "missing.png"), U16(out + ".bmp")) == 0; },
        [&] {
            WriteBytes(inPlace, image);
            return lib.RotateImage(U16(inPlace), 3) == 1;
        },
        [&] {
            WriteBytes(inPlace, image);
            return lib.WriteImage(U16(inPlace), U16(gif), 10, 5, 1) == 1;
        },
        [&] { return lib.ReadImage(U16(jpg), U16(out + ".png"), 5, 5, 40, 30) == 1; },
        [&] { return lib.CreateImage(U16(out + ".gif"), 40, 30) == 1; },
        [&] { return lib.CreateImage(U16(out + ".png"), 0, 30) == 0; },
        [&] { return lib.GetCaptchaImage(U16("Soak"), U16("DejaVu Sans"), 16, U16(out + ".jpg")) == 1; },
    };

    long total = SanitizerBuild() ? 1000 : 10000;
    if (const char *n = std::getenv("LUMETTA_SOAK_CALLS")) total = std::atol(n);
    // Caches of the system's libraries (fonts, codecs) fill during the first
    // calls; growth is measured after them.
    const long warmUp = std::max(long(calls.size()) * 20, total / 10);
    long wrong = 0, before = 0;
    int descriptors = 0;
    // Standard output and error go to a file while the calls run.
    const std::string printed = dir / "printed.txt";
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int sink = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    dup2(sink, 1);
    dup2(sink, 2);
    for (long i = 0; i < total; ++i) {
        if (i == warmUp) before = ResidentKb(), descriptors = OpenDescriptors();
        if (!calls[size_t(i) % calls.size()]()) ++wrong;
    }
    const long after = ResidentKb();
    const int descriptorsAfter = OpenDescriptors();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(sink);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(FileContents(printed), "") << "nothing printed";
    EXPECT_EQ(descriptorsAfter, descriptors) << "no file left open";
    unlink(printed.c_str());
    std::printf("%ld calls: resident %ld KB after %ld calls, %ld KB at the end (%+ld KB)\n", total, before, warmUp,
                after, after - before);
    RecordProperty("residentGrowthKb", std::to_string(after - before));
    // A generous ceiling (allocators keep some of what is freed): over the
    // default run's 9,000 measured calls a leak of 2 KB a call exceeds it.
    if (!SanitizerBuild() && total > warmUp) {
        EXPECT_LT(after - before, 16 * 1024);
    }
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}
