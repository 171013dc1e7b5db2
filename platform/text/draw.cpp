// Measuring and drawing strings. Glyph outlines are taken unhinted in font
// units, carried through the context's world transform as a whole (so a
// rotation turns the line about the origin, not each glyph on its own) and
// rendered by FreeType's antialiasing rasteriser straight into coverage
// spans, which are composited in the brush's colour.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "composite.h"
#include "text/text_engine.h"

namespace lumetta::engine::text {
namespace {

struct SpanTarget {
    Surface *surface;
    const Gdiplus::GpBrush *brush;
    bool solid;
    Gdiplus::ARGB color;  // the solid brush's colour
    bool bilevel;         // one bit a pixel: coverage is thresholded
};

inline uint32_t ScaleAlpha(uint32_t alpha, uint32_t coverage) {
    uint32_t v = alpha * coverage + 128;
    return (v + (v >> 8)) >> 8;
}

void CompositeSpans(int y, int count, const FT_Span *spans, void *user) {
    auto *t = static_cast<SpanTarget *>(user);
    Surface &s = *t->surface;
    int row = -y - 1;  // the rasteriser's y grows upwards
    if (row < 0 || row >= s.height) return;
    for (int i = 0; i < count; ++i) {
        int x0 = std::max<int>(spans[i].x, 0);
        int x1 = std::min<int>(spans[i].x + spans[i].len, s.width);
        uint32_t coverage = spans[i].coverage;
        if (t->bilevel) coverage = coverage >= 128 ? 255 : 0;
        if (x0 >= x1 || coverage == 0) continue;
        if (t->solid) {
            uint32_t a = ScaleAlpha(t->color >> 24, coverage);
            if (a) CompositeColor(s, x0, row, x1 - x0, (a << 24) | (t->color & 0xFFFFFFu));
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            Gdiplus::ARGB c = BrushColorAt(t->brush, x, row);
            uint32_t a = ScaleAlpha(c >> 24, coverage);
            if (a) CompositeColor(s, x, row, 1, (a << 24) | (c & 0xFFFFFFu));
        }
    }
}

// Largest extent of one transformed glyph that is still rasterised (26.6).
constexpr FT_Pos kMaxGlyphExtent = FT_Pos(1) << 26;
// Distinct glyphs whose transformed outlines one draw keeps.
constexpr size_t kMaxCachedOutlines = 4096;

// A glyph's outline carried through the font scale and the world matrix,
// with its origin at device (0, 0); placing it is then a translation.
struct DeviceOutline {
    std::vector<FT_Vector> points;
    std::vector<unsigned char> tags;
    std::vector<short> contours;
    int flags = 0;
    FT_BBox box{};
    bool empty = true;
};

// Loads a glyph and transforms its outline; empty when it has none.
void BuildOutline(const FontObject &font, const MatrixObject &w, FaceEntry &face, uint32_t glyph,
                  DeviceOutline *out) {
    std::lock_guard<std::mutex> lock(face.outlineMutex);
    FT_Face ft = OutlineFace(face);
    if (!ft) return;
    if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) return;
    FT_GlyphSlot slot = ft->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0 || slot->outline.n_contours == 0)
        return;
    FT_Outline *outline = &slot->outline;

    // Synthetic styles, in font units.
    if (font.emboldenOutlines) FT_Outline_EmboldenXY(outline, face.unitsPerEm / 24, 0);
    if (font.slantOutlines) {
        FT_Matrix shear = {0x10000, 0x3333, 0, 0x10000};  // x += 0.2 y
        FT_Outline_Transform(outline, &shear);
    }

    // Font units (y up) -> device 26.6 with y negated for the rasteriser:
    //   device x =  m11 u - m21 v,  rasteriser y = -(m12 u - m22 v).
    double s = double(font.emPixels) / double(face.unitsPerEm) * 64.0 * 65536.0;
    FT_Matrix m;
    m.xx = FT_Fixed(std::lround(w.m11 * s));
    m.xy = FT_Fixed(std::lround(-w.m21 * s));
    m.yx = FT_Fixed(std::lround(-w.m12 * s));
    m.yy = FT_Fixed(std::lround(w.m22 * s));
    FT_Outline_Transform(outline, &m);
    FT_Outline_Get_CBox(outline, &out->box);
    if (out->box.xMax - out->box.xMin > kMaxGlyphExtent || out->box.yMax - out->box.yMin > kMaxGlyphExtent) return;

