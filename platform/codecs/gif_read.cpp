// GIF reading: the header read, which walks the blocks itself up to the
// first image's LZW code size, and the decodes of the first frame (whole,
// shrunk, packed to a byte a pixel, or by rows on demand), all of which get
// their indices from FrameLines and paint them with PaintFrameRow.
//
// The logical screen gives the size, the graphics control extension before
// the first image and the image's placement tell whether the picture has
// transparent pixels. The canvas is the logical screen; what the first
// frame does not cover is transparent.
//
// Damaged and bent files are read the way tolerant readers read them:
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
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "decoded_rows.h"
#include "gif_shared.h"
#include "missing_rows.h"
#include "row_shrink.h"

namespace lumetta::codec::gif {

using enum Code;

namespace {

uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

enum class Parse { kDone, kNeedMore, kBad };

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

// Decodes the first frame's rows in file order, each handed to `put` as a
// line of indices; stops where the data does.
template <typename Put>
Result ReadFrameRows(ByteSource &src, const FirstFrame &f, Put put) {
    std::unique_ptr<FrameLines> lines(new (std::nothrow) FrameLines);
    if (!lines) return NoMemory;
    Result s = lines->Open(src, f);
    if (s != Ok) return s;
    ForEachRow(f.height, f.interlaced, [&](int y) {
        bool more = true;
        return lines->Next([&](const auto *line) { more = put(y, line); }) && more;
    });
    return Ok;
}

// The frame's part of canvas row `row`, columns [visibleLeft, visibleRight):
// its pixels from a line of indices whose first stands for canvas column
// `first`, or without a line the missing-row fill. An opaque canvas takes
// the palette's colours opaque.
template <typename Index>
void PaintFrameRow(uint32_t *row, const Index *line, int first, int visibleLeft, int visibleRight,
                   const uint32_t *palette, bool opaque) {
    if (!line) {
        if (visibleLeft < visibleRight) FillMissing(row + visibleLeft, size_t(visibleRight - visibleLeft));
        return;
    }
    for (int x = visibleLeft; x < visibleRight; ++x) {
        const uint32_t c = palette[line[size_t(x - first)]];
        row[x] = opaque ? (c | 0xFF000000u) : c;
    }
}

// The canvas rows of a first frame stored in order (not interlaced), top to
// bottom, each painted the one way: transparent outside the frame, its
// pixels inside it, and the frame's rows past its data the missing-row
// fill. The row decoder of such frames: the whole decode, the shrunk decode
// and the rows on demand are each a loop over it. It holds the palette,
// one line of indices, the decoder's state and a 32 KB piece of the file.
class InOrderRows {
  public:
    // Reads the palette in force.
    Result Open(ByteSource &src, const FirstFrame &f) {
        f_ = f;
        width_ = f.CanvasWidth();
        visibleLeft_ = std::min(f.left, width_);
        visibleRight_ = int(std::min<int64_t>(int64_t(f.left) + f.width, width_));
        opaque_ = !f.HasAlpha();
        colours_.reset(new (std::nothrow) uint32_t[kLzwTable]);
        if (!colours_ || !ReadColours(src, f, colours_.get())) return NoMemory;
        return Ok;
    }
    // Starts the decoder at the frame's data.
    Result Start(ByteSource &src) {
        lines_.reset(new (std::nothrow) FrameLines);
        if (!lines_) return NoMemory;
        return lines_->Open(src, f_);
    }
    // Paints the next canvas row into `row` (the canvas's width); `cleared`
    // when it is transparent already.
    void Next(uint32_t *row, bool cleared) {
        if (!cleared) std::fill(row, row + width_, 0u);
        const int y = next_++ - f_.top;
        if (y < 0 || y >= f_.height) return;
        auto paint = [&](const auto *line) {
            PaintFrameRow(row, line, f_.left, visibleLeft_, visibleRight_, colours_.get(), opaque_);
        };
        if (lines_->Next(paint)) return;
        ++missing_;
        paint(static_cast<const uint16_t *>(nullptr));
    }
    // The frame's rows painted so far that its data did not reach.
    int Missing() const { return missing_; }

