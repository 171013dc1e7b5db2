// Every export called from 16 threads at once gives, byte for byte, what
// it gives when called alone. The same test runs under ThreadSanitizer
// (scripts/test-threads.sh), with fewer rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

// One call and where it leaves its result. `run` writes to `out` (or, for
// calls that rewrite their image in place, to `out` after copying `inPlace`
// there) and returns the export's result; GetImageInfo's outs become the
// bytes compared.
struct Job {
    std::string name;
    std::string extension;  // of `out`
    std::string inPlace;    // the file copied to `out` first, "" for none
    std::function<int32_t(const std::string &out, std::string *outs)> run;
};

// What a job gives: its result, its outs and the bytes at its target.
std::string Outcome(const Job &job, const std::string &out) {
    // The in-place source is copied afresh on every call. Without that, a second run of
    // RotateImage would turn a picture already turned, and the bytes would differ from the first
    // run. The dereference needs the source to exist, which SetUp sees to.
    if (!job.inPlace.empty()) WriteBytes(out, *FileContents(job.inPlace));
    std::string outs;
    const int32_t result = job.run(out, &outs);
    // The bars keep the parts apart. GetImageInfo on the 96 x 64 source gives "1|96x64@96|", and a
    // job that writes a file gives "1||" followed by its bytes.
    std::string bytes = std::to_string(result) + "|" + outs + "|";
    // A target that doesn't exist adds nothing, as for GetImageInfo, which writes no file. A
    // missing file and an empty one therefore read alike here, and only the result before them can
    // tell the two apart.
    if (std::optional<std::string> file = FileContents(out)) bytes += *file;
    return bytes;
}

class Threads : public ::testing::Test {
  protected:
    // A fatal assertion here keeps the test body from running, so Jobs can count on each source
    // being there.
    void SetUp() override {
        ASSERT_TRUE(lib.ok()) << lib.error;
        // Sources in every format the library writes, made by the library
        // from one picture (the pictures themselves are checked elsewhere).
        const std::string png = dir / "source.png";
        ASSERT_TRUE(WritePng(png, Blocks(96, 64)));
        // The overlay is turned so that it doesn't simply repeat the top of the picture it is
        // drawn on.
        ASSERT_TRUE(WritePng(dir / "overlay.png", RotateFlip(Blocks(24, 16), 1)));
        // A format that a job reads as its source has to be in this list. A format that is only
        // written, such as .avif, does not.
        for (const char *ext : {".jpg", ".gif", ".bmp", ".tif", ".jxl"})
            ASSERT_EQ(lib.CopyImageEx(U16(png), U16(dir / ("source" + std::string(ext)))), 1) << ext;
        ASSERT_EQ(lib.CopyImageEx(U16(dir / "overlay.png"), U16(dir / "overlay.gif")), 1);
    }

    // The lambdas capture the path strings by value, since these locals are gone by the time a job
    // runs. They reach `lib` through `this`, so a job must not outlive the fixture. The sources
    // are only read; a job that changes its image names it in `inPlace` and works on the copy.
    std::vector<Job> Jobs() {
        const std::string png = dir / "source.png", jpg = dir / "source.jpg", gif = dir / "source.gif",
                          bmp = dir / "source.bmp", tif = dir / "source.tif", jxl = dir / "source.jxl";
        const std::string overlayPng = dir / "overlay.png", overlayGif = dir / "overlay.gif";
        return {
            {"GetImageInfo", ".none", "",
             [=, this](const std::string &, std::string *outs) {
                 // The outs start at fixed values, so the string compared doesn't depend on what
                 // was on the stack.
                 int32_t w = 0, h = 0, r = 0;
                 const int32_t result = lib.GetImageInfo(U16(tif), &w, &h, &r);
                 *outs = std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(r);
                 return result;
             }},
            {"CreateThumbnail jpeg", ".jpg", "",
             [=, this](const std::string &out, std::string *) { return lib.CreateThumbnail(U16(jpg), U16(out), 32, 32); }},
            {"CreateThumbnail gif", ".png", "",
             [=, this](const std::string &out, std::string *) { return lib.CreateThumbnail(U16(gif), U16(out), 40, 20); }},
            {"ResizeImage tiff", ".jpg", "",
             [=, this](const std::string &out, std::string *) { return lib.ResizeImage(U16(tif), U16(out), 50, 50, 20); }},
            {"ResizeImage bmp", ".png", "",
             [=, this](const std::string &out, std::string *) { return lib.ResizeImage(U16(bmp), U16(out), 120, 90, -1); }},
            {"CopyImageEx tiff", ".tif", "",
             [=, this](const std::string &out, std::string *) { return lib.CopyImageEx(U16(png), U16(out)); }},
            {"CopyImageEx gif", ".gif", "",
             [=, this](const std::string &out, std::string *) { return lib.CopyImageEx(U16(jpg), U16(out)); }},
            {"CopyImageEx bmp", ".bmp", "",
             [=, this](const std::string &out, std::string *) { return lib.CopyImageEx(U16(png), U16(out)); }},
            {"CopyImageEx jpeg to jxl", ".jxl", "",
             [=, this](const std::string &out, std::string *) { return lib.CopyImageEx(U16(jpg), U16(out)); }},
            {"ResizeImage jxl to avif", ".avif", "",
             [=, this](const std::string &out, std::string *) { return lib.ResizeImage(U16(jxl), U16(out), 40, 40, 30); }},
            {"CreateThumbnail jxl", ".jxl", "",
             [=, this](const std::string &out, std::string *) { return lib.CreateThumbnail(U16(jxl), U16(out), 30, 30); }},
            {"RotateImage png", ".png", png,
             [=, this](const std::string &out, std::string *) { return lib.RotateImage(U16(out), 1); }},
            {"RotateImage jpeg", ".jpg", jpg,
             [=, this](const std::string &out, std::string *) { return lib.RotateImage(U16(out), 6); }},
            {"WriteImage png", ".png", png,
             [=, this](const std::string &out, std::string *) {
                 return lib.WriteImage(U16(out), U16(overlayPng), 5, 7, 1);
             }},
            {"WriteImage jpeg", ".jpg", jpg,
             [=, this](const std::string &out, std::string *) {
                 // The negative x starts the overlay left of the base's edge, so the clipped case
                 // runs in the threads too.
                 return lib.WriteImage(U16(out), U16(overlayGif), -3, 2, 0);
             }},
            {"ReadImage png", ".png", "",
             [=, this](const std::string &out, std::string *) {
                 return lib.ReadImage(U16(png), U16(out), 10, 5, 30, 20);
             }},
            {"ReadImage jpeg", ".jpg", "",
             [=, this](const std::string &out, std::string *) {
                 return lib.ReadImage(U16(jpg), U16(out), -4, 40, 50, 30);
             }},
            {"CreateImage", ".gif", "",
             [=, this](const std::string &out, std::string *) { return lib.CreateImage(U16(out), 33, 21); }},
            {"GetCaptchaImage", ".png", "",
             [=, this](const std::string &out, std::string *) {
                 return lib.GetCaptchaImage(U16("Thread 16"), U16("DejaVu Sans"), 18, U16(out));
             }},
        };
    }

