// Building PNG files byte by byte for tests that craft damaged or hostile
// ones: big-endian words and chunks with their CRC.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace lumetta::test {

inline void Put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Appends a chunk of this type and data, with its CRC.
inline void Chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data) {
    Put32(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    Put32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

}  // namespace lumetta::test
