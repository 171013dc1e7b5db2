// Codec throughput and header reads, in one process.
//
// The inputs are the files bench/compare_codecs.py makes in its work
// directory (LUMETTA_BENCH_DIR, default /tmp/lumetta-bench): one 14-megapixel
// photograph as JPEG, PNG, GIF, TIFF, BMP and WebP, the same photograph as a
// thumbnail and at 200 megapixels. A case whose file is missing is skipped.
//
//   Decode/<format>   load from the file and decode the full-size pixels
//   Encode/<format>   encode the decoded photograph into memory
//   Header/<file>     load and ask width, height and resolution (no pixels)
//   GetImageInfo/<file>  the whole export: start-up, header, shut-down
//   WriteImage/...    a 200 x 100 PNG watermark onto the 14-megapixel JPEG
//   HeaderAndDecode/png-after-1mb-of-text  the codec's header read and
//                     decode of a 64 x 64 PNG whose pixels follow 1 MB of
//                     text chunks (made here): the decode starts from what
//                     the header read learned
//
// Throughput is reported as items per second, one item a pixel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_session.h"
#include "objects.h"
#include "operations/operations.h"

using namespace lumetta::engine;
using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

using Session = lumetta::bench::EngineSession;

std::string Path(const std::string &name) {
    const char *dir = std::getenv("LUMETTA_BENCH_DIR");
    return std::string(dir && *dir ? dir : "/tmp/lumetta-bench") + "/" + name;
}

// The file's path as the engine takes it, or empty (and the case skipped)
// when the file can't be read.
std::u16string Input(benchmark::State &state, const std::string &name) {
    const std::string path = Path(name);
    if (access(path.c_str(), R_OK) != 0) {
        state.SkipWithError(("missing " + path).c_str());
        return {};
    }
    return std::u16string(path.begin(), path.end());
}

const WCHAR *W(const std::u16string &s) { return reinterpret_cast<const WCHAR *>(s.c_str()); }

void Decode(benchmark::State &state, const std::string &name) {
    const std::u16string path = Input(state, name);
    if (path.empty()) return;
    Session session;
    int64_t pixels = 0;
    for (auto _ : state) {
        GpImage *image = nullptr;
        Surface *surface = nullptr;
        if (GdipLoadImageFromFile(W(path), &image) != Ok || ImagePixelsFull(AsImage(image), &surface) != Ok) {
            GdipDisposeImage(image);
            state.SkipWithError("decode failed");
            return;
        }
        pixels = int64_t(surface->width) * surface->height;
        benchmark::DoNotOptimize(surface->data());
        GdipDisposeImage(image);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * pixels);
}

void Encode(benchmark::State &state, const GUID &format) {
    const std::u16string path = Input(state, "kleiber-14mp.png");
    if (path.empty()) return;
    Session session;
    GpImage *image = nullptr;
    Surface *surface = nullptr;
    const Format *listed = FindEncoder(format);
    const lumetta::codec::Encoder *encoder = listed ? listed->codec->Writer() : nullptr;
    if (!encoder || GdipLoadImageFromFile(W(path), &image) != Ok ||
        ImagePixelsFull(AsImage(image), &surface) != Ok) {
        GdipDisposeImage(image);
        state.SkipWithError("no encoder or no pixels");
        return;
    }
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        if (!encoder->Encode(*surface, EncodeOptions{}, &out).ok()) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * surface->width * surface->height);
    state.counters["bytes_out"] = double(out.size());
    GdipDisposeImage(image);
}

void Header(benchmark::State &state, const std::string &name) {
    const std::u16string path = Input(state, name);
    if (path.empty()) return;
    Session session;
    for (auto _ : state) {
        GpImage *image = nullptr;
        GdipLoadImageFromFile(W(path), &image);
        UINT w = 0, h = 0;
        REAL dpi = 0;
        GdipGetImageWidth(image, &w);
        GdipGetImageHeight(image, &h);
        GdipGetImageHorizontalResolution(image, &dpi);
        benchmark::DoNotOptimize(w + h + dpi);
        GdipDisposeImage(image);
    }
}

void Info(benchmark::State &state, const std::string &name) {
    const std::u16string path = Input(state, name);
    if (path.empty()) return;
    for (auto _ : state) {
        int32_t w = 0, h = 0, dpi = 0;
        benchmark::DoNotOptimize(lumetta::ops::GetImageInfo(W(path), &w, &h, &dpi));
        if (w == 0) {
            state.SkipWithError("no width");
            break;
        }
    }
}

