// The batch's pool: the calls run on threads in this process (the library
// is thread-safe), failures reported as they come, a progress bar on a
// terminal, and Ctrl-C heeded between calls: running calls finish, nothing
// new starts, and since the library writes each target under a temporary
// name and renames it into place, no partial file is left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "plan.h"

namespace lumetta::cli {

// The signal that stopped the batch, or 0.
extern std::atomic<int> gSignal;
// SIGINT and SIGTERM set gSignal from here on.
void CatchSignals();
// The cores this process may run on.
unsigned CoreCount();
bool StderrIsTerminal();

// The work shared by the threads, and what the main thread shows of it.
class Batch {
  public:
    Batch(const BatchOptions &options, std::vector<Job> jobs, Module library);

    bool Ready() const { return thumbnail_ && resize_ && copy_ && diagnosis_.info; }
    // Whether the library can tell a source that decodes with rows missing.
    bool CanTellMissingRows() const { return diagnosis_.diagnose != nullptr; }

    // Runs everything; returns the number of files that were not processed
    // because a signal stopped the batch.
    size_t Run(unsigned threads, bool terminal);

    size_t Written() const { return written_; }
    size_t Failed() const { return failed_; }
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    void Work();

    // Whether the library, decoding the whole source, finds rows missing; the
    // sentence that says so, or "".
    std::string MissingRows(const std::u16string &source) const;

    // One call; "" when it wrote its target, else why not. A target written
    // from a source whose pixel data ends early or is damaged (the rows it
    // lacks come out grey) gets a warning; with --fail-on-missing-rows such
    // a source is a failure and nothing is written. Telling takes a second
    // decode of the source, so without the option only JPEG, PNG and GIF
    // files whose bytes do not end as a whole file's do are looked at.
    std::string Process(const Job &job, std::string *warning);

    // Prints the failures that came in and redraws the progress bar; the
    // caller holds the lock.
    void Flush(bool terminal);

    void DrawBar();

    const BatchOptions &options_;
    const std::vector<Job> jobs_;
    ThumbFn thumbnail_ = nullptr;
    ResizeFn resize_ = nullptr;
    CopyFn copy_ = nullptr;
    Diagnosis diagnosis_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t written_ = 0, failed_ = 0;
    uintmax_t totalBytes_ = 0, doneBytes_ = 0;  // the sources' sizes: all of them, and those done
    unsigned finished_ = 0;
    std::vector<std::string> pending_;
    int barWidth_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace lumetta::cli
