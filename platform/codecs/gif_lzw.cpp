// GIF's LZW data read into lines of indices: our own LZW reader for the
// minimum code sizes giflib refuses (9 to 11, and 1, which giflib
// misreads), and FrameLines, which reads the first frame through giflib or
// through that reader.
#include <new>

#include "gif_shared.h"

namespace lumetta::codec::gif {

using enum Code;

namespace {

// Skips an extension's sub-blocks.
bool SkipExtension(GifFileType *gif) {
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    return true;
}

}  // namespace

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

FrameLines::FrameLines() = default;
FrameLines::~FrameLines() = default;

// giflib reads the file from the start up to the first image's descriptor,
// which must be the frame the header read found; our reader starts at the
// frame's first data sub-block.
Result FrameLines::Open(ByteSource &src, const FirstFrame &f) {
    width_ = f.width;
    reader_.reset(new (std::nothrow) SequentialReader(src, OwnLzw(f) ? f.dataOffset : 0));
    if (!reader_) return NoMemory;
    if (OwnLzw(f)) {
        lzw_.reset(new (std::nothrow) LzwReader(*reader_, f.codeSize));
        wide_.reset(new (std::nothrow) uint16_t[size_t(f.width)]);
        return lzw_ && wide_ ? Ok : NoMemory;
    }
    int error = 0;
    gif_.reset(DGifOpen(reader_.get(), ReadFromSource, &error));
    if (!gif_) return BadHeader;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) return BadHeader;
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE || !SkipExtension(gif_.get())) return BadHeader;
    }
    if (DGifGetImageDesc(gif_.get()) != GIF_OK) return BadHeader;
    if (gif_->Image.Width != f.width || gif_->Image.Height != f.height) return BadHeader;
    bytes_.reset(new (std::nothrow) GifPixelType[size_t(f.width)]);
    return bytes_ ? Ok : NoMemory;
}

bool FrameLines::ReadWide() { return lzw_->Read(wide_.get(), width_); }

bool FrameLines::ReadBytes() { return DGifGetLine(gif_.get(), bytes_.get(), width_) == GIF_OK; }

}  // namespace lumetta::codec::gif
