// TIFF files written with libtiff directly, for tests that need layouts,
// compressions or tiles the encoder under test never writes.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>

namespace lumetta::test {

// Opens `path` for writing with libtiff's messages silenced; null when it
// can't.
TIFF *CreateTiff(const std::string &path);

// The fields every directory states: size, samples and their depth, their
// meaning, the compression, samples interleaved.
void SetTiffLayout(TIFF *t, uint32_t w, uint32_t h, uint16_t bits, uint16_t samples, uint16_t photometric,
                   uint16_t compression);

}  // namespace lumetta::test
