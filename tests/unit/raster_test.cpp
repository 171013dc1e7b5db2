// The raster core: resampler coefficients, aliasing, edges and alpha while
// filtering, source rectangles and clipping, source-over blending, hatch
// brushes and thumbnails. Everything runs on bitmaps made in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "composite.h"
#include "objects.h"
#include "operations/operations.h"
#include "resample.h"

using namespace lumetta::engine;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

// Checks the pixels the raster engine produces, mostly by drawing through the flat API and reading
// the surfaces back. Small owning structs hold the library's start, bitmaps, graphics contexts and
// thumbnails, and release them in their destructors. Since C++ destroys locals in reverse, a test
// declares the start first, then a bitmap, then its context, so that nothing outlives what it
// depends on. The tests of filter weights, box fitting and premultiplying call internal functions
// directly and start nothing.
struct Started {
    ULONG_PTR token = 0;
    Started() {
        GdiplusStartupInput input;
        EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    }
    ~Started() { GdiplusShutdown(token); }
};

// A bitmap owned by the test, with direct access to its pixels.
struct TestBitmap {
    GpBitmap *handle = nullptr;
    // With no pixel memory passed in, the engine allocates its own. The callback's words are
    // stored as they are, in the surface's own layout, so for a premultiplied format it must
    // return premultiplied values.
    TestBitmap(int w, int h, PixelFormat format, std::function<uint32_t(int, int)> pixel = nullptr) {
        EXPECT_EQ(GdipCreateBitmapFromScan0(w, h, 0, format, nullptr, &handle), Ok);
        if (pixel)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) surface().row(y)[x] = pixel(x, y);
    }
    ~TestBitmap() {
        if (handle) GdipDisposeImage(handle);
    }
    // Asks the engine on each call and keeps no pointer, so a read after a drawing goes through
    // the engine's current pixels.
    Surface &surface() {
        Surface *s = nullptr;
        EXPECT_EQ(ImagePixelsFull(AsImage(handle), &s), Ok);
        return *s;
    }
    uint32_t at(int x, int y) { return surface().row(y)[x]; }
};

// Must be declared after its bitmap, so that the graphics object is deleted before the image it
// draws on.
struct Context {
    GpGraphics *g = nullptr;
    explicit Context(TestBitmap &b) { EXPECT_EQ(GdipGetImageGraphicsContext(b.handle, &g), Ok); }
    ~Context() {
        if (g) GdipDeleteGraphics(g);
    }
};

// A failed ASSERT leaves only this function; the calling test carries on.
void Fill(GpGraphics *g, ARGB color, int x, int y, int w, int h) {
    GpSolidFill *brush = nullptr;
    ASSERT_EQ(GdipCreateSolidFill(color, &brush), Ok);
    EXPECT_EQ(GdipFillRectangleI(g, brush, x, y, w, h), Ok);
    GdipDeleteBrush(brush);
}

// Shift 0 is blue, 8 green, 16 red and 24 alpha. The result is signed, so that callers can
// subtract without wrapping.
int Channel(uint32_t v, int shift) { return int((v >> shift) & 255); }

// A thumbnail of a bitmap, handed back as a bitmap for inspection.
struct Thumb {
    GpImage *handle = nullptr;
    // The thumbnail is an image of its own, disposed of here apart from its source. The two null
    // arguments mean no abort callback and no data for it.
    Thumb(TestBitmap &source, int w, int h) {
        EXPECT_EQ(GdipGetImageThumbnail(source.handle, w, h, &handle, nullptr, nullptr), Ok);
    }
    ~Thumb() {
        if (handle) GdipDisposeImage(handle);
    }
    Surface &surface() {
        Surface *s = nullptr;
        EXPECT_EQ(ImagePixelsFull(AsImage(handle), &s), Ok);
        return *s;
    }
};

}  // namespace

