// GIF codec: the first frame of a file, and single-frame GIF89a output.
//
// The header reader walks the blocks itself up to the first image's LZW
// code size: the logical screen gives the size, the graphics control
// extension before the first image and the image's placement tell whether
// the picture has transparent pixels. Decoding uses giflib for the LZW data.
// The canvas is the logical screen; what the first frame does not cover is
// transparent. A frame stored in order (not interlaced) is also read by rows
// on demand, for saves that stream.
//
// Damaged and bent files are read the way tolerant readers read them:
// - data that ends early keeps the rows it holds; the frame's rows it lacks
//   are kMissingPixel;
// - an LZW minimum code size of 9 to 11 (the format says at most 8, giflib
//   refuses more) or of 1 (below the format's 2, which giflib misreads) is
//   decoded by a small LZW reader of our own; indices past the palette are
//   opaque black. 12 and above leave no room in LZW's 12-bit codes and are
//   refused, as is 0.
// - a canvas the file's bytes could not fill even at LZW's greatest
//   expansion (LzwMostPixels) is refused at the header, before anything is
//   allocated: a 600-byte file can't claim 16000 x 16000 pixels.
//
// The encoder keeps images of at most 256 colours exact; others get an
// adaptive palette with error diffusion (quantize.h). Pixels with alpha below
// 128 become the transparent index of a graphics control extension.
#include <gif_lib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "codecs.h"
#include "declared_size.h"
#include "missing_rows.h"
#include "quantize.h"
#include "sequential_reader.h"
#include "row_shrink.h"

namespace lumetta::codec {

using enum Code;

namespace {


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

// The most pixels `bytes` of LZW data can stand for: the shortest code has
// 3 bits and the table 4096 entries.
uint64_t LzwMostPixels(uint64_t bytes) { return LzwMostSymbols(bytes, 3, kLzwTable); }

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
Result ReadFirstFrame(ByteSource &src, FirstFrame *f) {
    size_t want = 1024, got = 0;
    for (;;) {
        const uint8_t *data = src.Ensure(want, &got);
        if (!data) return Io;
        const Parse r = ParseFirstFrame(data, got, f);
        if (r == Parse::kBad) return BadHeader;
        if (r == Parse::kDone) return Ok;
        if (got < want || uint64_t(got) >= src.FileSize()) return BadHeader;
        want = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4;
    }
}

// The first frame's blocks, for a canvas the file's bytes can fill.
Result ReadClaim(ByteSource &src, FirstFrame *f) {
    Result s = ReadFirstFrame(src, f);
    if (s != Ok) return s;
    if (!SizeAllowed(f->CanvasWidth(), f->CanvasHeight())) return TooLarge;
    if (uint64_t(f->CanvasWidth()) * uint64_t(f->CanvasHeight()) > LzwMostPixels(src.FileSize()))
        return Result::Overstated();
    return Ok;
}

// What the header read found, for the decode of the same file: the first
// frame's blocks up to its image data.
struct GifNotes final : HeaderNotes {
    FirstFrame frame;
};

Result ReadHeader(ByteSource &src, ImageInfo *info) {
    FirstFrame f;
    Result s = ReadClaim(src, &f);
    if (s != Ok) return s;
    info->width = f.CanvasWidth();
    info->height = f.CanvasHeight();
    info->hasAlpha = f.HasAlpha();
    info->dpiX = info->dpiY = 96.0f;
    KeepNotes<GifNotes>(info, [&](GifNotes &notes) { notes.frame = f; });
    return Ok;
}

// The first frame's blocks: from the header read's notes when it left
// some, else read from the file.
Result FirstFrameFor(ByteSource &src, const ImageInfo &info, FirstFrame *f) {
    if (const GifNotes *notes = NotesOf<GifNotes>(info)) {
        *f = notes->frame;
        return Ok;
    }
    return ReadClaim(src, f);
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

// giflib decodes minimum code sizes 2 to 8; our reader takes the rest.
bool OwnLzw(const FirstFrame &f) { return f.codeSize < 2 || f.codeSize > 8; }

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

// giflib reading the file from the start, through a small buffer, up to
// the first image's descriptor, which must be the frame the header read
// found.
Result OpenAtFirstImage(SequentialReader *reader, const FirstFrame &f, std::unique_ptr<GifFileType, GifCloser> *out) {
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(reader, ReadFromSource, &error));
    if (!gif) return BadHeader;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return BadHeader;
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE || !SkipExtension(gif.get())) return BadHeader;
    }
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return BadHeader;
    if (gif->Image.Width != f.width || gif->Image.Height != f.height) return BadHeader;
    *out = std::move(gif);
    return Ok;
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

// Decodes the first frame's rows in file order, each handed to `put` as
// indices (uint16_t or GifPixelType); stops where the data does.
template <typename Put>
Result ReadFrameRows(ByteSource &src, const FirstFrame &f, Put put) {
    std::unique_ptr<SequentialReader> reader(new (std::nothrow) SequentialReader(src, OwnLzw(f) ? f.dataOffset : 0));
    if (!reader) return NoMemory;
    if (OwnLzw(f)) {
        std::unique_ptr<LzwReader> lzw(new (std::nothrow) LzwReader(*reader, f.codeSize));
        std::unique_ptr<uint16_t[]> line(new (std::nothrow) uint16_t[size_t(f.width)]);
        if (!lzw || !line) return NoMemory;
        ForEachRow(f, line.get(), [&](uint16_t *l) { return lzw->Read(l, f.width); }, put);
        return Ok;
    }
    std::unique_ptr<GifFileType, GifCloser> gif;
    Result s = OpenAtFirstImage(reader.get(), f, &gif);
    if (s != Ok) return s;
    std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(f.width)]);
    if (!line) return NoMemory;
    ForEachRow(f, line.get(), [&](GifPixelType *l) { return DGifGetLine(gif.get(), l, f.width) == GIF_OK; }, put);
    return Ok;
}