// WriteImage of the 200 x 100 watermark onto a fresh copy of the 14-megapixel
// JPEG (the copy is made outside the timed part).
void Watermark(benchmark::State &state) {
    const std::u16string base = Input(state, "kleiber-14mp.jpg"), mark = Input(state, "watermark.png");
    if (base.empty() || mark.empty()) return;
    const std::string copy = "/tmp/lumetta-codec-bench-" + std::to_string(getpid()) + ".jpg";
    const std::u16string target(copy.begin(), copy.end());
    std::vector<char> bytes;
    if (FILE *f = std::fopen(Path("kleiber-14mp.jpg").c_str(), "rb")) {
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    for (auto _ : state) {
        state.PauseTiming();
        FILE *f = std::fopen(copy.c_str(), "wb");
        const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f) std::fclose(f);
        state.ResumeTiming();
        if (!written || lumetta::ops::WriteImage(W(target), W(mark), 100, 100, 0) != 1) {
            state.SkipWithError("WriteImage failed");
            break;
        }
    }
    unlink(copy.c_str());
}

// A 64 x 64 PNG whose 256 text chunks of 4 KB stand between its header
// and its pixels, as a camera's or an editor's metadata may.
std::vector<uint8_t> PngAfterText() {
    Surface picture;
    if (!Surface::Allocate(64, 64, PixelLayout::Opaque24, &picture).ok()) return {};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) picture.row(y)[x] = 0xFF000000u | uint32_t(x * 4) << 16 | uint32_t(y * 4);
    std::vector<uint8_t> png, text;
    if (!lumetta::codec::kPngCodec.Writer()->Encode(picture, EncodeOptions{}, &png).ok()) return {};
    const char keyword[] = "Comment";
    for (int i = 0; i < 256; ++i) {
        std::vector<uint8_t> data(keyword, keyword + sizeof keyword);
        for (int k = 0; k < 4096; ++k) data.push_back(uint8_t('A' + (i + k) % 26));
        const uint32_t length = uint32_t(data.size());
        std::vector<uint8_t> chunk = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                      uint8_t(length), 't', 'E', 'X', 't'};
        chunk.insert(chunk.end(), data.begin(), data.end());
        const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(uint8_t(crc >> s));
        text.insert(text.end(), chunk.begin(), chunk.end());
    }
    png.insert(png.begin() + 33, text.begin(), text.end());  // after the signature and IHDR
    return png;
}

void HeaderAndDecode(benchmark::State &state) {
    const std::vector<uint8_t> file = PngAfterText();
    if (file.empty()) {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<ByteSource> src = lumetta::codec::MemorySource(file.data(), file.size());
        std::unique_ptr<lumetta::codec::Decoder> decoder;
        Surface pixels;
        const bool header = lumetta::codec::kPngCodec.Open(&src, &decoder).ok();
        if (!header || !decoder->Decode(DecodeOptions{}, &pixels).ok()) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
}

const struct {
    const char *label;
    const char *file;
    GUID format;  // all-zero: decode only
} kFormats[] = {
    {"jpeg", "kleiber-14mp.jpg", kFormatJPEG}, {"png", "kleiber-14mp.png", kFormatPNG},
    {"gif", "kleiber-14mp.gif", kFormatGIF},   {"tiff", "kleiber-14mp.tif", kFormatTIFF},
    {"bmp", "kleiber-14mp.bmp", kFormatBMP},   {"webp", "kleiber-14mp.webp", GUID{}},
};

const char *const kHeaderFiles[] = {"kleiber-thumb.jpg", "kleiber-14mp.jpg", "kleiber-200mp.jpg",
                                    "kleiber-thumb.png", "kleiber-14mp.png", "kleiber-200mp.png"};

const bool kRegistered = [] {
    for (const auto &f : kFormats)
        benchmark::RegisterBenchmark((std::string("Decode/") + f.label).c_str(), Decode, std::string(f.file))
            ->Unit(benchmark::kMillisecond);
    for (const auto &f : kFormats)
        if (f.format.Data1)
            benchmark::RegisterBenchmark((std::string("Encode/") + f.label).c_str(), Encode, f.format)
                ->Unit(benchmark::kMillisecond);
    for (const char *file : kHeaderFiles)
        benchmark::RegisterBenchmark((std::string("Header/") + file).c_str(), Header, std::string(file))
            ->Unit(benchmark::kMicrosecond);
    for (const char *file : kHeaderFiles)
        benchmark::RegisterBenchmark((std::string("GetImageInfo/") + file).c_str(), Info, std::string(file))
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("WriteImage/watermark-on-14mp-jpeg", Watermark)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HeaderAndDecode/png-after-1mb-of-text", HeaderAndDecode)
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
