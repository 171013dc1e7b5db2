// Runs a piece of work in a forked child under an address-space and a time
// limit, and reports what it cost: for tests that bound what a hostile file
// may cost (a blow-up shows as a killed or timed-out child, not a hung or
// swapping test run).
#pragma once

#include <cstdint>
#include <functional>

namespace lumetta::test {

struct ChildLimits {
    uint64_t addressSpaceBytes = 0;  // RLIMIT_AS of the child; 0 leaves it unlimited
    double seconds = 10.0;           // wall-clock time before the child is killed
};

struct ChildResult {
    bool exited = false;    // ended by returning from the work (or exit)
    int exitCode = -1;      // the work's return value when exited
    int signal = 0;         // the signal that ended it otherwise
    bool timedOut = false;  // killed for going past ChildLimits::seconds
    double seconds = 0;     // wall-clock time
    long peakRssKb = 0;     // the child's peak resident memory
    bool ok() const { return exited && exitCode == 0; }
};

// Forks, applies the limits in the child and runs `work` there; the child
// exits with its return value. Under AddressSanitizer, whose shadow memory
// needs a huge address space, the address-space limit is left out (peak
// resident memory is still measured).
ChildResult RunBounded(const std::function<int()> &work, const ChildLimits &limits);

// True in builds with AddressSanitizer, ThreadSanitizer or MemorySanitizer.
bool SanitizerBuild();

}  // namespace lumetta::test