Result Decode(ByteSource &src, const ImageInfo &info, const DecodeOptions &options, Surface *out) {
    FirstFrame f;
    Result s = FirstFrameFor(src, info, &f);
    if (s != Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    // Only the rows a caller needs are kept (canvas rows at full size); a
    // sequential image stops decoding after them.
    const int shrink = options.shrink > 1 ? options.shrink : 1;
    const int64_t wanted = options.maxRows > 0 ? int64_t(options.maxRows) * shrink : canvasHeight;
    const int rows = wanted < canvasHeight ? int(wanted) : canvasHeight;

    std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[kLzwTable]);
    if (!colours || !ReadColours(src, f, colours.get())) return NoMemory;
    const PixelFormat format = f.HasAlpha() ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(f.height)]());
    if (!reached) return NoMemory;
    // Shrink-on-load: whole canvas rows go through the row shrinker in
    // order, built in `full`; an interlaced frame's rows, which come out
    // of order, are held as indices until the last pass: only the columns
    // the canvas shows (a frame may reach far past the screen), so what is
    // held is never more than the canvas, a byte a pixel (two for the
    // code sizes whose indices pass 255).
    const int visibleLeft = f.left < canvasWidth ? f.left : canvasWidth;
    const int visibleRight = f.left + f.width < canvasWidth ? f.left + f.width : canvasWidth;
    const size_t heldWidth = size_t(visibleRight - visibleLeft);
    Surface canvas;
    RowShrinker shrinker;
    std::unique_ptr<uint32_t[]> full;
    std::unique_ptr<uint8_t[]> held;       // indices of up to 8 bits
    std::unique_ptr<uint16_t[]> heldWide;  // or of more
    const int heldRows = std::clamp(rows - f.top, 0, f.height);
    if (shrink == 1) {
        s = Surface::Allocate(canvasWidth, rows, format, &canvas);
    } else {
        s = shrinker.Start(canvasWidth, rows, shrink, format, &canvas);
        full.reset(new (std::nothrow) uint32_t[size_t(canvasWidth)]);
        if (s == Ok && !full) s = NoMemory;
        if (s == Ok && f.interlaced && heldRows > 0) {
            const size_t n = std::max<size_t>(heldWidth * size_t(heldRows), 1);
            if (OwnLzw(f))
                heldWide.reset(new (std::nothrow) uint16_t[n]);
            else
                held.reset(new (std::nothrow) uint8_t[n]);
            if (!held && !heldWide) s = NoMemory;
        }
    }
    if (s != Ok) return s;

    const bool opaque = format == PixelFormat24bppRGB;
    const uint32_t *palette = colours.get();
    // The frame's part of canvas row `row` from a line of indices whose
    // first stands for canvas column `first`, or the missing-row fill
    // without one.
    auto paint = [&](uint32_t *row, const auto *line, int first) {
        if (!line) {
            if (visibleLeft < visibleRight) FillMissing(row + visibleLeft, size_t(visibleRight - visibleLeft));
            return;
        }
        for (int x = visibleLeft; x < visibleRight; ++x) {
            const uint32_t c = palette[line[size_t(x - first)]];
            row[x] = opaque ? (c | 0xFF000000u) : c;
        }
    };
    // Feeds the shrinker the canvas rows before `end` not fed yet: outside
    // the frame transparent, inside it the held rows or the fill.
    int fed = 0;
    auto feedUpTo = [&](int end) {
        for (; fed < end; ++fed) {
            std::fill(full.get(), full.get() + canvasWidth, 0u);
            const int y = fed - f.top;
            if (y >= 0 && y < f.height) {
                const size_t at = size_t(y) * heldWidth;
                if (held)
                    paint(full.get(), reached[y] ? held.get() + at : nullptr, visibleLeft);
                else
                    paint(full.get(), heldWide && reached[y] ? heldWide.get() + at : nullptr, visibleLeft);
            }
            shrinker.Add(full.get());
        }
    };
    // Rows past those kept are still read when the image is interlaced (a
    // later pass may hold a kept row), not when it is sequential.
    auto put = [&](int y, const auto *line) {
        const int cy = f.top + y;
        if (cy >= rows) return f.interlaced;
        reached[y] = 1;
        if (shrink == 1) {
            paint(canvas.row(cy), line, f.left);
        } else if (held || heldWide) {
            // Visible columns start at the frame's left edge, if any are.
            const size_t at = size_t(y) * heldWidth;
            if (held)
                for (size_t k = 0; k < heldWidth; ++k) held[at + k] = uint8_t(line[k]);
            else
                std::copy(line, line + heldWidth, heldWide.get() + at);
        } else {
            feedUpTo(cy);
            std::fill(full.get(), full.get() + canvasWidth, 0u);
            paint(full.get(), line, f.left);
            shrinker.Add(full.get());
            ++fed;
        }
        return true;
    };

    s = ReadFrameRows(src, f, put);
    if (s != Ok) return s;
    // Rows of the frame the data did not reach.
    int missing = 0;
    for (int y = 0; y < f.height && f.top + y < rows; ++y) {
        if (reached[y]) continue;
        ++missing;
        if (shrink == 1) paint(canvas.row(f.top + y), static_cast<const uint16_t *>(nullptr), f.left);
    }
    if (shrink > 1) {
        feedUpTo(rows);
        shrinker.Finish();
    }
    *out = std::move(canvas);
    // Of a shrunk image, the output rows all of whose rows were decoded.
    if (missing == 0) return Ok;
    return Result::Incomplete(shrink == 1 ? rows - missing : (rows - missing) / shrink);
}

