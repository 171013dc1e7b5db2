// The row shrinker against a plain per-block average, over sizes that leave
// partial blocks at the right and bottom, every shrink it takes, opaque,
// straight and premultiplied alpha, and rows that stop early.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine.h"
#include "row_shrink.h"

using lumetta::codec::Code;

using namespace lumetta::engine;
using lumetta::codec::RowShrinker;
using lumetta::codec::kMaxRowShrink;

namespace {

// Pixels lie row after row with no padding, so (x, y) is at y * width + x. Each is 0xAARRGGBB,
// blue in the lowest byte.
struct Image {
    int width, height;
    std::vector<uint32_t> pixels;
};

// Random pixels; with straight alpha a share of them fully transparent or
// opaque, and transparent ones carry colour that must not show.
Image MakeImage(int width, int height, PixelLayout format, unsigned seed) {
    std::mt19937 rng(seed);
    Image im{width, height, std::vector<uint32_t>(size_t(width) * height)};
    for (uint32_t &p : im.pixels) {
        uint32_t a = rng() & 255;
        if (a < 40) a = 0;
        if (a > 200) a = 255;
        if (format == PixelLayout::Opaque24) a = 255;
        uint32_t b = rng() & 255, g = rng() & 255, r = rng() & 255;
        if (format == PixelLayout::Premultiplied) b = b * a / 255, g = g * a / 255, r = r * a / 255;
        p = (a << 24) | (r << 16) | (g << 8) | b;
    }
    return im;
}

// One output pixel from its block, the obvious way.
uint32_t ReferenceBlock(const Image &im, int bx, int by, int s, PixelLayout format, int rows) {
    if (s == 1) return im.pixels[size_t(by) * im.width + bx];  // rows pass unchanged
    uint64_t sum[4] = {}, weighted[3] = {}, n = 0;
    for (int y = by * s; y < by * s + s && y < rows; ++y)
        for (int x = bx * s; x < bx * s + s && x < im.width; ++x) {
            const uint32_t p = im.pixels[size_t(y) * im.width + x];
            ++n;
            for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 255;
            for (int c = 0; c < 3; ++c) weighted[c] += ((p >> (8 * c)) & 255) * (p >> 24);
        }
    auto rounded = [](uint64_t v, uint64_t d) { return uint32_t((2 * v + d) / (2 * d)); };
    uint32_t out[4];
    if (format == PixelLayout::Straight) {
        if (sum[3] == 0) return 0;
        for (int c = 0; c < 3; ++c) out[c] = rounded(weighted[c], sum[3]);
    } else {
        for (int c = 0; c < 3; ++c) out[c] = rounded(sum[c], n);
    }
    out[3] = format == PixelLayout::Opaque24 ? 255 : rounded(sum[3], n);
    return (out[3] << 24) | (out[2] << 16) | (out[1] << 8) | out[0];
}

TEST(RowShrink, MatchesThePlainBlockAverage) {
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 3}, {17, 5}, {5, 17}, {64, 64}, {33, 31}, {300, 9}};
    const PixelLayout formats[] = {PixelLayout::Opaque24, PixelLayout::Straight,
                                   PixelLayout::Premultiplied};
    unsigned seed = 1;
    for (const auto &size : sizes)
        for (PixelLayout format : formats)
            for (int s : {1, 2, 3, 4, 8, 16, 256}) {
                const Image im = MakeImage(size[0], size[1], format, seed++);
                // Every row, and (a cut-short file) about two thirds of them.
                for (int rows : {im.height, im.height * 2 / 3}) {
                    SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1] << " format " << int(format)
                                                      << " shrink " << s << " rows " << rows);
                    RowShrinker shrinker;
                    Surface out;
                    ASSERT_EQ(shrinker.Start(im.width, im.height, s, format, &out), Code::Ok);
                    ASSERT_EQ(out.width, (im.width + s - 1) / s);
                    ASSERT_EQ(out.height, (im.height + s - 1) / s);
                    for (int y = 0; y < rows; ++y) shrinker.Add(&im.pixels[size_t(y) * im.width]);
                    const int done = shrinker.Finish();
                    ASSERT_EQ(done, (rows + s - 1) / s);
                    for (int by = 0; by < done; ++by)
                        for (int bx = 0; bx < out.width; ++bx)
                            ASSERT_EQ(out.row(by)[bx], ReferenceBlock(im, bx, by, s, format, rows))
                                << "block " << bx << "," << by;
                }
            }
}

