// CopyImageEx, RotateImage and CreateImage called as a host calls them,
// with the written files read back by independent decoders; and the rules
// every writer keeps: a target is replaced only by a complete file, a call
// whose output was not written returns 0, and a call that fails leaves
// nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

// The five output formats. Lossy JPEG is compared away from colour edges.
struct Format {
    const char *extension;
    const char *format;  // as the independent reader names it
    // Both go to MaxDifference: `margin` keeps pixels near a colour edge out of the comparison,
    // and `tolerance` is the largest difference accepted. With 0 and 0 every pixel must match
    // exactly.
    int margin, tolerance;
    // False for GIF, whose resolution the tests then don't check.
    bool states_dpi;
};
// There is one entry for each extension rather than each format, so .jpg and .jpeg are both tried
// although they name the same one.
const Format kFormats[] = {
    {".png", "png", 0, 0, true},   {".bmp", "bmp", 0, 0, true},     {".tif", "tiff", 0, 0, true},
    {".gif", "gif", 0, 0, false},  {".jpg", "jpeg", 4, 32, true},   {".jpeg", "jpeg", 4, 32, true},
};

// Keeps writes of this process under `bytes` for its lifetime: a write past
// that fails (EFBIG) the way a full disk fails it.
class FileSizeLimit {
  public:
    // The signal is ignored before the limit drops, because SIGXFSZ by default ends the process
    // and the write would never get to return its error. Only the soft limit is lowered: an
    // unprivileged process may raise that again up to the hard one, which the destructor relies
    // on.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back first and the signal handling second, so there is no moment when the low
    // limit is in force with the default, fatal action.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

// Reports every open, read, change or removal of the watched paths.
class Watch {
  public:
    // Non-blocking, so that Events can read until the queue is empty and then get an error back
    // instead of waiting for an event that should not come.
    Watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Watch() { close(fd_); }
    // Watching a directory also reports what happens to the entries in it, which is how a new file
    // with an unforeseen name shows up. A file watched along with its directory may be reported
    // twice, which does no harm where the test wants no events at all.
    void Add(const std::string &path) {
        inotify_add_watch(fd_, path.c_str(),
                          IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO);
    }
    // A description of what happened since the watches were added; "" for nothing.
    std::string Events() {
        // Reading takes the events off the queue, so a second call reports only what came after
        // the first.
        std::string seen;
        // The alignment is what allows the cast below to read event headers straight from the
        // buffer.
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0)
            for (char *p = buffer; p < buffer + n;) {
                // `len` counts the name with its padding and is 0 for an event on the watched path
                // itself. The name is therefore read only when `len` is not 0, and the step to the
                // next event is the header plus `len`.
                auto *e = reinterpret_cast<inotify_event *>(p);
                seen += "[mask " + std::to_string(e->mask) + (e->len ? std::string(" ") + e->name : "") + "]";
                p += sizeof(inotify_event) + e->len;
            }
        return seen;
    }

  private:
    int fd_;
};

// Each test gets its own TempDir, so names such as "source.png" can be reused between tests, and a
// listing shows only what that test and its calls left there.
class WholeImage : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib.ok()) << lib.error; }

    // The name may hold a directory that already exists, as in "locked/photo.png". A failed write
    // is reported with EXPECT because ASSERT can't be used in a function that returns a value.
    std::string Png(const std::string &name, const Picture &picture) {
        std::string path = dir / name;
        EXPECT_TRUE(WritePng(path, picture)) << path;
        return path;
    }
    void ExpectNoTemporaryFiles() { EXPECT_FALSE(HasTemporaryFiles(dir.List())) << ::testing::PrintToString(dir.List()); }

    const Lumetta &lib = Library();
    TempDir dir;
};

}  // namespace

// ---- The pictures written --------------------------------------------------

