// JPEG writing over libjpeg-turbo: every encode is a row writer. Rows are
// pulled from a RowSource (a surface in memory is one strip of them) and
// the file goes out through a ByteSink in chunks of kEncodeChunk. Start,
// rows and finish each have their own function and jump point; what must
// survive a jump lives in a plain struct.
#include "jpeg_write.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "jpeg_libjpeg.h"

namespace lumetta::codec {

using enum Code;
using namespace libjpeg;

namespace {

Result WriteRowsWithLibjpeg(EncodeState *st, JSAMPROW *rows, JDIMENSION n) {
    if (!st->live) return BadHeader;
    if (setjmp(st->err.jump)) return FailedCompress(st);
    if (jpeg_write_scanlines(&st->cinfo, rows, n) != n) ERREXIT(&st->cinfo, JERR_BAD_STATE);
    return Ok;
}

// One row onto opaque white, as B, G, R, X bytes.
void FlattenRow(const uint32_t *in, uint32_t *out, int width, bool premultiplied) {
    for (int x = 0; x < width; ++x) {
        const uint32_t p = in[x], a = p >> 24;
        if (a == 255) {
            out[x] = p;
            continue;
        }
        uint32_t r = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t ch = (p >> shift) & 255;
            uint32_t v;
            if (premultiplied) {
                v = ch + 255 - a;
                if (v > 255) v = 255;
            } else {
                // round((ch * a + 255 * (255 - a)) / 255)
                const uint32_t t = ch * a + 255 * (255 - a) + 128;
                v = (t + (t >> 8)) >> 8;
            }
            r |= v << shift;
        }
        out[x] = r;
    }
}

Result EncodeFrom(RowSource &source, float dpiX, float dpiY, const EncodeOptions &options, bool whole,
                  ByteSink &sink) {
    const int width = source.Width(), height = source.Height();
    if (!LayoutSupported(source.Format()) || (options.hasQuality && (options.quality < 0 || options.quality > 100)))
        return BadCall;
    if (width < 1 || height < 1) return BadCall;
    if (!SizeAllowed(width, height) || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return TooLarge;
    CompressSettings settings;
    settings.width = width;
    settings.height = height;
    settings.quality = options.hasQuality ? options.quality : kDefaultQuality;
    DensityFor(dpiX, dpiY, settings.density);
    // A whole surface always gets optimal tables.
    settings.optimize = whole || OptimizeStreamed(width, height, settings.quality);
    std::vector<JpegSegment> segments;
    if (options.metadata) {
        const Result made = JpegMetadataSegments(*options.metadata, &segments);
        if (made != Ok) return made;
        settings.segments = &segments;
    }

    const bool opaque = LayoutOpaque(source.Format());
    const bool premultiplied = source.Format() == PixelLayout::Premultiplied;
    std::unique_ptr<uint32_t[]> flat;
    if (!opaque) {
        flat.reset(new (std::nothrow) uint32_t[size_t(width) * kRowBatch]);
        if (!flat) return NoMemory;
    }
    std::unique_ptr<EncodeState> st(new (std::nothrow) EncodeState);
    if (!st) return NoMemory;
    std::memset(static_cast<void *>(st.get()), 0, sizeof *st);
    Result status = StartCompressWithLibjpeg(st.get(), settings, &sink);
    int written = 0;
    while (status == Ok && written < height) {
        const Surface *strip = nullptr;
        int got = 0;
        status = source.Next(&strip, &got);
        if (status != Ok) break;
        for (int first = 0; first < got && status == Ok; first += kRowBatch) {
            JSAMPROW rows[kRowBatch];
            const int n = std::min(got - first, kRowBatch);
            for (int i = 0; i < n; ++i) {
                const uint32_t *row = strip->row(first + i);
                if (opaque) {
                    rows[i] = reinterpret_cast<JSAMPROW>(const_cast<uint32_t *>(row));
                } else {
                    uint32_t *out = flat.get() + size_t(i) * width;
                    FlattenRow(row, out, width, premultiplied);
                    rows[i] = reinterpret_cast<JSAMPROW>(out);
                }
            }
            status = WriteRowsWithLibjpeg(st.get(), rows, JDIMENSION(n));
        }
        written += got;
    }
    if (status == Ok) status = FinishCompressWithLibjpeg(st.get());
    if (st->live) jpeg_destroy_compress(&st->cinfo);
    return status;
}

}  // namespace

Result EncodeJpeg(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                  std::vector<uint8_t> *out) {
    if (!out || pixels.empty()) return BadCall;
    out->clear();
    try {
        // About a bit a pixel to start with.
        out->reserve(size_t(pixels.width) * size_t(pixels.height) / 8 + 16384);
    } catch (...) {
        return NoMemory;
    }
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    Result status = EncodeFrom(rows, dpiX, dpiY, options, true, sink);
    // The memory the file is collected in refused to grow.
    if (status == Io) status = NoMemory;
    if (status != Ok) out->clear();
    return status;
}

Result EncodeJpegRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out) {
    return EncodeFrom(rows, dpiX, dpiY, options, false, out);
}

}  // namespace lumetta::codec
