// GetCaptchaImage in one process: the first call (fontconfig loaded, the
// font file mapped and opened) and then steady-state calls of a six-letter
// text at 20 pt to PNG and BMP, a longer text, and the refusal of a
// million-character text.
//
//   captcha_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "graphics/graphics.h"
#include "operations/operations.h"

namespace {

// Times the captcha export through one shared loop, and the engine's measure-and-draw calls apart
// from it. Cases with the same extension pass the same /tmp path, so they share one target file.
// The first-call case depends on registration order and times itself; the others leave the clock
// to the library. Each export case checks the return code, and an unexpected one marks that case
// as failed instead of letting its time count.
std::u16string Target(const char *extension) {
    std::string path = "/tmp/lumetta-captcha-bench." + std::string(extension);
    return std::u16string(path.begin(), path.end());
}

// Registered first, so it runs before anything else has touched the fonts.
void BM_FirstCall(benchmark::State &state) {
    const std::u16string target = Target("png");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int32_t r = lumetta::ops::GetCaptchaImage(u"Xk7pQ2", u"DejaVu Sans", 20, target.c_str());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (r != 1) state.SkipWithError("GetCaptchaImage returned 0");
    }
}
// A second call in the process would no longer be a first one, hence one iteration. Repetitions(1)
// also overrides the repetitions flag on the command line. With manual time, the interval handed
// to SetIterationTime is the one reported.
BENCHMARK(BM_FirstCall)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Shared by the export cases below. The size stays at 20, so two cases differ just in text, font
// or extension, and the target string is built before the timed loop.
void Captcha(benchmark::State &state, const char16_t *text, const char16_t *font, const char *extension) {
    const std::u16string target = Target(extension);
    for (auto _ : state)
        if (lumetta::ops::GetCaptchaImage(text, font, 20, target.c_str()) != 1) state.SkipWithError("returned 0");
}

// This is the baseline: the BMP case changes only the extension and the Arial case only the font
// name, so a gap between the figures comes from that one change.
void BM_SixLettersPng(benchmark::State &state) { Captcha(state, u"Xk7pQ2", u"DejaVu Sans", "png"); }
void BM_SixLettersBmp(benchmark::State &state) { Captcha(state, u"Xk7pQ2", u"DejaVu Sans", "bmp"); }
void BM_SixLettersArialPng(benchmark::State &state) { Captcha(state, u"Xk7pQ2", u"Arial", "png"); }
void BM_SentencePng(benchmark::State &state) {
    // 54 characters, nine times the six of the short cases, which shows how the cost grows with
    // length.
    Captcha(state, u"The quick brown fox jumps over the lazy dog 0123456789", u"DejaVu Sans", "png");
}
BENCHMARK(BM_SixLettersPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixLettersBmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixLettersArialPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SentencePng)->Unit(benchmark::kMillisecond);

// The text engine alone: measure and draw six letters, tilted, on a canvas
// made once.
void BM_TextEngineSixLetters(benchmark::State &state) {
    using namespace lumetta::gfx;
    ULONG_PTR token = 0;
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
    {
        // The inner braces destroy the canvas, font, brush and matrix before GdiplusShutdown,
        // which must come after the last graphics object is gone.
        Canvas canvas(160, 40, PixelFormat32bppARGB);
        FontFamilyRef family;
        GdipCreateFontFamilyFromName(u"DejaVu Sans", nullptr, family.out());
        FontRef font;
        GdipCreateFont(family.get(), 20, FontStyleRegular, UnitPoint, font.out());
        BrushRef brush;
        GpSolidFill *solid = nullptr;
        GdipCreateSolidFill(0xFF666666, &solid);
        brush.reset(solid);
        MatrixRef tilt;
        GdipCreateMatrix(tilt.out());
        // One degree. The matrix starts as identity, so the order argument makes no difference
        // here.
        GdipRotateMatrix(tilt.get(), 1.0f, MatrixOrderPrepend);
        GdipSetWorldTransform(canvas.graphics.get(), tilt.get());
        // In GDI+ a layout rectangle of zero width and height sets no limit, so the text is
        // neither wrapped nor clipped.
        const RectF origin(0, 0, 0, 0);
        RectF box;
        for (auto _ : state) {
            // The 6 is the length of the literal and has to change with it, here and in the draw
            // call. The measured box isn't used for drawing.
            GdipMeasureString(canvas.graphics.get(), u"Xk7pQ2", 6, font.get(), &origin, nullptr, &box, nullptr,
                              nullptr);
            GdipDrawString(canvas.graphics.get(), u"Xk7pQ2", 6, font.get(), &origin, nullptr, brush.get());
        }
    }
    GdiplusShutdown(token);
}
BENCHMARK(BM_TextEngineSixLetters)->Unit(benchmark::kMicrosecond);

void BM_MillionCharactersRefused(benchmark::State &state) {
    // Built once outside the loop, so filling 2 MB of UTF-16 isn't part of the time.
    const std::u16string text(1000000, u'W');
    const std::u16string target = Target("png");
    for (auto _ : state)
        if (lumetta::ops::GetCaptchaImage(text.c_str(), u"DejaVu Sans", 20, target.c_str()) != 0)
            state.SkipWithError("returned 1");
}
BENCHMARK(BM_MillionCharactersRefused)->Unit(benchmark::kMillisecond);

}  // namespace
