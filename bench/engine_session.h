// Keeps the graphics engine started for the lifetime of the object, for
// benchmarks that call the flat interface directly.
#pragma once

#include "gdiplus_engine.h"

namespace lumetta::bench {

struct EngineSession {
    ULONG_PTR token = 0;
    EngineSession() {
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&token, &input, nullptr);
    }
    ~EngineSession() { Gdiplus::GdiplusShutdown(token); }
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;
};

}  // namespace lumetta::bench
