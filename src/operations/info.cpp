// Image information: size and horizontal resolution from the header alone.
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

using namespace lumetta::frame;

int32_t GetImageInfo(const WCHAR *sourcePath, int32_t *widthOut, int32_t *heightOut, int32_t *resolutionOut) {
    GraphicsScope scope;
    ImageRef image;
    if (sourcePath) GdipLoadImageFromFile(sourcePath, image.out());
    UINT width = 0, height = 0;
    DisplayedSize(image.get(), &width, &height);
    REAL resolution = 0;
    if (width) GdipGetImageHorizontalResolution(image.get(), &resolution);
    // Truncation toward zero; a resolution outside int range reads 0.
    int32_t dpi = (resolution > 0 && resolution < 2147483520.0f) ? int32_t(resolution) : 0;
    if (widthOut) *widthOut = int32_t(width);
    if (heightOut) *heightOut = int32_t(height);
    if (resolutionOut) *resolutionOut = dpi;
    return width != 0 ? 1 : 0;
}

}  // namespace lumetta::ops
