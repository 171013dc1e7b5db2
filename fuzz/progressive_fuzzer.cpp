// libFuzzer entry point for the progressive JPEG decoder of reduced sizes
// and of full size by bands (every file sent down that road, two iMCU rows
// a band), held against libjpeg reading the same bytes. For a progressive
// file of at most 2048 x 2048 pixels, at 1/1, 1/2, 1/4 and 1/8:
//  - the answer is one of the codes and agrees with what came out (a
//    surface of exactly the reduced size, every pixel read, or none);
//  - it refuses what libjpeg refuses and decodes what libjpeg decodes
//    (apart from files whose scans run past the scan budget, which are not
//    read beyond it, files whose data runs out inside a scan's header or
//    tables, which show the scans before, and files libjpeg warns about more
//    often than the codec allows, which its libjpeg road refuses);
//  - its rows with data are, to the bit, libjpeg's scaled decode of the
//    file's coefficients with those the reduced decode does not keep set to
//    zero (files without an embedded profile, whose colours it converts,
//    and whose coefficients are those of a picture), and its other rows are
//    the missing-row grey.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "jpeg_libjpeg.h"
#include "jpeg_progressive.h"
#include "missing_rows.h"
#include "support/jpeg_reference.h"

namespace {

using namespace lumetta::codec;

constexpr uint64_t kMaxFuzzPixels = uint64_t(2048) * 2048;
// The budget of scan blocks a file of this size can't reach (the codec's
// is at least 2^24 blocks); a file that might is not held against libjpeg's
// reading of all its scans.
constexpr uint64_t kSurelyWithinBudget = uint64_t(1) << 24;
// Warnings the codec's libjpeg road allows a file.
constexpr int kWarningsAllowed = 1000;

[[noreturn]] void Fail(const char *what, int shrink, Result r, int x = -1, int y = -1) {
    std::fprintf(stderr, "progressive jpeg at 1/%d: %s (answered %s, %d rows; at %d,%d)\n", shrink, what,
                 CodeName(r.code()), r.rows(), x, y);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    libjpeg::SetBandThresholdsForTesting(1, 1);
    // The files the codec takes, of a size that leaves time for the rest.
    {
        std::unique_ptr<ByteSource> src = MemorySource(data, size);
        std::unique_ptr<Decoder> decoder;
        if (!src || !kJpegCodec.Open(&src, &decoder).ok()) return 0;
        const ImageInfo &info = decoder->Info();
        if (uint64_t(info.width) * uint64_t(info.height) > kMaxFuzzPixels) return 0;
    }
    const std::vector<uint8_t> file(data, data + size);
    for (int shrink : {1, 2, 4, 8}) {
        const lumetta::test::ScaledReading lib = lumetta::test::LibjpegScaled(file, shrink);
        if (lib.width == 0 || !lib.progressive) return 0;  // no header, or not this decoder's

        ByteSource src;
        src.OpenMemory(data, size);
        Surface s;
        const Result r = DecodeProgressiveJpeg(src, shrink, 0, &s);
        const bool delivered = r.delivered();
        if (delivered) {
            if (s.empty() || s.width != lib.width || s.height != lib.height || s.stride < size_t(s.width) * 4)
                Fail("a surface of another size", shrink, r, s.width, s.height);
            if (r == Code::Incomplete && (r.rows() < 0 || r.rows() > s.height)) Fail("rows out of range", shrink, r);
            uint32_t sum = 0;
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) sum += s.row(y)[x];
            volatile uint32_t sink = sum;
            (void)sink;
        } else if (!s.empty()) {
            Fail("a surface with a refusal", shrink, r);
        }
        if (r == Code::Unsupported || r == Code::NoMemory || r == Code::TooLarge) continue;

        const bool withinBudget = uint64_t(lib.scans) * lib.blocks < kSurelyWithinBudget;
        if (!lib.ok) {
            // (Data that runs out inside a scan's header or tables ends the
            // picture with the scans before, where libjpeg gives up.)
            if (delivered && withinBudget && !lib.ended) Fail("decoded what libjpeg refuses", shrink, r);
            continue;
        }
        if (lib.countedWarnings > kWarningsAllowed) continue;
        if (!delivered) Fail("refused what libjpeg decodes", shrink, r);
        if (!withinBudget || lib.profile) continue;

        bool real = false;
        const std::vector<uint8_t> kept = lumetta::test::KeptCoefficientsOnly(file, shrink, &real);
        // Coefficients a sequential file can't hold, or no picture makes
        // (where libjpeg's SIMD and C transforms part).
        if (kept.empty() || !real) continue;
        const lumetta::test::ScaledReading ref = lumetta::test::LibjpegScaled(kept, shrink);
        if (!ref.ok || ref.width != s.width || ref.height != s.height) continue;
        const int rows = r == Code::Incomplete ? r.rows() : s.height;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const uint32_t ours = s.row(y)[x];
                if (y >= rows) {
                    if (ours != kMissingPixel) Fail("a row without data not grey", shrink, r, x, y);
                    continue;
                }
                uint32_t theirs;
                std::memcpy(&theirs, ref.bgra.data() + (size_t(y) * ref.width + x) * 4, 4);
                if (ours != theirs) Fail("a pixel unlike libjpeg's of the kept coefficients", shrink, r, x, y);
            }
    }
    return 0;
}
