// The JPEG encoder (jpeg_write.cpp), for the codec's table.
#pragma once

#include <vector>

#include "codec/codec.h"

namespace lumetta::codec {

// A whole surface, with optimal Huffman tables, into *out.
Result EncodeJpeg(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                  std::vector<uint8_t> *out);

// Rows as `rows` hands them out, to `out` as the file is made.
Result EncodeJpegRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out);

}  // namespace lumetta::codec
