// The text engine: family lookup, font sizes, the measuring rule checked
// against FreeType's own metrics, shaping (kerning, ligatures, fallback
// faces), drawing under a rotated world transform, matrices, limits and
// concurrent use.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_session.h"
#include "text/text_engine.h"

using namespace lumetta::engine;
using namespace lumetta::engine::text;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;
using lumetta::testing::EngineSession;

namespace {

// The measuring test hands this path straight to FreeType and skips when the file is missing. The
// other tests ask the engine for the family by name.
const char kDejaVuPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Owns one family for a scope and keeps the status of the lookup, so a test can check failures as
// well as successes. Don't copy it: the destructor deletes a raw pointer, and a copy would delete
// it a second time.
struct FamilyHandle {
    GpFontFamily *family = nullptr;
    // Must stay declared after family. Members are initialised in declaration order, and the call
    // that sets status also writes family; the other way round, the nullptr default would
    // overwrite the new handle.
    Status status;
    explicit FamilyHandle(const char16_t *name) : status(GdipCreateFontFamilyFromName(name, nullptr, &family)) {}
    ~FamilyHandle() {
        if (family) GdipDeleteFontFamily(family);
    }
    // An empty name stands for a failed lookup, which lets a table of cases compare failures and
    // successes with the same line.
    std::string Name() const { return family ? static_cast<FontFamilyObject *>(family)->name : ""; }
};

struct FontHandle {
    GpFont *font = nullptr;
    Status status = GenericError;
    // The family handle lives only until the constructor ends, so the font has to stay usable
    // after its family handle is deleted. When the family isn't found, status keeps GenericError
    // and GdipCreateFont is not called.
    FontHandle(const char16_t *family, REAL size, Unit unit = UnitPoint, INT style = FontStyleRegular) {
        FamilyHandle f(family);
        if (f.family) status = GdipCreateFont(f.family, size, style, unit, &font);
    }
    ~FontHandle() {
        if (font) GdipDeleteFont(font);
    }
    // Dereferences the handle without a check, so use it only once status is Ok or font is known
    // to be set.
    const FontObject &Object() const { return *AsFont(font); }
};

// A transparent 32-bit ARGB bitmap with a drawing context.
struct Board {
    GpBitmap *bitmap = nullptr;
    GpGraphics *graphics = nullptr;
    int width, height;
    Board(int w, int h) : width(w), height(h) {
        // With stride 0 and no pixel pointer, the bitmap allocates its own pixels. EXPECT is used
        // because the ASSERT macros return from the function, which a constructor doesn't allow.
        EXPECT_EQ(GdipCreateBitmapFromScan0(w, h, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
        if (bitmap) {
            EXPECT_EQ(GdipGetImageGraphicsContext(bitmap, &graphics), Ok);
        }
    }
    ~Board() {
        // The context draws into the bitmap, so it goes first.
        if (graphics) GdipDeleteGraphics(graphics);
        if (bitmap) GdipDisposeImage(bitmap);
    }
    // Replaces the world transform rather than adding to it. Positive angles turn clockwise on the
    // canvas, where y grows downwards: 90 degrees takes (x, y) to (-y, x).
    void Rotate(REAL degrees) {
        GpMatrix *m = nullptr;
        ASSERT_EQ(GdipCreateMatrix(&m), Ok);
        GdipRotateMatrix(m, degrees, MatrixOrderPrepend);
        EXPECT_EQ(GdipSetWorldTransform(graphics, m), Ok);
        GdipDeleteMatrix(m);
    }
    Status Draw(const std::u16string &text, GpFont *font, REAL x, REAL y, ARGB color = 0xFF000000) {
        GpSolidFill *brush = nullptr;
        GdipCreateSolidFill(color, &brush);
        // A layout rectangle of zero width and height sets only the starting point: the text is
        // neither wrapped nor clipped to it.
        RectF origin(x, y, 0, 0);
        Status s = GdipDrawString(graphics, text.c_str(), INT(text.size()), font, &origin, nullptr, brush);
        GdipDeleteBrush(brush);
        return s;
    }
    // On a board that starts transparent, the alpha of opaque text is its coverage, so the tests
    // can compare shapes without looking at colour.
    int Alpha(int x, int y) const {
        ARGB v = 0;
        GdipBitmapGetPixel(bitmap, x, y, &v);
        return int(v >> 24);
    }
    // A fully covered pixel counts 255, so a sum of 255 * 100 is worth a hundred solid pixels.
    long Ink() const {
        long sum = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) sum += Alpha(x, y);
        return sum;
    }
};

// The 10 x 10 board only supplies a context; boxes far wider than it are expected, because the
// empty origin rectangle sets no limit. The returned width includes the padding at both sides.
RectF Measure(GpFont *font, const std::u16string &text, INT *lines = nullptr) {
    Board board(10, 10);
    RectF origin(0, 0, 0, 0), box;
    EXPECT_EQ(GdipMeasureString(board.graphics, text.c_str(), INT(text.size()), font, &origin, nullptr, &box,
                                nullptr, lines),
              Ok);
    return box;
}

bool HaveFile(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

TEST(TextFamilies, LookupByNameAndMetricCompatibleFamily) {
    // Declared first so that it is destroyed last, after the handles created below it have been
    // released.
    EngineSession session;
    struct Case {
        const char16_t *name;
        Status status;
        const char *family;
    } cases[] = {
        {u"DejaVu Sans", Ok, "DejaVu Sans"},
        {u"dejavu SANS", Ok, "DejaVu Sans"},          // case-insensitive
        {u"Arial", Ok, "Liberation Sans"},            // metric-compatible replacement
        {u"Times New Roman", Ok, "Liberation Serif"},
        {u"No Such Family 7f3a", FontFamilyNotFound, ""},
        {u"", FontFamilyNotFound, ""},
    };
    for (const Case &c : cases) {
        FamilyHandle f(c.name);
        EXPECT_EQ(f.status, c.status) << c.family;
        EXPECT_EQ(f.Name(), c.family);
    }
    GpFontFamily *generic = nullptr;
    ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&generic), Ok);
    EXPECT_FALSE(static_cast<FontFamilyObject *>(generic)->name.empty());
    GdipDeleteFontFamily(generic);
}

TEST(TextFonts, SizesBecomePixelsAt96DpiAndBadSizesAreRefused) {
    EngineSession session;
    // Points become pixels at 96 per 72, so 20 points are 26.67 pixels. NaN needs its own row
    // because it fails every ordered comparison: a test for size <= 0 alone would let it through.
    struct Case {
        REAL size;
        Unit unit;
        Status status;
        float pixels;
    } cases[] = {
        {20, UnitPoint, Ok, 20 * 96 / 72.0f}, {12, UnitPixel, Ok, 12},         {1, UnitInch, Ok, 96},
        {0, UnitPoint, InvalidParameter, 0},   {-3, UnitPoint, InvalidParameter, 0},
        {NAN, UnitPoint, InvalidParameter, 0}, {INFINITY, UnitPixel, InvalidParameter, 0},
        {12, UnitDisplay, InvalidParameter, 0},
    };
    for (const Case &c : cases) {
        FontHandle f(u"DejaVu Sans", c.size, c.unit);
        EXPECT_EQ(f.status, c.status) << c.size << " " << c.unit;
        if (f.font) {
            EXPECT_NEAR(f.Object().emPixels, c.pixels, 1e-3);
        }
    }
    // FontHandle can't produce this case, since it doesn't call GdipCreateFont without a family.
    GpFont *font = nullptr;
    EXPECT_EQ(GdipCreateFont(nullptr, 12, 0, UnitPoint, &font), InvalidParameter);
}

// The box is the advance plus 1/6 em each side by the line spacing plus
// 1/8 em, both taken here from FreeType's reading of the font file.
TEST(TextMeasure, BoxFollowsAdvancePlusPaddingAndLineSpacing) {
    EngineSession session;
    if (!HaveFile(kDejaVuPath)) GTEST_SKIP() << "DejaVu Sans not installed";
    FT_Library library;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, kDejaVuPath, 0, &face), 0);

    const std::u16string text = u"minimum";
    const float em = 20 * 96 / 72.0f;
    // Pixels per font unit. For a face of 2048 units per em this is 26.67 / 2048, about 0.013.
    const float scale = em / float(face->units_per_EM);
    float advance = 0;
    for (char16_t c : text) {
        FT_Fixed a = 0;
        // FT_LOAD_NO_SCALE returns the advance in unhinted font units, so the face needs no size
        // set first. Kerning isn't added here, so another sample text must be one that the shaper
        // doesn't kern noticeably.
        FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_SCALE, &a);
        advance += float(a) * scale;
    }
    const float lineSpacing = float(face->height) * scale;

    FontHandle font(u"DejaVu Sans", 20);
    ASSERT_EQ(font.status, Ok);
    INT lines = 0;
    RectF box = Measure(font.font, text, &lines);
    EXPECT_EQ(box.X, 0);
    EXPECT_EQ(box.Y, 0);
    // Two sides of 1/6 em make em / 3, here 8.89 pixels; the 1/8 em added to the height is 3.33.
    EXPECT_NEAR(box.Width, advance + em / 3, 0.5);
    EXPECT_NEAR(box.Height, lineSpacing + em / 8, 0.5);
    EXPECT_EQ(lines, 1);

    // Line feeds break lines: the widest line sets the width.
    RectF two = Measure(font.font, text + u"\nmin", &lines);
    EXPECT_EQ(lines, 2);
    EXPECT_NEAR(two.Width, box.Width, 1e-3);
    // The extra 1/8 em is added once for the whole box, not once a line.
    EXPECT_NEAR(two.Height, 2 * lineSpacing + em / 8, 0.5);

    // Spaces that end a line are not measured; leading ones are.
    EXPECT_NEAR(Measure(font.font, text + u"   ").Width, box.Width, 1e-3);
    EXPECT_GT(Measure(font.font, u"   " + text).Width, box.Width + 5);

    // The face goes before the library: FT_Done_FreeType frees the faces still open, and releasing
    // this one afterwards would touch freed memory.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

