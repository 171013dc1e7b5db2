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

namespace {

// Turns every frame of an image of several and rewrites its file with all
// of them, in order: the first frame starts a multi-frame save, each
// further one (selected on a second load of the file) is added, and the
// save is flushed. Any step that fails leaves the file as it was.
int32_t RotateFrames(const WCHAR *imagePath, ImageRef &image, const GUID &dimension, UINT count,
                     RotateFlipType turn, const CLSID &encoder) {
    const bool time = dimension == FrameDimensionTime;
    if (time && !EncoderKeepsAnimation(encoder)) return 0;
    ImageRef frames;
    LoadImage(imagePath, &frames);
    if (ImageWidth(frames.get()) == 0) return 0;
    if (RotateFlip(image.get(), turn) != Ok) return 0;
    LongParameter flag(EncoderSaveFlag, 0);
    auto write = [&](IStream *file) {
        if (!StartOver(file) ||
            GdipSaveImageToStream(image.get(), file, &encoder, flag.Set(EncoderValueMultiFrame)) != Ok)
            return false;
        const ULONG next = time ? EncoderValueFrameDimensionTime : EncoderValueFrameDimensionPage;
        for (UINT i = 1; i < count; ++i) {
            if (GdipImageSelectActiveFrame(frames.get(), &dimension, i) != Ok) return false;
            if (RotateFlip(frames.get(), turn) != Ok) return false;
            if (GdipSaveAddImage(image.get(), frames.get(), flag.Set(next)) != Ok) return false;
        }
        return GdipSaveAdd(image.get(), flag.Set(EncoderValueFlush)) == Ok;
    };
    return ReplaceTargetWith(imagePath, write, OnFailure::KeepTarget, {&frames, &image}) ? 1 : 0;
}

}  // namespace

int32_t RotateImage(const WCHAR *imagePath, int32_t rotateFlipType) {
    GraphicsScope scope;
    CLSID encoder;
    if (FindEncoderForPath(imagePath, &encoder) < 0) return 0;
    if (rotateFlipType < 0 || rotateFlipType > 7) return 0;
    ImageRef image;
    LoadImage(imagePath, &image);
    if (ImageWidth(image.get()) == 0) return 0;
    // Every frame or page is turned, or the file stays as it was: an
    // animation or document is never rewritten as its first frame.
    GUID dimension{};
    UINT frames = 0;
    if (!ImageFrames(image.get(), &dimension, &frames)) return 0;
    if (frames > 1) return RotateFrames(imagePath, image, dimension, frames, RotateFlipType(rotateFlipType), encoder);
    // A photograph whose coded blocks can be turned as they are loses
    // nothing; anything else is turned in memory and encoded again. The file
    // is its own source: it is replaced only by a complete new file.
    const RotateFlipType turn = RotateFlipType(rotateFlipType);
    auto write = [&](IStream *file) {
        if (TurnFileLosslessly(imagePath, turn, file, encoder) == Ok) return true;
        return RotateFlip(image.get(), turn) == Ok && SaveImage(image.get(), file, encoder, nullptr) == Ok;
    };
    return ReplaceTargetWith(imagePath, write, OnFailure::KeepTarget, {&image}) ? 1 : 0;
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
