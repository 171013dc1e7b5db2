// BMP codec, writing: 24-bit bitmaps for opaque images and 32-bit V5
// bitmaps with an alpha mask otherwise, written from rows as they come; the
// whole-image encode is the row writer over a surface.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "bmp_reader.h"
#include "bmp_writer.h"

namespace lumetta::codec {

using enum Code;

namespace {

inline void Put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

int32_t PelsPerMeter(float dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0f) dpi = 96.0f;
    const double ppm = std::round(double(dpi) / 0.0254);
    return ppm > 2147483647.0 ? 2147483647 : int32_t(ppm);
}

// The file's layout: its size, and the bytes of its headers (file header
// and info header) into head[0..kMaxHead) with the offset of its rows.
constexpr size_t kMaxHead = kFileHeaderBytes + 124;

Result BmpLayout(int width, int height, bool alpha, float dpiX, float dpiY, uint8_t *p, size_t *bitsAt,
                 size_t *rowBytesOut) {
    const int bpp = alpha ? 32 : 24;
    const size_t headerSize = alpha ? 124 : 40;
    size_t rowBytes = 0, imageBytes = 0, total = 0;
    if (!dib::RowBytes(width, bpp, &rowBytes) || !CheckedMul(rowBytes, size_t(height), &imageBytes) ||
        !CheckedAdd(imageBytes, kFileHeaderBytes + headerSize, &total) || total > 0xFFFFFFFFu)
        return BadCall;  // more than a bitmap file can hold
    std::fill(p, p + kMaxHead, uint8_t(0));
    p[0] = 'B';
    p[1] = 'M';
    Put32(p + 2, uint32_t(total));
    Put32(p + 10, uint32_t(kFileHeaderBytes + headerSize));
    uint8_t *h = p + kFileHeaderBytes;
    Put32(h, uint32_t(headerSize));
    Put32(h + 4, uint32_t(width));
    Put32(h + 8, uint32_t(height));  // bottom-up
    Put16(h + 12, 1);
    Put16(h + 14, uint16_t(bpp));
    Put32(h + 16, alpha ? dib::kBitfields : dib::kRgb);
    Put32(h + 20, uint32_t(imageBytes));
    Put32(h + 24, uint32_t(PelsPerMeter(dpiX)));
    Put32(h + 28, uint32_t(PelsPerMeter(dpiY)));
    if (alpha) {
        Put32(h + 40, 0x00FF0000u);
        Put32(h + 44, 0x0000FF00u);
        Put32(h + 48, 0x000000FFu);
        Put32(h + 52, 0xFF000000u);
        Put32(h + 56, 0x73524742u);  // colour space 'sRGB'
        Put32(h + 108, 4);           // rendering intent: pictures
    }
    *bitsAt = kFileHeaderBytes + headerSize;
    *rowBytesOut = rowBytes;
    return Ok;
}

// One row of pixels as the file stores it (the padding left as it is).
void PackRow(const uint32_t *src, int width, bool alpha, bool premultiplied, uint8_t *dst) {
    if (alpha) {
        for (int x = 0; x < width; ++x, dst += 4) Put32(dst, premultiplied ? UnpremultiplyPixel(src[x]) : src[x]);
    } else {
        for (int x = 0; x < width; ++x, dst += 3) {
            const uint32_t v = src[x];
            dst[0] = uint8_t(v);
            dst[1] = uint8_t(v >> 8);
            dst[2] = uint8_t(v >> 16);
        }
    }
}

// The rows as they come, each put in its place of the bottom-up file, so
// that only a row is held. An opaque file is written until a translucent
// pixel shows; the file is then written again from the top with alpha.
Result WriteRowsOnce(RowSource &rows, bool alpha, float dpiX, float dpiY, ByteSink &out, bool *translucent) {
    const int width = rows.Width(), height = rows.Height();
    uint8_t head[kMaxHead];
    size_t bitsAt = 0, rowBytes = 0;
    Result s = BmpLayout(width, height, alpha, dpiX, dpiY, head, &bitsAt, &rowBytes);
    if (s != Ok) return s;
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[rowBytes]());
    if (!line) return NoMemory;
    // A sink that can't place bytes takes the whole image instead.
    if (!out.WriteAt(0, head, bitsAt)) return Unsupported;
    const bool premultiplied = rows.Format() == PixelLayout::Premultiplied;
    int y = 0;
    while (y < height) {
        const Surface *strip = nullptr;
        int got = 0;
        s = rows.Next(&strip, &got);
        if (s != Ok) return s;
        for (int i = 0; i < got; ++i, ++y) {
            const uint32_t *src = strip->row(i);
            if (!alpha && !strip->opaque_format()) {
                uint32_t all = 0xFF000000u;
                for (int x = 0; x < width; ++x) all &= src[x];
                if (all != 0xFF000000u) {
                    *translucent = true;
                    return Ok;
                }
            }
            PackRow(src, width, alpha, premultiplied, line.get());
            if (!out.WriteAt(bitsAt + size_t(height - 1 - y) * rowBytes, line.get(), rowBytes)) return Io;
        }
    }
    return Ok;
}

}  // namespace

Result EncodeBmpRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &, ByteSink &out) {
    if (!SizeAllowed(rows.Width(), rows.Height())) return BadCall;
    bool translucent = false;
    Result s = WriteRowsOnce(rows, false, dpiX, dpiY, out, &translucent);
    if (s != Ok || !translucent) return s;
    s = rows.Rewind();
    if (s != Ok) return s;
    if (!out.Rewind()) return Io;
    return WriteRowsOnce(rows, true, dpiX, dpiY, out, &translucent);
}

// The whole encode is the row writer over the surface's rows into memory,
// where a write fails only when memory can't be had.
Result EncodeBmp(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                 std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadCall;
    out->clear();
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    const Result s = EncodeBmpRows(rows, dpiX, dpiY, options, sink);
    if (s == Io || s == Unsupported) {
        out->clear();
        return NoMemory;
    }
    return s;
}

}  // namespace lumetta::codec