TEST(TextShaping, KerningLigaturesAndFallbackFaces) {
    EngineSession session;
    FontHandle font(u"DejaVu Sans", 40, UnitPixel);
    ASSERT_EQ(font.status, Ok);
    // Every measured width holds 1/3 em of padding, 13.33 pixels here. It is taken off each width
    // because A and V measured apart carry it twice and "AV" only once, which would look like
    // kerning.
    const float pad = 40 / 3.0f;
    // "AV" is kerned tighter than its letters apart.
    float av = Measure(font.font, u"AV").Width - pad;
    float a = Measure(font.font, u"A").Width - pad, v = Measure(font.font, u"V").Width - pad;
    EXPECT_LT(av, a + v - 1);

    // A ligature: fewer glyphs than characters.
    Layout layout;
    // Calls LayOut directly because the glyphs can't be seen through GdipMeasureString, which
    // reports only a box and counts.
    ASSERT_EQ(LayOut(font.Object(), u"ffi", 3, 1e6f, 10, true, &layout), Ok);
    ASSERT_EQ(layout.lines.size(), 1u);
    EXPECT_LT(layout.lines[0].glyphs.size(), 3u);

    // A character the font lacks comes from another installed face.
    const uint32_t han = 0x4F60;
    // Which fonts are installed depends on the machine, so the rest runs only if this face lacks
    // the character and some other face has it.
    if (FaceCovers(*font.Object().face, han)) GTEST_SKIP() << "font covers Han";
    FaceEntry *fallback = FaceForCodepoint(font.Object(), han);
    if (!fallback) GTEST_SKIP() << "no installed font covers Han";
    EXPECT_NE(fallback, font.Object().face);
    EXPECT_TRUE(FaceCovers(*fallback, han));
    ASSERT_EQ(LayOut(font.Object(), u"a\u4F60b", 3, 1e6f, 10, true, &layout), Ok);
    // The same Layout held "ffi" before; exactly three glyphs shows that the new result replaced
    // the old one.
    ASSERT_EQ(layout.lines[0].glyphs.size(), 3u);
    EXPECT_EQ(layout.lines[0].glyphs[1].face, fallback);
    // Glyph 0 is what a font shows for a character it lacks, so the right face alone would not
    // prove that the character was found.
    EXPECT_NE(layout.lines[0].glyphs[1].glyph, 0u);
}