TEST_F(WholeImage, CopyImageExWritesTheSamePictureInEveryFormat) {
    // Unequal sides make a picture written with width and height exchanged fail the comparison.
    const Picture source = Blocks(45, 30);
    const std::string src = Png("source.png", source);
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.extension);
        const std::string target = dir / (std::string("copy") + f.extension);
        ASSERT_EQ(lib.CopyImageEx(U16(src), U16(target)), 1);
        std::optional<Picture> got = ReadPicture(target);
        ASSERT_TRUE(got) << "the written file does not decode";
        EXPECT_EQ(got->format, f.format);
        EXPECT_LE(MaxDifference(*got, source, f.margin), f.tolerance);
        // A file without a resolution reads as 96 dpi and is saved so.
        if (f.states_dpi) {
            // The small allowance is for rounding. PNG and BMP store whole pixels per metre: 96
            // dpi is 3779.5, stored as 3780, which reads back as 96.012.
            EXPECT_NEAR(got->dpi, 96.0, 0.05);
        }
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, TranslucencyIsKeptOrLaidOnWhite) {
    // Columns: opaque red, half-covering red, fully transparent.
    Picture source(3, 4);
    // Pixels are ARGB, with alpha in the top byte.
    for (int y = 0; y < 4; ++y) source.at(0, y) = 0xFFFF0000, source.at(1, y) = 0x80FF0000, source.at(2, y) = 0;
    const std::string src = Png("alpha.png", source);
    Picture onWhite(3, 4);
    // Red with alpha 0x80 over white keeps red at 255, while green and blue get 255 - 128 = 127
    // (0x7F) from the white behind. The fully transparent column becomes plain white.
    for (int y = 0; y < 4; ++y) onWhite.at(0, y) = 0xFFFF0000, onWhite.at(1, y) = 0xFFFF7F7F, onWhite.at(2, y) = 0xFFFFFFFF;
    Picture enlarged(24, 32);  // JPEG is checked on a picture its blocks can hold
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 24; ++x) enlarged.at(x, y) = source.at(x / 8, y / 8);
    // Each source pixel becomes an 8 x 8 square, the size of a JPEG block: x = 10, for instance,
    // falls in column 10 / 8 = 1, the half-covering red. At 3 x 4 the three columns would share a
    // block and blur into each other.
    const std::string bigSrc = Png("alpha-big.png", enlarged);
    Picture bigOnWhite(24, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 24; ++x) bigOnWhite.at(x, y) = onWhite.at(x / 8, y / 8);

    struct Case {
        const char *extension;
        const std::string &source;
        const Picture &expected;
        int margin, tolerance;
    } cases[] = {
        {".png", src, source, 0, 1},
        {".tif", src, source, 0, 1},
        {".bmp", src, source, 0, 1},
        {".jpg", bigSrc, bigOnWhite, 2, 12},
    };
    // PNG, TIFF and BMP must give back the source's own alpha. Only JPEG is compared with the
    // picture laid on white.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string target = dir / (std::string("alpha-copy") + c.extension);
        ASSERT_EQ(lib.CopyImageEx(U16(c.source), U16(target)), 1);
        std::optional<Picture> got = ReadPicture(target);
        ASSERT_TRUE(got);
        EXPECT_LE(MaxDifference(*got, c.expected, c.margin), c.tolerance);
    }
}

TEST_F(WholeImage, RotateImageTurnsTheFileInEveryFormat) {
    const std::string src = Png("source.png", Blocks(45, 30));
    for (const Format &f : kFormats) {
        // Every code starts from a new copy of the source, since RotateImage rewrites the file and
        // the turns would otherwise add up.
        for (int code = 0; code <= 7; ++code) {
            SCOPED_TRACE(std::string(f.extension) + " code " + std::to_string(code));
            const std::string path = dir / (std::string("turn") + f.extension);
            ASSERT_EQ(lib.CopyImageEx(U16(src), U16(path)), 1);
            // The expected picture is made from the file as it was just before the turn, not from
            // the source. For JPEG this leaves the loss of the first save out of the comparison,
            // so the tolerance covers only what the turn itself adds.
            std::optional<Picture> before = ReadPicture(path);
            ASSERT_TRUE(before);
            ASSERT_EQ(lib.RotateImage(U16(path), code), 1);
            std::optional<Picture> after = ReadPicture(path);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->format, f.format) << "rewritten in the format of its own extension";
            EXPECT_LE(MaxDifference(*after, RotateFlip(*before, code), f.margin), f.tolerance);
        }
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, CreateImageWritesABlankImageInEveryFormat) {
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.extension);
        const std::string path = dir / (std::string("blank") + f.extension);
        ASSERT_EQ(lib.CreateImage(U16(path), 300, 200), 1);
        std::optional<Picture> got = ReadPicture(path);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->format, f.format);
        // Transparent where the format holds transparency; JPEG lays it on white.
        bool jpeg = std::string(f.format) == "jpeg";
        // Pixel value 0 is fully transparent, and the PNG, BMP, TIFF and GIF files must match it
        // exactly. JPEG may be off by 1 from white.
        EXPECT_LE(MaxDifference(*got, Picture(300, 200, jpeg ? 0xFFFFFFFF : 0)), jpeg ? 1 : 0);
        if (f.states_dpi) {
            EXPECT_NEAR(got->dpi, 96.0, 0.05) << "new bitmaps are 96 dpi";
        }
    }
    ExpectNoTemporaryFiles();
}

