// Building GIF files byte by byte for tests that write LZW data by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetta::test {

// Appends `data` as an image's data sub-blocks (at most 255 bytes each),
// the empty block that ends them, and the trailer.
inline void AppendSubBlocksAndTrailer(std::vector<uint8_t> &gif, const std::vector<uint8_t> &data) {
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        gif.push_back(uint8_t(n));
        gif.insert(gif.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    gif.push_back(0);
    gif.push_back(';');
}

// A valid GIF of w x h pixels, all of palette index 1 (red), in the
// smallest LZW form there is: after each clear, codes for ever longer runs
// (each the entry just being defined), so 256 million pixels take some
// 200 KB and are written in a blink. Its rows are all alike, so the same
// data serves an interlaced frame.
inline std::string FlatGif(int w, int h, bool interlaced = false) {
    std::string lzw;
    uint32_t acc = 0;
    int bits = 0, width = 3, next = 6;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        for (bits += width; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(char(acc & 0xFF));
    };
    // After every code but the first after a clear the reader adds an entry
    // and widens its codes when the table reaches the next power of two.
    auto added = [&] {
        ++next;
        if (next == (1 << width) && width < 12) ++width;
    };
    uint64_t left = uint64_t(w) * uint64_t(h);
    while (left > 0) {
        width = 3, next = 6;
        put(4);  // clear
        put(1);  // one pixel
        --left;
        // Entry 6 + k is a run of k + 2 pixels.
        while (left > 0 && next < 4096) {
            const uint64_t run = uint64_t(next - 6) + 2;
            if (run > left) {
                put(left == 1 ? 1 : int(6 + left - 2));
                left = 0;
                break;
            }
            put(next);
            left -= run;
            added();
        }
    }
    put(5);  // end of information
    if (bits) lzw.push_back(char(acc & 0xFF));

    std::string out = "GIF89a";
    auto le16 = [&](int v) {
        out.push_back(char(v & 0xFF));
        out.push_back(char(v >> 8));
    };
    le16(w), le16(h);
    out += std::string("\xF0\x00\x00", 3);                   // a global palette of 2
    out += std::string("\x00\x00\x00\xFF\x00\x00", 6);       // black, red
    out.push_back(',');
    le16(0), le16(0), le16(w), le16(h);
    out.push_back(interlaced ? '\x40' : '\0');
    out.push_back('\x02');  // minimum code size
    for (size_t i = 0; i < lzw.size(); i += 255) {
        const size_t n = std::min<size_t>(255, lzw.size() - i);
        out.push_back(char(n));
        out.append(lzw, i, n);
    }
    out.push_back('\0');
    out.push_back(';');
    return out;
}

}  // namespace lumetta::test
