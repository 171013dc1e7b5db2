// The batch's pool: the calls run on threads in this process (the library
// is thread-safe), failures reported as they come, a progress bar on a
// terminal, and Ctrl-C heeded between calls.
#include "pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fstream>
#include <system_error>
#include <tuple>

#if defined(_WIN32)
#  include <io.h>
#else
#  include <sched.h>
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

#include "reasons.h"

namespace lumetta::cli {

std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

namespace {

extern "C" void OnSignal(int signal) { gSignal.store(signal); }

int TerminalWidth() {
#if !defined(_WIN32)
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
#endif
    return 80;
}

std::string Clock(double seconds) {
    if (!(seconds >= 0) || seconds > 360000) return "--:--";
    long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Whether a source's bytes end as its format ends a whole file: a JPEG with
// its end-of-image marker, a PNG with its IEND chunk, a GIF with its
// trailer. A file cut short, the usual way an upload loses rows, does not;
// neither does one with bytes after its end, so this only picks the files
// worth the library's closer look. Other formats mark no end.
enum class Ending { Whole, Suspect, Unmarked };

Ending SourceEnding(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8] = {}, tail[12] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return Ending::Suspect;
    in.seekg(-std::streamoff(sizeof tail), std::ios::end);
    if (!in.read(reinterpret_cast<char *>(tail), sizeof tail)) return Ending::Suspect;
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (head[0] == 0xFF && head[1] == 0xD8)
        return tail[10] == 0xFF && tail[11] == 0xD9 ? Ending::Whole : Ending::Suspect;
    if (std::memcmp(head, kPng, sizeof kPng) == 0)
        return std::memcmp(tail, kIend, sizeof kIend) == 0 ? Ending::Whole : Ending::Suspect;
    if (std::memcmp(head, "GIF8", 4) == 0) return tail[11] == 0x3B ? Ending::Whole : Ending::Suspect;
    return Ending::Unmarked;
}

// The box that makes the library write a picture inside boxWidth x
// boxHeight on both sides. The library gives the longer side of the image
// (the width of a landscape one, else the height) the box's side and scales
// the other by the same ratio in single precision, truncated, so a wide box
// lets a portrait grow past its width. Here the largest size inside the box
// is worked out first, the side that doesn't bind rounded to the nearest
// pixel (halves up), and its longer side handed over; where the library's
// truncation then leaves the binding shorter side a pixel short, the longer
// side is given one more pixel if that still fits. `enlarge`: a picture
// smaller than the box grows to it (resize) instead of keeping its size.
int64_t LibraryShortSide(int64_t shortSide, int64_t longSide, int64_t given) {
    return int64_t(float(shortSide) * (float(given) / float(longSide)));
}

std::pair<int32_t, int32_t> FitInside(int64_t width, int64_t height, int32_t boxWidth, int32_t boxHeight,
                                      bool enlarge) {
    if (width <= 0 || height <= 0) return {boxWidth, boxHeight};
    // A thumbnail smaller than the box both ways is saved at its size as it
    // is; one that meets the box on a side is given its own size as the box.
    if (!enlarge && width < boxWidth && height < boxHeight) return {boxWidth, boxHeight};
    if (!enlarge && width <= boxWidth && height <= boxHeight) return {int32_t(width), int32_t(height)};
    int64_t w, h;
    if (int64_t(boxWidth) * height <= int64_t(boxHeight) * width) {  // the width binds
        w = boxWidth;
        h = std::max<int64_t>(1, (2 * height * boxWidth + width) / (2 * width));
    } else {
        h = boxHeight;
        w = std::max<int64_t>(1, (2 * width * boxHeight + height) / (2 * height));
    }
    const bool landscape = width > height;  // the library's choice of the side it sets
    int64_t &given = landscape ? w : h;
    const int64_t goal = landscape ? h : w, shortBox = landscape ? boxHeight : boxWidth;
    const int64_t longBox = landscape ? boxWidth : boxHeight, shortSide = landscape ? height : width;
    const int64_t longSide = landscape ? width : height;
    if (goal == shortBox && LibraryShortSide(shortSide, longSide, given) < goal && given < longBox &&
        LibraryShortSide(shortSide, longSide, given + 1) <= shortBox)
        ++given;
    return {int32_t(w), int32_t(h)};
}

}  // namespace

void CatchSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's reads and writes carry on
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

unsigned CoreCount() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

Batch::Batch(const BatchOptions &options, std::vector<Job> jobs, Module library)
    : options_(options), jobs_(std::move(jobs)) {
    thumbnail_ = As<ThumbFn>(Symbol(library, "CreateThumbnail"));
    resize_ = As<ResizeFn>(Symbol(library, "ResizeImage"));
    copy_ = As<CopyFn>(Symbol(library, "CopyImageEx"));
    diagnosis_ = DiagnosisOf(library);
    for (const Job &job : jobs_) totalBytes_ += job.bytes;
}

size_t Batch::Run(unsigned threads, bool terminal) {
    start_ = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    threads = std::max(1u, std::min<unsigned>(threads, unsigned(std::max<size_t>(jobs_.size(), 1))));
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { Work(); });
    // Failures are shown as they come; the bar is redrawn ten times a second.
    std::unique_lock<std::mutex> lock(mutex_);
    while (finished_ < threads) {
        changed_.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return finished_ == threads || !pending_.empty(); });
        Flush(terminal);
    }
    lock.unlock();
    for (std::thread &t : pool) t.join();
    lock.lock();
    Flush(terminal);
    if (terminal && barWidth_ > 0) std::fprintf(stderr, "\r%*s\r", barWidth_, "");
    return jobs_.size() - std::min(jobs_.size(), size_t(next_.load()));
}

