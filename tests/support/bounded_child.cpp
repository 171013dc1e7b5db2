/*
 * Forks a child to run the work while the parent polls it against a wall-clock deadline, then
 * turns the wait status and resource usage into a ChildResult. A failed fork or wait returns early
 * with exited still false, so ok() is false.
 */
#include "support/bounded_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace lumetta::test {

namespace {

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#  else
    return false;
#  endif
#else
    return false;
#endif
}

ChildResult RunBounded(const std::function<int()> &work, const ChildLimits &limits) {
    ChildResult result;
    const double start = Now();
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        if (limits.addressSpaceBytes && !SanitizerBuild()) {
            rlimit rl{limits.addressSpaceBytes, limits.addressSpaceBytes};
            setrlimit(RLIMIT_AS, &rl);
        }
        // _exit skips the atexit handlers and stdio buffers inherited from the parent. The mask
        // keeps the low 8 bits, so -1 arrives as 255.
        _exit(work() & 0xFF);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid) break;
        if (got < 0) return result;
        if (Now() - start > limits.seconds) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, which also fills usage for the peak memory
            // figure.
            wait4(pid, &status, 0, &usage);
            result.timedOut = true;
            break;
        }
        usleep(2000);
    }
    result.seconds = Now() - start;
    result.peakRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        // A child can finish between the last poll and the kill; it still counts as timed out.
        result.exited = !result.timedOut;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace lumetta::test