// Right-to-left letters read from the right, numbers among them still from
// the left, and a left-to-right paragraph keeps its own order around them.
TEST(TextShaping, RunsOfBothDirectionsInVisualOrder) {
    EngineSession session;
    FontHandle font(u"DejaVu Sans", 20, UnitPixel);
    ASSERT_EQ(font.status, Ok);
    // Returns the glyphs by value because the layout ends with the call. at(0) throws when there
    // is no line, where an index would read past the vector.
    auto shape = [&](const std::u16string &text) {
        Layout layout;
        EXPECT_EQ(LayOut(font.Object(), text.c_str(), INT(text.size()), 1e6f, 4, true, &layout), Ok);
        return layout.lines.at(0).glyphs;
    };
    // Arabic letters change form with their neighbours. A word shaped alone gives the same glyphs
    // as in a longer line only because spaces separate it there.
    auto glyphsOf = [&](const std::u16string &text) {
        std::vector<uint32_t> ids;
        for (const PlacedGlyph &g : shape(text)) ids.push_back(g.glyph);
        return ids;
    };
    const std::u16string hello = u"\u0645\u0631\u062D\u0628\u0627", world = u"\u0639\u0627\u0644\u0645";
    // Where a piece's glyphs stand together, in the order given, on a line;
    // found false when they don't.
    struct Span {
        float left = 0, right = 0;
        bool found = false;
    };
    // Slides the piece along the line and takes the first full match. Whole sequences are compared
    // because the two Arabic words share letters. The piece must not be empty, since a match reads
    // its last glyph. The bound is written as a sum because line.size() - piece.size() would wrap
    // for a piece longer than the line.
    auto locate = [&](const std::vector<PlacedGlyph> &line, const std::vector<uint32_t> &piece) {
        Span span;
        for (size_t k = 0; k + piece.size() <= line.size() && !span.found; ++k) {
            size_t j = 0;
            while (j < piece.size() && line[k + j].glyph == piece[j]) ++j;
            // Both ends are pen positions: right is where the last glyph starts, not where its ink
            // ends.
            if (j == piece.size()) span = Span{line[k].x, line[k + j - 1].x, true};
        }
        return span;
    };
    const std::vector<uint32_t> number = glyphsOf(u"123"), latin = glyphsOf(u"abc");
    const std::vector<uint32_t> first = glyphsOf(hello), second = glyphsOf(world);

    // A right-to-left paragraph: the word at the right, its number at the left.
    auto rtl = shape(hello + u" 123");
    Span n = locate(rtl, number), w = locate(rtl, first);
    EXPECT_TRUE(n.found && w.found);
    EXPECT_LT(n.right, w.left);

    // Left to right: "abc", then the Arabic, read from the right with its
    // number inside it: second word, number, first word.
    auto ltr = shape(u"abc " + hello + u" 123 " + world);
    Span a = locate(ltr, latin);
    n = locate(ltr, number);
    Span w1 = locate(ltr, first), w2 = locate(ltr, second);
    EXPECT_TRUE(a.found && n.found && w1.found && w2.found);
    EXPECT_LT(a.right, w2.left);
    EXPECT_LT(w2.right, n.left);
    EXPECT_LT(n.right, w1.left);
}