// The first frame on its canvas as one byte a pixel: the entries of a
// palette of the colours Decode paints (the frame's, transparent outside
// it, the missing-row fill where its data ends), at most 256 of them, else
// Unsupported. An interlaced frame or a canvas turned is then held in a
// quarter of the memory of its pixels.
Result DecodePacked(ByteSource &src, const ImageInfo &info, PackedPicture *out) {
    FirstFrame f;
    Result s = FirstFrameFor(src, info, &f);
    if (s != Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[kLzwTable]);
    std::unique_ptr<uint8_t[]> slots(new (std::nothrow) uint8_t[kLzwTable]);
    std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(f.height)]());
    if (!colours || !slots || !reached || !ReadColours(src, f, colours.get())) return NoMemory;
    const PixelFormat format = f.HasAlpha() ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    uint32_t palette[256] = {};
    int count = 0;
    // The entry of a colour, added when new; -1 when the palette is full.
    auto entry = [&](uint32_t c) {
        for (int i = 0; i < count; ++i)
            if (palette[i] == c) return i;
        if (count == 256) return -1;
        palette[count] = c;
        return count++;
    };
    const bool opaque = format == PixelFormat24bppRGB;
    if (!f.Covers()) entry(0u);  // the canvas outside the frame: entry 0, as allocated
    for (int i = 0; i < kLzwTable; ++i) {
        const int e = entry(opaque ? (colours[i] | 0xFF000000u) : colours[i]);
        if (e < 0) return Unsupported;
        slots[i] = uint8_t(e);
    }
    PackedPicture picture;
    s = PackedPicture::Allocate(canvasWidth, canvasHeight, 8, &picture);
    if (s != Ok) return s;
    picture.format = format;
    const int visibleLeft = f.left < canvasWidth ? f.left : canvasWidth;
    const int visibleRight = f.left + f.width < canvasWidth ? f.left + f.width : canvasWidth;
    auto put = [&](int y, const auto *line) {
        const int cy = f.top + y;
        if (cy >= canvasHeight) return f.interlaced;
        reached[y] = 1;
        uint8_t *row = picture.row(cy);
        for (int x = visibleLeft; x < visibleRight; ++x) row[x] = slots[line[size_t(x - f.left)]];
        return true;
    };
    s = ReadFrameRows(src, f, put);
    if (s != Ok) return s;
    int missing = 0;
    for (int y = 0; y < f.height && f.top + y < canvasHeight; ++y) {
        if (reached[y]) continue;
        ++missing;
        const int grey = entry(kMissingPixel);
        if (grey < 0) return Unsupported;

        if (visibleLeft < visibleRight)
            std::fill(picture.row(f.top + y) + visibleLeft, picture.row(f.top + y) + visibleRight, uint8_t(grey));
    }
    std::copy(palette, palette + 256, picture.palette);
    picture.ReachedAll();
    *out = std::move(picture);
    if (missing == 0) return Ok;
    return Result::Incomplete(canvasHeight - missing);
}

