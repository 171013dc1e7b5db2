// GIF codec: the first frame of a file, and single-frame GIF89a output.
//
// The header reader walks the blocks itself up to the first image
// descriptor: the logical screen gives the size, the graphics control
// extension before the first image and the image's placement tell whether
// the picture has transparent pixels. Decoding uses giflib for the LZW data.
// The canvas is the logical screen; what the first frame does not cover is
// transparent.
//
// The encoder keeps images of at most 256 colours exact; others get an
// adaptive palette with error diffusion (quantize.h). Pixels with alpha below
// 128 become the transparent index of a graphics control extension.
#include <gif_lib.h>

#include <cstring>
#include <new>

#include "codecs/codecs.h"
#include "codecs/quantize.h"
#include "codecs/sequential_reader.h"

namespace lumetta::engine {

namespace {

using Gdiplus::PixelFormat24bppRGB;
using Gdiplus::PixelFormat32bppARGB;

constexpr int kGifMaxSide = 65535;

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

bool Probe(const uint8_t *head, size_t n) {
    return n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

// The first frame as the blocks before its image data describe it.
struct FirstFrame {
    int screenWidth = 0, screenHeight = 0;
    int left = 0, top = 0, width = 0, height = 0;
    bool transparentIndex = false;

    // The canvas: the logical screen, or the frame's extent when the screen
    // claims no size.
    int CanvasWidth() const { return screenWidth ? screenWidth : left + width; }
    int CanvasHeight() const { return screenHeight ? screenHeight : top + height; }
    bool Covers() const {
        return left == 0 && top == 0 && width >= CanvasWidth() && height >= CanvasHeight();
    }
    bool HasAlpha() const { return transparentIndex || !Covers(); }
};

enum class Parse { kDone, kNeedMore, kBad };

// Parses the blocks of `data` up to the first image descriptor.
Parse ParseFirstFrame(const uint8_t *data, size_t size, FirstFrame *f) {
    if (size < 13) return size < 6 || Probe(data, size) ? Parse::kNeedMore : Parse::kBad;
    if (!Probe(data, size)) return Parse::kBad;
    *f = FirstFrame();
    f->screenWidth = Le16(data + 6);
    f->screenHeight = Le16(data + 8);
    size_t pos = 13;
    if (data[10] & 0x80) pos += size_t(3) << ((data[10] & 7) + 1);
    for (;;) {
        if (pos >= size) return Parse::kNeedMore;
        const uint8_t kind = data[pos];
        if (kind == 0x2C) {
            if (size - pos < 10) return Parse::kNeedMore;
            f->left = Le16(data + pos + 1);
            f->top = Le16(data + pos + 3);
            f->width = Le16(data + pos + 5);
            f->height = Le16(data + pos + 7);
            if (f->width == 0 || f->height == 0) return Parse::kBad;
            return Parse::kDone;
        }
        if (kind != 0x21) return Parse::kBad;  // the trailer or junk: no image
        if (size - pos < 2) return Parse::kNeedMore;
        const uint8_t label = data[pos + 1];
        pos += 2;
        bool first = true;
        for (;;) {
            if (pos >= size) return Parse::kNeedMore;
            const size_t length = data[pos];
            if (length == 0) {
                ++pos;
                break;
            }
            if (size - pos - 1 < length) return Parse::kNeedMore;
            // A later control extension replaces an earlier one.
            if (label == 0xF9 && first && length >= 4) f->transparentIndex = (data[pos + 1] & 1) != 0;
            first = false;
            pos += 1 + length;
        }
    }
}

// Parses the first frame's blocks from the start of the file, asking for
// more bytes only while the image descriptor has not been reached.
Status ReadFirstFrame(ByteSource &src, FirstFrame *f) {
    size_t want = 1024, got = 0;
    for (;;) {
        const uint8_t *data = src.Ensure(want, &got);
        if (!data) return Gdiplus::Win32Error;
        const Parse r = ParseFirstFrame(data, got, f);
        if (r == Parse::kBad) return Gdiplus::InvalidParameter;
        if (r == Parse::kDone) return Gdiplus::Ok;
        if (got < want || uint64_t(got) >= src.FileSize()) return Gdiplus::InvalidParameter;
        want = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4;
    }
}

Status ReadHeader(ByteSource &src, ImageInfo *info) {
    FirstFrame f;
    Status s = ReadFirstFrame(src, &f);
    if (s != Gdiplus::Ok) return s;
    info->width = f.CanvasWidth();
    info->height = f.CanvasHeight();
    info->hasAlpha = f.HasAlpha();
    info->dpiX = info->dpiY = 96.0f;
    info->rawFormat = kFormatGIF;
    return Gdiplus::Ok;
}

int ReadFromSource(GifFileType *gif, GifByteType *out, int n) {
    if (n <= 0) return 0;
    return int(static_cast<SequentialReader *>(gif->UserData)->Read(out, size_t(n)));
}

struct GifCloser {
    void operator()(GifFileType *gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Skips an extension's sub-blocks; the first frame's control block sets the
// transparent index.
bool ReadExtension(GifFileType *gif, int *transparent) {
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    bool first = true;
    while (block) {
        if (code == GRAPHICS_EXT_FUNC_CODE && first) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) *transparent = gcb.TransparentColor;
        }
        first = false;
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

Status Decode(ByteSource &src, const ImageInfo &, const DecodeOptions &, Surface *out) {
    FirstFrame f;
    Status s = ReadFirstFrame(src, &f);
    if (s != Gdiplus::Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    if (!SizeAllowed(canvasWidth, canvasHeight)) return Gdiplus::OutOfMemory;

    // giflib reads the file from the start, through a small buffer.
    std::unique_ptr<SequentialReader> reader(new (std::nothrow) SequentialReader(src));
    if (!reader) return Gdiplus::OutOfMemory;
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(reader.get(), ReadFromSource, &error));
    if (!gif) return Gdiplus::InvalidParameter;

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return Gdiplus::InvalidParameter;
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE) return Gdiplus::InvalidParameter;
        if (!ReadExtension(gif.get(), &transparent)) return Gdiplus::InvalidParameter;
    }
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return Gdiplus::InvalidParameter;
    const GifImageDesc &desc = gif->Image;
    if (desc.Width != f.width || desc.Height != f.height || desc.Width <= 0 || desc.Height <= 0)
        return Gdiplus::InvalidParameter;

    // The palette as B, G, R, A words; entries the file does not define are
    // opaque black.
    uint32_t colours[256];
    for (uint32_t &c : colours) c = 0xFF000000u;
    const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (map && map->Colors)
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            colours[i] = 0xFF000000u | (uint32_t(map->Colors[i].Red) << 16) |
                         (uint32_t(map->Colors[i].Green) << 8) | map->Colors[i].Blue;
    if (transparent >= 0 && transparent < 256) colours[transparent] = 0;

    // The transparent-index flag and the extension giflib read agree, as
    // both come from the same block.
    Surface canvas;
    s = Surface::Allocate(canvasWidth, canvasHeight, f.HasAlpha() ? PixelFormat32bppARGB : PixelFormat24bppRGB,
                                 &canvas);
    if (s != Gdiplus::Ok) return s;
    std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(desc.Width)]);
    if (!line) return Gdiplus::OutOfMemory;

