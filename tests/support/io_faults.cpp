/*
 * Stands between the library under test and the C library's file calls. An InjectIoFaults points
 * the thread-local slot at the test's IoFaults; the exported wrappers look there to count, shorten
 * or refuse a call, and otherwise forward it to the system function that Next finds. With nothing
 * armed they only forward.
 */
#include "support/io_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

namespace lumetta::test {

namespace {

// Null means pass through. The test's object is borrowed and must outlive the scope. There is one
// slot per thread and the end of a scope clears it, so scopes on a thread must not overlap.
thread_local IoFaults *armed = nullptr;

template <typename F>
F Next(const char *name) {
    // RTLD_NEXT searches after the object holding this code; a default lookup could return the
    // wrapper itself and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void *, size_t);
using RenameFn = int (*)(const char *, const char *);
using RenameAtFn = int (*)(int, const char *, int, const char *);

// A rename seen while armed: counted, and failed when asked.
bool RenameFails() {
    IoFaults *f = armed;
    if (!f) return false;
    // Counted before the check, so a refused rename shows in the total too.
    ++f->renames;
    if (!f->failRename) return false;
    errno = EXDEV;
    return true;
}
using PreadFn = ssize_t (*)(int, void *, size_t, off_t);
using OpenAtFn = int (*)(int, const char *, int, ...);

// A file created relative to a folder while armed: failed when asked.
bool CreateFails(int flags) {
    IoFaults *f = armed;
    if (!f || !(flags & O_CREAT) || f->createError == 0) return false;
    errno = f->createError;
    return true;
}

ssize_t Pread(PreadFn real, int fd, void *buffer, size_t count, off_t offset) {
    IoFaults *f = armed;
    const ssize_t got = real(fd, buffer, count, offset);
    // The cut comes after the first read has its bytes, so only later reads meet the shorter file.
    // pread and pread64 share this count.
    if (f && f->reads++ == 0 && !f->shrinkPath.empty()) ::truncate(f->shrinkPath.c_str(), off_t(f->shrinkTo));
    return got;
}

}  // namespace

InjectIoFaults::InjectIoFaults(IoFaults &faults) { armed = &faults; }
InjectIoFaults::~InjectIoFaults() { armed = nullptr; }

}  // namespace lumetta::test

using lumetta::test::armed;

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t count) {
    static const auto real = lumetta::test::Next<lumetta::test::WriteFn>("write");
    lumetta::test::IoFaults *f = armed;
    if (f) {
        // Raised before comparing, so failWrite 1 hits the first call and 0 matches none.
        if (++f->writes == f->failWrite) {
            errno = f->writeError;
            return -1;
        }
        // A short write: with maxWrite 10, a caller with 25 bytes has to loop through 10, 10 and
        // 5, and each turn counts towards failWrite.
        if (f->maxWrite && count > f->maxWrite) count = f->maxWrite;
    }
    return real(fd, buffer, count);
}

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) {
    static const auto real = lumetta::test::Next<lumetta::test::RenameFn>("rename");
    if (lumetta::test::RenameFails()) return -1;
    return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromFolder, const char *from, int toFolder,
                                                                const char *to) {
    static const auto real = lumetta::test::Next<lumetta::test::RenameAtFn>("renameat");
    if (lumetta::test::RenameFails()) return -1;
    return real(fromFolder, from, toFolder, to);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    static const auto real = lumetta::test::Next<lumetta::test::PreadFn>("pread");
    return lumetta::test::Pread(real, fd, buffer, count, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    static const auto real = lumetta::test::Next<lumetta::test::PreadFn>("pread64");
    return lumetta::test::Pread(real, fd, buffer, count, offset);
}

extern "C" __attribute__((visibility("default"))) int openat(int folder, const char *path, int flags, ...) {
    static const auto real = lumetta::test::Next<lumetta::test::OpenAtFn>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    // Refused before the real call, so no file is created.
    if (lumetta::test::CreateFails(flags)) return -1;
    return real(folder, path, flags, mode);
}