// ---- Rows on demand.
//
// The canvas rows of a first frame stored in order (not interlaced), top to
// bottom a strip at a time, painted as Decode paints them: transparent
// outside the frame, its pixels inside it, and the frame's rows the data
// does not reach the missing-row fill. Holds one line of indices, a strip,
// the decoder's state and a 32 KB piece of the file. An interlaced frame,
// whose passes each reach every part of it, is decoded whole.
class GifRows final : public RowSource {
  public:
    Result Open(ByteSource &src, const ImageInfo &info) {
        Result s = FirstFrameFor(src, info, &f_);
        if (s != Ok) return s;
        if (f_.interlaced) return Unsupported;
        width_ = f_.CanvasWidth();
        height_ = f_.CanvasHeight();
        if (!SizeAllowed(width_, height_)) return TooLarge;
        format_ = f_.HasAlpha() ? PixelFormat32bppARGB : PixelFormat24bppRGB;
        colours_.reset(new (std::nothrow) uint32_t[kLzwTable]);
        if (!colours_ || !ReadColours(src, f_, colours_.get())) return NoMemory;
        reader_.reset(new (std::nothrow) SequentialReader(src, OwnLzw(f_) ? f_.dataOffset : 0));
        line_.reset(new (std::nothrow) uint16_t[size_t(f_.width)]);
        if (!reader_ || !line_) return NoMemory;
        if (OwnLzw(f_)) {
            lzw_.reset(new (std::nothrow) LzwReader(*reader_, f_.codeSize));
            if (!lzw_) return NoMemory;
        } else {
            s = OpenAtFirstImage(reader_.get(), f_, &gif_);
            if (s != Ok) return s;
            bytes_.reset(new (std::nothrow) GifPixelType[size_t(f_.width)]);
            if (!bytes_) return NoMemory;
        }
        return Surface::Allocate(width_, std::min(height_, kStripRows), format_, &strip_);
    }

    Result Next(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        const int visibleLeft = std::min(f_.left, width_);
        const int visibleRight = int(std::min<int64_t>(int64_t(f_.left) + f_.width, width_));
        const bool opaque = format_ == PixelFormat24bppRGB;
        for (int i = 0; i < n; ++i) {
            uint32_t *row = strip_.row(i);
            std::fill(row, row + width_, 0u);
            const int y = handed_ + i - f_.top;
            if (y < 0 || y >= f_.height) continue;
            if (!ended_ && !ReadLine()) ended_ = true;
            if (ended_) {
                // The frame's rows past its data: the one fill.
                if (visibleLeft < visibleRight) FillMissing(row + visibleLeft, size_t(visibleRight - visibleLeft));
                continue;
            }
            for (int x = visibleLeft; x < visibleRight; ++x) {
                const uint32_t c = colours_[line_[size_t(x - f_.left)]];
                row[x] = opaque ? (c | 0xFF000000u) : c;
            }
        }
        handed_ += n;
        *got = n;
        return Ok;
    }

  private:
    static constexpr int kStripRows = 16;

    // The frame's next line of indices into line_; false where the data
    // ends or breaks.
    bool ReadLine() {
        if (lzw_) return lzw_->Read(line_.get(), f_.width);
        if (DGifGetLine(gif_.get(), bytes_.get(), f_.width) != GIF_OK) return false;
        std::copy(bytes_.get(), bytes_.get() + f_.width, line_.get());
        return true;
    }

    FirstFrame f_;
    std::unique_ptr<uint32_t[]> colours_;
    std::unique_ptr<SequentialReader> reader_;
    std::unique_ptr<LzwReader> lzw_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    std::unique_ptr<GifPixelType[]> bytes_;
    std::unique_ptr<uint16_t[]> line_;
    Surface strip_;
    int handed_ = 0;
    bool ended_ = false;
};

Result OpenRows(ByteSource &src, const ImageInfo &info, std::unique_ptr<RowSource> *out) {
    return OpenRowsOf<GifRows>(src, out, info);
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

// A picture's palette (exact for up to 256 colours, else adaptive) and the
// mapping of its rows onto it.
class Indexer {
  public:
    // withTransparent asks for a transparent entry even when no pixel needs
    // one (where there is room for it).
    Result Init(const Surface &pixels, bool withTransparent = false) {
        exact_ = ExactPalette(pixels, &palette_);
        if (!exact_ && !AdaptivePalette(pixels, 256, &palette_)) return NoMemory;
        return Setup(pixels.width, withTransparent);
    }
    // The exact palette of rows that come a strip at a time.
    Result InitExact(const Palette &palette, int width) {
        palette_ = palette;
        exact_ = true;
        return Setup(width, false);
    }
    ColorMapObject *Map() const { return map_.get(); }
    int Transparent() const { return palette_.transparent; }
    const GifPixelType *Row(const Surface &pixels, int y) {
        if (exact_)
            exactMapper_->MapRow(pixels, y, line_.get());
        else
            ditherer_.MapRow(pixels, y, line_.get());
        return line_.get();
    }

  private:
    Result Setup(int width, bool withTransparent) {
        if (withTransparent && palette_.transparent < 0 && palette_.count < 256) {
            palette_.rgb[palette_.count][0] = palette_.rgb[palette_.count][1] = palette_.rgb[palette_.count][2] = 0;
            palette_.transparent = palette_.count++;
        }
        // The colour table's size is a power of two, at least 2.
        int tableSize = 2;
        while (tableSize < palette_.count) tableSize *= 2;
        GifColorType table[256] = {};
        for (int i = 0; i < palette_.count; ++i)
            table[i] = {palette_.rgb[i][0], palette_.rgb[i][1], palette_.rgb[i][2]};
        map_.reset(GifMakeMapObject(tableSize, table));
        if (!map_) return NoMemory;
        if (exact_) {
            exactMapper_.reset(new (std::nothrow) ExactMapper(palette_));
            if (!exactMapper_) return NoMemory;
        } else if (!ditherer_.Init(palette_, width)) {
            return NoMemory;
        }
        line_.reset(new (std::nothrow) GifPixelType[size_t(width)]);
        return line_ ? Ok : NoMemory;
    }

    Palette palette_;
    bool exact_ = false;
    std::unique_ptr<ColorMapObject, MapFreer> map_;
    std::unique_ptr<ExactMapper> exactMapper_;
    Ditherer ditherer_;
    std::unique_ptr<GifPixelType[]> line_;
};

// One image at (left, top): its control block when it has one to say
// (transparency, a delay, a disposal), its descriptor with the local palette
// given (nullptr: the screen's), its rows.
bool PutImageHead(GifFileType *gif, const Indexer &indexer, int left, int top, int width, int height,
                  ColorMapObject *localMap, int disposal, int delay) {
    bool ok = true;
    if (indexer.Transparent() >= 0 || disposal != DISPOSAL_UNSPECIFIED || delay != 0) {
        GraphicsControlBlock gcb{disposal, false, delay, indexer.Transparent()};
        GifByteType extension[4];
        const size_t n = EGifGCBToExtension(&gcb, extension);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), extension) == GIF_OK;
    }
    return ok && EGifPutImageDesc(gif, left, top, width, height, false, localMap) == GIF_OK;
}