// Weights rounded one by one can add up to slightly more or less than one, which would shift the
// brightness of flat areas. The integer sum must therefore be exact, also where the image edge
// cuts taps away.
TEST(Resampler, WeightsSumExactlyToOne) {
    struct Case {
        double origin, scale;
        int out, lo, hi;
    } cases[] = {
        {0, 6028.0 / 120, 120, 0, 6028},  // strong reduction
        {0, 3.0 / 7, 7, 0, 3},            // enlargement, taps cut at both edges
        {0, 1.0, 50, 0, 50},              // same size
        {0.25, 1.7, 33, 0, 57},           // fractional origin
        {10, 2.5, 20, 10, 60},            // window inside a larger row
        {0, 1000.0, 1, 0, 1000},          // everything into one pixel
        {0, 0.01, 300, 0, 3},             // huge enlargement of a tiny source
    };
    for (const Case &c : cases) {
        FilterAxis axis;
        ASSERT_EQ(BuildFilterAxis(c.origin, c.scale, c.out, c.lo, c.hi, &axis), Ok);
        for (int i = 0; i < c.out; ++i) {
            int32_t sum = 0;
            // Weights lie in one array with a fixed stride of taps for each output pixel. The sum
            // takes the whole stride, so anything stored past this pixel's count is included.
            for (int k = 0; k < axis.taps; ++k) sum += axis.weights[size_t(i) * axis.taps + k];
            EXPECT_EQ(sum, 1 << kWeightBits) << "scale " << c.scale << " pixel " << i;
            // The samples read, from start to start + count, must lie within lo to hi, or the
            // filter would reach outside the row.
            EXPECT_GE(axis.start[i], c.lo);
            EXPECT_LE(axis.start[i] + axis.count[i], c.hi);
        }
    }
}

TEST(Resampler, FineDetailThumbnailsToSmoothGrey) {
    Started started;
    // A one-pixel checkerboard and a zone plate whose rings get finer
    // towards the corners: both must average out, not alias into patterns.
    TestBitmap checker(600, 450, PixelFormat24bppRGB,
                   [](int x, int y) { return ((x + y) & 1) ? 0xFFFFFFFFu : 0xFF000000u; });
    // The phase k * r * r advances by 2 * k * r = pi * r / 600 radians a pixel, so the rings reach
    // the source's Nyquist limit, pi, at r = 600. Shrunk six times, the output's limit is pi / 6,
    // at r = 100. The tested ring from 240 to 540 thus runs from 2.4 times the output's limit to
    // nine tenths of the source's.
    const double k = 3.14159265358979 / 2.0 / 600.0;
    TestBitmap zone(600, 600, PixelFormat24bppRGB, [k](int x, int y) {
        const double r2 = double(x) * x + double(y) * y;
        const uint32_t v = uint32_t(std::lround(127.5 + 127.5 * std::cos(k * r2)));
        return 0xFF000000u | v << 16 | v << 8 | v;
    });
    struct Case {
        TestBitmap *source;
        int w, h;
        // Zone plate: the ring between detail the output can't show (from
        // 2.4 x its Nyquist limit) and detail the source itself can't hold.
        double minRadius, maxRadius;
    } cases[] = {{&checker, 97, 73, 0, 1e9}, {&checker, 120, 90, 0, 1e9}, {&zone, 100, 100, 240, 540}};
    for (const Case &c : cases) {
        Thumb t(*c.source, c.w, c.h);
        Surface &s = t.surface();
        // The horizontal scale serves both axes: it is exactly 6 each way for the zone plate, and
        // the checkerboards' radius range leaves no pixel out.
        const double sx = double(c.source->surface().width) / c.w;
        int worst = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // Distance of the output pixel's centre from the top left corner, in source
                // pixels: at scale 6, pixel 0 is centred on 3.
                const double r = std::hypot((x + 0.5) * sx, (y + 0.5) * sx);
                if (r < c.minRadius || r > c.maxRadius) continue;
                // Alpha is left out, as it isn't grey. Black and white in equal shares average
                // 127.5, so each colour channel must end within 6 of 128.
                for (int shift : {0, 8, 16}) worst = std::max(worst, std::abs(Channel(s.row(y)[x], shift) - 128));
            }
        EXPECT_LE(worst, 6) << c.w << "x" << c.h;
    }
}

