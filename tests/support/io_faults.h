// Faults injected into the file input and output of the library under test,
// for the calling thread only: the test program defines write, rename,
// renameat, openat and pread itself (and exports them, so the dlopen'ed
// library binds to them), and they pass every call through to the system
// unless a fault is armed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumetta::test {

struct IoFaults {
    int failWrite = 0;         // the n-th write() from arming (1 = the first) fails; 0 for none
    int writeError = ENOSPC;   // errno of that failure
    size_t maxWrite = 0;       // when not 0, each write() takes at most this many bytes
    bool failRename = false;   // every rename() and renameat() fails with EXDEV
    int createError = 0;       // when not 0, every openat() that creates fails with it
    std::string shrinkPath;    // after the first pread(), this file is cut to shrinkTo bytes
    int64_t shrinkTo = 0;

    // What was seen while armed.
    int writes = 0, renames = 0, reads = 0;
};

// Arms `faults` for the calling thread for the scope's lifetime.
class InjectIoFaults {
  public:
    explicit InjectIoFaults(IoFaults &faults);
    ~InjectIoFaults();
    InjectIoFaults(const InjectIoFaults &) = delete;
    InjectIoFaults &operator=(const InjectIoFaults &) = delete;
};

}  // namespace lumetta::test
