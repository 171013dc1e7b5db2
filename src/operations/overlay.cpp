// Overlay and region extraction: both compose on an opaque white 32-bit
// canvas. WriteImage draws an overlay onto its base image and rewrites the
// base's file; ReadImage copies a rectangle of an image into a new file.
#include <algorithm>
#include <cstdint>

#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

namespace {

constexpr ARGB kWhite = 0xFFFFFFFFu;


GpStatus DrawWhole(GpGraphics *graphics, GpImage *image, INT x, INT y) {
    return GdipDrawImageRectI(graphics, image, x, y, INT(ImageWidth(image)), INT(ImageHeight(image)));
}

// The overlay at its own size, white behind it first when asked. Ok only
// when both steps were drawn.
GpStatus DrawOverlay(GpGraphics *graphics, GpImage *overlay, INT left, INT top, bool fillBehind) {
    const UINT width = ImageWidth(overlay), height = ImageHeight(overlay);
    if (width == 0) return InvalidParameter;
    if (fillBehind) {
        const GpStatus filled = FillSolid(graphics, kWhite, left, top, INT(width), INT(height));
        if (filled != Ok) return filled;
    }
    return DrawWhole(graphics, overlay, left, top);
}

constexpr CLSID kBmpEncoder = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kJpegEncoder = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kGifEncoder = {0x557CF402, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr CLSID kPngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr PixelFormat kIndexedFlag = 0x00010000, kAlphaFlag = 0x00040000;

// An opaque base needs no canvas: white under opaque pixels changes none of
// them, so the overlay goes straight onto the base's own pixels, which
// spares a second copy of the whole picture. Taken for the targets whose
// files follow the pixels alone (JPEG, PNG, BMP, GIF), which then hold
// what the canvas would have given them.
bool DrawsOntoBase(GpImage *base, const CLSID &encoder) {
    PixelFormat format = 0;
    const bool follows = encoder == kJpegEncoder || encoder == kPngEncoder || encoder == kBmpEncoder ||
                         encoder == kGifEncoder;
    return follows && GdipGetImagePixelFormat(base, &format) == Ok && format != 0 &&
           !(format & (kIndexedFlag | kAlphaFlag));
}

}  // namespace

int32_t WriteImage(const WCHAR *imagePath, const WCHAR *overlayPath, int32_t left, int32_t top,
                   int32_t fillBehind) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(imagePath, &encoder) < 0) return 0;
    ImageRef base, overlay;
    LoadImage(imagePath, &base);
    LoadImage(overlayPath, &overlay);
    const UINT width = ImageWidth(base.get()), height = ImageHeight(base.get());
    if (width == 0) return 0;
    // An animation or document keeps all its frames: one drawn on and
    // rewritten alone would lose the others, so it stays as it is.
    GUID dimension{};
    UINT frames = 0;
    if (!ImageFrames(base.get(), &dimension, &frames) || frames != 1) return 0;
    // A watermark that isn't there must not pass for one: without an
    // overlay, or when it can't be drawn, the base stays as it was.
    if (ImageWidth(overlay.get()) == 0) return 0;

    if (DrawsOntoBase(base.get(), encoder)) {
        GraphicsRef g;
        // Getting a context decodes the base (our engine lets the drawing
        // wait for the base's rows instead, where its save streams them);
        // when that fails, or the base takes no context, the canvas below
        // decides.
        if (GdipGetImageGraphicsContext(base.get(), g.out()) == Ok && g) {
            if (DrawOverlay(g.get(), overlay.get(), left, top, fillBehind > 0) != Ok) return 0;
            g.reset();
            return ReplaceTarget(imagePath, base.get(), encoder, nullptr, OnFailure::KeepTarget, {&base, &overlay})
                       ? 1
                       : 0;
        }
    }

    Canvas canvas(INT(width), INT(height), PixelFormat32bppARGB);
    if (!canvas.ok()) return 0;
    // The rewritten base keeps its print size: the canvas takes its resolution.
    REAL dpiX = 0, dpiY = 0;
    if (GdipGetImageHorizontalResolution(base.get(), &dpiX) == Ok &&
        GdipGetImageVerticalResolution(base.get(), &dpiY) == Ok && dpiX > 0 && dpiY > 0)
        GdipBitmapSetResolution(reinterpret_cast<GpBitmap *>(canvas.bitmap.get()), dpiX, dpiY);
    GpGraphics *g = canvas.graphics.get();
    if (FillSolid(g, kWhite, 0, 0, INT(width), INT(height)) != Ok) return 0;
    // The base is the only copy of the user's picture: if its pixels can't
    // be had, the file stays as it is.
    if (DrawWhole(g, base.get(), 0, 0) != Ok) return 0;
    if (DrawOverlay(g, overlay.get(), left, top, fillBehind > 0) != Ok) return 0;
    canvas.graphics.reset();
    // The rewritten base keeps what its file held beside the pixels, as a
    // base drawn on in place does.
    CopyProperties(base.get(), canvas.bitmap.get());
    return ReplaceTarget(imagePath, canvas.bitmap.get(), encoder, nullptr, OnFailure::KeepTarget,
                         {&base, &overlay})
               ? 1
               : 0;
}

int32_t ReadImage(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t left, int32_t top, int32_t width,
                  int32_t height) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(targetPath, &encoder) < 0) return 0;
    // A region the canvas can't have (a side below 1, past the pixel limit)
    // writes nothing; the source is not opened.
    Canvas canvas(width, height, PixelFormat32bppARGB);
    if (!canvas.ok()) {
        ReplaceTarget(targetPath, nullptr, encoder, nullptr, OnFailure::RemoveTarget);
        return 0;
    }
    ImageRef source;
    LoadImage(sourcePath, &source);
    const UINT sourceWidth = ImageWidth(source.get()), sourceHeight = ImageHeight(source.get());
    // No picture, no crop: a source that doesn't decode writes nothing, and
    // an existing target stays as it was.
    if (sourceWidth == 0) return 0;
    GpGraphics *g = canvas.graphics.get();
    UseSmoothScaling(g);
    if (FillSolid(g, kWhite, 0, 0, width, height) != Ok) return 0;
    // Only the part of the region that lies on the source is drawn (at the
    // same offset on the canvas); the rest stays white. A region wholly
    // outside the source draws nothing.
    const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(left) + width, sourceWidth);
    const int64_t y1 = std::min<int64_t>(int64_t(top) + height, sourceHeight);
    if (x0 < x1 && y0 < y1 &&
        GdipDrawImageRectRectI(g, source.get(), INT(x0 - left), INT(y0 - top), INT(x1 - x0), INT(y1 - y0), INT(x0),
                               INT(y0), INT(x1 - x0), INT(y1 - y0), UnitPixel, nullptr, nullptr, nullptr) != Ok)
        return 0;
    canvas.graphics.reset();
    return ReplaceTarget(targetPath, canvas.bitmap.get(), encoder, nullptr, OnFailure::RemoveTarget, {&source})
               ? 1
               : 0;
}

}  // namespace lumetta::ops
