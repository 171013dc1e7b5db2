// Writing bitmap files: the BMP codec's encoders, apart from its reader.
#pragma once

#include <vector>

#include "codec/codec.h"

namespace lumetta::codec {

// Writes the rows a source hands out as a bottom-up bitmap, each row put
// in its place as it comes (the sink must place bytes: Unsupported, before
// any byte, when it can't). 24-bit until a translucent pixel shows; the
// file is then written again from the top as 32-bit with alpha.
Result EncodeBmpRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out);

// The same over a surface's rows, into memory.
Result EncodeBmp(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                 std::vector<uint8_t> *out);

}  // namespace lumetta::codec