TEST(Resampler, FlatImagesStayExactlyFlatToTheEdges) {
    Started started;
    for (PixelFormat format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
        TestBitmap white(37, 23, format, [](int, int) { return 0xFFFFFFFFu; });
        // A reduction, an enlargement, the same size and a single pixel. Where the border cuts
        // taps off, the remaining ones must still add up to one, or the edges would darken.
        for (auto [w, h] : {std::pair{10, 7}, std::pair{100, 61}, std::pair{37, 23}, std::pair{1, 1}}) {
            Thumb t(white, w, h);
            Surface &s = t.surface();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(s.row(y)[x], 0xFFFFFFFFu) << w << "x" << h << " at " << x << "," << y;
        }
    }
}

TEST(Resampler, TransparentPixelsLendNoColour) {
    Started started;
    // Opaque red on the left, fully transparent green on the right.
    TestBitmap half(40, 20, PixelFormat32bppARGB, [](int x, int) { return x < 20 ? 0xFFFF0000u : 0x0000FF00u; });
    for (auto [w, h] : {std::pair{10, 5}, std::pair{13, 7}, std::pair{80, 40}}) {
        Thumb t(half, w, h);
        Surface &s = t.surface();
        // The checks below read the words as premultiplied, so the layout is confirmed first.
        EXPECT_EQ(s.format, PixelLayout::Premultiplied);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t v = s.row(y)[x];
                EXPECT_EQ(Channel(v, 8), 0) << "green bled in at " << x << "," << y;
                // Channels are rounded separately; a red above its alpha would stand for a colour
                // brighter than full.
                EXPECT_LE(Channel(v, 16), Channel(v, 24));  // valid premultiplied
            }
        // The left edge stays fully red, the right fully transparent.
        EXPECT_EQ(s.row(h / 2)[0], 0xFFFF0000u);
        EXPECT_EQ(s.row(h / 2)[w - 1], 0u);
    }
}

TEST(Thumbnail, ExactSizeAndRefusedSides) {
    Started started;
    TestBitmap b(64, 48, PixelFormat24bppRGB, [](int x, int y) { return 0xFF000000u | uint32_t(x * 4) << 8 | uint32_t(y); });
    // The sides are taken as asked, without keeping the 4:3 shape.
    for (auto [w, h] : {std::pair{120, 1}, std::pair{1, 120}, std::pair{7, 300}}) {
        Thumb t(b, w, h);
        // Stops here if there is no image, since the size checks below would use the null handle.
        ASSERT_TRUE(t.handle);
        EXPECT_EQ(t.surface().width, w);
        EXPECT_EQ(t.surface().height, h);
    }
    GpImage *none = nullptr;
    EXPECT_EQ(GdipGetImageThumbnail(b.handle, 0, 10, &none, nullptr, nullptr), InvalidParameter);
    EXPECT_EQ(GdipGetImageThumbnail(b.handle, 10, 0, &none, nullptr, nullptr), InvalidParameter);
    // 20000 x 20000 is 400 million pixels, 1.6 GB at four bytes each: refused, not attempted.
    EXPECT_EQ(GdipGetImageThumbnail(b.handle, 20000, 20000, &none, nullptr, nullptr), InvalidParameter);
    // None of the refused calls may have written a handle.
    EXPECT_EQ(none, nullptr);
}

