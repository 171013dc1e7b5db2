// Thumbnails and resizing (placeholder until the raster core lands).
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

FittedSize FitToBox(int32_t width, int32_t height, int32_t maxWidth, int32_t maxHeight) {
    return {maxWidth, maxHeight};
}
int32_t CreateThumbnail(const WCHAR *, const WCHAR *, int32_t, int32_t) { return 0; }
int32_t ResizeImage(const WCHAR *, const WCHAR *, int32_t, int32_t, int32_t) { return 0; }

}  // namespace lumetta::ops