bool PutImage(GifFileType *gif, const Surface &pixels, Indexer &indexer, int left, int top,
              ColorMapObject *localMap, int disposal, int delay) {
    bool ok = PutImageHead(gif, indexer, left, top, pixels.width, pixels.height, localMap, disposal, delay);
    for (int y = 0; ok && y < pixels.height; ++y)
        ok = EGifPutLine(gif, const_cast<GifPixelType *>(indexer.Row(pixels, y)), pixels.width) == GIF_OK;
    return ok;
}

// Closes an encoder; false when the file could not be completed.
bool CloseEncoder(std::unique_ptr<GifFileType, EncoderCloser> &gif) {
    int error = 0;
    return EGifCloseFile(gif.release(), &error) == GIF_OK;
}

Result Encode(const Surface &pixels, float, float, const EncodeOptions &, std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || pixels.width > kGifMaxSide || pixels.height > kGifMaxSide)
        return BadHeader;
    out->clear();
    Indexer indexer;
    Result s = indexer.Init(pixels);
    if (s != Ok) return s;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(out, WriteToVector, &error));
    if (!gif) return NoMemory;
    EGifSetGifVersion(gif.get(), true);
    bool ok = EGifPutScreenDesc(gif.get(), pixels.width, pixels.height, 8, 0, indexer.Map()) == GIF_OK;
    ok = ok && PutImage(gif.get(), pixels, indexer, 0, 0, nullptr, DISPOSAL_UNSPECIFIED, 0);
    ok = CloseEncoder(gif) && ok;
    if (!ok) {
        out->clear();
        return BadHeader;
    }
    return Ok;
}

int WriteToSink(GifFileType *gif, const GifByteType *data, int n) {
    if (n <= 0) return 0;
    return static_cast<ByteSink *>(gif->UserData)->Write(data, size_t(n)) ? n : 0;
}

// The rows as they come, for pictures of at most 256 colours (the palette
// of a picture of more is made from all of it at once: Unsupported): one
// pass over the rows finds the palette, a second writes their indices, the
// file Encode writes.
Result EncodeRows(RowSource &rows, float, float, const EncodeOptions &, ByteSink &out) {
    const int width = rows.Width(), height = rows.Height();
    if (width < 1 || height < 1 || width > kGifMaxSide || height > kGifMaxSide) return BadHeader;
    auto eachStrip = [&](auto use) -> Result {
        for (int y = 0; y < height;) {
            const Surface *strip = nullptr;
            int got = 0;
            Result s = rows.Next(&strip, &got);
            if (s != Ok) return s;
            if (got <= 0 || !strip || strip->width != width || got > strip->height || got > height - y)
                return BadHeader;
            s = use(*strip, got);
            if (s != Ok) return s;
            y += got;
        }
        return Ok;
    };
    std::unique_ptr<ExactCollector> colours(new (std::nothrow) ExactCollector);
    if (!colours) return NoMemory;
    Result s = eachStrip([&](const Surface &strip, int got) { return colours->Add(strip, got) ? Ok : Unsupported; });
    if (s != Ok) return s;
    s = rows.Rewind();
    if (s != Ok) return s;
    Indexer indexer;
    s = indexer.InitExact(colours->palette(), width);
    if (s != Ok) return s;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(&out, WriteToSink, &error));
    if (!gif) return NoMemory;
    EGifSetGifVersion(gif.get(), true);
    bool ok = EGifPutScreenDesc(gif.get(), width, height, 8, 0, indexer.Map()) == GIF_OK &&
              PutImageHead(gif.get(), indexer, 0, 0, width, height, nullptr, DISPOSAL_UNSPECIFIED, 0);
    if (ok)
        s = eachStrip([&](const Surface &strip, int got) {
            for (int i = 0; i < got; ++i)
                if (EGifPutLine(gif.get(), const_cast<GifPixelType *>(indexer.Row(strip, i)), width) != GIF_OK)
                    return Result(Io);
            return Result(Ok);
        });
    ok = CloseEncoder(gif) && ok;
    if (s != Ok) return s;
    return ok ? Ok : Io;
}

