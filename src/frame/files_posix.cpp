// File-system steps on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "kernel_engine.h"
#include "frame/files.h"

namespace lumetta::fs {

namespace {
// A path that converts to nothing counts as a failure too, so the callers below stop before using
// an empty name.
bool NativePath(const WCHAR *path, std::string *out) { return engine::Utf16ToPathBytes(path, out) && !out->empty(); }
}  // namespace

bool CreateNew(const WCHAR *path) {
    std::string p;
    if (!NativePath(path, &p)) return false;
    // O_EXCL makes the existence check and the creation one step, so two writers can't reserve the
    // same name.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool Replace(const WCHAR *from, const WCHAR *to) {
    std::string f, t;
    if (!NativePath(from, &f) || !NativePath(to, &t)) return false;
    struct stat st;
    // The chmod comes before the rename, since afterwards the target would briefly show the new
    // file's own bits; a mode of 0100640 passes on 0640.
    if (::stat(t.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;  // never replace a directory or a device
        ::chmod(f.c_str(), st.st_mode & 07777);
    }
    return ::rename(f.c_str(), t.c_str()) == 0;
}

void Remove(const WCHAR *path) { DeleteFileW(path); }

bool SameFile(const WCHAR *a, const WCHAR *b) {
    std::string pa, pb;
    if (!NativePath(a, &pa) || !NativePath(b, &pb)) return false;
    struct stat sa, sb;
    if (::stat(pa.c_str(), &sa) != 0 || ::stat(pb.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within a device, so both must match; stat follows symbolic
    // links, so a link and its file compare equal.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

unsigned long long RandomBits() {
    // Seeded once per thread, so no lock is needed; the process id goes into the upper 32 bits.
    thread_local std::mt19937_64 generator{std::random_device{}() ^
                                           (static_cast<unsigned long long>(::getpid()) << 32)};
    return generator();
}

}  // namespace lumetta::fs
