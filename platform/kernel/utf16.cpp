// UTF-16 to UTF-8 for the paths and texts the flat interface receives.
#include <cstdint>
#include <new>

#include "kernel_engine.h"

namespace lumetta::kernel {

namespace {

// With `byteEscapes`, a lone low surrogate U+DC80..U+DCFF stands for the
// single byte 0x80..0xFF of a file name that is not UTF-8 (the convention
// hosts such as Python use for undecodable bytes); every other lone
// surrogate is still ill-formed.
bool Convert(const WCHAR *text, std::string *out, bool byteEscapes) {
    if (!text || !out) return false;
    std::string result;
    try {
        for (size_t i = 0; text[i]; ++i) {
            uint32_t c = text[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                const uint32_t low = text[i + 1];  // the NUL terminator is never a low surrogate
                if (low < 0xDC00 || low > 0xDFFF) return false;
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                if (!byteEscapes || c < 0xDC80 || c > 0xDCFF) return false;
                result += char(c - 0xDC00);
                continue;
            }
            if (c < 0x80) {
                result += char(c);
            } else if (c < 0x800) {
                result += char(0xC0 | (c >> 6));
                result += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                result += char(0xE0 | (c >> 12));
                result += char(0x80 | ((c >> 6) & 0x3F));
                result += char(0x80 | (c & 0x3F));
            } else {
                result += char(0xF0 | (c >> 18));
                result += char(0x80 | ((c >> 12) & 0x3F));
                result += char(0x80 | ((c >> 6) & 0x3F));
                result += char(0x80 | (c & 0x3F));
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    *out = std::move(result);
    return true;
}

}  // namespace

bool Utf16ToUtf8(const WCHAR *text, std::string *out) { return Convert(text, out, false); }

bool Utf16ToPathBytes(const WCHAR *path, std::string *out) { return Convert(path, out, true); }

}  // namespace lumetta::kernel
