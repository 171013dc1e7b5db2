// The exported functions: each runs its operation and lets no exception
// cross the boundary (anything that escapes gives 0).
#include "lumetta.h"

#include "operations/operations.h"

namespace {

// Host strings are lumetta_char (wchar_t on Windows, char16_t elsewhere);
// both are the 16-bit units WCHAR names on that system.
static_assert(sizeof(lumetta_char) == sizeof(WCHAR));
// Only the pointer's type changes: nothing is copied or converted, so the operation reads the
// host's own buffer, and a null stays null.
inline const WCHAR *W(const lumetta_char *s) { return reinterpret_cast<const WCHAR *>(s); }

// Runs f inside the try and hands its result back. When an exception unwinds, the operation's
// locals are destroyed first, so a GraphicsScope it opened has already shut down by the time 0 is
// returned.
template <typename F>
int32_t Guarded(F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        // GetCaptchaImage also gives 0 for input it refuses, so a host can't tell an exception,
        // such as a failed allocation, from an ordinary refusal.
        return 0;
    }
}

}  // namespace

extern "C" {

// On Windows the loader calls an entry point of this name and takes a nonzero answer as leave to
// go on; the arguments are ignored and nothing is set up here.
LUMETTA_API int32_t LUMETTA_CALL DllMain(void *, uint32_t, void *) { return 1; }

LUMETTA_API int32_t LUMETTA_CALL GetImageInfo(const lumetta_char *sourcePath, int32_t *widthOut,
                                              int32_t *heightOut, int32_t *resolutionOut) {
    // Capturing by reference works because Guarded calls the lambda before this function returns,
    // while the parameters still exist.
    return Guarded([&] { return lumetta::ops::GetImageInfo(W(sourcePath), widthOut, heightOut, resolutionOut); });
}

LUMETTA_API int32_t LUMETTA_CALL CreateThumbnail(const lumetta_char *sourcePath, const lumetta_char *targetPath,
                                                 int32_t maxWidth, int32_t maxHeight) {
    return Guarded([&] { return lumetta::ops::CreateThumbnail(W(sourcePath), W(targetPath), maxWidth, maxHeight); });
}

LUMETTA_API int32_t LUMETTA_CALL RotateImage(const lumetta_char *imagePath, int32_t rotateFlipType) {
    return Guarded([&] { return lumetta::ops::RotateImage(W(imagePath), rotateFlipType); });
}

LUMETTA_API int32_t LUMETTA_CALL ResizeImage(const lumetta_char *sourcePath, const lumetta_char *targetPath,
                                             int32_t maxWidth, int32_t maxHeight, int32_t compression) {
    return Guarded([&] {
        return lumetta::ops::ResizeImage(W(sourcePath), W(targetPath), maxWidth, maxHeight, compression);
    });
}

LUMETTA_API int32_t LUMETTA_CALL CopyImageEx(const lumetta_char *sourcePath, const lumetta_char *targetPath) {
    return Guarded([&] { return lumetta::ops::CopyImageEx(W(sourcePath), W(targetPath)); });
}

LUMETTA_API int32_t LUMETTA_CALL WriteImage(const lumetta_char *imagePath, const lumetta_char *overlayPath,
                                            int32_t left, int32_t top, int32_t fillBehind) {
    return Guarded([&] { return lumetta::ops::WriteImage(W(imagePath), W(overlayPath), left, top, fillBehind); });
}

LUMETTA_API int32_t LUMETTA_CALL ReadImage(const lumetta_char *sourcePath, const lumetta_char *targetPath,
                                           int32_t left, int32_t top, int32_t width, int32_t height) {
    return Guarded([&] {
        return lumetta::ops::ReadImage(W(sourcePath), W(targetPath), left, top, width, height);
    });
}

LUMETTA_API int32_t LUMETTA_CALL CreateImage(const lumetta_char *imagePath, int32_t width, int32_t height) {
    return Guarded([&] { return lumetta::ops::CreateImage(W(imagePath), width, height); });
}

LUMETTA_API int32_t LUMETTA_CALL GetCaptchaImage(const lumetta_char *text, const lumetta_char *fontName,
                                                 int32_t fontSize, const lumetta_char *targetPath) {
    // Empty text, a size below 1 or an extension without an encoder gives 0 with the target
    // untouched, while a failed save removes the target.
    return Guarded([&] {
        return lumetta::ops::GetCaptchaImage(W(text), W(fontName), fontSize, W(targetPath));
    });
}
}
