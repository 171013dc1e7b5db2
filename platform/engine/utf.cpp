// UTF-16 to UTF-8 for the paths and texts the flat interface receives.
#include <new>

#include "engine.h"

namespace lumetta::engine {

// Builds the bytes in a local string and hands them over only at the end, so a false return leaves
// *out as it was. Empty text succeeds and gives an empty string.
bool Utf16ToUtf8(const WCHAR *text, std::string *out) {
    if (!text || !out) return false;
    std::string result;
    try {
        for (size_t i = 0; text[i]; ++i) {
            uint32_t c = text[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                const uint32_t low = text[i + 1];  // the NUL terminator is never a low surrogate
                if (low < 0xDC00 || low > 0xDFFF) return false;
                // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                // Steps over the low half, which the next pass would otherwise refuse as unpaired.
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                return false;
            }
            if (c < 0x80) {
                result += char(c);
            } else if (c < 0x800) {
                result += char(0xC0 | (c >> 6));
                result += char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                // U+20AC becomes E2 82 AC.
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
        // Running out of memory looks the same to the caller as ill-formed text.
        return false;
    }
    *out = std::move(result);
    return true;
}

}  // namespace lumetta::engine