// ---- Animations.

// A pixel as GIF can show it: transparent (0) below the threshold, else
// opaque.
uint32_t Shown(uint32_t straight) {
    return (straight >> 24) < uint32_t(kTransparentThreshold) ? 0u : (straight | 0xFF000000u);
}

struct Box {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    void Add(int x, int y) {
        x0 = x < x0 ? x : x0, y0 = y < y0 ? y : y0;
        x1 = x > x1 ? x : x1, y1 = y > y1 ? y : y1;
    }
    bool Empty() const { return x1 < 0; }
};

// Writes an animation from the frames as they show. Each frame is stored
// as the smallest rectangle that changes what the canvas shows, with a
// palette of its own; a frame after which pixels become transparent again
// is disposed to the background (over a rectangle that covers them), any
// other is left in place. So every frame shows exactly as it was given
// (up to 256 colours a frame; more go through the adaptive palette). A
// frame is written once the next one is known, which decides its disposal.
class GifAnimation final : public AnimationWriter {
  public:
    explicit GifAnimation(int loopCount) : loopCount_(loopCount) {}

    Result Add(const Surface &frame, int delay) override {
        if (frame.empty()) return BadHeader;
        if (!gif_) {
            if (frame.width > kGifMaxSide || frame.height > kGifMaxSide) return BadHeader;
            Result s = Start(frame.width, frame.height);
            if (s != Ok) return s;
        } else if (frame.width != shown_.width || frame.height != shown_.height) {
            return BadHeader;
        }
        Surface next;
        Result s = Surface::Allocate(frame.width, frame.height, PixelFormat32bppARGB, &next);
        if (s != Ok) return s;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) next.row(y)[x] = Shown(StraightPixel(frame, x, y));
        if (!pending_.empty()) {
            s = WritePending(&next);
            if (s != Ok) return s;
        }
        pending_ = std::move(next);
        pendingDelay_ = delay < 0 ? 0 : (delay > 65535 ? 65535 : delay);
        return Ok;
    }

    Result Finish(std::vector<uint8_t> *out) override {
        if (!gif_ || pending_.empty()) return BadHeader;
        Result s = WritePending(nullptr);
        const bool closed = CloseEncoder(gif_);
        if (s != Ok) return s;
        if (!closed) return BadHeader;
        *out = std::move(bytes_);
        return Ok;
    }

  private:
    Result Start(int width, int height) {
        Result s = Surface::Allocate(width, height, PixelFormat32bppARGB, &shown_);
        if (s != Ok) return s;
        int error = 0;
        gif_.reset(EGifOpen(&bytes_, WriteToVector, &error));
        if (!gif_) return NoMemory;
        EGifSetGifVersion(gif_.get(), true);
        bool ok = EGifPutScreenDesc(gif_.get(), width, height, 8, 0, nullptr) == GIF_OK;
        if (ok && loopCount_ >= 0) {
            const GifByteType loop[3] = {1, GifByteType(loopCount_ & 0xFF), GifByteType((loopCount_ >> 8) & 0xFF)};
            ok = EGifPutExtensionLeader(gif_.get(), APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
                 EGifPutExtensionBlock(gif_.get(), 11, "NETSCAPE2.0") == GIF_OK &&
                 EGifPutExtensionBlock(gif_.get(), 3, loop) == GIF_OK &&
                 EGifPutExtensionTrailer(gif_.get()) == GIF_OK;
        }
        return ok ? Ok : BadHeader;
    }

    // Writes the pending frame; `next` (nullptr after the last) decides its
    // disposal.
    Result WritePending(const Surface *next) {
        const int w = shown_.width, h = shown_.height;
        Box box, cleared;
        if (first_) {
            box.Add(0, 0), box.Add(w - 1, h - 1);
        }
        for (int y = 0; y < h; ++y) {
            const uint32_t *now = pending_.row(y), *before = shown_.row(y);
            const uint32_t *after = next ? next->row(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                if (now[x] != before[x]) box.Add(x, y);
                if (after && after[x] == 0 && now[x] != 0) cleared.Add(x, y);
            }
        }
        const bool dispose = !cleared.Empty();
        if (dispose) box.Add(cleared.x0, cleared.y0), box.Add(cleared.x1, cleared.y1);
        if (box.Empty()) box.Add(0, 0);  // an unchanged frame still takes its delay
        // The changed rectangle, copied out unless it is the whole canvas.
        Surface copy;
        const bool whole = box.x0 == 0 && box.y0 == 0 && box.x1 == w - 1 && box.y1 == h - 1;
        if (!whole) {
            Result s = Surface::Allocate(box.x1 - box.x0 + 1, box.y1 - box.y0 + 1, PixelFormat32bppARGB, &copy);
            if (s != Ok) return s;
            for (int y = 0; y < copy.height; ++y)
                std::memcpy(copy.row(y), pending_.row(box.y0 + y) + box.x0, size_t(copy.width) * 4);
        }
        const Surface &part = whole ? pending_ : copy;
        Result s;
        // A frame disposed to the background carries a transparent index:
        // readers that restore "the background" with the frame's
        // transparent colour (rather than clearing) then clear as well.
        Indexer indexer;
        s = indexer.Init(part, dispose);
        if (s != Ok) return s;
        if (!PutImage(gif_.get(), part, indexer, box.x0, box.y0, indexer.Map(),
                      dispose ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT, pendingDelay_))
            return BadHeader;
        // What the canvas shows now: the frame, then its disposal.
        std::swap(shown_, pending_);
        if (dispose)
            for (int y = box.y0; y <= box.y1; ++y) std::fill(shown_.row(y) + box.x0, shown_.row(y) + box.x1 + 1, 0u);
        pending_ = Surface();
        first_ = false;
        return Ok;
    }

    const int loopCount_;
    std::vector<uint8_t> bytes_;
    std::unique_ptr<GifFileType, EncoderCloser> gif_;
    Surface shown_;    // what the canvas shows before the pending frame
    Surface pending_;  // the frame not yet written, as it shows
    int pendingDelay_ = 0;
    bool first_ = true;
};

