// Walking a JPEG file's marker segments in memory, without libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetta::codec {

inline uint16_t ReadBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Calls visit(marker, at, length) for each marker segment of the file from
// its start (at: the segment's first byte, length: what its length field
// says), stepping over each scan's coded data, until visit returns false,
// the end of the image, or bytes that don't parse.
template <class Visit>
inline void WalkSegments(const uint8_t *data, size_t size, Visit visit) {
    size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9) return;  // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        const size_t length = ReadBe16(data + at + 2);
        if (length < 2 || !visit(marker, at, length)) return;
        at += 2 + length;
        if (marker != 0xDA) continue;
        // The coded data runs to the next marker that is neither a stuffed
        // zero nor a restart marker.
        while (at + 1 < size && !(data[at] == 0xFF && data[at + 1] != 0 && (data[at + 1] < 0xD0 || data[at + 1] > 0xD7)))
            ++at;
    }
}

}  // namespace lumetta::codec