TEST(Drawing, OverlayClippedAtTheLowerRightCorner) {
    Started started;
    TestBitmap canvas(400, 300, PixelFormat32bppARGB);
    // Red holds the column and green the row, so a shift of even one pixel shows. The pixels are
    // opaque, so drawing them amounts to a copy.
    TestBitmap overlay(50, 20, PixelFormat32bppARGB,
                   [](int x, int y) { return 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 7u; });
    Context c(canvas);
    Fill(c.g, 0xFFFFFFFFu, 0, 0, 400, 300);
    // Only 30 of the 50 columns and 10 of the 20 rows fit on the canvas.
    ASSERT_EQ(GdipDrawImageRectI(c.g, overlay.handle, 370, 290, 50, 20), Ok);
    // The area checked starts 10 pixels before the overlay on both axes, so paint spilling to the
    // left or above is caught too.
    for (int y = 280; y < 300; ++y)
        for (int x = 360; x < 400; ++x) {
            const uint32_t expected = (x >= 370 && y >= 290) ? overlay.at(x - 370, y - 290) : 0xFFFFFFFFu;
            ASSERT_EQ(canvas.at(x, y), expected) << x << "," << y;
        }
    // Wholly off the canvas, or at a negative position: no crash, clipped.
    EXPECT_EQ(GdipDrawImageRectI(c.g, overlay.handle, 5000, -5000, 50, 20), Ok);
    EXPECT_EQ(GdipDrawImageRectI(c.g, overlay.handle, -40, -10, 50, 20), Ok);
    // Drawn at (-40, -10), the overlay shows only its last 10 x 10 pixels: its (40, 10) lands on
    // the canvas origin and its corner (49, 19) on (9, 9).
    EXPECT_EQ(canvas.at(0, 0), overlay.at(40, 10));
    EXPECT_EQ(canvas.at(9, 9), overlay.at(49, 19));
}

TEST(Drawing, SourceRectanglesOutsideTheImageDrawNothing) {
    Started started;
    TestBitmap red(20, 20, PixelFormat24bppRGB, [](int, int) { return 0xFFFF0000u; });
    struct Case {
        int dw, dh, sx, sy, sw, sh;
        // The end coordinates are exclusive, so four zeros mean no red at all. In the last case 40
        // source pixels shrink to 20, and the image, 20 source pixels in, covers 10 to 20.
        int x0, y0, x1, y1;  // where red is expected on the 40 x 40 canvas
    } cases[] = {
        {30, 30, -10, -10, 30, 30, 10, 10, 30, 30},  // 1:1, partly outside
        {30, 30, 25, 0, 30, 30, 0, 0, 0, 0},         // wholly outside
        {40, 40, 10, 0, 20, 20, 0, 0, 20, 40},       // scaled 2x, right half outside
        {20, 20, -20, -20, 40, 40, 10, 10, 20, 20},  // scaled down, centred
    };
    for (const Case &k : cases) {
        TestBitmap canvas(40, 40, PixelFormat32bppARGB);
        Context c(canvas);
        Fill(c.g, 0xFFFFFFFFu, 0, 0, 40, 40);
        ASSERT_EQ(GdipDrawImageRectRectI(c.g, red.handle, 0, 0, k.dw, k.dh, k.sx, k.sy, k.sw, k.sh, UnitPixel,
                                         nullptr, nullptr, nullptr),
                  Ok);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool inside = x >= k.x0 && x < k.x1 && y >= k.y0 && y < k.y1;
                // Exact at the borders too: the empty part of the source must neither fade the red
                // nor touch the white.
                ASSERT_EQ(canvas.at(x, y), inside ? 0xFFFF0000u : 0xFFFFFFFFu)
                    << "source " << k.sx << "," << k.sy << " at " << x << "," << y;
            }
    }
}

