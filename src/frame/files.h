// File-system steps of the frame, one implementation per operating system.
#pragma once

#include <string>

#include "graphics/graphics.h"

namespace lumetta::fs {

using WString = std::basic_string<WCHAR>;

// Creates a new empty file; false when it exists already or can't be made.
bool CreateNew(const WCHAR *path);
// Moves `from` over `to` in one step. An existing `to` is replaced and its
// permission bits carry over to the new file.
bool Replace(const WCHAR *from, const WCHAR *to);
// Removes a file (missing counts as removed).
void Remove(const WCHAR *path);
// True when both name the same existing file.
bool SameFile(const WCHAR *a, const WCHAR *b);
// A random 64-bit value for unique names.
unsigned long long RandomBits();

}  // namespace lumetta::fs
