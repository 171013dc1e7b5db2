// PNG writing: the row writer (PngRowWriter) and the codec's two encodes,
// of a surface and of rows pulled from a source, both loops over it.

#include <zlib.h>
#include <libdeflate.h>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <new>

#include "codec/pixels.h"
#include "codecs.h"
#include "file_metadata.h"
#include "png_filters.h"
#include "png_writer.h"

namespace lumetta::codec {

using enum Code;
using png::FilterRow;

namespace {

enum : uint8_t { kRgb = 2, kRgbAlpha = 6 };

// ---- Encoder.
//
// The file is written here, not through libpng, so that the filter of each
// row is chosen by our own vectorised heuristic and the compressor's
// settings can follow the picture. Each row gets the filter whose output
// has the smallest sum of magnitudes (the usual adaptive choice). Rows that
// look photographic (few zero bytes once filtered) are compressed by zlib at
// level 1 with run-length matching only: on such rows longer searches find
// little, and on the 20-megapixel photograph of the benchmarks this writes
// 26.6 MB in under a second where level 4 wrote 28.7 MB in 1.6 s. Rows of
// flat graphics go to level 4 with full matching, which finds repeats
// farther away than the pixel before (bench/README.md has the figures of
// every filter, level and library tried).
// The compressed data streams out in IDAT chunks of 256 KB: only a few rows
// are held besides the surface.

bool RowTranslucent(const uint32_t *row, int width) {
    uint32_t all = 0xFF000000u;
    for (int x = 0; x < width; ++x) all &= row[x];
    return all != 0xFF000000u;
}

bool AnyTranslucent(const Surface &s) {
    if (s.opaque_format()) return false;
    for (int y = 0; y < s.height; ++y)
        if (RowTranslucent(s.row(y), s.width)) return true;
    return false;
}

uint32_t PixelsPerMetre(float dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0f) dpi = 96.0f;
    const double ppm = std::round(double(dpi) / 0.0254);
    return ppm < 1.0 ? 1u : ppm > 2147483647.0 ? 2147483647u : uint32_t(ppm);
}

// taken as graphics: at 3/8 the smooth sky of a photograph stays with
// run-length matching, while dithered and patterned pictures get full
// matching (an ordered-dither plasma: 676 KB with run-length matching only,
// 430 KB so).
constexpr size_t kFlatShare = 96;

bool WriteToSink(void *context, const uint8_t *data, size_t n) {
    return static_cast<ByteSink *>(context)->Write(data, n);
}

// Writes every row of `rows` as RGBA when `alpha`, else as RGB. Without
// alpha, rows of a source that may hold translucent pixels are looked at
// first: at the first translucent one the writing stops, *translucent is
// set and nothing more is written.
Result WriteRowsOnce(RowSource &rows, bool alpha, float dpiX, float dpiY, const Metadata *metadata, ByteSink &out,
                     bool *translucent) {
    const bool look = !alpha && !LayoutOpaque(rows.Format());
    const bool premultiplied = rows.Format() == PixelLayout::Premultiplied;
    PngRowWriter writer;
    Result s = writer.Start(rows.Width(), rows.Height(), alpha, dpiX, dpiY, WriteToSink, &out, metadata);
    for (int y = 0; s == Ok && y < rows.Height();) {
        const Surface *strip = nullptr;
        int got = 0;
        s = rows.Next(&strip, &got);
        if (s != Ok) break;
        for (int i = 0; look && i < got; ++i)
            if (RowTranslucent(strip->row(i), strip->width)) {
                *translucent = true;
                return Ok;
            }
        for (int i = 0; s == Ok && i < got; ++i) s = writer.AddRow(strip->row(i), premultiplied);
        y += got;
    }
    if (s == Ok) s = writer.Finish();
    return s;
}
}  // namespace

