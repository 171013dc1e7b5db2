// GIF codec: the first frame of a file, and single-frame GIF89a output.
//
// The header reader walks the blocks itself up to the first image's LZW
// code size: the logical screen gives the size, the graphics control
// extension before the first image and the image's placement tell whether
// the picture has transparent pixels. Decoding uses giflib for the LZW data.
// The canvas is the logical screen; what the first frame does not cover is
// transparent.
//
// Damaged and bent files are read the way tolerant readers read them:
// - data that ends early keeps the rows it holds; the frame's rows it lacks
//   are kMissingPixel;
// - an LZW minimum code size of 9 to 11 (the format says at most 8, giflib
//   refuses more) is decoded by a small LZW reader of our own; indices past
//   the palette are opaque black. 12 and above leave no room in LZW's
//   12-bit codes and are refused, as is 0.
// - a canvas the file's bytes could not fill even at LZW's greatest
//   expansion (LzwMostPixels) is refused at the header, before anything is
//   allocated: a 600-byte file can't claim 16000 x 16000 pixels.
//
// The encoder keeps images of at most 256 colours exact; others get an
// adaptive palette with error diffusion (quantize.h). Pixels with alpha below
// 128 become the transparent index of a graphics control extension.
#include <gif_lib.h>

#include <cstring>
#include <new>

#include "codecs/codecs.h"
#include "codecs/missing_rows.h"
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
    bool interlaced = false;
    bool transparentIndex = false;
    int transparent = -1;     // the transparent index, -1 for none
    int codeSize = 0;         // the image's LZW minimum code size
    uint64_t dataOffset = 0;  // file offset of its first data sub-block
    uint64_t paletteOffset = 0;  // file offset of the palette in force, 0 for none
    int paletteSize = 0;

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

// LZW codes have at most 12 bits; the first code is one bit wider than the
// minimum code size.
constexpr int kLargestCodeSize = 11;
constexpr int kLzwTable = 4096;

// The most pixels `bytes` of LZW data can stand for. The shortest code has
// 3 bits, and the k-th code after a clear names a string of at most k
// pixels (every code adds one entry, one pixel longer than the longest
// before it) and never more than the table's 4096; codes past the first
// 4096 have all 12 bits.
uint64_t LzwMostPixels(uint64_t bytes) {
    const uint64_t codes = bytes * 8 / 3;
    if (codes <= kLzwTable) return codes * (codes + 1) / 2;
    return uint64_t(kLzwTable) * (kLzwTable + 1) / 2 + bytes * 8 / 12 * kLzwTable;
}

