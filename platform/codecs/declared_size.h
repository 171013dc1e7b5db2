// What an image file may declare for the bytes it holds.
//
// A header can claim any size in a few bytes; decoding it costs a surface of
// that size and time in proportion to it. Any file may declare up to
// kPixelsWithoutProof pixels (a 64 MB surface); beyond that a header read
// refuses an image its file can't hold: more pixels than the format's
// greatest expansion gets from the bytes there are. A cut-short file is still
// decoded as far as it goes, as long as it holds a fair part of its image.
#pragma once

#include <cstdint>

namespace lumetta::codec {

inline constexpr uint64_t kPixelsWithoutProof = uint64_t(1) << 24;  // 4096 x 4096

// The least part of its uncompressed pixel data a cut-short file must hold
// (one eighth) once it declares more than kPixelsWithoutProof pixels.
inline constexpr uint64_t kLeastPartHeld = 8;

// True when `pixels` can come from `bytes` bytes of data at most
// `pixelsPerByte` pixels a byte (or the image is small enough not to ask).
inline bool PixelsFitBytes(uint64_t pixels, uint64_t bytes, uint64_t pixelsPerByte) {
    if (pixels <= kPixelsWithoutProof) return true;
    return (pixels + pixelsPerByte - 1) / pixelsPerByte <= bytes;
}

// True when `present` bytes of an uncompressed pixel array of `declared`
// bytes are enough to be worth decoding (or the image is small).
inline bool EnoughUncompressed(uint64_t pixels, uint64_t declared, uint64_t present) {
    if (pixels <= kPixelsWithoutProof) return true;
    return declared / kLeastPartHeld <= present;
}

}  // namespace lumetta::codec
