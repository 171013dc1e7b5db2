// The two kernel calls the library makes, for systems other than Windows.
#pragma once

#include "gdiplus_engine.h"

extern "C" {
// Removes a file; nonzero on success.
BOOL WINAPI DeleteFileW(const WCHAR *fileName);
// Length of a NUL-terminated UTF-16 string in code units; 0 for nullptr.
int WINAPI lstrlenW(const WCHAR *string);
}
