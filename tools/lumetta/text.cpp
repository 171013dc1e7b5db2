// Text on the command line: UTF-8 arguments and file names to the UTF-16
// the library takes and back, and the numbers an argument may hold.
#include "text.h"

#include <cstdint>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace lumetta::cli {

static_assert(sizeof(lumetta_char) == sizeof(char16_t));

namespace {

void AppendUtf16(uint32_t cp, std::u16string *out) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(char16_t(0xD800 + (cp >> 10)));
        out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out->push_back(char16_t(cp));
    }
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one (overlong forms, surrogate code points, values
// above U+10FFFF, a truncated sequence and a NUL all count as ill-formed).
size_t DecodeUtf8(const unsigned char *s, size_t n, size_t i, uint32_t *cp) {
    unsigned char b = s[i];
    int extra;
    if (b == 0) return 0;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        *cp = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
        *cp = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
        *cp = b & 0x07, extra = 3;
    } else {
        return 0;
    }
    for (int k = 1; k <= extra; ++k) {
        if (i + size_t(k) >= n || (s[i + size_t(k)] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (s[i + size_t(k)] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (*cp < kMin[extra] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return size_t(extra) + 1;
}

}  // namespace

bool Utf8ToUtf16(const std::string &in, std::u16string *out) {
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    for (size_t i = 0; i < in.size();) {
        uint32_t cp = 0;
        size_t length = DecodeUtf8(s, in.size(), i, &cp);
        if (length == 0) return false;
        AppendUtf16(cp, out);
        i += length;
    }
    return true;
}

#if !defined(_WIN32)
namespace {

// A file name's bytes to UTF-16: valid UTF-8 converts as text, and every
// other byte 0x80..0xFF becomes the lone surrogate U+DC80..U+DCFF. False for
// an embedded NUL, which no name can hold.
bool NameToUtf16(const std::string &in, std::u16string *out) {
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    for (size_t i = 0; i < in.size();) {
        uint32_t cp = 0;
        size_t length = DecodeUtf8(s, in.size(), i, &cp);
        if (length > 0) {
            AppendUtf16(cp, out);
            i += length;
        } else if (s[i] >= 0x80) {
            out->push_back(char16_t(0xDC00 + s[i]));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace
#endif

#if defined(_WIN32)
std::string WideToUtf8(const std::wstring &w) {
    if (w.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), size, nullptr, nullptr);
    return out;
}
fs::path PathFromArg(const std::string &arg) {
    std::u16string wide;
    Utf8ToUtf16(arg, &wide);
    return fs::path(std::wstring(wide.begin(), wide.end()));
}
std::u16string PathToUtf16(const fs::path &path) {
    const std::wstring &w = path.native();
    return std::u16string(w.begin(), w.end());
}
std::string Shown(const fs::path &path) { return WideToUtf8(path.native()); }
#else
fs::path PathFromArg(const std::string &arg) { return fs::path(arg); }
std::u16string PathToUtf16(const fs::path &path) {
    std::u16string out;
    NameToUtf16(path.native(), &out);
    return out;
}
std::string Shown(const fs::path &path) { return path.native(); }
#endif

const lumetta_char *Wide(const std::u16string &text) { return reinterpret_cast<const lumetta_char *>(text.c_str()); }

bool ParseInteger(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') negative = true, ++i;
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > (int64_t(1) << 33)) return false;  // far beyond any 32-bit range
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

bool ParseSize(const std::string &text, int32_t *width, int32_t *height) {
    int64_t w = 0, h = 0;
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        if (!ParseInteger(text, 1, INT32_MAX, &w)) return false;
        h = w;
    } else if (!ParseInteger(text.substr(0, x), 1, INT32_MAX, &w) ||
               !ParseInteger(text.substr(x + 1), 1, INT32_MAX, &h)) {
        return false;
    }
    *width = int32_t(w), *height = int32_t(h);
    return true;
}

}  // namespace lumetta::cli
