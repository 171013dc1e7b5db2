// Keeps the graphics engine started for the lifetime of the object, for
// tests that call the flat interface directly.
#pragma once

#include <gtest/gtest.h>

#include "gdiplus_engine.h"

namespace lumetta::testing {

struct EngineSession {
    ULONG_PTR token = 0;
    EngineSession() {
        Gdiplus::GdiplusStartupInput input;
        EXPECT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
    }
    ~EngineSession() { Gdiplus::GdiplusShutdown(token); }
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;
};

}  // namespace lumetta::testing
