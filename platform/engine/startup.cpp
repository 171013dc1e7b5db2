// Start-up and shut-down.
#include <atomic>
#include <mutex>

#include "objects.h"

namespace lumetta::engine {

namespace {

// Counts how many starts are outstanding; the engine is running while that count is above zero.
// GdiplusStartup and GdiplusShutdown change it under one mutex, while EngineStarted reads it
// without locking. A rejected start returns before the count or the token changes.
std::mutex gStartMutex;
std::atomic<int> gStarts{0};
ULONG_PTR gNextToken = 1;  // guarded by gStartMutex

Gdiplus::Status HookNotification(ULONG_PTR *token) {
    if (!token) return Gdiplus::InvalidParameter;
    *token = 1;
    return Gdiplus::Ok;
}
void UnhookNotification(ULONG_PTR) {}

}  // namespace

bool EngineStarted() { return gStarts.load(std::memory_order_acquire) > 0; }

}  // namespace lumetta::engine

using namespace lumetta::engine;

extern "C" {

Gdiplus::Status WINAPI GdiplusStartup(ULONG_PTR *token, const Gdiplus::GdiplusStartupInput *input,
                                      Gdiplus::GdiplusStartupOutput *output) {
    if (!token || !input) return Gdiplus::InvalidParameter;
    if (input->GdiplusVersion != 1) return Gdiplus::UnsupportedGdiplusVersion;
    // Without a background thread the caller must take the notification hooks.
    if (input->SuppressBackgroundThread && !output) return Gdiplus::InvalidParameter;
    if (output) {
        output->NotificationHook = HookNotification;
        output->NotificationUnhook = UnhookNotification;
    }
    std::lock_guard<std::mutex> lock(gStartMutex);
    *token = gNextToken++;
    // Zero is skipped when the counter wraps, because GdiplusShutdown takes a zero token as
    // nothing to do.
    if (gNextToken == 0) gNextToken = 1;
    gStarts.fetch_add(1, std::memory_order_acq_rel);
    return Gdiplus::Ok;
}

VOID WINAPI GdiplusShutdown(ULONG_PTR token) {
    if (token == 0) return;
    std::lock_guard<std::mutex> lock(gStartMutex);
    // The check keeps surplus shutdowns from driving the count below zero.
    if (gStarts.load(std::memory_order_relaxed) > 0) gStarts.fetch_sub(1, std::memory_order_acq_rel);
}

}  // extern "C"