TEST(Drawing, SourceOverOnEveryTargetFormat) {
    Started started;
    // Half-transparent red over white, and over a transparent target.
    struct Case {
        PixelFormat format;
        // Alpha 0x80 is 128, so white keeps 255 - 128 = 127, or 0x7F, in green and blue. On a
        // transparent target the straight format keeps full red beside alpha 0x80, while the
        // premultiplied one stores the red scaled to 0x80.
        uint32_t background, expected;
    } cases[] = {
        {PixelFormat24bppRGB, 0xFFFFFFFFu, 0xFFFF7F7Fu},
        {PixelFormat32bppARGB, 0xFFFFFFFFu, 0xFFFF7F7Fu},
        {PixelFormat32bppPARGB, 0xFFFFFFFFu, 0xFFFF7F7Fu},
        {PixelFormat32bppARGB, 0x00000000u, 0x80FF0000u},
        {PixelFormat32bppPARGB, 0x00000000u, 0x80800000u},
    };
    TestBitmap translucent(4, 4, PixelFormat32bppARGB, [](int, int) { return 0x80FF0000u; });
    for (const Case &k : cases) {
        // A solid fill and an image draw must blend alike.
        for (bool useFill : {false, true}) {
            // Opaque white and zero are the same words in straight and premultiplied layouts, so
            // the background needs no conversion.
            TestBitmap canvas(4, 4, k.format, [&](int, int) { return k.background; });
            Context c(canvas);
            if (useFill)
                Fill(c.g, 0x80FF0000u, 0, 0, 4, 4);
            else
                ASSERT_EQ(GdipDrawImageRectI(c.g, translucent.handle, 0, 0, 4, 4), Ok);
            // One level of difference is allowed for rounding.
            for (int shift : {0, 8, 16, 24})
                EXPECT_NEAR(Channel(canvas.at(2, 2), shift), Channel(k.expected, shift), 1)
                    << "format " << std::hex << k.format << (useFill ? " fill" : " draw") << " shift " << shift;
        }
    }
}

TEST(Brushes, HatchTilesRepeatFromTheCanvasOrigin) {
    Started started;
    const ARGB fore = 0xFFD0D0D0u, back = 0xFFFFFFFFu;
    struct Case {
        HatchStyle style;
        // Counts of foreground pixels in one 8 x 8 tile: a horizontal line has 8, and a cross 8 +
        // 8 - 1 = 15, as its lines share a pixel. The range 1 to 63 only asks that the tile be
        // neither empty nor full.
        int minDots, maxDots;
    } cases[] = {{HatchStyleSmallConfetti, 10, 12}, {HatchStyleHorizontal, 8, 8}, {HatchStyleCross, 15, 15},
                 {HatchStyle(20), 1, 63}};
    for (const Case &k : cases) {
        GpHatch *brush = nullptr;
        ASSERT_EQ(GdipCreateHatchBrush(k.style, fore, back, &brush), Ok);
        int dots = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const ARGB v = BrushColorAt(brush, x, y);
                // The brush gives one of its two colours, never a blend.
                ASSERT_TRUE(v == fore || v == back);
                dots += v == fore;
                // Moving by whole tiles, 24 across and 40 down, must give the same colour.
                EXPECT_EQ(BrushColorAt(brush, x + 8 * 3, y + 8 * 5), v);
            }
        EXPECT_GE(dots, k.minDots) << k.style;
        EXPECT_LE(dots, k.maxDots) << k.style;

        // A fill starting off the origin shows the tile at canvas positions.
        TestBitmap canvas(24, 24, PixelFormat32bppARGB);
        Context c(canvas);
        ASSERT_EQ(GdipFillRectangleI(c.g, brush, 3, 5, 100, 100), Ok);
        // Column 2 lies just left of the fill and stays transparent.
        EXPECT_EQ(canvas.at(2, 10), 0u);
        // The brush is asked at canvas coordinates, not at offsets from the rectangle's corner (3,
        // 5), so a tile anchored to the rectangle would fail.
        for (int y = 5; y < 24; ++y)
            for (int x = 3; x < 24; ++x) ASSERT_EQ(canvas.at(x, y), BrushColorAt(brush, x, y));
        GdipDeleteBrush(brush);
    }
    GpHatch *bad = nullptr;
    EXPECT_EQ(GdipCreateHatchBrush(HatchStyle(99), fore, back, &bad), InvalidParameter);
}

