// Thumbnails and resizing: box-fitted copies of an image. CreateThumbnail
// leaves images that already fit at their size; ResizeImage redraws onto an
// opaque white 24-bit canvas, scaling up as well as down, with an optional
// JPEG quality.
#include <cmath>
#include <limits>

#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

namespace {

// Truncation toward zero of a single-precision value, saturating at the
// ends of the 32-bit range (box sizes are not checked by the callers).
int32_t TruncateToInt(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}


}  // namespace

FittedSize FitToBox(int32_t width, int32_t height, int32_t maxWidth, int32_t maxHeight) {
    FittedSize out{};
    if (width > height) {
        out.width = maxWidth;
        const float ratio = float(maxWidth) / float(width);
        out.height = TruncateToInt(float(height) * ratio);
        if (out.height == 0 && maxHeight >= 1) out.height = 1;
    } else {
        out.height = maxHeight;
        const float ratio = float(maxHeight) / float(height);
        out.width = TruncateToInt(float(width) * ratio);
        if (out.width == 0 && maxWidth >= 1) out.width = 1;
    }
    return out;
}

int32_t CreateThumbnail(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t maxWidth, int32_t maxHeight) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(targetPath, &encoder) < 0) return 0;
    ImageRef image;
    LoadImage(sourcePath, &image);
    const int64_t width = ImageWidth(image.get()), height = ImageHeight(image.get());
    if (width == 0) return 0;
    if (width < maxWidth && height < maxHeight) {
        // Already fits: re-encoded at its own size, and, like every
        // thumbnail, without what tells of the photograph (its camera, its
        // place, its preview).
        RemovePhotoProperties(image.get());
        return ReplaceTarget(targetPath, image.get(), encoder, nullptr, OnFailure::RemoveTarget, {&image}) ? 1 : 0;
    }
    const FittedSize fit = FitToBox(int32_t(width), int32_t(height), maxWidth, maxHeight);
    ImageRef thumbnail;
    // Sizes below 1 are refused by the thumbnail operation (no thumbnail,
    // so nothing is written).
    if (fit.width >= 1 && fit.height >= 1)
        GdipGetImageThumbnail(image.get(), UINT(fit.width), UINT(fit.height), thumbnail.out(), nullptr, nullptr);
    return ReplaceTarget(targetPath, thumbnail.get(), encoder, nullptr, OnFailure::RemoveTarget,
                         {&thumbnail, &image})
               ? 1
               : 0;
}

int32_t ResizeImage(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t maxWidth, int32_t maxHeight,
                    int32_t compression) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(targetPath, &encoder) < 0) return 0;
    ImageRef image;
    LoadImage(sourcePath, &image);
    const UINT width = ImageWidth(image.get()), height = ImageHeight(image.get());
    if (width == 0) return 0;
    const FittedSize fit = FitToBox(int32_t(width), int32_t(height), maxWidth, maxHeight);

    Canvas canvas(fit.width, fit.height, PixelFormat24bppRGB);
    if (canvas.ok()) UseSmoothScaling(canvas.graphics.get());
    bool drawn = canvas.ok() &&
                 FillSolid(canvas.graphics.get(), 0xFFFFFFFFu, 0, 0, fit.width, fit.height) == Ok &&
                 GdipDrawImageRectRectI(canvas.graphics.get(), image.get(), 0, 0, fit.width, fit.height, 0, 0,
                                        INT(width), INT(height), UnitPixel, nullptr, nullptr, nullptr) == Ok;
    canvas.graphics.reset();
    // A canvas that could not be had, or pixels that did not decode, leave
    // nothing to write: the target is removed and the call reports 0.
    GpImage *result = drawn ? canvas.bitmap.get() : nullptr;

    // Quality 100 - compression; the JPEG encoder refuses values outside
    // 0..100 (the save fails), other encoders ignore it.
    const LongParameter quality(EncoderQuality, ULONG(LONG(100 - int64_t(compression))));
    return ReplaceTarget(targetPath, result, encoder, compression >= 0 ? quality.get() : nullptr,
                         OnFailure::RemoveTarget, {&image})
               ? 1
               : 0;
}

}  // namespace lumetta::ops
