// In-process figures for the raster core and the thumbnail/resize/overlay
// operations. The file-based cases read their inputs from the paths in
// LUMETTA_BENCH_JPEG, LUMETTA_BENCH_PROGRESSIVE, LUMETTA_BENCH_PNG and
// LUMETTA_BENCH_WATERMARK (bench/compare.py prepares them) and are skipped
// when a file is missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "composite.h"
#include "engine_session.h"
#include "objects.h"
#include "operations/operations.h"

using namespace lumetta::engine;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Engine = lumetta::bench::EngineSession;

// A bitmap of noise: the worst case for nothing (no flat areas to exploit).
GpBitmap *Noise(int w, int h, PixelFormat format) {
    GpBitmap *b = nullptr;
    if (GdipCreateBitmapFromScan0(w, h, 0, format, nullptr, &b) != Ok) return nullptr;
    Surface *s = nullptr;
    ImagePixelsFull(AsImage(b), &s);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = rng();
            s->row(y)[x] = format == PixelFormat32bppARGB ? v : (v | 0xFF000000u);
        }
    return b;
}

void Thumbnail(benchmark::State &state, int sw, int sh, int tw, int th, PixelFormat format) {
    Engine engine;
    GpBitmap *source = Noise(sw, sh, format);
    for (auto _ : state) {
        GpImage *thumb = nullptr;
        GdipGetImageThumbnail(source, tw, th, &thumb, nullptr, nullptr);
        GdipDisposeImage(thumb);
    }
    GdipDisposeImage(source);
}

void BM_Thumbnail_14MP_to_120(benchmark::State &state) {
    Thumbnail(state, 4592, 3056, 120, 79, PixelFormat24bppRGB);
}
void BM_Thumbnail_14MP_alpha_to_120(benchmark::State &state) {
    Thumbnail(state, 4592, 3056, 120, 79, PixelFormat32bppARGB);
}
// What a JPEG shrunk on load at 1/8 leaves the resampler.
void BM_Thumbnail_754x424_to_120(benchmark::State &state) { Thumbnail(state, 754, 424, 120, 67, PixelFormat24bppRGB); }
// Drawing a whole sw x sh image into a dw x dh 24-bit canvas.
void Draw(benchmark::State &state, int sw, int sh, int dw, int dh) {
    Engine engine;
    GpBitmap *source = Noise(sw, sh, PixelFormat24bppRGB);
    GpBitmap *canvas = nullptr;
    GdipCreateBitmapFromScan0(dw, dh, 0, PixelFormat24bppRGB, nullptr, &canvas);
    GpGraphics *g = nullptr;
    GdipGetImageGraphicsContext(canvas, &g);
    for (auto _ : state) GdipDrawImageRectI(g, source, 0, 0, dw, dh);
    GdipDeleteGraphics(g);
    GdipDisposeImage(canvas);
    GdipDisposeImage(source);
}
// ResizeImage to a 1280 box from a JPEG shrunk on load at 1/2.
void BM_Resize_3014x1696_to_1280(benchmark::State &state) { Draw(state, 3014, 1696, 1280, 720); }
void BM_Enlarge_640x360_to_1280(benchmark::State &state) { Draw(state, 640, 360, 1280, 720); }

BENCHMARK(BM_Thumbnail_14MP_to_120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_14MP_alpha_to_120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_754x424_to_120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize_3014x1696_to_1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enlarge_640x360_to_1280)->Unit(benchmark::kMillisecond);

// ---- Whole operations on files.

std::u16string Utf16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

const char *Input(const char *variable) {
    const char *path = std::getenv(variable);
    return (path && access(path, R_OK) == 0) ? path : nullptr;
}

void Operation(benchmark::State &state, const char *variable, const char *target,
               int32_t (*run)(const char16_t *, const char16_t *)) {
    const char *path = Input(variable);
    if (!path) {
        state.SkipWithError("input file not set");
        return;
    }
    const std::u16string source = Utf16(path), out = Utf16(std::string("/tmp/lumetta-bench-") + target);
    for (auto _ : state) benchmark::DoNotOptimize(run(source.c_str(), out.c_str()));
    unlink((std::string("/tmp/lumetta-bench-") + target).c_str());
}

int32_t Thumb120(const char16_t *s, const char16_t *t) { return lumetta::ops::CreateThumbnail(s, t, 120, 120); }
int32_t Resize1280(const char16_t *s, const char16_t *t) { return lumetta::ops::ResizeImage(s, t, 1280, 1280, 25); }

void BM_CreateThumbnail_JPEG(benchmark::State &state) { Operation(state, "LUMETTA_BENCH_JPEG", "t.jpg", Thumb120); }
void BM_CreateThumbnail_ProgressiveJPEG(benchmark::State &state) {
    Operation(state, "LUMETTA_BENCH_PROGRESSIVE", "t.jpg", Thumb120);
}
void BM_CreateThumbnail_PNG(benchmark::State &state) { Operation(state, "LUMETTA_BENCH_PNG", "t.jpg", Thumb120); }
void BM_ResizeImage_JPEG_1280_q75(benchmark::State &state) {
    Operation(state, "LUMETTA_BENCH_JPEG", "r.jpg", Resize1280);
}

BENCHMARK(BM_CreateThumbnail_JPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateThumbnail_ProgressiveJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateThumbnail_PNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeImage_JPEG_1280_q75)->Unit(benchmark::kMillisecond);

}  // namespace
