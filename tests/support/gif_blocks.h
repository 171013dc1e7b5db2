// Building GIF files byte by byte for tests that write LZW data by hand.
#pragma once

#include <algorithm>
#include <cstdint>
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

}  // namespace lumetta::test
