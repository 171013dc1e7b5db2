// Quarter turns and mirrors of a JPEG file done on its DCT coefficients, so
// that turning a photograph loses nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "engine.h"

namespace lumetta::engine {

// Turns the JPEG file in `src` by RotateFlipType code 0..7 without decoding
// it and writes the new file into *out, stating dpiX x dpiY. Ok only when
// the turn is exact: every edge block it moves is whole (else the result
// would need trimming or re-encoding), the file is plain YCbCr or grey and
// carries no colour profile (whose colours the decoding path converts). Any
// other answer means "take the decoding path".
Status TurnJpegLosslessly(ByteSource &src, int rotateFlipType, float dpiX, float dpiY,
                          std::vector<uint8_t> *out);

}  // namespace lumetta::engine