    out->points.assign(outline->points, outline->points + outline->n_points);
    out->tags.assign(outline->tags, outline->tags + outline->n_points);
    out->contours.assign(outline->contours, outline->contours + outline->n_contours);
    out->flags = outline->flags;
    out->empty = false;
}

class GlyphPainter {
  public:
    GlyphPainter(FT_Library library, const FontObject &font, const MatrixObject &world, SpanTarget &target)
        : library_(library), font_(font), world_(world), target_(target) {}

    // Renders one glyph with its origin at device point (px, py).
    void Paint(const PlacedGlyph &glyph, double px, double py) {
        DeviceOutline scratch;
        const DeviceOutline *shape = Find(glyph, &scratch);
        if (!shape || shape->empty) return;
        const FT_Pos tx = FT_Pos(std::llround(px * 64.0)), ty = FT_Pos(std::llround(-py * 64.0));
        const Surface &surface = *target_.surface;
        if (shape->box.xMax + tx <= 0 || shape->box.xMin + tx >= FT_Pos(surface.width) * 64 ||
            shape->box.yMin + ty >= 0 || shape->box.yMax + ty <= -FT_Pos(surface.height) * 64)
            return;

        placed_.resize(shape->points.size());
        for (size_t i = 0; i < placed_.size(); ++i)
            placed_[i] = FT_Vector{shape->points[i].x + tx, shape->points[i].y + ty};
        FT_Outline outline{};
        outline.n_points = short(placed_.size());
        outline.n_contours = short(shape->contours.size());
        outline.points = placed_.data();
        outline.tags = const_cast<char *>(reinterpret_cast<const char *>(shape->tags.data()));
        outline.contours = const_cast<short *>(shape->contours.data());
        outline.flags = shape->flags;

        FT_Raster_Params params{};
        params.source = &outline;
        params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
        params.gray_spans = CompositeSpans;
        params.user = &target_;
        params.clip_box = {0, -FT_Pos(surface.height), FT_Pos(surface.width), 0};
        FT_Outline_Render(library_, &outline, &params);
    }

  private:
    const DeviceOutline *Find(const PlacedGlyph &glyph, DeviceOutline *scratch) {
        auto key = std::make_pair(glyph.face, glyph.glyph);
        auto hit = cache_.find(key);
        if (hit != cache_.end()) return &hit->second;
        if (cache_.size() >= kMaxCachedOutlines) {
            BuildOutline(font_, world_, *glyph.face, glyph.glyph, scratch);
            return scratch;
        }
        DeviceOutline &entry = cache_[key];
        BuildOutline(font_, world_, *glyph.face, glyph.glyph, &entry);
        return &entry;
    }

    FT_Library library_;
    const FontObject &font_;
    const MatrixObject &world_;
    SpanTarget &target_;
    std::map<std::pair<const FaceEntry *, uint32_t>, DeviceOutline> cache_;
    std::vector<FT_Vector> placed_;
};

GraphicsObject *AsContext(Gdiplus::GpGraphics *graphics) { return dynamic_cast<GraphicsObject *>(graphics); }

// Common checks of MeasureString and DrawString; resolves length -1.
Status CheckText(const WCHAR *string, INT *length, const Gdiplus::GpFont *font, const Gdiplus::RectF *layout) {
    if (!string || !layout || !AsFont(font)) return Gdiplus::InvalidParameter;
    if (*length == -1) {
        INT n = 0;
        while (n < INT32_MAX && string[n]) ++n;
        *length = n;
    }
    if (*length <= 0) return Gdiplus::InvalidParameter;
    if (!std::isfinite(layout->X) || !std::isfinite(layout->Y)) return Gdiplus::InvalidParameter;
    return Gdiplus::Ok;
}

}  // namespace

void TransformPoint(const MatrixObject &m, double x, double y, double *outX, double *outY) {
    *outX = double(m.m11) * x + double(m.m21) * y + double(m.dx);
    *outY = double(m.m12) * x + double(m.m22) * y + double(m.dy);
}

