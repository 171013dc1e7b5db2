// GIF animations read: the frame table (a walk over the blocks without
// decoding) and the cursor that composes the frames one after the other.
#include <algorithm>
#include <cstring>
#include <new>

#include "gif_shared.h"
#include "missing_rows.h"

namespace lumetta::codec::gif {

using enum Code;

// Walks the blocks of the whole file without decoding: frames, their
// delays and the loop count of a NETSCAPE2.0 application block.
Result ReadFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
    *out = FrameTable();
    out->count = 0;
    std::unique_ptr<SequentialReader> in(new (std::nothrow) SequentialReader(src));
    if (!in) return NoMemory;
    uint8_t head[13];
    if (in->Read(head, 13) != 13) return BadHeader;
    // The low three bits of the flags give the palette's size: 7 means 3 << 8 = 768 bytes, 256
    // colours of three bytes.
    if (head[10] & 0x80) in->Skip(uint64_t(3) << ((head[10] & 7) + 1));
    // Each frame is charged the whole canvas, however small its own rectangle, because the cursor
    // hands out a full canvas per frame: ten frames on a 100 by 100 canvas count 100000 pixels.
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
    // Leaving this loop by a break keeps the frames counted so far, so a file cut short still
    // gives a table as long as one image was found.
    for (;;) {
        uint8_t kind = 0;
        if (in->Read(&kind, 1) != 1 || kind == 0x3B) break;
        if (kind == 0x21) {
            uint8_t label = 0, block[256];
            // The sub-block's length goes into block[0] and its data from block[1] on, so 256
            // bytes hold the longest one, 255 bytes and its length.
            if (in->Read(&label, 1) != 1 || in->Read(block, 1) != 1) break;
            const uint8_t length = block[0];
            // The zero just read was the terminator; skipping sub-blocks now would take the next
            // block's first byte for a length.
            if (length == 0) continue;
            if (in->Read(block + 1, length) != length) break;
            // The delay is in hundredths of a second, low byte first: 0A 00 gives 10. It waits
            // here for the next image descriptor.
            if (label == 0xF9 && length >= 4) delay = block[2] | (block[3] << 8);
            if (label == 0xFF && length == 11 && std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0) {
                uint8_t sub[4];
                if (in->Read(sub, 1) != 1) break;
                if (sub[0] == 0) continue;
                if (sub[0] >= 3 && in->Read(sub + 1, 3) == 3 && sub[1] == 1) {
                    out->loopCount = sub[2] | (sub[3] << 8);
                    if (sub[0] > 3) in->Skip(sub[0] - 3);
                } else if (sub[0] < 3) {
                    // Brings the reader to the next length byte, where skipBlocks has to start.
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
        // A frame counts once its code size is read, even if its data then breaks off.
        ++out->count;
        pixels += canvas;
        if (out->count > kMaxFrames || pixels > kMaxFramePixels) return TooLarge;
        try {
            out->delays.push_back(delay);
        } catch (...) {
            return NoMemory;
        }
        // A delay holds for one image; the next without a control extension gets 0.
        delay = 0;
        if (!skipBlocks()) break;
    }
    if (out->count == 0) return BadHeader;
    return Ok;
}

namespace {

// The frames one after the other, composed as they show: each drawn over
// what the one before left (after its disposal), transparent pixels
// leaving what is below, on a canvas that starts transparent. Data that
// ends inside a frame leaves its missing rows kMissingPixel.
class GifFrames final : public FrameCursor {
  public:
    explicit GifFrames(ByteSource &src) : reader_(src) {}

    // Must succeed before Next is called. giflib keeps the address of reader_ and reads through it
    // from here on.
    Result Open(const ImageInfo &info) {
        int error = 0;
        gif_.reset(DGifOpen(&reader_, ReadFromSource, &error));
        if (!gif_) return BadHeader;
        return Surface::Allocate(info.width, info.height, PixelLayout::Straight, &canvas_);
    }

    int Index() const override { return index_; }

    Result Next(Surface *out) override {
        // The disposal the previous frame asked for.
        if (disposal_ == DISPOSE_BACKGROUND || disposal_ == DISPOSE_PREVIOUS) {
            for (int y = rect_.y0; y < rect_.y1; ++y) {
                uint32_t *row = canvas_.row(y);
                // Background disposal clears to transparent, not to the file's background colour.
                for (int x = rect_.x0; x < rect_.x1; ++x)
                    row[x] = disposal_ == DISPOSE_PREVIOUS ? saved_.row(y)[x] : 0u;
            }
        }
        // Fresh for each frame, so that transparency and disposal don't carry over from the one
        // before.
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) return BadHeader;
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            // The trailer lands here too, so a call after the last frame returns BadHeader.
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
        // Opaque black stands for indices the palette lacks; 256 entries cover every value a
        // one-byte index can take.
        uint32_t colours[256];
        for (uint32_t &c : colours) c = 0xFF000000u;
        const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif_->SColorMap;
        if (map && map->Colors)
            for (int i = 0; i < map->ColorCount && i < 256; ++i)
                colours[i] = 0xFF000000u | (uint32_t(map->Colors[i].Red) << 16) |
                             (uint32_t(map->Colors[i].Green) << 8) | map->Colors[i].Blue;
        // Clips the frame to the canvas: on one 100 wide, a frame at 90 of width 20 covers columns
        // 90 to 99, and one at 120 gets x0 = x1 = 100, which is empty.
        rect_.x0 = std::min(desc.Left, canvas_.width), rect_.y0 = std::min(desc.Top, canvas_.height);
        rect_.x1 = std::min(desc.Left + desc.Width, canvas_.width);
        rect_.y1 = std::min(desc.Top + desc.Height, canvas_.height);
        disposal_ = gcb.DisposalMode;
        // The copy has to be taken before drawing. It keeps canvas coordinates, and only the
        // frame's rectangle is copied, as only that is restored.
        if (disposal_ == DISPOSE_PREVIOUS) {
            if (saved_.empty()) {
                Result s = Surface::Allocate(canvas_.width, canvas_.height, canvas_.format, &saved_);
                if (s != Ok) return s;
            }
            for (int y = rect_.y0; y < rect_.y1; ++y)
                std::memcpy(saved_.row(y) + rect_.x0, canvas_.row(y) + rect_.x0, size_t(rect_.x1 - rect_.x0) * 4);
        }
        // As wide as the frame itself, not its clipped part, since giflib is asked for whole
        // lines.
        std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[size_t(desc.Width)]);
        std::unique_ptr<uint8_t[]> reached(new (std::nothrow) uint8_t[size_t(desc.Height)]());
        if (!line || !reached) return NoMemory;
        const bool interlaced = desc.Interlace;
        const GifPixelType *l = line.get();
        ForEachRow(desc.Height, interlaced, [&](int y) {
            if (DGifGetLine(gif_.get(), line.get(), desc.Width) != GIF_OK) return false;
            reached[y] = 1;
            if (desc.Top + y >= rect_.y1) return interlaced;
            uint32_t *row = canvas_.row(desc.Top + y);
            for (int x = rect_.x0; x < rect_.x1; ++x) {
                const int index = l[x - desc.Left];
                if (index != gcb.TransparentColor) row[x] = colours[index];
            }
            return true;
        });
        // In an interlaced frame the missing rows can lie between decoded ones, hence the flag per
        // row. The fill goes into canvas_, so later frames are drawn over it.
        for (int y = rect_.y0; y < rect_.y1; ++y)
            if (!reached[y - desc.Top]) FillMissing(canvas_.row(y) + rect_.x0, size_t(rect_.x1 - rect_.x0));
        // The caller gets a copy, because canvas_ is what the next frame is drawn on.
        Result s = Surface::Allocate(canvas_.width, canvas_.height, canvas_.format, out);
        if (s != Ok) return s;
        for (int y = 0; y < canvas_.height; ++y) std::memcpy(out->row(y), canvas_.row(y), size_t(canvas_.width) * 4);
        // Advances last, so a failed call leaves the index as it was.
        ++index_;
        return Ok;
    }

  private:
    // Half-open: x1 and y1 lie just past the last column and row.
    struct Rect {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    // Declared before gif_ so that it is destroyed after it: giflib holds a pointer to this
    // reader.
    SequentialReader reader_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    // saved_ stays empty until a frame first asks for DISPOSE_PREVIOUS, then is reused.
    Surface canvas_, saved_;
    Rect rect_;
    int disposal_ = DISPOSAL_UNSPECIFIED;
    int index_ = -1;
};

}  // namespace

// Sets *out only when the cursor has opened; its index is -1 until the first Next.
Result OpenFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) {
    std::unique_ptr<GifFrames> frames(new (std::nothrow) GifFrames(src));
    if (!frames) return NoMemory;
    Result s = frames->Open(info);
    if (s != Ok) return s;
    *out = std::move(frames);
    return Ok;
}

}  // namespace lumetta::codec::gif