Result StartAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out) {
    out->reset(new (std::nothrow) GifAnimation(loopCount));
    return *out ? Ok : NoMemory;
}

// Walks the blocks of the whole file without decoding: frames, their
// delays and the loop count of a NETSCAPE2.0 application block.
Result ReadFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
    *out = FrameTable();
    out->count = 0;
    std::unique_ptr<SequentialReader> in(new (std::nothrow) SequentialReader(src));
    if (!in) return NoMemory;
    uint8_t head[13];
    if (in->Read(head, 13) != 13) return BadHeader;
    if (head[10] & 0x80) in->Skip(uint64_t(3) << ((head[10] & 7) + 1));
    const uint64_t canvas = uint64_t(info.width) * uint64_t(info.height);
    uint64_t pixels = 0;
    int delay = 0;
    // Skips sub-blocks up to their terminator; false at the end of the file.
    auto skipBlocks = [&] {
        for (;;) {
            uint8_t length = 0;
            if (in->Read(&length, 1) != 1) return false;
            if (length == 0) return true;
            in->Skip(length);
        }
    };
    for (;;) {
        uint8_t kind = 0;
        if (in->Read(&kind, 1) != 1 || kind == 0x3B) break;
        if (kind == 0x21) {
            uint8_t label = 0, block[256];
            if (in->Read(&label, 1) != 1 || in->Read(block, 1) != 1) break;
            const uint8_t length = block[0];
            if (length == 0) continue;
            if (in->Read(block + 1, length) != length) break;
            if (label == 0xF9 && length >= 4) delay = block[2] | (block[3] << 8);
            if (label == 0xFF && length == 11 && std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0) {
                uint8_t sub[4];
                if (in->Read(sub, 1) != 1) break;
                if (sub[0] == 0) continue;
                if (sub[0] >= 3 && in->Read(sub + 1, 3) == 3 && sub[1] == 1) {
                    out->loopCount = sub[2] | (sub[3] << 8);
                    if (sub[0] > 3) in->Skip(sub[0] - 3);
                } else if (sub[0] < 3) {
                    in->Skip(sub[0]);
                }
            }
            if (!skipBlocks()) break;
            continue;
        }
        if (kind != 0x2C) break;  // junk ends the frames, as it ends decoding
        uint8_t desc[9], codeSize = 0;
        if (in->Read(desc, 9) != 9) break;
        if (desc[8] & 0x80) in->Skip(uint64_t(3) << ((desc[8] & 7) + 1));
        if (in->Read(&codeSize, 1) != 1) break;
        ++out->count;
        pixels += canvas;
        if (out->count > kMaxFrames || pixels > kMaxFramePixels) return TooLarge;
        try {
            out->delays.push_back(delay);
        } catch (...) {
            return NoMemory;
        }
        delay = 0;
        if (!skipBlocks()) break;
    }
    if (out->count == 0) return BadHeader;
    return Ok;
}

// The frames one after the other, composed as they show: each drawn over
// what the one before left (after its disposal), transparent pixels
// leaving what is below, on a canvas that starts transparent. Data that
// ends inside a frame leaves its missing rows kMissingPixel.
class GifFrames final : public FrameCursor {
  public:
    explicit GifFrames(ByteSource &src) : reader_(src) {}

