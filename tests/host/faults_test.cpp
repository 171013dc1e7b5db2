// What every writing export leaves behind when the file system lets it
// down: out of space at each write, a failing write or rename, unusable
// targets and sources (missing or read-only folders, folders, FIFOs,
// devices, symbolic-link loops, names that can't be files), a source that
// shrinks while it is read. Each case gives 0 or 1 as documented, and the
// target holds the original byte for byte, or nothing, and never a
// temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/io_faults.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

std::u16string P(const std::string &utf8) { return U16(utf8).str(); }

// A writing export called with a source image and a target path. For the
// exports that rewrite their image in place, the target is that image (and
// WriteImage draws the source onto it).
struct Writer {
    const char *name;
    // A write that fails leaves the target as it was (true) or no file there
    // (false: these writers replace whatever the target held).
    bool keepsTarget;
    bool inPlace;
    std::function<int32_t(const Lumetta &, const std::u16string &source, const std::u16string &target)> call;
};

const Writer kWriters[] = {
    {"CreateThumbnail", false, false,
     [](const Lumetta &l, auto &s, auto &t) { return l.CreateThumbnail(s.c_str(), t.c_str(), 48, 48); }},
    {"ResizeImage", false, false,
     [](const Lumetta &l, auto &s, auto &t) { return l.ResizeImage(s.c_str(), t.c_str(), 48, 40, 10); }},
    {"CopyImageEx", true, false, [](const Lumetta &l, auto &s, auto &t) { return l.CopyImageEx(s.c_str(), t.c_str()); }},
    {"RotateImage", true, true, [](const Lumetta &l, auto &, auto &t) { return l.RotateImage(t.c_str(), 1); }},
    {"WriteImage", true, true,
     [](const Lumetta &l, auto &s, auto &t) { return l.WriteImage(t.c_str(), s.c_str(), 3, 4, 1); }},
    {"ReadImage", false, false,
     [](const Lumetta &l, auto &s, auto &t) { return l.ReadImage(s.c_str(), t.c_str(), 2, 3, 40, 30); }},
    {"CreateImage", false, false, [](const Lumetta &l, auto &, auto &t) { return l.CreateImage(t.c_str(), 64, 48); }},
    {"GetCaptchaImage", false, false,
     [](const Lumetta &l, auto &, auto &t) {
         return l.GetCaptchaImage(u"Faults", u"DejaVu Sans", 20, t.c_str());
     }},
};

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.ok()) << lib.error;
        source = dir / "source.png";
        ASSERT_TRUE(WritePng(source, Noise(64, 48, 777)));
        ASSERT_TRUE(WritePng(dir / "image.png", Noise(56, 40, 778)));
        image = *FileContents(dir / "image.png");
    }

    // Puts what the target starts with in place: the image itself for an
    // in-place writer, an older file for the others.
    std::string Prepare(const Writer &w, const std::string &target) {
        const std::string original = w.inPlace ? image : std::string("an older file");
        WriteBytes(target, original);
        return original;
    }

    // The target after a failed call: as it was, or nothing; and no
    // temporary file beside it.
    void ExpectFailureLeft(const Writer &w, const std::string &target, const std::string &original) {
        if (w.keepsTarget)
            EXPECT_EQ(FileContents(target), original) << "the original stays byte for byte";
        else
            EXPECT_FALSE(Exists(target)) << "no file is left at the target";
        EXPECT_FALSE(HasTemporaryFiles(dir.List())) << ::testing::PrintToString(dir.List());
    }

    const Lumetta &lib = Library();
    TempDir dir;
    std::string source, image;
};

}  // namespace

