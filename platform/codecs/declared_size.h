// What an image file may declare for the bytes it holds.
//
// A header can claim any size in a few bytes. A header read refuses a size
// only when the file's bytes could not make it even at its coding's
// greatest expansion; everything else is decoded, and what a decode costs
// is held by streaming its rows and by budgets, not by refusing it. Codings
// without a useful bound (the fax codings, lossless WebP, VP8's skipped
// macroblocks, HEVC, progressive JPEG's end-of-band runs) are held to the
// pixel and side limits alone.
//
// An uncompressed file cut short is still decoded as far as it goes, as
// long as it holds a fair part of its image.
#pragma once

#include <cstdint>

namespace lumetta::codec {

// Any file may declare up to this many pixels (a 64 MB surface) however
// few bytes of its pixel data it holds.
inline constexpr uint64_t kPixelsWithoutProof = uint64_t(1) << 24;  // 4096 x 4096

// The least part of its uncompressed pixel data a cut-short file must hold
// (one eighth) once it declares more than kPixelsWithoutProof pixels.
inline constexpr uint64_t kLeastPartHeld = 8;

// Deflate's greatest expansion: a length-258 match in as little as two bits.
inline constexpr uint64_t kDeflateExpansion = 1032;

// True when `declared` bytes can come out of `bytes` bytes of a coding
// whose greatest expansion is `expansion` to 1.
inline bool ExpandsTo(uint64_t bytes, uint64_t expansion, uint64_t declared) {
    return declared / expansion <= bytes;
}

// The most symbols (bytes, or pixels of one index each) `bytes` bytes of
// LZW data can stand for, when its codes have at least `leastCodeBits` and
// at most 12 bits and its table holds `tableSize` entries: the k-th code
// after a clear names a string of at most k symbols (each code adds one
// entry, one symbol longer than the longest before it), never more than
// the table holds, and codes past a full table have all 12 bits.
inline uint64_t LzwMostSymbols(uint64_t bytes, int leastCodeBits, uint64_t tableSize) {
    const uint64_t codes = bytes * 8 / uint64_t(leastCodeBits);
    if (codes <= tableSize) return codes * (codes + 1) / 2;
    return tableSize * (tableSize + 1) / 2 + bytes * 8 / 12 * tableSize;
}

// True when `present` bytes of an uncompressed pixel array of `declared`
// bytes are enough to be worth decoding (or the image is small).
inline bool EnoughUncompressed(uint64_t pixels, uint64_t declared, uint64_t present) {
    if (pixels <= kPixelsWithoutProof) return true;
    return declared / kLeastPartHeld <= present;
}

}  // namespace lumetta::codec
