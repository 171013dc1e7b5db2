// The two kernel calls the library makes, for systems other than Windows.
#pragma once

#include <string>

#include "gdiplus_engine.h"

namespace lumetta::engine {

// A file name in UTF-16 as the bytes that name it on this system, which
// need not be UTF-8: a lone U+DC80..U+DCFF gives back the byte 0x80..0xFF it
// escapes. Any other lone surrogate, and null or ill-formed text, fails.
bool Utf16ToPathBytes(const WCHAR *path, std::string *out);

}  // namespace lumetta::engine

extern "C" {
// Removes a file; nonzero on success.
BOOL WINAPI DeleteFileW(const WCHAR *fileName);
// Length of a NUL-terminated UTF-16 string in code units; 0 for nullptr.
int WINAPI lstrlenW(const WCHAR *string);
}
