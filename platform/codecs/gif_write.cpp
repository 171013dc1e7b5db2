// GIF writing: single-picture GIF89a files, whole or from rows that come a
// strip at a time, and animations.
//
// The encoder keeps images of at most 256 colours exact; others get an
// adaptive palette with error diffusion (quantize.h). Pixels with alpha below
// 128 become the transparent index of a graphics control extension. Both
// single-picture encoders write their rows through WritePicture.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "gif_shared.h"
#include "quantize.h"

namespace lumetta::codec::gif {

using enum Code;

namespace {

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

// Hands the rows of `rows` to `use` a strip at a time.
template <typename Use>
Result ForEachStrip(RowSource &rows, Use use) {
    for (int y = 0; y < rows.Height();) {
        const Surface *strip = nullptr;
        int got = 0;
        Result s = rows.Next(&strip, &got);
        if (s != Ok) return s;
        s = use(*strip, got);
        if (s != Ok) return s;
        y += got;
    }
    return Ok;
}

// One picture as a GIF89a file: the logical screen with the indexer's
// palette as the global one, the comments of options.metadata, the image at (0, 0) and the indices of the
// rows of `rows`. A failure of the rows is passed on; one of the file is Io.
Result WritePicture(GifFileType *gif, Indexer &indexer, RowSource &rows, const EncodeOptions &options) {
    const int width = rows.Width(), height = rows.Height();
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, width, height, 8, 0, indexer.Map()) != GIF_OK ||
        (options.metadata && !PutComments(gif, options.metadata->comments)) ||
        !PutImageHead(gif, indexer, 0, 0, width, height, nullptr, DISPOSAL_UNSPECIFIED, 0))
        return Io;
    return ForEachStrip(rows, [&](const Surface &strip, int got) {
        for (int i = 0; i < got; ++i)
            if (EGifPutLine(gif, const_cast<GifPixelType *>(indexer.Row(strip, i)), width) != GIF_OK)
                return Result(Io);
        return Result(Ok);
    });
}

int WriteToSink(GifFileType *gif, const GifByteType *data, int n) {
    if (n <= 0) return 0;
    return static_cast<ByteSink *>(gif->UserData)->Write(data, size_t(n)) ? n : 0;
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

    Result SetMetadata(const Metadata &metadata) override {
        try {
            comments_ = metadata.comments;
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
        return Ok;
    }

    Result Add(const Surface &frame, int delay) override {
        if (frame.empty()) return BadCall;
        if (!gif_) {
            if (frame.width > kGifMaxSide || frame.height > kGifMaxSide) return BadCall;
            Result s = Start(frame.width, frame.height);
            if (s != Ok) return s;
        } else if (frame.width != shown_.width || frame.height != shown_.height) {
            return BadCall;
        }
        Surface next;
        Result s = Surface::Allocate(frame.width, frame.height, PixelLayout::Straight, &next);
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
        if (!gif_ || pending_.empty()) return BadCall;
        Result s = WritePending(nullptr);
        const bool closed = CloseEncoder(gif_);
        if (s != Ok) return s;
        if (!closed) return BadHeader;
        *out = std::move(bytes_);
        return Ok;
    }

  private:
    Result Start(int width, int height) {
        Result s = Surface::Allocate(width, height, PixelLayout::Straight, &shown_);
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
        ok = ok && PutComments(gif_.get(), comments_);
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
            Result s = Surface::Allocate(box.x1 - box.x0 + 1, box.y1 - box.y0 + 1, PixelLayout::Straight, &copy);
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
    std::vector<std::string> comments_;  // written before the first frame
    std::vector<uint8_t> bytes_;
    std::unique_ptr<GifFileType, EncoderCloser> gif_;
    Surface shown_;    // what the canvas shows before the pending frame
    Surface pending_;  // the frame not yet written, as it shows
    int pendingDelay_ = 0;
    bool first_ = true;
};

}  // namespace

Result Encode(const Surface &pixels, float, float, const EncodeOptions &options, std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || pixels.width > kGifMaxSide || pixels.height > kGifMaxSide)
        return BadCall;
    out->clear();
    Indexer indexer;
    Result s = indexer.Init(pixels);
    if (s != Ok) return s;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(out, WriteToVector, &error));
    if (!gif) return NoMemory;
    SurfaceRows rows(pixels);
    s = WritePicture(gif.get(), indexer, rows, options);
    const bool closed = CloseEncoder(gif);
    if (s != Ok || !closed) {
        out->clear();
        return BadHeader;
    }
    return Ok;
}


// The rows as they come, for pictures of at most 256 colours (the palette
// of a picture of more is made from all of it at once: Unsupported): one
// pass over the rows finds the palette, a second writes their indices, the
// file Encode writes.
Result EncodeRows(RowSource &rows, float, float, const EncodeOptions &options, ByteSink &out) {
    const int width = rows.Width(), height = rows.Height();
    if (width < 1 || height < 1 || width > kGifMaxSide || height > kGifMaxSide) return BadCall;
    std::unique_ptr<ExactCollector> colours(new (std::nothrow) ExactCollector);
    if (!colours) return NoMemory;
    Result s = ForEachStrip(rows, [&](const Surface &strip, int got) {
        return colours->Add(strip, got) ? Result(Ok) : Result(Unsupported);
    });
    if (s != Ok) return s;
    s = rows.Rewind();
    if (s != Ok) return s;
    Indexer indexer;
    s = indexer.InitExact(colours->palette(), width);
    if (s != Ok) return s;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(&out, WriteToSink, &error));
    if (!gif) return NoMemory;
    s = WritePicture(gif.get(), indexer, rows, options);
    const bool closed = CloseEncoder(gif);
    if (s != Ok) return s;
    return closed ? Ok : Io;
}

Result StartAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out) {
    out->reset(new (std::nothrow) GifAnimation(loopCount));
    return *out ? Ok : NoMemory;
}

}  // namespace lumetta::codec::gif