TEST_F(Faults, OutOfSpaceAtEveryWriteKeepsOrRemovesTheTargetAsDocumented) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        const std::string target = dir / "target.png";
        // The whole output, and how many writes and renames it takes.
        Prepare(w, target);
        IoFaults seen;
        {
            InjectIoFaults inject(seen);
            ASSERT_EQ(w.call(lib, P(source), P(target)), 1);
        }
        const std::string whole = *FileContents(target);
        ASSERT_GE(seen.writes, 1);
        ASSERT_EQ(seen.renames, 1);

        // The file-size limit of a full disk, at the start, inside and at
        // the last byte of the output (in a child: the limit is the process's).
        for (const rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(whole.size() / 2), rlim_t(whole.size() - 1)}) {
            SCOPED_TRACE("file-size limit " + std::to_string(limit));
            const std::string original = Prepare(w, target);
            const ChildResult child = RunBounded(
                [&] {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit rl{limit, limit};
                    setrlimit(RLIMIT_FSIZE, &rl);
                    return int(w.call(lib, P(source), P(target)));
                },
                ChildLimits{});
            ASSERT_TRUE(child.exited);
            EXPECT_EQ(child.exitCode, 0);
            ExpectFailureLeft(w, target, original);
        }
        // Each write failing in turn, with either error a disk gives, and
        // the rename that would put the new file in place.
        std::vector<std::pair<std::string, IoFaults>> faults;
        for (int n = 1; n <= seen.writes; ++n)
            for (int error : {ENOSPC, EIO}) {
                IoFaults f;
                f.failWrite = n;
                f.writeError = error;
                faults.emplace_back("write " + std::to_string(n) + " fails with " + std::to_string(error), f);
            }
        IoFaults renameFails;
        renameFails.failRename = true;
        faults.emplace_back("the rename fails", renameFails);
        for (auto &[what, f] : faults) {
            SCOPED_TRACE(what);
            const std::string original = Prepare(w, target);
            int32_t result;
            {
                InjectIoFaults inject(f);
                result = w.call(lib, P(source), P(target));
            }
            EXPECT_EQ(result, 0);
            ExpectFailureLeft(w, target, original);
        }
        {
            SCOPED_TRACE("short writes");
            Prepare(w, target);
            IoFaults faults;
            faults.maxWrite = 7;
            int32_t result;
            {
                InjectIoFaults inject(faults);
                result = w.call(lib, P(source), P(target));
            }
            EXPECT_EQ(result, 1);
            EXPECT_EQ(FileContents(target), whole) << "every byte written in the end";
        }
    }
}