    Result Open(const ImageInfo &info) {
        int error = 0;
        gif_.reset(DGifOpen(&reader_, ReadFromSource, &error));
        if (!gif_) return BadHeader;
        return Surface::Allocate(info.width, info.height, PixelFormat32bppARGB, &canvas_);
    }

    int Index() const override { return index_; }

    Result Next(Surface *out) override {
        // The disposal the previous frame asked for.
        if (disposal_ == DISPOSE_BACKGROUND || disposal_ == DISPOSE_PREVIOUS) {
            for (int y = rect_.y0; y < rect_.y1; ++y) {
                uint32_t *row = canvas_.row(y);
                for (int x = rect_.x0; x < rect_.x1; ++x)
                    row[x] = disposal_ == DISPOSE_PREVIOUS ? saved_.row(y)[x] : 0u;
            }
        }
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) return BadHeader;
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            if (type != EXTENSION_RECORD_TYPE) return BadHeader;
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif_.get(), &code, &block) != GIF_OK) return BadHeader;
            bool first = true;
            while (block) {
                if (code == GRAPHICS_EXT_FUNC_CODE && first) DGifExtensionToGCB(block[0], block + 1, &gcb);
                first = false;
                if (DGifGetExtensionNext(gif_.get(), &block) != GIF_OK) return BadHeader;
            }
        }
        if (DGifGetImageDesc(gif_.get()) != GIF_OK) return BadHeader;
        const GifImageDesc &desc = gif_->Image;
        if (desc.Width <= 0 || desc.Height <= 0) return BadHeader;
        uint32_t colours[256];
        for (uint32_t &c : colours) c = 0xFF000000u;
        const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif_->SColorMap;
        if (map && map->Colors)
            for (int i = 0; i < map->ColorCount && i < 256; ++i)
                colours[i] = 0xFF000000u | (uint32_t(map->Colors[i].Red) << 16) |
                             (uint32_t(map->Colors[i].Green) << 8) | map->Colors[i].Blue;
        rect_.x0 = std::min(desc.Left, canvas_.width), rect_.y0 = std::min(desc.Top, canvas_.height);
        rect_.x1 = std::min(desc.Left + desc.Width, canvas_.width);
        rect_.y1 = std::min(desc.Top + desc.Height, canvas_.height);
        disposal_ = gcb.DisposalMode;
        if (disposal_ == DISPOSE_PREVIOUS) {
            if (saved_.empty()) {
                Result s = Surface::Allocate(canvas_.width, canvas_.height, canvas_.format, &saved_);
                if (s != Ok) return s;
            }
            for (int y = rect_.y0; y < rect_.y1; ++y)
                std::memcpy(saved_.row(y) + rect_.x0, canvas_.row(y) + rect_.x0, size_t(rect_.x1 - rect_.x0) * 4);
        }
        std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(desc.Width)]);
        std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(desc.Height)]());
        if (!line || !reached) return NoMemory;
        FirstFrame f;
        f.width = desc.Width, f.height = desc.Height, f.interlaced = desc.Interlace;
        ForEachRow(
            f, line.get(), [&](GifPixelType *l) { return DGifGetLine(gif_.get(), l, desc.Width) == GIF_OK; },
            [&](int y, const GifPixelType *l) {
                reached[y] = 1;
                if (desc.Top + y >= rect_.y1) return f.interlaced;
                uint32_t *row = canvas_.row(desc.Top + y);
                for (int x = rect_.x0; x < rect_.x1; ++x) {
                    const int index = l[x - desc.Left];
                    if (index != gcb.TransparentColor) row[x] = colours[index];
                }
                return true;
            });
        for (int y = rect_.y0; y < rect_.y1; ++y)
            if (!reached[y - desc.Top]) FillMissing(canvas_.row(y) + rect_.x0, size_t(rect_.x1 - rect_.x0));
        Result s = Surface::Allocate(canvas_.width, canvas_.height, canvas_.format, out);
        if (s != Ok) return s;
        for (int y = 0; y < canvas_.height; ++y) std::memcpy(out->row(y), canvas_.row(y), size_t(canvas_.width) * 4);
        ++index_;
        return Ok;
    }

  private:
    struct Rect {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    SequentialReader reader_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    Surface canvas_, saved_;
    Rect rect_;
    int disposal_ = DISPOSAL_UNSPECIFIED;
    int index_ = -1;
};

Result OpenFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) {
    std::unique_ptr<GifFrames> frames(new (std::nothrow) GifFrames(src));
    if (!frames) return NoMemory;
    Result s = frames->Open(info);
    if (s != Ok) return s;
    *out = std::move(frames);
    return Ok;
}

}  // namespace

const Codec kGifCodec = {"gif",  kRowShrinks, Probe,      ReadHeader,     Decode,
                         Encode, ReadFrames,  OpenFrames, StartAnimation, OpenRows,
                         EncodeRows, nullptr, DecodePacked};

}  // namespace lumetta::codec