Status DrawLayout(GraphicsObject &graphics, const FontObject &font, const Layout &layout, float x, float baselineY,
                  float lineSpacing, const Gdiplus::GpBrush &brush) {
    Surface *surface = nullptr;
    if (!graphics.target) return Gdiplus::InvalidParameter;
    Status status = ImagePixelsFull(graphics.target, &surface);
    if (status != Gdiplus::Ok) return status;
    FT_Library library = OutlineLibrary();
    if (!library) return Gdiplus::GenericError;

    SpanTarget target{surface, &brush, false, 0, false};
    if (auto *solid = dynamic_cast<const SolidBrushObject *>(&brush)) {
        target.solid = true;
        target.color = solid->color;
        if ((solid->color >> 24) == 0) return Gdiplus::Ok;
    }
    target.bilevel = graphics.textHint == Gdiplus::TextRenderingHintSingleBitPerPixel ||
                     graphics.textHint == Gdiplus::TextRenderingHintSingleBitPerPixelGridFit;

    try {
        GlyphPainter painter(library, font, graphics.world, target);
        for (size_t i = 0; i < layout.lines.size(); ++i) {
            double by = double(baselineY) + double(lineSpacing) * double(i);
            for (const PlacedGlyph &g : layout.lines[i].glyphs) {
                double px, py;
                TransformPoint(graphics.world, double(x) + g.x, by + g.y, &px, &py);
                painter.Paint(g, px, py);
            }
        }
    } catch (...) {
        return Gdiplus::OutOfMemory;
    }
    return Gdiplus::Ok;
}

}  // namespace lumetta::engine::text

using namespace lumetta::engine;
using namespace lumetta::engine::text;

namespace Gdiplus::DllExports {

GpStatus WINGDIPAPI GdipMeasureString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                      GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect,
                                      GDIPCONST GpStringFormat *, RectF *boundingBox, INT *codepointsFitted,
                                      INT *linesFilled) {
    if (!AsContext(graphics) || !boundingBox) return InvalidParameter;
    Status status = CheckText(string, &length, font, layoutRect);
    if (status != Ok) return status;
    const FontObject &f = *AsFont(font);
    FontMetrics metrics = MetricsOf(f);

    // One line per line feed, no wrapping. Shaping stops once the box is
    // wider or taller than any image could be.
    int maxLines = int(std::min<double>(double(kMaxSide) / std::max(metrics.lineSpacing, 1e-3f), kMaxSide)) + 1;
    Layout layout;
    status = LayOut(f, string, length, float(kMaxSide), maxLines, false, &layout);
    if (status != Ok) return status;

    *boundingBox = RectF(layoutRect->X, layoutRect->Y, layout.width + metrics.em / 3.0f,
                         float(layout.lines.size()) * metrics.lineSpacing + metrics.em / 8.0f);
    if (codepointsFitted) *codepointsFitted = length;
    if (linesFilled) *linesFilled = INT(layout.lines.size());
    return Ok;
}

GpStatus WINGDIPAPI GdipDrawString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                   GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect, GDIPCONST GpStringFormat *,
                                   GDIPCONST GpBrush *brush) {
    GraphicsObject *g = AsContext(graphics);
    if (!g || !brush || !g->target) return InvalidParameter;
    Status status = CheckText(string, &length, font, layoutRect);
    if (status != Ok) return status;
    const FontObject &f = *AsFont(font);
    FontMetrics metrics = MetricsOf(f);
    const MatrixObject &w = g->world;

    // Only what can reach the canvas is shaped: the canvas's corners taken
    // back into world coordinates bound the advance and the line count.
    double det = double(w.m11) * w.m22 - double(w.m12) * w.m21;
    if (!(std::fabs(det) > 1e-12)) return Ok;  // everything collapses to a line
    double right = -HUGE_VAL, bottom = -HUGE_VAL;
    int width = g->target->Width(), height = g->target->Height();
    for (int corner = 0; corner < 4; ++corner) {
        double cx = (corner & 1) ? width : 0, cy = (corner & 2) ? height : 0;
        cx -= w.dx;
        cy -= w.dy;
        double ux = (w.m22 * cx - w.m21 * cy) / det, uy = (-w.m12 * cx + w.m11 * cy) / det;
        right = std::max(right, ux);
        bottom = std::max(bottom, uy);
    }
    float startX = layoutRect->X + metrics.em / 6.0f;
    float baseline = layoutRect->Y + metrics.ascender;
    double reach = std::clamp(right - startX + 2.0 * metrics.em, 0.0, double(kMaxSide) * 4);
    double lines = std::clamp((bottom - layoutRect->Y) / std::max(metrics.lineSpacing, 1e-3f) + 2.0, 1.0,
                              double(kMaxSide));

    Layout layout;
    status = LayOut(f, string, length, float(reach), int(lines), true, &layout);
    if (status != Ok) return status;
    return DrawLayout(*g, f, layout, startX, baseline, metrics.lineSpacing, *brush);
}

}  // namespace Gdiplus::DllExports