// A quarter turn maps the pixel grid onto itself, so the turned drawing
// must be the plain one turned about the canvas origin.
TEST(TextDraw, RotationTurnsTheWholeRunAboutTheOrigin) {
    EngineSession session;
    FontHandle font(u"DejaVu Sans", 24, UnitPixel);
    ASSERT_EQ(font.status, Ok);
    const std::u16string text = u"Tilt Hg";
    const int w = 110, h = 32;
    // The turned board swaps width and height. Drawing at y = -32 before the turn puts the text in
    // columns 0 to 32, because (x, y - 32) goes to (32 - y, x); at y = 0 it would fall left of the
    // canvas.
    Board plain(w, h), turned(h, w);
    ASSERT_EQ(plain.Draw(text, font.font, 0, 0), Ok);
    turned.Rotate(90);
    ASSERT_EQ(turned.Draw(text, font.font, 0, REAL(-h)), Ok);
    // Two blank boards would also match, so the plain one must hold real ink.
    EXPECT_GT(plain.Ink(), 255 * 100);
    int worst = 0;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < h; ++x) worst = std::max(worst, std::abs(turned.Alpha(x, y) - plain.Alpha(y, h - 1 - x)));
    // Plain pixel (5, 2) lands on turned pixel (29, 5), which the loop compares with plain (5, 31
    // - 29). The tolerance of 8 in 255 leaves room for rounding in the edge coverage.
    EXPECT_LE(worst, 8);
}

