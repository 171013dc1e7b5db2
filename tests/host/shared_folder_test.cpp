// Writers in a folder that others may write: while the calls run, another
// party keeps putting links where the new files are made and where the
// folder itself stands, and none of the library's bytes ever reach the file
// those links point to. And every target the system can name is written,
// however long its path or its name.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

bool IsTemporaryName(const std::string &name) { return HasTemporaryFiles({name}); }

// The other party: swaps every temporary name that shows in `folder` for a
// link to `sentinel`, and now and then the folder itself for a link to a
// folder whose entries all link to the sentinel, until told to stop.
class LinkSwapper {
  public:
    LinkSwapper(const TempDir &root, std::string folder, std::string sentinel)
        : root_(root), folder_(std::move(folder)), sentinel_(std::move(sentinel)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~LinkSwapper() {
        stop_ = true;
        thread_.join();
    }
    int swaps() const { return swaps_; }

  private:
    void Run() {
        const std::string name = folder_.substr(folder_.rfind('/') + 1);
        const std::string away = folder_ + ".away", decoy = root_ / "decoy";
        for (unsigned round = 0; !stop_; ++round) {
            for (const std::string &entry : root_.List(name)) {
                if (!IsTemporaryName(entry)) continue;
                const std::string path = folder_ + "/" + entry;
                if (unlink(path.c_str()) == 0 && symlink(sentinel_.c_str(), path.c_str()) == 0) ++swaps_;
            }
            if (round % 8 == 7 && rename(folder_.c_str(), away.c_str()) == 0) {
                if (symlink(decoy.c_str(), folder_.c_str()) == 0) ++swaps_;
                std::this_thread::yield();
                unlink(folder_.c_str());
                rename(away.c_str(), folder_.c_str());
            }
        }
    }

    const TempDir &root_;
    const std::string folder_, sentinel_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

}  // namespace

TEST(SharedFolder, LinksSwappedInDuringWritesSendNoByteElsewhere) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir root;
    const std::string sentinel = root / "sentinel", shared = root / "shared", source = root / "source.png";
    const std::string guarded = "a file the library must never write\n";
    WriteBytes(sentinel, guarded);
    ASSERT_EQ(chmod(sentinel.c_str(), 0644), 0);
    ASSERT_TRUE(WritePng(source, Noise(40, 30, 17)));
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);  // no sticky bit
    // The folder a swapped-in link leads to: every target name there is a
    // link to the sentinel too.
    ASSERT_EQ(mkdir((root / "decoy").c_str(), 0777), 0);
    const char *names[] = {"copy.png", "thumb.jpg", "turned.png", "blank.bmp"};
    for (const char *n : names) ASSERT_EQ(symlink(sentinel.c_str(), (root / "decoy/" + n).c_str()), 0);

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int calls = 0, swaps = 0;
    {
        LinkSwapper swapper(root, shared, sentinel);
        auto writer = [&](int seed) {
            int n = 0;
            const std::string turned = shared + "/turned.png";
            while (std::chrono::steady_clock::now() < until && n < 1500) {
                switch ((n + seed) % 4) {
                    case 0: lib.CopyImageEx(U16(source), U16(shared + "/copy.png")); break;
                    case 1: lib.CreateThumbnail(U16(source), U16(shared + "/thumb.jpg"), 16, 16); break;
                    case 2:
                        if (lib.RotateImage(U16(turned), 1) == 0) lib.CopyImageEx(U16(source), U16(turned));
                        break;
                    case 3: lib.CreateImage(U16(shared + "/blank.bmp"), 8, 8); break;
                }
                ++n;
            }
            return n;
        };
        std::vector<std::thread> threads;
        std::atomic<int> total{0};
        for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { total += writer(t); });
        for (std::thread &t : threads) t.join();
        calls = total;
        swaps = swapper.swaps();
    }
    ASSERT_GT(calls, 100);
    ASSERT_GT(swaps, 0) << "the race was never run";
    struct stat st {};
    ASSERT_EQ(lstat(sentinel.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(FileContents(sentinel), guarded) << "after " << calls << " calls and " << swaps << " swaps";
}

TEST(SharedFolder, TargetsOfEveryLengthTheSystemTakesAreWritten) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir root;
    const std::string source = root / "source.png";
    ASSERT_TRUE(WritePng(source, Noise(12, 8, 5)));
    // Two folders deep enough that names of every length, from the longest
    // a folder may hold down to a few units, make paths of the greatest
    // length the system takes.
    constexpr size_t kLongestName = NAME_MAX, kLongestPath = PATH_MAX - 1;
    std::vector<std::string> folders;
    for (size_t longestName : {kLongestName, size_t(64)}) {
        std::string folder = root.path();
        const size_t want = kLongestPath - 1 - longestName;
        ASSERT_LT(folder.size() + 2, want);
        while (folder.size() < want) {
            const size_t part = std::min<size_t>(want - folder.size() - 1, 200);
            folder += "/" + std::string(part, char('a' + folders.size()));
            if (folder.size() + 1 == want) folder += "z";  // no component of 0 units
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder.size();
        }
        ASSERT_EQ(folder.size(), want);
        folders.push_back(folder);
    }

    for (const std::string &folder : folders)
        for (size_t length = 5; folder.size() + 1 + length <= kLongestPath; ++length) {
            const std::string name = std::string(length - 4, 'n') + ".png";
            const std::string target = folder + "/" + name;
            SCOPED_TRACE("path of " + std::to_string(target.size()) + " bytes, name of " + std::to_string(length));
            WriteBytes(target, "an older file");
            ASSERT_EQ(lib.CopyImageEx(U16(source), U16(target)), 1);
            ASSERT_EQ(lib.CreateThumbnail(U16(source), U16(target), 6, 6), 1);
            ASSERT_EQ(lib.RotateImage(U16(target), 1), 1);
            int32_t w = 0, h = 0, dpi = 0;
            ASSERT_EQ(lib.GetImageInfo(U16(target), &w, &h, &dpi), 1);
            EXPECT_EQ(w, 4);
            EXPECT_EQ(h, 6);
            ASSERT_EQ(unlink(target.c_str()), 0);
            EXPECT_TRUE(root.List(folder.substr(root.path().size() + 1)).empty()) << "no temporary file is left";
        }
}