// Pixels added where they fall, in passes over the whole image (as
// interlaced images arrive), sum to what rows fed in order give; blocks no
// pixel reached come out as the given empty value.
TEST(RowShrink, ScatteredPassesMatchRowsInOrder) {
    const int passes[][4] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                             {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};  // y0, x0, dy, dx
    for (const auto &size : {std::pair{17, 5}, std::pair{33, 31}, std::pair{1, 9}})
        for (PixelLayout format : {PixelLayout::Opaque24, PixelLayout::Straight})
            for (int s : {2, 3, 8}) {
                SCOPED_TRACE(::testing::Message() << size.first << "x" << size.second << " shrink " << s);
                const Image im = MakeImage(size.first, size.second, format, unsigned(s + size.first));
                RowShrinker rows, spread;
                Surface byRows, bySpread;
                ASSERT_EQ(rows.Start(im.width, im.height, s, format, &byRows), Code::Ok);
                ASSERT_EQ(spread.StartScattered(im.width, im.height, s, format, 0x12345678u, &bySpread), Code::Ok);
                for (int y = 0; y < im.height; ++y) rows.Add(&im.pixels[size_t(y) * im.width]);
                rows.Finish();
                for (const auto &p : passes)
                    for (int y = p[0]; y < im.height && p[1] < im.width; y += p[2])
                        spread.AddSpread(y, p[1], p[3], &im.pixels[size_t(y) * im.width + p[1]], p[3]);
                ASSERT_EQ(spread.Finish(), bySpread.height);
                for (int y = 0; y < byRows.height; ++y)
                    for (int x = 0; x < byRows.width; ++x) ASSERT_EQ(bySpread.row(y)[x], byRows.row(y)[x]);
            }
    RowShrinker none;
    Surface empty;
    ASSERT_EQ(none.StartScattered(5, 5, 2, PixelLayout::Straight, 0xFF808080u, &empty), Code::Ok);
    none.Finish();
    EXPECT_EQ(empty.row(2)[2], 0xFF808080u);
}

TEST(RowShrink, ExtremeValuesDoNotOverflowAtTheLargestShrink) {
    // 256 x 256 opaque white pixels: every sum at its largest.
    const int s = kMaxRowShrink;
    std::vector<uint32_t> row(size_t(s) + 3, 0xFFFFFFFFu);
    for (PixelLayout format : {PixelLayout::Straight, PixelLayout::Premultiplied}) {
        RowShrinker shrinker;
        Surface out;
        ASSERT_EQ(shrinker.Start(int(row.size()), s + 1, s, format, &out), Code::Ok);
        for (int y = 0; y <= s; ++y) shrinker.Add(row.data());
        EXPECT_EQ(shrinker.Finish(), 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) EXPECT_EQ(out.row(y)[x], 0xFFFFFFFFu);
    }
}

TEST(RowShrink, RefusesShrinksItCannotSum) {
    RowShrinker shrinker;
    Surface out;
    EXPECT_EQ(shrinker.Start(10, 10, 0, PixelLayout::Straight, &out), Code::Unsupported);
    EXPECT_EQ(shrinker.Start(10, 10, kMaxRowShrink + 1, PixelLayout::Straight, &out),
              Code::Unsupported);
    EXPECT_TRUE(out.empty());
}

}  // namespace
