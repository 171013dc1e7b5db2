// Verification images: a host's text measured, then drawn in dark grey,
// tilted by one degree, on a light confetti pattern over white, on a canvas
// cut to the measured size.
#include <cmath>

#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

namespace {

constexpr ARGB kTextColor = 0xFF666666;
constexpr ARGB kConfettiColor = 0xFFD0D0D0;
constexpr ARGB kBackgroundColor = 0xFFFFFFFF;
constexpr REAL kTiltDegrees = 1.0f;

// The font of `fontName` at `size` points, regular; the generic sans-serif
// family stands in when the name has no installed family or its font can't
// be made. Empty when not even that family gives a font.
FontRef CaptchaFont(const WCHAR *fontName, REAL size) {
    FontRef font;
    {
        FontFamilyRef family;
        if (fontName) GdipCreateFontFamilyFromName(fontName, nullptr, family.out());
        if (family) GdipCreateFont(family.get(), size, FontStyleRegular, UnitPoint, font.out());
    }
    if (!font) {
        FontFamilyRef fallback;
        GdipGetGenericFontFamilySansSerif(fallback.out());
        if (fallback) GdipCreateFont(fallback.get(), size, FontStyleRegular, UnitPoint, font.out());
    }
    return font;
}

// A measured extent as a canvas side, truncated toward zero; 0 for what no
// canvas could have.
INT CanvasSide(double extent) {
    if (!(extent >= 1.0) || extent >= 2147483647.0) return 0;
    return INT(extent);
}

}  // namespace

int32_t GetCaptchaImage(const WCHAR *text, const WCHAR *fontName, int32_t fontSize, const WCHAR *targetPath) {
    const int length = lstrlenW(text);
    if (length < 1) return 0;
    // Sizes below one point are refused on every system alike (a graphics
    // library may make a font of size 0 and draw nothing with it).
    if (fontSize < 1) return 0;

    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(targetPath, &encoder) < 0) return 0;

    // Measure on a scratch canvas: the box of the whole text laid out from
    // (0, 0) with no layout size and no format.
    RectF box;
    FontRef font;
    {
        Canvas measuring(1000, 400, PixelFormat32bppARGB);
        font = CaptchaFont(fontName, REAL(fontSize));
        if (!font) return 0;
        const RectF origin(0, 0, 0, 0);
        if (GdipMeasureString(measuring.graphics.get(), text, length, font.get(), &origin, nullptr, &box,
                              nullptr, nullptr) != Ok)
            return 0;
    }

    // A text too long for any image, or one that measured to nothing, leaves
    // no picture: the target is not touched.
    const INT width = CanvasSide(double(box.Width));
    const INT height = CanvasSide(double(box.Height) * 1.01);
    if (width == 0 || height == 0) return 0;
    Canvas canvas(width, height, PixelFormat32bppARGB);
    if (!canvas.ok()) return 0;
    GpGraphics *graphics = canvas.graphics.get();

    BrushRef textBrush, background;
    {
        GpSolidFill *solid = nullptr;
        GdipCreateSolidFill(kTextColor, &solid);
        textBrush.reset(solid);
        GpHatch *hatch = nullptr;
        GdipCreateHatchBrush(HatchStyleSmallConfetti, kConfettiColor, kBackgroundColor, &hatch);
        background.reset(hatch);
    }
    GdipFillRectangleI(graphics, background.get(), 0, 0, width, height);
    GdipSetSmoothingMode(graphics, SmoothingModeAntiAlias);
    GdipSetTextRenderingHint(graphics, TextRenderingHintAntiAlias);

    MatrixRef tilt;
    GdipCreateMatrix(tilt.out());
    GdipRotateMatrix(tilt.get(), kTiltDegrees, MatrixOrderPrepend);
    GdipSetWorldTransform(graphics, tilt.get());

    const RectF origin(0, 0, 0, 0);
    GdipDrawString(graphics, text, length, font.get(), &origin, nullptr, textBrush.get());

    // The picture is complete: the context goes before the bitmap is saved.
    canvas.graphics.reset();
    return ReplaceTarget(targetPath, canvas.bitmap.get(), encoder, nullptr, OnFailure::RemoveTarget) ? 1 : 0;
}

}  // namespace lumetta::ops