TEST(TextDraw, TextStartsAfterTheLeftPaddingWithItsBaselineAtTheAscender) {
    EngineSession session;
    FontHandle font(u"DejaVu Sans", 30, UnitPixel);
    ASSERT_EQ(font.status, Ok);
    FontMetrics m = MetricsOf(font.Object());
    Board board(80, 60);
    ASSERT_EQ(board.Draw(u"l", font.font, 10, 5), Ok);
    // Starting values that no drawn pixel gives, so an empty board fails the checks below.
    int left = 80, bottom = -1;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            if (board.Alpha(x, y) > 128) {
                left = std::min(left, x);
                bottom = std::max(bottom, y);
            }
    // "l" stands on the baseline, a little right of its pen position.
    EXPECT_NEAR(bottom + 1, 5 + m.ascender, 1.0);
    // With an em of 30 the padding is 5, so the pen starts at 15 and the stem must begin between
    // 15 and 20.
    EXPECT_GE(left, int(10 + m.em / 6));
    EXPECT_LE(left, int(10 + m.em / 6) + 5);
}

TEST(TextMatrix, RotationInDegreesAndCopiedWorldTransform) {
    struct Case {
        REAL degrees;
        float m11, m12, m21, m22;
    } cases[] = {
        {90, 0, 1, -1, 0}, {-450, 0, -1, 1, 0}, {180, -1, 0, 0, -1},
        {1, std::cos(float(M_PI) / 180), std::sin(float(M_PI) / 180), -std::sin(float(M_PI) / 180),
         std::cos(float(M_PI) / 180)},
    };
    // These matrix calls run before the session below exists, so they have to work without one.
    for (const Case &c : cases) {
        GpMatrix *handle = nullptr;
        ASSERT_EQ(GdipCreateMatrix(&handle), Ok);
        EXPECT_EQ(GdipRotateMatrix(handle, c.degrees, MatrixOrderAppend), Ok);
        auto *m = static_cast<MatrixObject *>(handle);
        EXPECT_NEAR(m->m11, c.m11, 1e-6) << c.degrees;
        EXPECT_NEAR(m->m12, c.m12, 1e-6) << c.degrees;
        EXPECT_NEAR(m->m21, c.m21, 1e-6) << c.degrees;
        EXPECT_NEAR(m->m22, c.m22, 1e-6) << c.degrees;
        GdipDeleteMatrix(handle);
    }
    EngineSession session;
    Board board(4, 4);
    GpMatrix *m = nullptr;
    GdipCreateMatrix(&m);
    GdipRotateMatrix(m, 30, MatrixOrderPrepend);
    // Both rotations are about the origin, so prepending one and appending the other still add up.
    GdipRotateMatrix(m, 60, MatrixOrderAppend);  // 90 in all
    ASSERT_EQ(GdipSetWorldTransform(board.graphics, m), Ok);
    GdipRotateMatrix(m, 45, MatrixOrderPrepend);  // after the copy: no effect on the context
    const MatrixObject &world = static_cast<GraphicsObject *>(board.graphics)->world;
    // If the context followed the handle instead of copying it, it would now stand at 135 degrees
    // and m11 would be about -0.71.
    EXPECT_NEAR(world.m11, 0, 1e-6);
    EXPECT_NEAR(world.m12, 1, 1e-6);
    GdipDeleteMatrix(m);
    EXPECT_EQ(GdipRotateMatrix(nullptr, 1, MatrixOrderPrepend), InvalidParameter);
}

