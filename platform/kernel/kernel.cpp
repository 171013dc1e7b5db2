// The kernel calls the library makes, on POSIX systems.
#include <unistd.h>

#include <string>

#include "engine.h"
#include "kernel_engine.h"

extern "C" {

BOOL WINAPI DeleteFileW(const WCHAR *fileName) {
    std::string path;
    if (!lumetta::engine::Utf16ToPathBytes(fileName, &path) || path.empty()) return FALSE;
    return ::unlink(path.c_str()) == 0 ? TRUE : FALSE;
}

int WINAPI lstrlenW(const WCHAR *string) {
    if (!string) return 0;
    int n = 0;
    while (string[n] && n < 0x7fffffff) ++n;
    return n;
}
}
