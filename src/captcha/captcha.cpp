// Verification images (placeholder until the text engine lands).
#include "frame/frame.h"
#include "operations/operations.h"

namespace lumetta::ops {

int32_t GetCaptchaImage(const WCHAR *, const WCHAR *, int32_t, const WCHAR *) { return 0; }

}  // namespace lumetta::ops
