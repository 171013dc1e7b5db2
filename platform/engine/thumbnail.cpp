// Thumbnails: the whole image resampled to exactly the size asked for, as a
// new premultiplied 32-bit bitmap. The pixels always come from the image
// itself, never from a preview stored in the file (those are small and often
// out of date), decoded no larger than the thumbnail needs.
#include "composite.h"
#include "objects.h"

namespace Gdiplus::DllExports {

using namespace lumetta::engine;

extern "C" {

GpStatus WINGDIPAPI GdipGetImageThumbnail(GpImage *image, UINT thumbWidth, UINT thumbHeight, GpImage **thumbImage,
                                          GetThumbnailImageAbort callback, VOID *callbackData) {
    if (!thumbImage) return InvalidParameter;
    *thumbImage = nullptr;
    ImageObject *source = AsImage(image);
    if (!source || thumbWidth < 1 || thumbHeight < 1 || thumbWidth > UINT(kMaxSide) ||
        thumbHeight > UINT(kMaxSide) || !SizeAllowed(thumbWidth, thumbHeight))
        return InvalidParameter;
    const int w = int(thumbWidth), h = int(thumbHeight);
    const int W = source->Width(), H = source->Height();
    if (W <= 0 || H <= 0) return InvalidParameter;

    GpBitmap *bitmap = nullptr;
    Status status = GdipCreateBitmapFromScan0(w, h, 0, PixelFormat32bppPARGB, nullptr, &bitmap);
    if (status != Ok) return status;
    ImageObject *thumb = AsImage(bitmap);
    Surface *pixels = nullptr;
    status = thumb ? ImagePixelsFull(thumb, &pixels) : GenericError;
    // The new bitmap is transparent, so drawing over it copies.
    if (status == Ok) status = DrawImageOnto(*pixels, source, 0, 0, w, h, 0, 0, W, H);
    if (status == Ok) thumb->lossyDrawn = LossyOrigin(*source);
    if (status != Ok) {
        GdipDisposeImage(bitmap);
        return status;
    }
    *thumbImage = bitmap;
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
