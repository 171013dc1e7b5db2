// A JPEG file recompressed into JPEG XL without loss, for the engine's save
// of a JPEG that has not been decoded (libjxl, loaded on first use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace lumetta::codec {

// A JPEG file's bytes recompressed without loss: its DCT coefficients and
// what is needed to restore the original file bit for bit. Unsupported for
// JPEG files libjxl can't carry so (arithmetic coding, 12-bit, CMYK and
// the like); the caller then encodes the pixels instead. `pixels` is the
// JPEG's width times height, as its header read found.
Result RecompressJpegToJxl(const uint8_t *jpeg, size_t size, uint64_t pixels, std::vector<uint8_t> *out);

}  // namespace lumetta::codec