namespace png {

Result Encode(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
              std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadCall;
    out->clear();
    try {
        // Photographs come out at about half their raw size.
        out->reserve(size_t(pixels.height) * size_t(pixels.width) * 3 / 2 + 1024);
    } catch (...) {
        // Only a hint.
    }
    const bool premultiplied = pixels.format == PixelLayout::Premultiplied;
    PngRowWriter writer;
    Result s = writer.Start(pixels.width, pixels.height, AnyTranslucent(pixels), dpiX, dpiY,
                            PngRowWriter::AppendToVector, out, options.metadata);
    for (int y = 0; s == Ok && y < pixels.height; ++y) s = writer.AddRow(pixels.row(y), premultiplied);
    if (s == Ok) s = writer.Finish();
    if (s != Ok) out->clear();
    // Appending to the vector fails only for want of memory.
    return s == Io ? NoMemory : s;
}

// Rows pulled from a source, written as they come, with the bytes Encode
// writes for the same pixels. Whether the file gets an alpha channel
// depends on every pixel: a source that may have translucent pixels is
// written as RGB until the first one shows, and then, source and sink
// rewound, again as RGBA (most pictures with alpha show it in their top
// rows). Sources or sinks that can't start over are encoded whole
// (Unsupported).
Result EncodeRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out) {
    bool translucent = false;
    Result s = WriteRowsOnce(rows, false, dpiX, dpiY, options.metadata, out, &translucent);
    if (s != Ok || !translucent) return s;
    if (rows.Rewind() != Ok || !out.Rewind()) return Unsupported;
    return WriteRowsOnce(rows, true, dpiX, dpiY, options.metadata, out, &translucent);
}

}  // namespace png

struct PngRowWriter::State {
    Sink sink = nullptr;
    void *context = nullptr;
    size_t width = 0, bpp = 0, rowBytes = 0, padded = 0;
    int height = 0, rows = 0;
    bool alpha = false;
    bool failed = false;
    z_stream z{};
    bool zReady = false;
    bool photo = true;  // the current settings: level 1 run-length
    std::unique_ptr<uint8_t[]> work;
    uint8_t *lines[2] = {nullptr, nullptr};  // each with bpp zero bytes before it
    uint8_t *candidates = nullptr;           // five filtered rows, each with its filter byte
    uint8_t *zbuf = nullptr;
    static constexpr size_t kChunk = 256 * 1024;

    ~State() {
        if (zReady) deflateEnd(&z);
    }

    bool Put(const char *type, const uint8_t *data, size_t n) {
        uint8_t head[8], crc[4];
        auto be32 = [](uint8_t *p, uint32_t v) {
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
        };
        be32(head, uint32_t(n));
        std::memcpy(head + 4, type, 4);
        // libdeflate's CRC of a null buffer is its initial value, not the
        // CRC carried in: an empty chunk's CRC is that of its type alone.
        const uint32_t ofType = libdeflate_crc32(0, type, 4);
        be32(crc, n ? libdeflate_crc32(ofType, data, n) : ofType);
        return sink(context, head, 8) && (n == 0 || sink(context, data, n)) && sink(context, crc, 4);
    }
    // Each full output buffer becomes one IDAT chunk.
    bool Emit() {
        const bool ok = Put("IDAT", zbuf, kChunk - z.avail_out);
        z.next_out = zbuf;
        z.avail_out = uInt(kChunk);
        return ok;
    }
    bool Compress(int flush) {
        for (;;) {
            const int r = deflate(&z, flush);
            if (r == Z_STREAM_ERROR) return false;
            if (flush == Z_FINISH && r == Z_STREAM_END) return Emit();
            if (z.avail_out == 0) {
                if (!Emit()) return false;
                continue;
            }
            if (flush != Z_FINISH && z.avail_in == 0) return true;
            if (r == Z_BUF_ERROR) return false;
        }
    }
};

PngRowWriter::PngRowWriter() = default;
PngRowWriter::~PngRowWriter() = default;

bool PngRowWriter::AppendToVector(void *context, const uint8_t *data, size_t n) {
    try {
        auto *out = static_cast<std::vector<uint8_t> *>(context);
        out->insert(out->end(), data, data + n);
        return true;
    } catch (...) {
        return false;
    }
}

