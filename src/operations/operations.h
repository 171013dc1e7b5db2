// The image operations behind the exported functions. Each runs the whole
// exported call and returns the exported result; none throws on its own, and
// the exported wrapper catches anything that escapes.
#pragma once

#include <cstdint>

#include "graphics/graphics.h"

namespace lumetta::ops {

int32_t CopyImageEx(const WCHAR *sourcePath, const WCHAR *targetPath);
int32_t RotateImage(const WCHAR *imagePath, int32_t rotateFlipType);
int32_t CreateImage(const WCHAR *imagePath, int32_t width, int32_t height);

struct FittedSize {
    int32_t width;
    int32_t height;
};
// Box fit: the longer side (width when strictly wider, else height) takes the
// box's size, the other follows in single precision, truncated; a side
// truncated to 0 while its box side is at least 1 becomes 1.
FittedSize FitToBox(int32_t width, int32_t height, int32_t maxWidth, int32_t maxHeight);
int32_t CreateThumbnail(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t maxWidth,
                        int32_t maxHeight);
int32_t ResizeImage(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t maxWidth,
                    int32_t maxHeight, int32_t compression);

int32_t WriteImage(const WCHAR *imagePath, const WCHAR *overlayPath, int32_t left, int32_t top,
                   int32_t fillBehind);
int32_t ReadImage(const WCHAR *sourcePath, const WCHAR *targetPath, int32_t left, int32_t top,
                  int32_t width, int32_t height);

int32_t GetImageInfo(const WCHAR *sourcePath, int32_t *widthOut, int32_t *heightOut,
                     int32_t *resolutionOut);

int32_t GetCaptchaImage(const WCHAR *text, const WCHAR *fontName, int32_t fontSize,
                        const WCHAR *targetPath);

}  // namespace lumetta::ops