    // All the threads call through this one object with no lock around the calls, so keeping them
    // apart is left to the library.
    const Lumetta &lib = Library();
    TempDir dir;
};

}  // namespace

// First each job runs alone to fix its expected outcome, then the threads repeat all the jobs
// against those strings. The threads only note what differs; the assertions on it come after they
// are joined.
TEST_F(Threads, SixteenThreadsGiveTheSingleThreadedBytes) {
    const std::vector<Job> jobs = Jobs();
    std::vector<std::string> expected;
    for (size_t j = 0; j < jobs.size(); ++j) {
        const std::string out = dir / ("alone" + std::to_string(j) + jobs[j].extension);
        expected.push_back(Outcome(jobs[j], out));
        // A job has to succeed here, or one that fails the same way everywhere would pass as
        // equal. The bar in "1|" makes the whole result 1, not just its first digit.
        ASSERT_EQ(expected.back().substr(0, 2), "1|") << jobs[j].name;
        // The second run writes over the first one's target. It shows that the bytes are
        // repeatable at all, without which a difference in a thread would prove nothing about
        // threads.
        EXPECT_EQ(Outcome(jobs[j], out), expected.back()) << jobs[j].name << " gives the same bytes twice";
    }

    constexpr int kThreads = 16;
    // Each thread goes through every job this many times, in its own order.
    const int rounds = SanitizerBuild() ? 2 : 32;
    // No thread makes its first call until all 16 have arrived, so that the early calls, where
    // anything set up on first use would be built, overlap.
    std::barrier start(kThreads);
    std::mutex lock;
    std::vector<std::string> differences;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<size_t> order(jobs.size());
            for (size_t j = 0; j < order.size(); ++j) order[j] = j;
            // Seeding with the thread's number gives each thread its own sequence of orders, and
            // the same one on every run.
            std::mt19937 rng{unsigned(t)};
            start.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) {
                std::shuffle(order.begin(), order.end(), rng);
                for (size_t j : order) {
                    // Thread and job both go into the name, as in "t3-12.jpg", so no two threads
                    // share a target. If they did, Outcome could read back another thread's file.
                    // Within a thread, later rounds overwrite the same file.
                    std::string name = "t";
                    name.append(std::to_string(t)).append("-").append(std::to_string(j)).append(jobs[j].extension);
                    const std::string out = dir / name;
                    const bool same = Outcome(jobs[j], out) == expected[j];
                    ++calls;
                    if (!same) {
                        std::lock_guard<std::mutex> hold(lock);
                        differences.push_back(jobs[j].name + " in thread " + std::to_string(t));
                    }
                }
            }
        });
    for (std::thread &thread : threads) thread.join();
    // With 19 jobs this is 16 * 32 * 19 = 9728 calls, or 608 in a sanitizer build. It shows that
    // no thread left its loops early.
    EXPECT_EQ(calls.load(), kThreads * rounds * int(jobs.size()));
    // The message is evaluated only when the expectation fails, so front() is not reached on an
    // empty vector.
    EXPECT_TRUE(differences.empty()) << differences.size() << " calls differ, first: " << differences.front();
    // This has to follow the joins, since a call still running could have a temporary file of its
    // own in the directory.
    EXPECT_FALSE(HasTemporaryFiles(dir.List()));
}
