// Text on the command line: arguments and file names as the library takes
// them (NUL-terminated UTF-16) and as messages show them, and numbers.
//
// On POSIX systems a file name is bytes: valid UTF-8 converts as text, and
// every other byte 0x80..0xFF travels as the lone surrogate U+DC80..U+DCFF,
// which the library turns back into that byte. Other text (a captcha's
// text, a font name) must be valid UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lumetta.h"

namespace lumetta::cli {

namespace fs = std::filesystem;

// Strict UTF-8 to UTF-16, for text: false on anything ill-formed.
bool Utf8ToUtf16(const std::string &in, std::u16string *out);
#if defined(_WIN32)
std::string WideToUtf8(const std::wstring &w);
#endif

// A path as this system names it (bytes on POSIX, UTF-16 on Windows), from
// a command-line argument and back to UTF-16 for the library and UTF-8 (or
// the bytes) for messages.
fs::path PathFromArg(const std::string &arg);
std::u16string PathToUtf16(const fs::path &path);
std::string Shown(const fs::path &path);

// The library's view of a UTF-16 string.
const lumetta_char *Wide(const std::u16string &text);

// Decimal digits with an optional leading minus sign, nothing else: no
// spaces, no plus sign, no hexadecimal, no trailing text; lo..hi.
bool ParseInteger(const std::string &text, int64_t lo, int64_t hi, int64_t *out);
// "N" or "WxH", each 1..2^31-1.
bool ParseSize(const std::string &text, int32_t *width, int32_t *height);

}  // namespace lumetta::cli