void Batch::Work() {
    for (;;) {
        if (gSignal.load()) break;
        const size_t index = next_.fetch_add(1);
        if (index >= jobs_.size()) break;
        std::string warning;
        std::string problem = Process(jobs_[index], &warning);
        std::lock_guard<std::mutex> lock(mutex_);
        doneBytes_ += jobs_[index].bytes;
        if (!warning.empty()) {
            pending_.push_back("lumetta: " + Shown(jobs_[index].source) + ": warning: " + warning);
            changed_.notify_one();
        }
        if (problem.empty()) {
            ++written_;
        } else {
            ++failed_;
            pending_.push_back("lumetta: " + Shown(jobs_[index].source) + ": " + problem);
            changed_.notify_one();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    changed_.notify_one();
}

std::string Batch::MissingRows(const std::u16string &source) const {
    constexpr int32_t kRowsMissing = 1;  // the header names it only where the library has the diagnosis
#if !defined(_WIN32)
    static_assert(kRowsMissing == LUMETTA_FILE_ROWS_MISSING);
#endif
    if (!diagnosis_.diagnose || diagnosis_.diagnose(Wide(source), 1) != kRowsMissing) return {};
    return diagnosis_.text(kRowsMissing);
}

std::string Batch::Process(const Job &job, std::string *warning) {
    std::error_code ec;
    const fs::path folder = job.target.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec && !fs::is_directory(folder)) return "can't create " + Shown(folder) + ": " + ec.message();
    }
    // A pattern such as "%s.jpg" names the source itself for a JPEG; the
    // original is worth more than its copy.
    if (fs::equivalent(job.source, job.target, ec)) return "the target would replace the source itself";
    const std::u16string source = PathToUtf16(job.source), target = PathToUtf16(job.target);
    int32_t width = options_.width, height = options_.height;
    int32_t w = 0, h = 0, dpi = 0;
    if (options_.fitInside && diagnosis_.info(Wide(source), &w, &h, &dpi))
        std::tie(width, height) = FitInside(w, h, width, height, options_.operation == Operation::Resize);
    if (options_.failOnMissingRows) {
        if (std::string missing = MissingRows(source); !missing.empty())
            return missing + " (--fail-on-missing-rows: not written)";
    }
    int32_t result = 0;
    switch (options_.operation) {
        case Operation::Thumbnail:
            result = thumbnail_(Wide(source), Wide(target), width, height);
            break;
        case Operation::Resize:
            result = resize_(Wide(source), Wide(target), width, height, options_.compression);
            break;
        case Operation::Convert:
            result = copy_(Wide(source), Wide(target));
            break;
    }
    if (result == 1) {
        if (!options_.failOnMissingRows && SourceEnding(job.source) == Ending::Suspect) {
            *warning = MissingRows(source);
        }
        return {};
    }
    std::string why = SourceProblem(job.source, diagnosis_);
    if (why.empty()) why = TargetProblem(job.target);
    if (why.empty()) why = "could not be written as " + Shown(job.target) + " (the files show no reason)";
    return why;
}

void Batch::Flush(bool terminal) {
    if (terminal && !pending_.empty() && barWidth_ > 0) std::fprintf(stderr, "\r%*s\r", barWidth_, "");
    for (const std::string &line : pending_) std::fprintf(stderr, "%s\n", line.c_str());
    pending_.clear();
    if (terminal) DrawBar();
    std::fflush(stderr);
}

void Batch::DrawBar() {
    const size_t done = written_ + failed_, total = jobs_.size();
    const double seconds = Seconds();
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    // The time left goes by the bytes still to read, not the files: the
    // largest files go first, so the first files' rate says little about
    // the rest's.
    double left = -1;
    if (doneBytes_ > 0 && seconds > 0)
        left = double(totalBytes_ - doneBytes_) / (double(doneBytes_) / seconds);
    else if (totalBytes_ == 0 && rate > 0)
        left = double(total - done) / rate;
    char tail[128];
    std::snprintf(tail, sizeof tail, " %zu/%zu %3d%% %.1f files/s %s left", done, total,
                  total ? int(100.0 * double(done) / double(total)) : 100, rate, Clock(left).c_str());
    if (failed_) {
        const size_t used = std::strlen(tail);
        std::snprintf(tail + used, sizeof tail - used, " %zu failed", failed_);
    }
    const int width = TerminalWidth() - 1;
    const int room = std::max(0, std::min(40, width - int(std::strlen(tail)) - 2));
    std::string bar = "[";
    const int filled = total ? int(double(room) * double(done) / double(total)) : room;
    bar += std::string(size_t(filled), '#') + std::string(size_t(room - filled), ' ') + "]" + tail;
    if (int(bar.size()) > width) bar.resize(size_t(std::max(0, width)));
    std::fprintf(stderr, "\r%s%*s", bar.c_str(), std::max(0, barWidth_ - int(bar.size())), "");
    barWidth_ = std::max(barWidth_, int(bar.size()));
}

}  // namespace lumetta::cli
