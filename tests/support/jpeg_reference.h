// libjpeg's own readings of a JPEG file, to hold a decoder against: its
// scaled decode, and its coefficients with those a reduced decode leaves
// out set to zero.
#pragma once

#include <cstdint>
#include <vector>

namespace lumetta::test {

struct ScaledReading {
    bool ok = false;  // libjpeg decoded the file (no fatal error)
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;  // B, G, R, 255 a pixel
    // What libjpeg said on the way.
    int warnings = 0;          // every warning
    int countedWarnings = 0;   // those the codec counts against a file: not a refinement out of order, none
                               // once the data broke off
    bool cut = false;          // the coded data met a marker other than a restart where it needed more
    bool ended = false;        // the data ran out
    bool progressive = false;
    bool profile = false;      // an ICC profile is embedded
    int scans = 0;             // scans read
    uint64_t blocks = 0;       // blocks of all components (one scan of each)
};

// libjpeg's decode at 1/shrink as the codec asks for it (accurate
// transform, fancy upsampling), CMYK converted without a profile.
ScaledReading LibjpegScaled(const std::vector<uint8_t> &file, int shrink);

// The file's coefficients as libjpeg reads them, every coefficient a
// decode at 1/shrink does not keep set to zero (all but the lowest n x n
// of each block, n the size libjpeg transforms the component at), written
// again as a sequential file. Empty when libjpeg refuses either step.
// *real, when given, says whether the kept coefficients of every block,
// dequantised, are within what a transform of 8-bit samples makes (beyond,
// libjpeg's SIMD transforms saturate where its C ones wrap).
std::vector<uint8_t> KeptCoefficientsOnly(const std::vector<uint8_t> &file, int shrink, bool *real = nullptr);

}  // namespace lumetta::test
