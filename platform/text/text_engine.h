// The text engine: font families and fonts found through fontconfig, text
// shaped with HarfBuzz, glyph outlines rasterised with FreeType.
//
// Font files are opened once per process and shared: a FaceEntry holds the
// mapped bytes, the HarfBuzz face and font (immutable, safe to use from any
// thread) and one FreeType face guarded by its own mutex. Family and font
// objects handed out through the flat interface only point at entries.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "objects.h"

struct FT_FaceRec_;
struct FT_LibraryRec_;
struct hb_face_t;
struct hb_font_t;

namespace lumetta::engine::text {

// One face of one installed font file. Lives until the process ends.
struct FaceEntry {
    std::string path;
    int index = 0;
    const uint8_t *bytes = nullptr;  // the mapped file
    size_t size = 0;
    hb_face_t *hbFace = nullptr;
    hb_font_t *hbFont = nullptr;  // scaled to font units, immutable
    int unitsPerEm = 1000;
    int weight = 80;   // fontconfig weight of the face (80 regular, 200 bold)
    int slant = 0;     // fontconfig slant (0 roman)
    // Horizontal metrics in font units (ascender above the baseline
    // positive, descender below negative).
    int ascender = 0;
    int descender = 0;
    int lineGap = 0;

    std::mutex outlineMutex;  // guards ft
    FT_FaceRec_ *ft = nullptr;  // created on the first glyph drawn
};

struct FontFamilyObject final : Gdiplus::GpFontFamily {
    std::string name;  // as the installed font spells it
};

struct FontObject final : Gdiplus::GpFont {
    std::string family;
    FaceEntry *face = nullptr;
    float emPixels = 0;  // em size in device pixels
    int style = 0;
    bool emboldenOutlines = false;  // bold asked of a family that has no bold face
    bool slantOutlines = false;     // italic asked of a family that has no italic face
};

const FontObject *AsFont(const Gdiplus::GpFont *font);

// The face that draws code point c for this font: the font's own face when
// it maps c, else a fallback face fontconfig offers for c, else nullptr.
// Nothing of the text is remembered beyond the call.
FaceEntry *FaceForCodepoint(const FontObject &font, uint32_t c);

// The FreeType face of an entry, opened on first use; call with the entry's
// outlineMutex held. nullptr when FreeType can't open it.
FT_FaceRec_ *OutlineFace(FaceEntry &face);
// The FreeType library the faces belong to (nullptr if it failed to start).
FT_LibraryRec_ *OutlineLibrary();

// True when the face maps c to a glyph.
bool FaceCovers(const FaceEntry &face, uint32_t c);

// Line spacing, ascender and em size of a font in pixels.
struct FontMetrics {
    float em = 0;
    float ascender = 0;
    float lineSpacing = 0;
};
FontMetrics MetricsOf(const FontObject &font);

// ---- Layout ------------------------------------------------------------------

struct PlacedGlyph {
    FaceEntry *face;
    uint32_t glyph;
    float x;  // pen position from the start of the line, pixels, rightwards
    float y;  // offset from the baseline, pixels, downwards
};

struct LaidLine {
    std::vector<PlacedGlyph> glyphs;
    float advance = 0;
    float measured = 0;  // the advance without the spaces that end the line
};

struct Layout {
    std::vector<LaidLine> lines;
    float width = 0;  // longest line's measured advance
    bool truncated = false;  // stopped early at the width limit
};

// Shapes length UTF-16 units of text into lines (broken at line feeds) of
// positioned glyphs. Shaping stops, with truncated set, once a line's
// advance passes maxAdvance or the line count passes maxLines: nothing
// beyond could be shown. keepGlyphs false measures only.
Status LayOut(const FontObject &font, const WCHAR *text, int length, float maxAdvance, int maxLines,
              bool keepGlyphs, Layout *out);

// Draws a laid-out text onto a context with a brush; the first line's pen
// starts at (x, baselineY) in world coordinates.
Status DrawLayout(GraphicsObject &graphics, const FontObject &font, const Layout &layout, float x,
                  float baselineY, float lineSpacing, const Gdiplus::GpBrush &brush);

// The context's world-to-device matrix applied to a point.
void TransformPoint(const MatrixObject &m, double x, double y, double *outX, double *outY);

}  // namespace lumetta::engine::text
