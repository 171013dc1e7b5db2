// Format copy, rotation and blank images: operations on a whole image with
// no canvas of their own.
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

int32_t CopyImageEx(const WCHAR *sourcePath, const WCHAR *targetPath) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(targetPath, &encoder) < 0) return 0;
    // Copying a file onto itself leaves it byte for byte as it was.
    if (SameFile(sourcePath, targetPath)) {
        ImageRef probe;
        LoadImage(sourcePath, &probe);
        return ImageWidth(probe.get()) != 0 ? 1 : 0;
    }
    ImageRef image;
    LoadImage(sourcePath, &image);
    if (ImageWidth(image.get()) == 0) return 0;
    // An existing target is replaced only once the new file is complete.
    return ReplaceTarget(targetPath, image.get(), encoder, nullptr, OnFailure::KeepTarget, {&image}) ? 1 : 0;
}

int32_t RotateImage(const WCHAR *imagePath, int32_t rotateFlipType) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(imagePath, &encoder) < 0) return 0;
    if (rotateFlipType < 0 || rotateFlipType > 7) return 0;
    ImageRef image;
    LoadImage(imagePath, &image);
    if (ImageWidth(image.get()) == 0) return 0;
    if (RotateFlip(image.get(), RotateFlipType(rotateFlipType)) != Ok) return 0;
    // The file is its own source: it is replaced only by a complete new file.
    return ReplaceTarget(imagePath, image.get(), encoder, nullptr, OnFailure::KeepTarget, {&image}) ? 1 : 0;
}

int32_t CreateImage(const WCHAR *imagePath, int32_t width, int32_t height) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(imagePath, &encoder) < 0) return 0;
    GpBitmap *bitmap = nullptr;
    GpStatus status = GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &bitmap);
    ImageRef owner(bitmap);
    if (status != Ok || !bitmap) {
        DeleteFileW(imagePath);
        return 0;
    }
    return ReplaceTarget(imagePath, bitmap, encoder, nullptr, OnFailure::RemoveTarget) ? 1 : 0;
}

}  // namespace lumetta::ops