// ---- Failures return 0 and leave nothing behind ----------------------------

TEST_F(WholeImage, CreateImageOfARefusedSizeLeavesNoFile) {
    // The cases cover zero and negative sides and sides that are positive but too large together.
    // For the last pair, four bytes a pixel comes to about 1.8e19 bytes, more than a signed 64-bit
    // count can hold, so a size check that multiplies first could be fooled.
    const std::pair<int32_t, int32_t> sizes[] = {
        {0, 10}, {10, 0}, {-5, 10}, {10, -1}, {INT32_MIN, 1}, {16384, 16384}, {1, 268402690}, {INT32_MAX, INT32_MAX},
    };
    const std::string target = dir / "refused.png";
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        // The older file is put back for every size. Otherwise the check below would pass just
        // because the previous case had already removed the target.
        WriteBytes(target, "an older file");
        EXPECT_EQ(lib.CreateImage(U16(target), w, h), 0);
        EXPECT_FALSE(Exists(target)) << "a writer that replaces its target leaves no file when it can't write";
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, FailedSaveKeepsOrRemovesTheTargetAsTheFunctionPromises) {
    // Noise hardly compresses, so the PNG stays large and encoding it again after a turn passes
    // the 4096-byte limit. The assertion on its size makes sure of that: more than 8000 bytes,
    // about twice the limit.
    const std::string noisy = Png("noisy.png", Noise(64, 64));
    const std::string original = *FileContents(noisy);
    ASSERT_GT(original.size(), 8000u);
    const std::string existing = dir / "existing.png";
    WriteBytes(existing, "keep me");
    const std::string created = dir / "created.bmp";
    WriteBytes(created, "older file");
    ASSERT_EQ(chmod(noisy.c_str(), 0640), 0);

    // The results are only stored inside the block and checked after it. The limit holds for the
    // whole process, so a failure message printed to a file could run into it as well.
    int rotate, copy, create;
    {
        FileSizeLimit limit(4096);  // every re-encoding here needs more
        rotate = lib.RotateImage(U16(noisy), 1);
        copy = lib.CopyImageEx(U16(noisy), U16(existing));
        // Even at one byte a pixel, an uncompressed 300 x 200 BMP takes 60000 bytes, far beyond
        // the limit.
        create = lib.CreateImage(U16(created), 300, 200);
    }
    EXPECT_EQ(rotate, 0);
    EXPECT_EQ(FileContents(noisy), original) << "RotateImage keeps the original byte for byte";
    // The mode was set to 0640 above, so this also catches an original that was removed and put
    // back with default permissions.
    EXPECT_EQ(Mode(noisy), 0640);
    EXPECT_EQ(copy, 0);
    EXPECT_EQ(FileContents(existing), "keep me") << "CopyImageEx keeps an existing target";
    EXPECT_EQ(create, 0);
    EXPECT_FALSE(Exists(created)) << "CreateImage leaves no file";
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, AQualityTheJpegEncoderRefusesWritesNothing) {
    const std::string src = Png("source.png", Blocks(45, 30));
    const std::string target = dir / "resized.jpg";
    // compression -> quality 100 - compression; negative: the default.
    const std::pair<int32_t, int32_t> cases[] = {{101, 0}, {INT32_MAX, 0}, {INT32_MIN, 1}, {-1, 1}, {0, 1}, {100, 1}};
    for (auto [compression, result] : cases) {
        SCOPED_TRACE(compression);
        WriteBytes(target, "an older file");
        // A compression of 101 means quality -1 and is refused, while 100 means quality 0 and is
        // accepted. INT32_MIN has to be recognised as negative before the subtraction: 100 -
        // INT32_MIN is 2147483748, which doesn't fit in 32 bits.
        EXPECT_EQ(lib.ResizeImage(U16(src), U16(target), 20, 20, compression), result);
        if (result) {
            std::optional<Picture> got = ReadPicture(target);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->format, "jpeg");
        } else {
            // A refused quality costs the older file as well: ResizeImage removes its target on
            // failure, where CopyImageEx keeps it.
            EXPECT_FALSE(Exists(target));
        }
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, RotateImageInAReadOnlyDirectoryKeepsTheOriginal) {
    // The unprivileged child has to pass through this directory to reach the photo. Were it closed
    // to other users, the call would fail for that reason and the test would prove nothing about
    // the locked directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    const std::string path = Png("locked/photo.png", Blocks(9, 5));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string original = *FileContents(path);
    // Mode 0555 still allows the photo to be found and read, but no entry can be made, renamed or
    // removed in the directory.
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
    // Root ignores permission bits: the call then runs as an unprivileged
    // user in a child process.
    int result = -1;
    if (geteuid() != 0) {
        result = lib.RotateImage(U16(path), 1);
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            // The group is changed first, because once the user is no longer root the process may
            // not change its group. Status 99 stands apart from the 0 and 1 that the library
            // returns.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
            // _exit skips the exit handlers and destructors the child inherited, so it neither
            // flushes the parent's buffered output a second time nor removes the parent's
            // temporary directory.
            _exit(lib.RotateImage(U16(path), 1));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        result = WEXITSTATUS(status);
        ASSERT_NE(result, 99) << "could not become an unprivileged user";
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(FileContents(path), original);
    // The full listing is compared, so a leftover under any name would show, not just one that
    // HasTemporaryFiles knows.
    EXPECT_EQ(dir.List("locked"), std::vector<std::string>{"photo.png"});
}

TEST_F(WholeImage, ATargetThatIsADirectoryStaysOne) {
    const std::string src = Png("source.png", Blocks(9, 5));
    for (const char *name : {"folder.png", "folder.jpg"}) {
        SCOPED_TRACE(name);
        const std::string target = dir / name;
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        EXPECT_EQ(lib.CopyImageEx(U16(src), U16(target)), 0);
        EXPECT_EQ(lib.CreateImage(U16(target), 4, 4), 0);
        EXPECT_EQ(lib.RotateImage(U16(target), 1), 0);
        // The type is checked after all three writers have had their turn, so one that removed the
        // directory or put a file in its place is caught.
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, ReplacedFilesKeepTheirPermissionBitsAndNewOnesFollowTheUmask) {
    const std::string src = Png("source.png", Blocks(9, 5));
    for (mode_t mode : {0600, 0640, 0644, 0755}) {
        SCOPED_TRACE(mode);
        const std::string copy = dir / "copy.bmp";
        // The older content is not an image, so ReadPicture can only succeed further down if the
        // file was really replaced. The chmod that follows sets the mode to be kept.
        WriteBytes(copy, "older");
        ASSERT_EQ(chmod(copy.c_str(), mode), 0);
        ASSERT_EQ(lib.CopyImageEx(U16(src), U16(copy)), 1);
        EXPECT_EQ(Mode(copy), int(mode));
        // RotateImage replaces the file that CopyImageEx just wrote, so the mode has to survive
        // two replacements in a row.
        ASSERT_EQ(lib.RotateImage(U16(copy), 2), 1);
        EXPECT_EQ(Mode(copy), int(mode));
        ASSERT_TRUE(ReadPicture(copy)) << "the old bytes were replaced by an image";
    }
    // Set-user, set-group and sticky bits do not travel to the new content.
    for (mode_t mode : {04755, 02750, 01644}) {
        SCOPED_TRACE(mode);
        const std::string copy = dir / "copy.png";
        WriteBytes(copy, "older");
        ASSERT_EQ(chmod(copy.c_str(), mode), 0);
        ASSERT_EQ(lib.CopyImageEx(U16(src), U16(copy)), 1);
        // Only the nine permission bits stay: 04755 becomes 0755, 02750 becomes 0750 and 01644
        // becomes 0644.
        EXPECT_EQ(Mode(copy), int(mode & 0777));
    }
    // Root replacing another user's file gives the new one that owner and group.
    if (geteuid() == 0) {
        const std::string theirs = dir / "theirs.png";
        WriteBytes(theirs, "older");
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 0664), 0);
        ASSERT_EQ(lib.CopyImageEx(U16(src), U16(theirs)), 1);
        struct stat st;
        ASSERT_EQ(stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE(mask);
        // The mask goes into the name in decimal, so 022 gives "fresh18.png". Each round thus has
        // a target that doesn't exist yet, and there is no older mode to take over.
        const std::string fresh = dir / ("fresh" + std::to_string(mask) + ".png");
        // The umask belongs to the whole process. It is put back before the assertion, so a
        // failure can't leave it changed for the tests that follow.
        mode_t saved = umask(mask);
        int result = lib.CreateImage(U16(fresh), 4, 4);
        umask(saved);
        ASSERT_EQ(result, 1);
        // A new file gets 0666 less the mask: 022 gives 0644, 027 gives 0640, and 0 leaves 0666.
        EXPECT_EQ(Mode(fresh), int(0666 & ~mask));
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, RotateImageRefusesCodesOutsideTheTable) {
    const std::string path = Png("photo.png", Blocks(9, 5));
    const std::string original = *FileContents(path);
    // The codes just outside 0 to 7 come first, then the extremes. Several would turn into valid
    // codes if only their low three bits were used: 9 would act as 1, and 255 and -1 as 7.
    for (int32_t code : {-1, 8, 9, 255, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(lib.RotateImage(U16(path), code), 0) << code;
        EXPECT_EQ(FileContents(path), original) << code;
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, RotateImageLeavesFilesThatAreNotImagesAlone) {
    // The 33 bytes used below are the 8-byte signature and the IHDR chunk: 4 for its length, 4 for
    // its type, 13 of data and 4 of checksum. Size and format can be read from them, but there is
    // nothing to turn.
    const std::string real = *FileContents(Png("real.png", Blocks(9, 5)));
    const std::pair<const char *, std::string> files[] = {
        {"text.png", "just some words, not a picture\n"},
        {"empty.png", ""},
        {"header-only.png", real.substr(0, 33)},  // signature and IHDR, no pixel data
        {"jpeg-named.png", "\xFF\xD8\xFF\xE0 truncated"},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        WriteBytes(path, bytes);
        EXPECT_EQ(lib.RotateImage(U16(path), 1), 0);
        EXPECT_EQ(FileContents(path), bytes);
    }
    // Turning a file that isn't there must fail without creating it.
    EXPECT_EQ(lib.RotateImage(U16(dir / "missing.png"), 1), 0);
    EXPECT_FALSE(Exists(dir / "missing.png"));
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, CopyImageExOfAnUndecodableSourceWritesNothing) {
    WriteBytes(dir / "text.png", "not a picture");
    WriteBytes(dir / "empty.png", "");
    ASSERT_EQ(mkdir((dir / "folder.png").c_str(), 0700), 0);
    // Opening a pipe for reading normally waits until someone opens it for writing, which nobody
    // does here, so a library that simply opened its source would hang the test. In the same way
    // /dev/zero has no end, and reading it whole would never finish.
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    const std::string sources[] = {dir / "missing.png", dir / "text.png", dir / "empty.png", dir / "folder.png",
                                   dir / "pipe.png",    "/dev/zero",      "/dev/null"};
    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        // Each source is tried twice, once with no target and once with an older file in place, so
        // both halves of the promise are checked: nothing is created and nothing is lost.
        EXPECT_EQ(lib.CopyImageEx(U16(source), U16(dir / "new.png")), 0);
        EXPECT_FALSE(Exists(dir / "new.png"));
        WriteBytes(dir / "old.png", "keep me");
        EXPECT_EQ(lib.CopyImageEx(U16(source), U16(dir / "old.png")), 0);
        EXPECT_EQ(FileContents(dir / "old.png"), "keep me");
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, CopyImageExOntoItsOwnSourceLeavesItAsItWas) {
    const std::string path = Png("self.png", Blocks(9, 5));
    const std::string original = *FileContents(path);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // A hard link is the same file under another name, so comparing paths, even resolved ones,
    // would not reveal it.
    ASSERT_EQ(link(path.c_str(), (dir / "linked.png").c_str()), 0);
    // The last but one path needs "sub" to exist, since the system walks into it before it steps
    // back out through "..".
    const std::string targets[] = {path, dir / "./self.png", dir / "sub/../self.png", dir / "linked.png"};
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        // Copying onto itself counts as success but must not encode the picture again, so the
        // bytes stay the same and not only the pixels.
        EXPECT_EQ(lib.CopyImageEx(U16(path), U16(target)), 1);
        EXPECT_EQ(FileContents(path), original);
    }
    // A file that is no image, copied onto itself, is also left alone.
    WriteBytes(dir / "words.png", "words");
    // The result is 0 although source and target are one file, so being the same file is not
    // enough for success: the source must be an image too.
    EXPECT_EQ(lib.CopyImageEx(U16(dir / "words.png"), U16(dir / "words.png")), 0);
    EXPECT_EQ(FileContents(dir / "words.png"), "words");
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, UnsupportedTargetStopsEveryWriterBeforeItTouchesAFile) {
    const std::string src = Png("source.png", Blocks(9, 5));
    // Relative names, so that ".png" (a path that is nothing but an
    // extension) is watched where a wrong write would land.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The working directory is shared by the whole process, so it is set back at the end of the
    // test, before the fixture removes the directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const std::string target : {"out.txt", "out", "out.jp", "out.jpg.bak", ".png"}) {
        // Written before any watch exists, so making the file is not reported as an event.
        WriteBytes(target, "existing");
        using Call = std::function<int32_t()>;
        // The list is built again for each target because the lambdas refer to the loop's
        // `target`. A new export that writes a file needs its own entry here.
        const std::pair<const char *, Call> calls[] = {
            {"CreateThumbnail", [&] { return lib.CreateThumbnail(U16(src), U16(target), 4, 4); }},
            {"ResizeImage", [&] { return lib.ResizeImage(U16(src), U16(target), 4, 4, 10); }},
            {"CopyImageEx", [&] { return lib.CopyImageEx(U16(src), U16(target)); }},
            {"RotateImage", [&] { return lib.RotateImage(U16(target), 1); }},
            {"WriteImage", [&] { return lib.WriteImage(U16(target), U16(src), 0, 0, 1); }},
            {"ReadImage", [&] { return lib.ReadImage(U16(src), U16(target), 0, 0, 2, 2); }},
            {"CreateImage", [&] { return lib.CreateImage(U16(target), 4, 4); }},
            {"GetCaptchaImage",
             [&] { return lib.GetCaptchaImage(U16("abc"), U16("DejaVu Sans"), 12, U16(target)); }},
        };
        for (const auto &[function, call] : calls) {
            SCOPED_TRACE(std::string(function) + " " + target);
            // A new Watch for each call keeps events from one function from being blamed on the
            // next.
            Watch watch;
            // The watch on the directory catches a temporary file made and removed again within
            // the call, which a listing afterwards would miss.
            watch.Add(".");
            watch.Add(src);
            watch.Add(target);
            EXPECT_EQ(call(), 0);
            // The events have to be read before FileContents below, which opens the target itself
            // and would be reported.
            EXPECT_EQ(watch.Events(), "") << "no file opened, made or changed";
            EXPECT_EQ(FileContents(target), "existing");
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(WholeImage, NullPathsBehaveAsUnusableOnes) {
    const std::string src = Png("source.png", Blocks(9, 5));
    const std::string target = dir / "target.png";
    EXPECT_EQ(lib.CopyImageEx(nullptr, U16(target)), 0);
    EXPECT_EQ(lib.CopyImageEx(U16(src), nullptr), 0);
    EXPECT_EQ(lib.CopyImageEx(nullptr, nullptr), 0);
    EXPECT_EQ(lib.RotateImage(nullptr, 1), 0);
    EXPECT_EQ(lib.CreateImage(nullptr, 4, 4), 0);
    EXPECT_EQ(lib.CreateThumbnail(nullptr, U16(target), 4, 4), 0);
    EXPECT_EQ(lib.CreateThumbnail(U16(src), nullptr, 4, 4), 0);
    EXPECT_EQ(lib.ResizeImage(U16(src), nullptr, 4, 4, 0), 0);
    EXPECT_EQ(lib.ReadImage(U16(src), nullptr, 0, 0, 2, 2), 0);
    EXPECT_EQ(lib.WriteImage(nullptr, U16(src), 0, 0, 0), 0);
    EXPECT_EQ(lib.GetCaptchaImage(U16("abc"), U16("DejaVu Sans"), 12, nullptr), 0);
    EXPECT_FALSE(Exists(target));
    // The listing comes after all the calls above, so it also catches a file that one of them made
    // under a name of its own.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"source.png"});

    // Starting at -7 shows that the failed call really sets its outs to 0 and doesn't just leave
    // them as they were.
    int32_t w = -7, h = -7, r = -7;
    EXPECT_EQ(lib.GetImageInfo(nullptr, &w, &h, &r), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(r, 0);
}

TEST_F(WholeImage, GetImageInfoWritesOnlyTheOutsItIsGiven) {
    const std::string path = Png("info.png", Blocks(17, 5));
    // The bits of `mask` choose which outs are passed: 1 for the width, 2 for the height, 4 for
    // the resolution. With mask 5, `w` must become 17 and `r` 96, while `h` keeps its -7.
    for (int mask = 0; mask < 8; ++mask) {
        SCOPED_TRACE(mask);
        int32_t w = -7, h = -7, r = -7;
        int32_t result =
            lib.GetImageInfo(U16(path), mask & 1 ? &w : nullptr, mask & 2 ? &h : nullptr, mask & 4 ? &r : nullptr);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(w, mask & 1 ? 17 : -7);
        EXPECT_EQ(h, mask & 2 ? 5 : -7);
        EXPECT_EQ(r, mask & 4 ? 96 : -7);
        // This comes last because a failed call may overwrite `w`. It shows that null outs are
        // accepted on the failing path too.
        EXPECT_EQ(lib.GetImageInfo(U16(dir / "missing.png"), mask & 1 ? &w : nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(WholeImage, PhotosTakenSidewaysAreReadAndWrittenUpright) {
    // Stored 40 x 20 with EXIF orientation 6: shown 20 x 40, a red mark near
    // the top-right corner, white elsewhere.
    const char *data = std::getenv("LUMETTA_TEST_DATA");
    // The photo comes from a directory named in the environment. The check has to come first,
    // since building a std::string from a null pointer is undefined.
    ASSERT_NE(data, nullptr);
    const std::string photo = std::string(data) + "/orientation-6.jpg";
    auto size = [&](const std::string &path) {
        int32_t w = 0, h = 0, r = 0;
        EXPECT_EQ(lib.GetImageInfo(U16(path), &w, &h, &r), 1) << path;
        return std::make_pair(w, h);
    };
    // Thresholds stand in for an exact colour because JPEG changes values slightly. White also has
    // a high red value, so the low green is what tells the mark from it.
    auto red = [](uint32_t argb) { return ((argb >> 16) & 255) > 200 && ((argb >> 8) & 255) < 80; };
    EXPECT_EQ(size(photo), std::make_pair(20, 40));

    const std::string upright = dir / "upright.png";
    ASSERT_EQ(lib.CopyImageEx(U16(photo), U16(upright)), 1);
    EXPECT_EQ(size(upright), std::make_pair(20, 40));  // no tag travels into the copy
    std::optional<Picture> got = ReadPicture(upright);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(red(got->at(17, 3)));
    EXPECT_FALSE(red(got->at(2, 3)));

    // Shrunk as stored, then turned: the mark stays at the top right.
    const std::string resized = dir / "resized.png", thumbnail = dir / "thumbnail.png";
    // Both calls keep the proportions of the upright 20 x 40 picture: fitted into 20 x 20 it is
    // halved to 10 x 20, and into 10 x 10 it becomes 5 x 10. Fitting the stored 40 x 20 without
    // turning it would give 20 x 10 instead.
    ASSERT_EQ(lib.ResizeImage(U16(photo), U16(resized), 20, 20, -1), 1);
    ASSERT_EQ(lib.CreateThumbnail(U16(photo), U16(thumbnail), 10, 10), 1);
    for (const auto &[path, w, h] : {std::tuple{resized, 10, 20}, std::tuple{thumbnail, 5, 10}}) {
        got = ReadPicture(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(got->width, w);
        EXPECT_EQ(got->height, h);
        EXPECT_TRUE(red(got->at(w - 1, 0))) << path;
        EXPECT_FALSE(red(got->at(0, 0))) << path;
        EXPECT_FALSE(red(got->at(w - 1, h - 1))) << path;
    }

    // A quarter turn of the upright picture, written back in place.
    const std::string turned = dir / "turned.jpg";
    WriteBytes(turned, *FileContents(photo));
    ASSERT_EQ(lib.RotateImage(U16(turned), 1), 1);
    EXPECT_EQ(size(turned), std::make_pair(40, 20));
    got = ReadPicture(turned);
    ASSERT_TRUE(got.has_value());
    // A clockwise quarter turn takes (x, y) of the 20 x 40 picture to (39 - y, x). The mark at
    // (17, 3) goes to (36, 17), and the white point at (2, 3) goes to (36, 2).
    EXPECT_TRUE(red(got->at(36, 17)));
    EXPECT_FALSE(red(got->at(36, 2)));
}

TEST_F(WholeImage, TargetsWithNamesNearTheLengthLimitAreWritten) {
    // 251 bytes of name: no room beside it for a temporary suffix. Plain
    // letters, then two-byte letters that fill a name in fewer units.
    std::string twoByte;
    // 122 letters of two bytes and "nnn" make 247 bytes, the same as the plain stem, and the
    // extension brings both to 251. The usual limit of 255 bytes leaves room for only four more.
    // Counted in UTF-16 units the second name is just 129 long, so a length check made before
    // conversion to UTF-8 would let it pass.
    for (int i = 0; i < 122; ++i) twoByte += "\xC3\xA9";  // U+00E9
    const Picture picture = Blocks(20, 10);
    const std::string source = Png("source.png", picture);
    for (const std::string &stem : {std::string(247, 'n'), twoByte + "nnn"}) {
        const std::string target = dir / (stem + ".png");
        EXPECT_EQ(lib.CopyImageEx(U16(source), U16(target)), 1);
        EXPECT_EQ(lib.RotateImage(U16(target), 2), 1);
        std::optional<Picture> got = ReadPicture(target);
        ASSERT_TRUE(got.has_value());
        // PNG is lossless, so after the copy and the turn the pixels must match exactly.
        EXPECT_EQ(MaxDifference(*got, RotateFlip(picture, 2)), 0);
        EXPECT_EQ(lib.CreateImage(U16(dir / (stem + ".bmp")), 3, 2), 1);
        EXPECT_TRUE(Exists(dir / (stem + ".bmp")));
    }
    ExpectNoTemporaryFiles();
}

TEST_F(WholeImage, TwoWritersOfOneTargetBothFinishWithOneWholeFile) {
    const Picture a = Blocks(40, 30), b = RotateFlip(Blocks(30, 40), 2);
    const std::string srcA = Png("a.png", a), srcB = Png("b.png", b);
    const std::string target = dir / "shared.png";
    constexpr int kRounds = 25;
    // Every round passes the barrier twice. The first time lets both writers go together; the
    // second is reached only when both have finished. The checker then reads while the writers
    // wait for its next arrival, so all three must loop kRounds times or the others would wait
    // forever.
    std::barrier round(3);  // the two writers and the checker
    // Each writer counts in its own element, and the counts are read only after the joins, so no
    // lock is needed.
    int failures[2] = {0, 0};
    auto writer = [&](int id, const std::string &src) {
        for (int i = 0; i < kRounds; ++i) {
            round.arrive_and_wait();
            if (lib.CopyImageEx(U16(src), U16(target)) != 1) ++failures[id];
            round.arrive_and_wait();
        }
    };
    std::thread one(writer, 0, srcA);
    std::thread two(writer, 1, srcB);
    int torn = 0;
    for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();
        round.arrive_and_wait();
        std::optional<Picture> got = ReadPicture(target);
        // Bad rounds are counted rather than asserted, because leaving the loop early would strand
        // both writers at the barrier. A round is bad if the file doesn't decode or matches
        // neither picture; which writer came last doesn't matter.
        if (!got || (MaxDifference(*got, a) != 0 && MaxDifference(*got, b) != 0)) ++torn;
    }
    one.join();
    two.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_EQ(torn, 0) << "after each round the target holds one of the two pictures, whole";
    ExpectNoTemporaryFiles();
}
