// The kernel calls the library makes, for systems other than Windows, and
// the UTF-16 conversion they and the engine share.
#pragma once

#include <string>

#include "gdiplus_engine.h"

namespace lumetta::kernel {

// Converts NUL-terminated UTF-16 to UTF-8; false for null or ill-formed text.
bool Utf16ToUtf8(const WCHAR *text, std::string *out);
// A file name in UTF-16 as the bytes that name it on this system, which
// need not be UTF-8: a lone U+DC80..U+DCFF gives back the byte 0x80..0xFF it
// escapes. Any other lone surrogate, and null or ill-formed text, fails.
bool Utf16ToPathBytes(const WCHAR *path, std::string *out);

}  // namespace lumetta::kernel

extern "C" {
// Removes a file; nonzero on success.
BOOL WINAPI DeleteFileW(const WCHAR *fileName);
// Length of a NUL-terminated UTF-16 string in code units; 0 for nullptr.
int WINAPI lstrlenW(const WCHAR *string);
}
