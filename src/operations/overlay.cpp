// Overlay and region extraction (placeholder until the raster core lands).
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

int32_t WriteImage(const WCHAR *, const WCHAR *, int32_t, int32_t, int32_t) { return 0; }
int32_t ReadImage(const WCHAR *, const WCHAR *, int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // namespace lumetta::ops