    const int visibleLeft = f.left < canvasWidth ? f.left : canvasWidth;
    const int visibleRight = f.left + f.width < canvasWidth ? f.left + f.width : canvasWidth;
    const bool opaque = canvas.opaque_format();
    // Rows in file order: interlaced images come in four passes.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
        for (int y = start; y < desc.Height; y += step) {
            // A damaged or truncated image stops here; the rows not reached
            // keep the canvas's initial pixels.
            if (DGifGetLine(gif.get(), line.get(), desc.Width) != GIF_OK) goto done;
            const int cy = f.top + y;
            if (cy >= canvasHeight) continue;
            uint32_t *row = canvas.row(cy);
            for (int x = visibleLeft; x < visibleRight; ++x) {
                const uint32_t c = colours[line[size_t(x - f.left)]];
                row[x] = opaque ? (c | 0xFF000000u) : c;
            }
        }
    }
done:
    *out = std::move(canvas);
    return Gdiplus::Ok;
}

// ---- Encoder.

int WriteToVector(GifFileType *gif, const GifByteType *data, int n) {
    std::vector<uint8_t> *out = static_cast<std::vector<uint8_t> *>(gif->UserData);
    if (n <= 0) return 0;
    try {
        out->insert(out->end(), data, data + n);
    } catch (...) {
        return 0;
    }
    return n;
}

struct EncoderCloser {
    void operator()(GifFileType *gif) const {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

struct MapFreer {
    void operator()(ColorMapObject *map) const { GifFreeMapObject(map); }
};

Status Encode(const Surface &pixels, float, float, const EncodeOptions &, std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || pixels.width > kGifMaxSide || pixels.height > kGifMaxSide)
        return Gdiplus::InvalidParameter;
    out->clear();
    Palette palette;
    const bool exact = ExactPalette(pixels, &palette);
    if (!exact && !AdaptivePalette(pixels, 256, &palette)) return Gdiplus::OutOfMemory;

    // The colour table's size is a power of two, at least 2.
    int tableSize = 2;
    while (tableSize < palette.count) tableSize *= 2;
    GifColorType table[256] = {};
    for (int i = 0; i < palette.count; ++i) table[i] = {palette.rgb[i][0], palette.rgb[i][1], palette.rgb[i][2]};
    std::unique_ptr<ColorMapObject, MapFreer> map(GifMakeMapObject(tableSize, table));
    if (!map) return Gdiplus::OutOfMemory;

    std::unique_ptr<ExactMapper> exactMapper;
    Ditherer ditherer;
    if (exact) {
        exactMapper.reset(new (std::nothrow) ExactMapper(palette));
        if (!exactMapper) return Gdiplus::OutOfMemory;
    } else if (!ditherer.Init(palette, pixels.width)) {
        return Gdiplus::OutOfMemory;
    }
    std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(pixels.width)]);
    if (!line) return Gdiplus::OutOfMemory;

    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(out, WriteToVector, &error));
    if (!gif) return Gdiplus::OutOfMemory;
    EGifSetGifVersion(gif.get(), true);
    bool ok = EGifPutScreenDesc(gif.get(), pixels.width, pixels.height, 8, 0, map.get()) == GIF_OK;
    if (ok && palette.transparent >= 0) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, palette.transparent};
        GifByteType extension[4];
        const size_t n = EGifGCBToExtension(&gcb, extension);
        ok = EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(n), extension) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif.get(), 0, 0, pixels.width, pixels.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < pixels.height; ++y) {
        if (exact)
            exactMapper->MapRow(pixels, y, line.get());
        else
            ditherer.MapRow(pixels, y, line.get());
        ok = EGifPutLine(gif.get(), line.get(), pixels.width) == GIF_OK;
    }
    GifFileType *finished = gif.release();
    ok = EGifCloseFile(finished, &error) == GIF_OK && ok;
    if (!ok) {
        out->clear();
        return Gdiplus::GenericError;
    }
    return Gdiplus::Ok;
}

}  // namespace

const Codec kGifCodec = {"gif", kFormatGIF, 1u, Probe, ReadHeader, Decode, Encode};

}  // namespace lumetta::engine