// Parses the blocks of `data` up to the first image descriptor.
Parse ParseFirstFrame(const uint8_t *data, size_t size, FirstFrame *f) {
    if (size < 13) return size < 6 || Probe(data, size) ? Parse::kNeedMore : Parse::kBad;
    if (!Probe(data, size)) return Parse::kBad;
    *f = FirstFrame();
    f->screenWidth = Le16(data + 6);
    f->screenHeight = Le16(data + 8);
    size_t pos = 13;
    if (data[10] & 0x80) {
        f->paletteOffset = pos;
        f->paletteSize = 2 << (data[10] & 7);
        pos += size_t(3) << ((data[10] & 7) + 1);
    }
    for (;;) {
        if (pos >= size) return Parse::kNeedMore;
        const uint8_t kind = data[pos];
        if (kind == 0x2C) {
            if (size - pos < 10) return Parse::kNeedMore;
            f->left = Le16(data + pos + 1);
            f->top = Le16(data + pos + 3);
            f->width = Le16(data + pos + 5);
            f->height = Le16(data + pos + 7);
            const uint8_t flags = data[pos + 9];
            f->interlaced = (flags & 0x40) != 0;
            if (f->width == 0 || f->height == 0) return Parse::kBad;
            pos += 10;
            if (flags & 0x80) {
                f->paletteOffset = pos;
                f->paletteSize = 2 << (flags & 7);
                pos += size_t(3) << ((flags & 7) + 1);
            }
            if (pos >= size) return Parse::kNeedMore;
            f->codeSize = data[pos];
            f->dataOffset = pos + 1;
            if (f->codeSize < 1 || f->codeSize > kLargestCodeSize) return Parse::kBad;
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
            if (label == 0xF9 && first && length >= 4) {
                f->transparentIndex = (data[pos + 1] & 1) != 0;
                f->transparent = f->transparentIndex ? data[pos + 4] : -1;
            }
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

// The first frame's blocks, for a canvas the file's bytes can fill.
Status ReadClaim(ByteSource &src, FirstFrame *f) {
    Status s = ReadFirstFrame(src, f);
    if (s != Gdiplus::Ok) return s;
    if (uint64_t(f->CanvasWidth()) * uint64_t(f->CanvasHeight()) > LzwMostPixels(src.FileSize()))
        return Gdiplus::InvalidParameter;
    return Gdiplus::Ok;
}

Status ReadHeader(ByteSource &src, ImageInfo *info) {
    FirstFrame f;
    Status s = ReadClaim(src, &f);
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

// Skips an extension's sub-blocks.
bool SkipExtension(GifFileType *gif) {
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    return true;
}

// LZW data of one image for the minimum code sizes giflib refuses (9 to
// 11): the sub-blocks from the reader's position, decoded into indices of
// up to 12 bits.
class LzwReader {
  public:
    LzwReader(SequentialReader &in, int minCodeSize)
        : in_(in), clear_(1 << minCodeSize), minCodeSize_(minCodeSize) {
        Reset();
    }

    // Fills n indices; false when the data ends or breaks before them.
    bool Read(uint16_t *out, int n) {
        int i = 0;
        while (i < n) {
            if (top_ > 0) {
                out[i++] = stack_[--top_];
                continue;
            }
            int code;
            if (!NextCode(&code)) return false;
            if (code == clear_) {
                Reset();
                continue;
            }
            if (code == clear_ + 1) return Stop();
            if (previous_ < 0) {
                if (code > clear_) return Stop();
                out[i++] = uint16_t(code);
                first_ = previous_ = code;
                continue;
            }
            if (code > next_ || (code == next_ && next_ >= kLzwTable)) return Stop();
            int walk = code;
            if (code == next_) {  // the string just being defined: previous + its first
                stack_[top_++] = uint16_t(first_);
                walk = previous_;
            }
            while (walk > clear_) {
                stack_[top_++] = suffix_[walk];
                walk = prefix_[walk];
            }
            stack_[top_++] = uint16_t(walk);
            first_ = walk;
            if (next_ < kLzwTable) {
                prefix_[next_] = uint16_t(previous_);
                suffix_[next_] = uint16_t(first_);
                ++next_;
                if (next_ == (1 << width_) && width_ < 12) ++width_;
            }
            previous_ = code;
        }
        return true;
    }

  private:
    void Reset() {
        width_ = minCodeSize_ + 1;
        next_ = clear_ + 2;
        previous_ = -1;
    }
    bool Stop() {
        ended_ = true;
        return false;
    }
    bool NextCode(int *code) {
        while (bits_ < width_) {
            if (ended_) return false;
            if (at_ == have_) {
                uint8_t length = 0;
                if (in_.Read(&length, 1) != 1 || length == 0) return Stop();
                have_ = int(in_.Read(block_, length));
                at_ = 0;
                if (have_ == 0) return Stop();
            }
            buffer_ |= uint32_t(block_[at_++]) << bits_;
            bits_ += 8;
        }
        *code = int(buffer_ & ((1u << width_) - 1));
        buffer_ >>= width_;
        bits_ -= width_;
        return true;
    }

    SequentialReader &in_;
    const int clear_, minCodeSize_;
    int width_ = 0, next_ = 0, previous_ = -1, first_ = 0;
    uint32_t buffer_ = 0;
    int bits_ = 0;
    uint8_t block_[255];
    int have_ = 0, at_ = 0;
    bool ended_ = false;
    uint16_t prefix_[kLzwTable], suffix_[kLzwTable];
    uint16_t stack_[kLzwTable + 1];
    int top_ = 0;
};

// Reads the palette in force and turns it into B, G, R, A words; indices
// it does not define (up to the 4096 an LZW code can name) are opaque
// black.
bool ReadColours(ByteSource &src, const FirstFrame &f, uint32_t *colours) {
    for (int i = 0; i < kLzwTable; ++i) colours[i] = 0xFF000000u;
    if (f.paletteSize > 0) {
        uint8_t rgb[768];
        size_t got = 0;
        if (!src.ReadAt(f.paletteOffset, size_t(f.paletteSize) * 3, rgb, &got)) return false;
        for (int i = 0; i < int(got / 3); ++i)
            colours[i] = 0xFF000000u | (uint32_t(rgb[3 * i]) << 16) | (uint32_t(rgb[3 * i + 1]) << 8) | rgb[3 * i + 2];
    }
    if (f.transparent >= 0) colours[f.transparent] = 0;
    return true;
}

// Rows of the first frame in file order (interlaced images come in four
// passes), each handed to `row` as indices; stops where the data does.
template <typename Index, typename NextLine, typename Row>
void ForEachRow(const FirstFrame &f, Index *line, NextLine nextLine, Row row) {
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = f.interlaced ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = f.interlaced ? kStart[pass] : 0, step = f.interlaced ? kStep[pass] : 1;
        for (int y = start; y < f.height; y += step) {
            if (!nextLine(line)) return;
            if (!row(y, line)) return;
        }
    }
}

Status Decode(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    FirstFrame f;
    Status s = ReadClaim(src, &f);
    if (s != Gdiplus::Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    if (!SizeAllowed(canvasWidth, canvasHeight)) return Gdiplus::OutOfMemory;
    // Only the rows a caller needs are kept; a sequential image stops
    // decoding after them.
    const int rows = options.maxRows > 0 && options.maxRows < canvasHeight ? options.maxRows : canvasHeight;

    std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[kLzwTable]);
    if (!colours || !ReadColours(src, f, colours.get())) return Gdiplus::OutOfMemory;
    Surface canvas;
    s = Surface::Allocate(canvasWidth, rows, f.HasAlpha() ? PixelFormat32bppARGB : PixelFormat24bppRGB, &canvas);
    if (s != Gdiplus::Ok) return s;
    std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(f.height)]());
    if (!reached) return Gdiplus::OutOfMemory;

    const int visibleLeft = f.left < canvasWidth ? f.left : canvasWidth;
    const int visibleRight = f.left + f.width < canvasWidth ? f.left + f.width : canvasWidth;
    const bool opaque = canvas.opaque_format();
    const uint32_t *palette = colours.get();
    // Rows past those kept are still read when the image is interlaced (a
    // later pass may hold a kept row), not when it is sequential.
    auto put = [&](int y, const auto *line) {
        reached[y] = 1;
        const int cy = f.top + y;
        if (cy >= rows) return f.interlaced;
        uint32_t *row = canvas.row(cy);
        for (int x = visibleLeft; x < visibleRight; ++x) {
            const uint32_t c = palette[line[size_t(x - f.left)]];
            row[x] = opaque ? (c | 0xFF000000u) : c;
        }
        return true;
    };

    std::unique_ptr<SequentialReader> reader(new (std::nothrow) SequentialReader(src, f.codeSize > 8 ? f.dataOffset : 0));
    if (!reader) return Gdiplus::OutOfMemory;
    if (f.codeSize > 8) {
        std::unique_ptr<LzwReader> lzw(new (std::nothrow) LzwReader(*reader, f.codeSize));
        std::unique_ptr<uint16_t[]> line(new (std::nothrow) uint16_t[size_t(f.width)]);
        if (!lzw || !line) return Gdiplus::OutOfMemory;
        ForEachRow(f, line.get(), [&](uint16_t *l) { return lzw->Read(l, f.width); }, put);
    } else {
        // giflib reads the file from the start, through a small buffer.
        int error = 0;
        std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(reader.get(), ReadFromSource, &error));
        if (!gif) return Gdiplus::InvalidParameter;
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return Gdiplus::InvalidParameter;
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            if (type != EXTENSION_RECORD_TYPE || !SkipExtension(gif.get())) return Gdiplus::InvalidParameter;
        }
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return Gdiplus::InvalidParameter;
        const GifImageDesc &desc = gif->Image;
        if (desc.Width != f.width || desc.Height != f.height) return Gdiplus::InvalidParameter;
        std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(desc.Width)]);
        if (!line) return Gdiplus::OutOfMemory;
        ForEachRow(f, line.get(), [&](GifPixelType *l) { return DGifGetLine(gif.get(), l, f.width) == GIF_OK; },
                   put);
    }
    // Rows of the frame the data did not reach.
    for (int y = 0; y < f.height && f.top + y < rows; ++y) {
        if (reached[y]) continue;
        uint32_t *row = canvas.row(f.top + y);
        for (int x = visibleLeft; x < visibleRight; ++x) row[x] = kMissingPixel;
    }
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