TEST(FitToBox, LongerSideTakesTheBox) {
    struct Case {
        // The longer side sets the factor and the other is multiplied by it and truncated: 800 x
        // 600 into 120 gives 600 * 0.15 = 90, and 15 * 0.06 = 0.9 becomes 0, then 1. The minimum
        // of 1 leaves zero and negative results alone, as the last two cases show.
        int w, h, maxW, maxH, outW, outH;
    } cases[] = {
        {800, 600, 120, 120, 120, 90},
        {600, 800, 120, 120, 90, 120},
        {800, 800, 120, 120, 120, 120},  // square: the height decides
        {800, 600, 100, 50, 100, 75},    // the other side may exceed the box
        {333, 222, 100, 100, 100, 66},   // 222 * (100 / 333) in single precision
        {2000, 15, 120, 120, 120, 1},    // truncated to 0, kept at 1
        {15, 2000, 120, 120, 1, 120},
        {50, 40, 100, 100, 100, 80},     // scaled up
        {2000, 15, 120, 0, 120, 0},      // a zero box side stays 0
        {800, 600, -120, 120, -120, -90},  // box sizes pass as they are
    };
    for (const Case &c : cases) {
        const lumetta::ops::FittedSize f = lumetta::ops::FitToBox(c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(f.width, c.outW) << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH;
        EXPECT_EQ(f.height, c.outH) << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH;
    }
}

TEST(Resampler, PremultiplyRoundsEveryValueExactly) {
    std::vector<uint8_t> in(256 * 256 * 4), out(in.size());
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            uint8_t *p = &in[(size_t(a) * 256 + c) * 4];
            // Each of the three mappings of c takes all 256 values, so every channel meets every
            // pair of colour and alpha. They differ from one another, so that swapped channels
            // would show.
            p[0] = uint8_t(c), p[1] = uint8_t(255 - c), p[2] = uint8_t(c ^ 0x5A), p[3] = uint8_t(a);
        }
    PremultiplyRow(in.data(), out.data(), 256 * 256);
    // Rounds c * a / 255 to the nearest integer without floating point: for c = a = 128, (32768 +
    // 255) / 510 gives 64, and the true value is about 64.25.
    auto rounded = [](int c, int a) { return (2 * c * a + 255) / 510; };
    for (size_t i = 0; i < in.size(); i += 4) {
        const int a = in[i + 3];
        for (int c = 0; c < 3; ++c) ASSERT_EQ(out[i + c], rounded(in[i + c], a)) << "c " << int(in[i + c]) << " a " << a;
        ASSERT_EQ(out[i + 3], a);
    }
}

TEST(Drawing, FillsFollowTheWorldTransform) {
    Started started;
    struct Case {
        // A point maps to x * m11 + y * m21 + dx and x * m12 + y * m22 + dy. The turn thus gives
        // (10 - y, x), so the 4 x 2 rectangle covers 8 to 10 across and 0 to 4 down.
        MatrixObject m;
        int x0, y0, x1, y1;  // where the 4 x 2 rectangle at the origin lands
    } cases[] = {
        {[] { MatrixObject m; m.dx = 3, m.dy = 2; return m; }(), 3, 2, 7, 4},
        // A quarter turn clockwise about the origin, then 10 to the right.
        {[] { MatrixObject m; m.m11 = 0, m.m12 = 1, m.m21 = -1, m.m22 = 0, m.dx = 10; return m; }(), 8, 0, 10, 4},
    };
    for (const Case &k : cases) {
        TestBitmap canvas(16, 16, PixelFormat32bppARGB);
        Context c(canvas);
        // The matrix is written straight into the graphics object, so this tests only how fills
        // use it.
        AsGraphics(c.g)->world = k.m;
        Fill(c.g, 0xFF112233u, 0, 0, 4, 2);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool inside = x >= k.x0 && x < k.x1 && y >= k.y0 && y < k.y1;
                // Edges fall on whole pixels in both cases, so each pixel is either fully painted
                // or still zero.
                ASSERT_EQ(canvas.at(x, y), inside ? 0xFF112233u : 0u) << x << "," << y;
            }
    }
}
