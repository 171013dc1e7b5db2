// JPEG files written with libjpeg directly, for tests that need colour
// spaces, markers, sampling or scan scripts the encoder under test never
// writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace lumetta::test {

struct JpegWriteOptions {
    J_COLOR_SPACE in = JCS_RGB;
    J_COLOR_SPACE file = JCS_YCbCr;
    bool adobe = true;
    bool fullChroma = true;    // every component at full resolution; else libjpeg's 4:2:0
    int lumaH = 0, lumaV = 0;  // when set: the first component's sampling factors, the others' 1 x 1
    int quality = 95;
    bool progressive = false;  // libjpeg's own progressive script
    bool arithmetic = false;   // arithmetic coding instead of Huffman's
    const std::vector<uint8_t> *icc = nullptr;
    const std::vector<jpeg_scan_info> *scans = nullptr;  // a scan script of one's own
    int restartInterval = 0;   // MCUs between restart markers; 0: none
};

// w x h pixels of `components` bytes; row(y) gives row y. Empty when
// libjpeg refuses.
std::vector<uint8_t> WriteJpegRows(int w, int h, int components, const std::function<const uint8_t *(int)> &row,
                                   const JpegWriteOptions &options);

}  // namespace lumetta::test