Result PngRowWriter::Start(int width, int height, bool alpha, float dpiX, float dpiY, Sink sink, void *context,
                           const Metadata *metadata) {
    state_.reset();
    if (!sink || !SizeAllowed(width, height)) return BadCall;
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s) return NoMemory;
    s->sink = sink;
    s->context = context;
    s->width = size_t(width);
    s->height = height;
    s->alpha = alpha;
    s->bpp = alpha ? 4 : 3;
    s->rowBytes = s->width * s->bpp;
    s->padded = s->rowBytes + s->bpp + 16;
    s->work.reset(new (std::nothrow) uint8_t[2 * s->padded + 5 * (s->rowBytes + 1) + State::kChunk]());
    if (!s->work) return NoMemory;
    s->lines[0] = s->work.get() + s->bpp;
    s->lines[1] = s->work.get() + s->padded + s->bpp;
    s->candidates = s->work.get() + 2 * s->padded;
    s->zbuf = s->candidates + 5 * (s->rowBytes + 1);
    if (deflateInit2(&s->z, 1, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return NoMemory;
    s->zReady = true;
    s->z.next_out = s->zbuf;
    s->z.avail_out = uInt(State::kChunk);

    static const uint8_t kSig[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    uint8_t ihdr[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, uint8_t(alpha ? kRgbAlpha : kRgb), 0, 0, 0};
    uint8_t phys[9] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = uint8_t(uint32_t(width) >> (24 - 8 * i));
        ihdr[4 + i] = uint8_t(uint32_t(height) >> (24 - 8 * i));
        phys[i] = uint8_t(PixelsPerMetre(dpiX) >> (24 - 8 * i));
        phys[4 + i] = uint8_t(PixelsPerMetre(dpiY) >> (24 - 8 * i));
    }
    phys[8] = 1;  // per metre
    if (!sink(context, kSig, 8) || !s->Put("IHDR", ihdr, 13) || !s->Put("pHYs", phys, 9))
        return Io;
    auto put = [](void *state, const char type[4], const uint8_t *data, size_t n) {
        return static_cast<State *>(state)->Put(type, data, n);
    };
    if (metadata && !PutPngMetadata(*metadata, put, s.get())) return Io;
    state_ = std::move(s);
    return Ok;
}

Result PngRowWriter::AddRow(const uint32_t *src, bool premultiplied) {
    State *s = state_.get();
    if (!s || !src || s->failed || s->rows >= s->height) return BadCall;
    // Rows alternate between the two buffers; the first row's "row above"
    // is the other buffer, still all zeros.
    uint8_t *cur = s->lines[s->rows & 1];
    const uint8_t *prev = s->lines[(s->rows + 1) & 1];
    const size_t bpp = s->bpp, rowBytes = s->rowBytes;
    for (size_t x = 0; x < s->width; ++x) {
        const uint32_t v = premultiplied ? UnpremultiplyPixel(src[x]) : src[x];
        uint8_t *p = cur + x * bpp;
        p[0] = uint8_t(v >> 16);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v);
        if (s->alpha) p[3] = uint8_t(v >> 24);
    }
    int best = 0;
    uint64_t bestSum = UINT64_MAX;
    for (int f = 0; f < 5; ++f) {
        uint8_t *candidate = s->candidates + size_t(f) * (rowBytes + 1);
        candidate[0] = uint8_t(f);
        const uint64_t sum = FilterRow(f, cur, prev, rowBytes, bpp, candidate + 1);
        if (sum < bestSum) {
            bestSum = sum;
            best = f;
        }
    }
    const uint8_t *chosen = s->candidates + size_t(best) * (rowBytes + 1);
    size_t zeros = 0;
    for (size_t i = 1; i <= rowBytes; ++i) zeros += chosen[i] == 0;
    const bool photo = zeros * 256 < rowBytes * kFlatShare;
    if (photo != s->photo) {
        // Switching compresses what came before with the old settings; when
        // the output buffer fills meanwhile, it is emptied and the switch
        // tried again.
        for (;;) {
            const int r = deflateParams(&s->z, photo ? 1 : 4, photo ? Z_RLE : Z_DEFAULT_STRATEGY);
            if (r == Z_OK) break;
            if (r != Z_BUF_ERROR || s->z.avail_out == uInt(State::kChunk) || !s->Emit()) {
                s->failed = true;
                return NoMemory;
            }
        }
        s->photo = photo;
    }
    s->z.next_in = const_cast<uint8_t *>(chosen);
    s->z.avail_in = uInt(rowBytes + 1);
    if (!s->Compress(Z_NO_FLUSH)) {
        s->failed = true;
        return Io;
    }
    ++s->rows;
    return Ok;
}

Result PngRowWriter::Finish() {
    State *s = state_.get();
    if (!s || s->failed || s->rows != s->height) return BadCall;
    const bool ok = s->Compress(Z_FINISH) && s->Put("IEND", nullptr, 0);
    state_.reset();
    return ok ? Ok : Io;
}
}  // namespace lumetta::codec