  private:
    FirstFrame f_;
    int width_ = 0, visibleLeft_ = 0, visibleRight_ = 0;
    bool opaque_ = false;
    std::unique_ptr<uint32_t[]> colours_;
    std::unique_ptr<FrameLines> lines_;
    int next_ = 0, missing_ = 0;
};

// The canvas of a decode of `rows` rows: allocated whole, or for a shrunk
// decode started in the row shrinker with `full` for one canvas row.
Result StartCanvas(int width, int rows, int shrink, PixelLayout format, Surface *canvas, RowShrinker *shrinker,
                   std::unique_ptr<uint32_t[]> *full) {
    if (shrink == 1) return Surface::Allocate(width, rows, format, canvas);
    Result s = shrinker->Start(width, rows, shrink, format, canvas);
    full->reset(new (std::nothrow) uint32_t[size_t(width)]);
    if (s == Ok && !*full) s = NoMemory;
    return s;
}

// The first `rows` canvas rows of a frame stored in order, whole or shrunk
// by `shrink` through the row shrinker; decoding stops after them.
Result DecodeInOrder(ByteSource &src, const FirstFrame &f, int rows, int shrink, Surface *out) {
    InOrderRows frame;
    Result s = frame.Open(src, f);
    if (s != Ok) return s;
    const int canvasWidth = f.CanvasWidth();
    const PixelLayout format = f.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
    Surface canvas;
    RowShrinker shrinker;
    std::unique_ptr<uint32_t[]> full;
    s = StartCanvas(canvasWidth, rows, shrink, format, &canvas, &shrinker, &full);
    if (s != Ok) return s;
    s = frame.Start(src);
    if (s != Ok) return s;
    for (int y = 0; y < rows; ++y) {
        if (shrink == 1) {
            frame.Next(canvas.row(y), true);
        } else {
            frame.Next(full.get(), false);
            shrinker.Add(full.get());
        }
    }
    if (shrink > 1) shrinker.Finish();
    *out = std::move(canvas);
    // Of a shrunk image, the output rows all of whose rows were decoded.
    const int missing = frame.Missing();
    if (missing == 0) return Ok;
    return Result::Incomplete(shrink == 1 ? rows - missing : (rows - missing) / shrink);
}

}  // namespace

bool Probe(const uint8_t *head, size_t n) {
    return n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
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

// The header read also leaves what it found for the decode of the same
// file: the first frame's blocks up to its image data (*noted when kept).
Result ReadHeader(ByteSource &src, ImageInfo *info, FirstFrame *frame, bool *noted) {
    FirstFrame f;
    Result s = ReadClaim(src, &f);
    if (s != Ok) return s;
    info->width = f.CanvasWidth();
    info->height = f.CanvasHeight();
    info->hasAlpha = f.HasAlpha();
    info->dpiX = info->dpiY = 96.0f;
    *frame = f;
    *noted = true;
    return Ok;
}

// The first frame's blocks: from the header read's notes when it left
// some, else read from the file.
Result FirstFrameFor(ByteSource &src, const FirstFrame *noted, FirstFrame *f) {
    if (noted) {
        *f = *noted;
        return Ok;
    }
    return ReadClaim(src, f);
}

int ReadFromSource(GifFileType *gif, GifByteType *out, int n) {
    if (n <= 0) return 0;
    return int(static_cast<SequentialReader *>(gif->UserData)->Read(out, size_t(n)));
}

Result Decode(ByteSource &src, const FirstFrame *noted, const DecodeOptions &options, Surface *out) {
    FirstFrame f;
    Result s = FirstFrameFor(src, noted, &f);
    if (s != Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    // Only the rows a caller needs are kept (canvas rows at full size).
    const int shrink = options.shrink > 1 ? options.shrink : 1;
    const int64_t wanted = options.maxRows > 0 ? int64_t(options.maxRows) * shrink : canvasHeight;
    const int rows = wanted < canvasHeight ? int(wanted) : canvasHeight;
    if (!f.interlaced) return DecodeInOrder(src, f, rows, shrink, out);

    // An interlaced frame, whose four passes each reach every part of it:
    // its rows painted as they come, or for a shrunk decode held as indices
    // until the last pass.
    std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[kLzwTable]);
    if (!colours || !ReadColours(src, f, colours.get())) return NoMemory;
    const PixelLayout format = f.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
    std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(f.height)]());
    if (!reached) return NoMemory;
    // Shrink-on-load: whole canvas rows go through the row shrinker in
    // order, built in `full`; the frame's rows, which come out of order,
    // are held as indices until the last pass: only the columns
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
    s = StartCanvas(canvasWidth, rows, shrink, format, &canvas, &shrinker, &full);
    if (shrink > 1) {
        if (s == Ok && heldRows > 0) {
            const size_t n = std::max<size_t>(heldWidth * size_t(heldRows), 1);
            if (OwnLzw(f))
                heldWide.reset(new (std::nothrow) uint16_t[n]);
            else
                held.reset(new (std::nothrow) uint8_t[n]);
            if (!held && !heldWide) s = NoMemory;
        }
    }
    if (s != Ok) return s;