TEST_F(Faults, ANewFileThatCantBeMadeLeavesEveryTargetAsItWas) {
    // The new file is made before anything else is touched: when the system
    // refuses it, even the writers that replace their target keep it.
    for (const Writer &w : kWriters) {
        for (int error : {ENOSPC, EMFILE, EDQUOT}) {
            SCOPED_TRACE(std::string(w.name) + ", errno " + std::to_string(error));
            const std::string target = dir / "target.png";
            const std::string original = Prepare(w, target);
            IoFaults f;
            f.createError = error;
            int32_t result;
            {
                InjectIoFaults inject(f);
                result = w.call(lib, P(source), P(target));
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(FileContents(target), original);
            EXPECT_FALSE(HasTemporaryFiles(dir.List()));
        }
    }
}

TEST_F(Faults, FilesTheCallerMayNotWriteAreNotReplaced) {
    // In a folder the caller may write, a file the caller may not write (no
    // write bit for it; as root, another user's file the unprivileged child
    // can't write) is left byte for byte by every writer, in-place ones too.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    const bool root = geteuid() == 0;
    for (const Writer &w : kWriters) {
        for (mode_t mode : {mode_t(0444), mode_t(0644)}) {
            if (mode == 0644 && !root) continue;  // an own file with a write bit is writable
            SCOPED_TRACE(std::string(w.name) + ", mode " + std::to_string(mode));
            const std::string target = dir / "kept.png";
            const std::string original = Prepare(w, target);
            ASSERT_EQ(chmod(target.c_str(), mode), 0);
            const ChildResult child = RunBounded(
                [&] {
                    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
                    return int(w.call(lib, P(source), P(target)));
                },
                ChildLimits{});
            ASSERT_TRUE(child.exited);
            EXPECT_EQ(child.exitCode, 0);
            EXPECT_EQ(FileContents(target), original);
            EXPECT_EQ(Mode(target), int(mode));
            EXPECT_FALSE(HasTemporaryFiles(dir.List()));
            ASSERT_EQ(unlink(target.c_str()), 0);
        }
    }
}

TEST_F(Faults, TargetsThatCantTakeAFileAreLeftAsTheyWere) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        // A folder, a FIFO and a link to a device where the target would be:
        // nothing is written and the entry stays what it was.
        const std::string folder = dir / "folder.png", fifo = dir / "pipe.png", device = dir / "null.png";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
        for (const std::string &target : {folder, fifo, device}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(w.call(lib, P(source), P(target)), 0);
        }
        struct stat st {};
        EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        EXPECT_TRUE(lstat(device.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
        rmdir(folder.c_str());
        unlink(fifo.c_str());
        unlink(device.c_str());

        // A folder that does not exist: nothing is made.
        EXPECT_EQ(w.call(lib, P(source), P(dir / "missing/target.png")), 0);
        EXPECT_FALSE(Exists(dir / "missing"));

        // A read-only folder (entered as an unprivileged user: root ignores
        // the permission bits): the file there stays byte for byte.
        const std::string locked = dir / "locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        const std::string target = locked + "/target.png";
        const std::string original = Prepare(w, target);
        ASSERT_EQ(chmod(target.c_str(), 0666), 0);
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
        const ChildResult child = RunBounded(
            [&] {
                if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
                return int(w.call(lib, P(source), P(target)));
            },
            ChildLimits{});
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(FileContents(target), original);
        ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
        EXPECT_EQ(dir.List("locked"), std::vector<std::string>{"target.png"});
        unlink(target.c_str());
        rmdir(locked.c_str());
    }
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}

TEST_F(Faults, SourcesThatAreNoImageFileGiveZeroAndWriteNothing) {
    ASSERT_EQ(mkdir((dir / "folder.png").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop-b.png", (dir / "loop-a.png").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.png", (dir / "loop-b.png").c_str()), 0);
    WriteBytes(dir / "empty.png", "");
    WriteBytes(dir / "words.png", "no picture here");
    std::string deep = dir.path();
    while (deep.size() < 5000) deep += "/" + std::string(200, 'd');
    const std::vector<std::pair<std::string, std::u16string>> sources = {
        {"missing", P(dir / "missing.png")},
        {"in a missing folder", P(dir / "nowhere/source.png")},
        {"a folder", P(dir / "folder.png")},
        {"a FIFO", P(dir / "pipe.png")},
        {"/dev/zero", u"/dev/zero"},
        {"/dev/null", u"/dev/null"},
        {"a symbolic-link loop", P(dir / "loop-a.png")},
        {"empty", P(dir / "empty.png")},
        {"not an image", P(dir / "words.png")},
        {"an unpaired high surrogate", P(dir.path() + "/x") + u"\xD800.png"},
        {"an unpaired low surrogate", P(dir.path() + "/x") + u"\xDC41.png"},
        {"a name longer than a file name may be", P(dir / (std::string(300, 'n') + ".png"))},
        {"a path longer than a path may be", P(deep + "/source.png")},
    };
    const std::u16string fresh = P(dir / "fresh.png"), older = P(dir / "older.png");
    for (const auto &entry : sources) {
        SCOPED_TRACE(entry.first);
        const std::u16string &path = entry.second;  // a plain reference: lambdas below capture it
        int32_t width = -1, height = -1, dpi = -1;
        EXPECT_EQ(lib.GetImageInfo(path.c_str(), &width, &height, &dpi), 0);
        EXPECT_EQ(width, 0);
        const std::function<int32_t(const std::u16string &)> calls[] = {
            [&](auto &t) { return lib.CreateThumbnail(path.c_str(), t.c_str(), 32, 32); },
            [&](auto &t) { return lib.ResizeImage(path.c_str(), t.c_str(), 32, 32, 0); },
            [&](auto &t) { return lib.CopyImageEx(path.c_str(), t.c_str()); },
            [&](auto &t) { return lib.ReadImage(path.c_str(), t.c_str(), 0, 0, 8, 8); },
        };
        for (const auto &call : calls) {
            EXPECT_EQ(call(fresh), 0);
            EXPECT_FALSE(Exists(dir / "fresh.png"));
            WriteBytes(dir / "older.png", "keep me");
            EXPECT_EQ(call(older), 0);
            EXPECT_EQ(FileContents(dir / "older.png"), "keep me") << "a source that fails to load leaves the target";
        }
        // As the image rewritten in place, and as the overlay drawn onto one.
        EXPECT_EQ(lib.RotateImage(path.c_str(), 1), 0);
        EXPECT_EQ(lib.WriteImage(path.c_str(), P(source).c_str(), 0, 0, 1), 0);
        EXPECT_EQ(lib.WriteImage(P(dir / "image.png").c_str(), path.c_str(), 0, 0, 1), 0);
        EXPECT_EQ(FileContents(dir / "image.png"), image);
    }
    EXPECT_EQ(FileContents(dir / "words.png"), "no picture here");
    EXPECT_EQ(FileContents(dir / "empty.png"), "");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"empty.png", "folder.png", "image.png", "loop-a.png",
                                                    "loop-b.png", "older.png", "pipe.png", "source.png",
                                                    "words.png"}));
}

