// The frame table of an animated WebP, read from its chunk headers without
// decoding a pixel and without holding the file: its ANMF chunks, their
// durations and the loop count. A still file is one frame.
#include <cstring>

#include "codecs.h"

namespace lumetta::codec {

using enum Code;

Result ReadWebpFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
    *out = FrameTable();
    uint8_t head[30];
    size_t got = 0;
    if (!src.ReadAt(0, sizeof head, head, &got)) return Io;
    // Only the extended form with its animation flag holds frames.
    if (got < 30 || std::memcmp(head + 12, "VP8X", 4) != 0 || !(head[20] & 0x02)) return Ok;
    out->count = 0;
    const uint64_t canvas = uint64_t(info.width) * uint64_t(info.height);
    uint64_t pixels = 0;
    for (uint64_t at = 12;;) {
        uint8_t chunk[8 + 16];
        if (!src.ReadAt(at, sizeof chunk, chunk, &got)) return Io;
        if (got < 8) break;
        const uint32_t length = uint32_t(chunk[4]) | uint32_t(chunk[5]) << 8 | uint32_t(chunk[6]) << 16 |
                                uint32_t(chunk[7]) << 24;
        if (std::memcmp(chunk, "ANIM", 4) == 0 && length >= 6 && got >= 14) {
            out->loopCount = int(chunk[12]) | int(chunk[13]) << 8;
        } else if (std::memcmp(chunk, "ANMF", 4) == 0 && length >= 16 && got >= 24) {
            ++out->count;
            pixels += canvas;
            if (out->count > kMaxFrames || pixels > kMaxFramePixels) return TooLarge;
            // A frame's duration is in milliseconds, 24 bits.
            const uint32_t ms = uint32_t(chunk[20]) | uint32_t(chunk[21]) << 8 | uint32_t(chunk[22]) << 16;
            try {
                out->delays.push_back(int((ms + 5) / 10));
            } catch (...) {
                return NoMemory;
            }
        }
        at += 8 + uint64_t(length) + (length & 1);
    }
    if (out->count == 0) *out = FrameTable();
    return Ok;
}

}  // namespace lumetta::codec