    const bool opaque = format == PixelLayout::Opaque24;
    const uint32_t *palette = colours.get();
    // The frame's part of canvas row `row` from a line of indices whose
    // first stands for canvas column `first`, or the missing-row fill
    // without one.
    auto paint = [&](uint32_t *row, const auto *line, int first) {
        PaintFrameRow(row, line, first, visibleLeft, visibleRight, palette, opaque);
    };
    // Feeds the shrinker the canvas rows before `end` not fed yet, once the
    // passes are done: outside the frame transparent, inside it the held
    // rows or the fill.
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
    // Rows past those kept are still read: a later pass may hold a kept
    // row.
    auto put = [&](int y, const auto *line) {
        const int cy = f.top + y;
        if (cy >= rows) return true;
        reached[y] = 1;
        if (shrink == 1) {
            paint(canvas.row(cy), line, f.left);
        } else {
            // Visible columns start at the frame's left edge, if any are.
            const size_t at = size_t(y) * heldWidth;
            if (held)
                for (size_t k = 0; k < heldWidth; ++k) held[at + k] = uint8_t(line[k]);
            else
                std::copy(line, line + heldWidth, heldWide.get() + at);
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
Result DecodePacked(ByteSource &src, const FirstFrame *noted, PackedPicture *out) {
    FirstFrame f;
    Result s = FirstFrameFor(src, noted, &f);
    if (s != Ok) return s;
    const int canvasWidth = f.CanvasWidth(), canvasHeight = f.CanvasHeight();
    std::unique_ptr<uint32_t[]> colours(new (std::nothrow) uint32_t[kLzwTable]);
    std::unique_ptr<uint8_t[]> slots(new (std::nothrow) uint8_t[kLzwTable]);
    std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(f.height)]());
    if (!colours || !slots || !reached || !ReadColours(src, f, colours.get())) return NoMemory;
    const PixelLayout format = f.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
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
    const bool opaque = format == PixelLayout::Opaque24;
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
// The canvas rows of a first frame stored in order, top to bottom a strip
// at a time, from InOrderRows. An interlaced frame, whose passes each reach
// every part of it, is not read so: its rows come from its whole decode
// (OpenRows).
class GifRows final : public RowSource {
  public:
    Result Open(ByteSource &src, const FirstFrame &f) {
        width_ = f.CanvasWidth();
        height_ = f.CanvasHeight();
        if (!SizeAllowed(width_, height_)) return TooLarge;
        format_ = f.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
        Result s = frame_.Open(src, f);
        if (s == Ok) s = frame_.Start(src);
        if (s != Ok) return s;
        return Surface::Allocate(width_, std::min(height_, kStripRows), format_, &strip_);
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        for (int i = 0; i < n; ++i) frame_.Next(strip_.row(i), false);
        handed_ += n;
        *got = n;
        return Ok;
    }

  private:
    static constexpr int kStripRows = 16;

    InOrderRows frame_;
    Surface strip_;
    int handed_ = 0;
};

Result OpenRows(Decoder &decoder, ByteSource &src, const FirstFrame *noted, std::unique_ptr<RowSource> *out) {
    FirstFrame f;
    const Result s = FirstFrameFor(src, noted, &f);
    if (s != Ok) return s;
    if (f.interlaced)
        return OpenDecodedRows(decoder, true, f.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24, out);
    return OpenRowsOf<GifRows>(src, out, f);
}

}  // namespace lumetta::codec::gif
