// PNG row filters, shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumetta::codec::png {

// Whether this processor has SSSE3 and SSE4.1 (asked once).
bool HasSse41();

// Reverses one row's filter in place. `prev` is the unfiltered row above;
// for the first row it points at zeros. False for an unknown filter byte.
bool Unfilter(uint8_t filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp);

// Two consecutive rows (each its filter byte first; `prev` is the
// unfiltered pixels above the first), unfiltered in place as Unfilter does
// one after the other; how many of them are good (a bad filter byte ends
// the rows there).
int UnfilterTwo(uint8_t *first, uint8_t *second, const uint8_t *prev, size_t n, size_t bpp);

// Filter `filter` (0..4) of one row into out[0..n), `bpp` bytes a pixel.
// `row` and `prev` (the row above, zeros for the first) have bpp zero bytes
// before their first pixel. Returns the filtered row's sum of magnitudes
// (bytes taken as signed).
uint64_t FilterRow(int filter, const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, uint8_t *out);

}  // namespace lumetta::codec::png