TEST_F(Faults, NamesOutsideAsciiWorkEverywhere) {
    const std::string name = "Ünïcødé 写真 \xF0\x9F\x93\xB7";  // the last a character beyond 16 bits
    const std::string src = dir / (name + " source.png");
    WriteBytes(src, *FileContents(source));
    int32_t width = 0, height = 0, dpi = 0;
    EXPECT_EQ(lib.GetImageInfo(P(src).c_str(), &width, &height, &dpi), 1);
    EXPECT_EQ(width, 64);
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        const std::string target = dir / (name + " " + w.name + ".png");
        if (w.inPlace) WriteBytes(target, image);
        EXPECT_EQ(w.call(lib, P(src), P(target)), 1);
        EXPECT_TRUE(ReadPicture(target).has_value());
    }
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}

TEST_F(Faults, ASourceThatShrinksWhileItIsReadGivesAWholeImageOrNothing) {
    // Sources in every format the library writes, cut to a third after the
    // first read (the header's), before their pixels are decoded.
    for (const char *ext : {".png", ".jpg", ".gif", ".bmp", ".tif"}) {
        SCOPED_TRACE(ext);
        const std::string original = dir / (std::string("original") + ext);
        ASSERT_EQ(lib.CopyImageEx(P(source).c_str(), P(original).c_str()), 1);
        const std::string bytes = *FileContents(original);
        const std::string shrinking = dir / (std::string("shrinking") + ext);
        const std::function<int32_t(const std::string &)> calls[] = {
            [&](auto &t) { return lib.CopyImageEx(P(shrinking).c_str(), P(t).c_str()); },
            [&](auto &t) { return lib.CreateThumbnail(P(shrinking).c_str(), P(t).c_str(), 16, 16); },
            [&](auto &t) { return lib.ReadImage(P(shrinking).c_str(), P(t).c_str(), 8, 8, 32, 24); },
        };
        const std::pair<int, int> sizes[] = {{64, 48}, {16, 12}, {32, 24}};
        for (size_t i = 0; i < std::size(calls); ++i) {
            WriteBytes(shrinking, bytes);
            const std::string target = dir / "out.png";
            IoFaults faults;
            faults.shrinkPath = shrinking;
            faults.shrinkTo = int64_t(bytes.size() / 3);
            int32_t result;
            {
                InjectIoFaults inject(faults);
                result = calls[i](target);
            }
            EXPECT_GE(faults.reads, 1);
            if (result == 1) {
                std::optional<Picture> got = ReadPicture(target);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->width, sizes[i].first);
                EXPECT_EQ(got->height, sizes[i].second);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_FALSE(Exists(target));
            }
            unlink(target.c_str());
        }
    }
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}
