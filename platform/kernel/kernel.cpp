// The kernel calls the library makes, on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel_engine.h"

extern "C" {

BOOL WINAPI DeleteFileW(const WCHAR *fileName) {
    std::string path;
    if (!lumetta::kernel::Utf16ToPathBytes(fileName, &path) || path.empty()) return FALSE;
    // Files only, as on Windows, where nothing else can be deleted this way:
    // a FIFO, a device node, or a link to one of them (or to a folder, or to
    // nothing) where a file was expected stays where it is.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
    return ::unlink(path.c_str()) == 0 ? TRUE : FALSE;
}

int WINAPI lstrlenW(const WCHAR *string) {
    if (!string) return 0;
    int n = 0;
    while (string[n] && n < 0x7fffffff) ++n;
    return n;
}
}
