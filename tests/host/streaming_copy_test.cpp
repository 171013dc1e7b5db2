// A format copy of a large JPEG or PNG to JPEG goes from decoder to encoder
// a strip of rows at a time: it runs in a child process under an
// address-space limit that the 8000 x 8000 image's pixels alone (256 MB)
// would exceed four times over, and writes the picture it was given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"
#include "support/png_chunks.h"

using namespace lumetta::test;

namespace {

constexpr int kSide = 8000;
constexpr uint64_t kAddressSpace = 64ull << 20;

// Row y of the picture: a horizontal ramp whose colour changes with y, in
// bands of 500 rows, so that a row out of place or out of order shows.
void RowOf(int y, std::vector<uint8_t> *row) {
    row->resize(size_t(kSide) * 3);
    const int band = y / 500;
    for (int x = 0; x < kSide; ++x) {
        uint8_t *p = row->data() + size_t(x) * 3;
        p[0] = uint8_t(x / 32);
        p[1] = uint8_t(band * 16);
        p[2] = uint8_t(255 - band * 16);
    }
}

std::string BigJpeg(const std::string &path) {
    std::vector<uint8_t> row;
    JpegWriteOptions options;
    options.fullChroma = false;
    options.quality = 75;
    const std::vector<uint8_t> file = WriteJpegRows(
        kSide, kSide, 3,
        [&](int y) {
            RowOf(y, &row);
            return row.data();
        },
        options);
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
}

std::string BigPng(const std::string &path) {
    std::vector<uint8_t> png = {137, 'P', 'N', 'G', 13, 10, 26, 10}, ihdr;
    Put32(ihdr, kSide);
    Put32(ihdr, kSide);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 1);
    std::vector<uint8_t> row, in, out(1 << 20);
    for (int y = 0; y < kSide; ++y) {
        RowOf(y, &row);
        in.assign(1, 0);  // filter: none
        in.insert(in.end(), row.begin(), row.end());
        z.next_in = in.data();
        z.avail_in = uInt(in.size());
        const int flush = y + 1 == kSide ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, flush);
            const size_t n = out.size() - z.avail_out;
            if (n > 0) Chunk(png, "IDAT", std::vector<uint8_t>(out.begin(), out.begin() + n));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);
    Chunk(png, "IEND", {});
    WriteBytes(path, std::string(png.begin(), png.end()));
    return path;
}

// The copy's pixels: the ramp and bands of RowOf, within JPEG's error.
void ExpectThePicture(const std::string &path) {
    std::optional<Picture> got = ReadPicture(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, kSide);
    ASSERT_EQ(got->height, kSide);
    for (int y : {0, 250, 4321, kSide - 1})
        for (int x : {0, 1000, 5555, kSide - 1}) {
            std::vector<uint8_t> row;
            RowOf(y, &row);
            const uint32_t p = got->at(x, y);
            const uint8_t *want = row.data() + size_t(x) * 3;
            EXPECT_NEAR(int((p >> 16) & 255), want[0], 6) << x << "," << y;
            EXPECT_NEAR(int((p >> 8) & 255), want[1], 6) << x << "," << y;
            EXPECT_NEAR(int(p & 255), want[2], 6) << x << "," << y;
        }
}

TEST(StreamingCopy, LargeJpegAndPngCopyToJpegWithinAFewRowsOfMemory) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    const std::string sources[] = {BigJpeg(dir / "big.jpg"), BigPng(dir / "big.png")};
    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        const std::string target = dir / "copy.jpg";
        const ChildResult r = RunBounded([&] { return lib.CopyImageEx(U16(source), U16(target)) == 1 ? 0 : 1; },
                                         ChildLimits{kAddressSpace, 60.0});
        ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
        if (!SanitizerBuild()) {
            EXPECT_LT(r.peakRssKb, 48 * 1024);
        }
        ExpectThePicture(target);
        std::remove(target.c_str());
    }
}

}  // namespace
