// Overlay and region extraction: both compose on an opaque white 32-bit
// canvas. WriteImage draws an overlay onto its base image and rewrites the
// base's file; ReadImage copies a rectangle of an image into a new file.
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

namespace {

constexpr ARGB kWhite = 0xFFFFFFFFu;

void Load(const WCHAR *path, ImageRef &image) {
    if (path) GdipLoadImageFromFile(path, image.out());
}

GpStatus DrawWhole(GpGraphics *graphics, GpImage *image, INT x, INT y) {
    return GdipDrawImageRectI(graphics, image, x, y, INT(ImageWidth(image)), INT(ImageHeight(image)));
}

}  // namespace

int32_t WriteImage(const WCHAR *imagePath, const WCHAR *overlayPath, int32_t left, int32_t top,
                   int32_t fillBehind) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(imagePath, &encoder) < 0) return 0;
    ImageRef base, overlay;
    Load(imagePath, base);
    Load(overlayPath, overlay);
    const UINT width = ImageWidth(base.get()), height = ImageHeight(base.get());
    if (width == 0) return 0;

    Canvas canvas(INT(width), INT(height), PixelFormat32bppARGB);
    if (!canvas.ok()) return 0;
    GpGraphics *g = canvas.graphics.get();
    FillSolid(g, kWhite, 0, 0, INT(width), INT(height));
    // The base is the only copy of the user's picture: if its pixels can't
    // be had, the file stays as it is.
    if (DrawWhole(g, base.get(), 0, 0) != Ok) return 0;
    // An overlay that did not decode has no size: nothing is painted for it.
    const UINT overlayWidth = ImageWidth(overlay.get()), overlayHeight = ImageHeight(overlay.get());
    if (overlayWidth != 0) {
        if (fillBehind > 0) FillSolid(g, kWhite, left, top, INT(overlayWidth), INT(overlayHeight));
        DrawWhole(g, overlay.get(), left, top);
    }
    canvas.graphics.reset();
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
    Load(sourcePath, source);
    GpGraphics *g = canvas.graphics.get();
    FillSolid(g, kWhite, 0, 0, width, height);
    // An undecodable source leaves the canvas white; so does whatever of
    // the region lies outside the source.
    if (source)
        GdipDrawImageRectRectI(g, source.get(), 0, 0, width, height, left, top, width, height, UnitPixel, nullptr,
                               nullptr, nullptr);
    canvas.graphics.reset();
    return ReplaceTarget(targetPath, canvas.bitmap.get(), encoder, nullptr, OnFailure::RemoveTarget, {&source})
               ? 1
               : 0;
}

}  // namespace lumetta::ops
