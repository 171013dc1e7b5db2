// The engine core: surface allocation, quarter turns, and what loading a
// large JPEG costs before and after its pixels are needed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "engine_session.h"
#include "objects.h"

using namespace lumetta::engine;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Session = lumetta::bench::EngineSession;

// A 8000 x 6000 JPEG written once per process with the engine's encoder.
const std::u16string &LargeJpeg() {
    // The lambda runs on the first call only, and later calls return the stored path. Its Session
    // ends before the caller opens its own.
    static const std::u16string path = [] {
        Session session;
        const std::string file = "/tmp/lumetta-core-bench-" + std::to_string(getpid()) + ".jpg";
        GpBitmap *bitmap = nullptr;
        // With no pixel memory passed in, the bitmap makes its own, so the stride is given as 0.
        GdipCreateBitmapFromScan0(8000, 6000, 0, PixelFormat24bppRGB, nullptr, &bitmap);
        Surface &s = AsImage(bitmap)->pixels;
        // Each pixel is an opaque grey taken from the low byte of x ^ y: x = 5, y = 3 gives 6,
        // stored as 0xFF060606.
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) s.row(y)[x] = 0xFF000000u | uint32_t((x ^ y) & 255) * 0x010101u;
        const CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
        const std::u16string wide(file.begin(), file.end());
        GdipSaveImageToFile(bitmap, reinterpret_cast<const WCHAR *>(wide.c_str()), &jpeg, nullptr);
        GdipDisposeImage(bitmap);
        // atexit takes a plain function pointer, so this lambda can't capture the file name and
        // builds it again from the process id. Both spellings must stay the same.
        std::atexit([] { unlink(("/tmp/lumetta-core-bench-" + std::to_string(getpid()) + ".jpg").c_str()); });
        return wide;
    }();
    return path;
}

void BM_AllocateSurface(benchmark::State &state) {
    for (auto _ : state) {
        // Declared inside the loop, so each pass times the release of the surface along with its
        // allocation.
        Surface s;
        if (!Surface::Allocate(6000, 4000, PixelLayout::Straight, &s).ok()) {
            state.SkipWithError("no surface");
            break;
        }
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_AllocateSurface)->Unit(benchmark::kMillisecond);

void BM_RotateFlip(benchmark::State &state) {
    Surface s;
    if (!Surface::Allocate(6000, 4000, PixelLayout::Straight, &s).ok()) {
        state.SkipWithError("no surface");
        return;
    }
    // The surface isn't reset between passes: each call gets what the last one left.
    for (auto _ : state) RotateFlipSurface(s, int(state.range(0)));
    // Four bytes a pixel make 96,000,000 bytes a pass, a product that stays the same if the sides
    // are swapped.
    state.SetBytesProcessed(int64_t(state.iterations()) * 6000 * 4000 * 4);
}
BENCHMARK(BM_RotateFlip)->DenseRange(1, 7)->Unit(benchmark::kMillisecond);

// Header only: the size of a 48-megapixel file.
void BM_LoadHeader(benchmark::State &state) {
    // Fetched before the timed loop, so writing the file is never measured.
    const std::u16string &path = LargeJpeg();
    Session session;
    for (auto _ : state) {
        GpImage *image = nullptr;
        GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(path.c_str()), &image);
        UINT w = 0;
        GdipGetImageWidth(image, &w);
        benchmark::DoNotOptimize(w);
        GdipDisposeImage(image);
    }
}
BENCHMARK(BM_LoadHeader)->Unit(benchmark::kMicrosecond);

// Pixels for a target of range(0) x range(0); 0 is full size.
void BM_DecodeForTarget(benchmark::State &state) {
    const std::u16string &path = LargeJpeg();
    Session session;
    const int target = int(state.range(0));
    for (auto _ : state) {
        // A new image each pass, so none starts from pixels decoded for an earlier one.
        GpImage *image = nullptr;
        GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(path.c_str()), &image);
        Surface *pixels = nullptr;
        ImagePixels(AsImage(image), target, target, &pixels);
        benchmark::DoNotOptimize(pixels);
        GdipDisposeImage(image);
    }
}
BENCHMARK(BM_DecodeForTarget)->Arg(200)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