TEST(TextLimits, BadArgumentsAndTextsWiderThanAnyImage) {
    EngineSession session;
    FontHandle font(u"DejaVu Sans", 20);
    ASSERT_EQ(font.status, Ok);
    Board board(10, 10);
    RectF origin(0, 0, 0, 0), box;
    GpSolidFill *brush = nullptr;
    GdipCreateSolidFill(0xFF000000, &brush);
    struct Case {
        const char16_t *text;
        INT length;
        GpFont *font;
    } bad[] = {{u"abc", 0, font.font}, {u"abc", -2, font.font}, {nullptr, 3, font.font}, {u"abc", 3, nullptr}};
    // Of the negative lengths only -1 has a meaning, so -2 is refused like 0. Measuring and
    // drawing must refuse the same arguments.
    for (const Case &c : bad) {
        EXPECT_EQ(GdipMeasureString(board.graphics, c.text, c.length, c.font, &origin, nullptr, &box, nullptr,
                                    nullptr),
                  InvalidParameter);
        EXPECT_EQ(GdipDrawString(board.graphics, c.text, c.length, c.font, &origin, nullptr, brush),
                  InvalidParameter);
    }
    // The refused draws must not have left a mark on the canvas.
    EXPECT_EQ(board.Ink(), 0);
    // Length -1: the text runs to its terminating NUL.
    EXPECT_EQ(GdipMeasureString(board.graphics, u"abc", -1, font.font, &origin, nullptr, &box, nullptr, nullptr),
              Ok);
    EXPECT_NEAR(box.Width, Measure(font.font, u"abc").Width, 1e-3);

    // A million characters: measuring stops once the box is wider than any
    // image could be, and drawing shapes only what reaches the canvas.
    std::u16string huge(1000000, u'W');
    box = Measure(font.font, huge);
    EXPECT_GT(box.Width, float(kMaxSide));
    EXPECT_EQ(board.Draw(huge, font.font, 0, 0), Ok);
    EXPECT_GT(board.Ink(), 0);
    // Zero-width characters without end measure to the padding alone.
    box = Measure(font.font, std::u16string(1000000, u'\u0301'));
    // These marks add no width, so the stop at a very wide box can't end the work here. The
    // padding is about 9 pixels, and 100 leaves ample slack.
    EXPECT_LT(box.Width, 100);
    GdipDeleteBrush(brush);
}

TEST(TextDraw, ConcurrentDrawingGivesTheSamePicture) {
    EngineSession session;
    const std::u16string text = u"Thread-safe \u0645\u0631\u062D\u0628\u0627 \u0928\u092E\u0938\u094D\u0924\u0947 \u4F60\u597D";
    // Each call makes its own font, board and matrix, so the threads share nothing but the
    // constant text and the engine's own state. The text mixes four scripts, which brings shaping
    // and fallback faces into play.
    auto render = [&](std::vector<int> *out) {
        FontHandle font(u"Arial", 16);
        Board board(260, 40);
        board.Rotate(1);
        board.Draw(text, font.font, 0, 0);
        out->clear();
        for (int y = 0; y < board.height; ++y)
            for (int x = 0; x < board.width; ++x) out->push_back(board.Alpha(x, y));
    };
    std::vector<int> reference;
    render(&reference);
    // Sized before the threads start, because each thread keeps a reference to its element and
    // growing the vector would move the elements.
    std::vector<std::vector<int>> results(8);
    std::vector<std::thread> threads;
    for (auto &r : results)
        threads.emplace_back([&render, &r] {
            for (int i = 0; i < 10; ++i) render(&r);
        });
    // All threads must have ended before their results are read.
    for (auto &t : threads) t.join();
    for (const auto &r : results) EXPECT_EQ(r, reference);
}
