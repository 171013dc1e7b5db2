// GIF comment extensions: read from anywhere in the file (a comment may
// stand before any image or after the last), written before the first image.
#include <algorithm>
#include <memory>
#include <new>

#include "gif_shared.h"

namespace lumetta::codec::gif {

using enum Code;

namespace {

constexpr uint8_t kExtension = 0x21, kImage = 0x2C, kComment = 0xFE;
constexpr size_t kBlock = 255;  // the largest data sub-block

// A file's bytes by position, read through a window of a few kilobytes, so
// that walking a file's blocks holds the window rather than the file (a
// comment may stand after the last image, megabytes in).
class Window {
  public:
    Window(const uint8_t *data, size_t size) : memory_(data), size_(size) {}
    explicit Window(ByteSource &src) : src_(&src), size_(size_t(src.FileSize())) {}
    size_t size() const { return size_; }
    // The byte at pos (below size()); false when it can't be read.
    bool At(size_t pos, uint8_t *b) {
        if (memory_) {
            *b = memory_[pos];
            return true;
        }
        if (pos < start_ || pos - start_ >= held_) {
            held_ = 0;
            start_ = pos;
            if (!src_->ReadAt(pos, sizeof(window_), window_, &held_) || held_ == 0) return false;
        }
        *b = window_[pos - start_];
        return true;
    }

  private:
    ByteSource *src_ = nullptr;
    const uint8_t *memory_ = nullptr;
    size_t size_ = 0;
    size_t start_ = 0, held_ = 0;
    uint8_t window_[16384];
};

// Steps over the data sub-blocks starting at pos, appending their bytes to
// text when given (else reading only their lengths); the position after
// their terminator, or size when they run off the end or can't be read.
size_t SubBlocks(Window &in, size_t pos, std::string *text) {
    const size_t size = in.size();
    uint8_t n = 0, b = 0;
    while (pos < size && in.At(pos, &n)) {
        if (n == 0) return pos + 1;
        if (size - pos - 1 < n) return size;
        for (size_t i = 1; text && i <= n; ++i) {
            if (!in.At(pos + i, &b)) return size;
            text->push_back(char(b));
        }
        pos += 1 + size_t(n);
    }
    return size;
}

void Collect(Window &in, std::vector<std::string> *out) {
    const size_t size = in.size();
    uint8_t head[13];
    for (size_t i = 0; i < sizeof(head); ++i)
        if (i >= size || !in.At(i, &head[i])) return;
    if (!Probe(head, sizeof(head))) return;
    size_t pos = 13;
    if (head[10] & 0x80) pos += size_t(3) << ((head[10] & 7) + 1);
    uint8_t kind = 0, label = 0, flags = 0;
    while (pos < size && in.At(pos, &kind)) {
        if (kind == kExtension && pos + 1 < size && in.At(pos + 1, &label)) {
            const bool comment = label == kComment && out->size() < kMaxComments;
            std::string text;
            pos = SubBlocks(in, pos + 2, comment ? &text : nullptr);
            if (comment) out->push_back(std::move(text));
        } else if (kind == kImage && size - pos >= 10 && in.At(pos + 9, &flags)) {
            pos += 10;
            if (flags & 0x80) pos += size_t(3) << ((flags & 7) + 1);
            if (pos >= size) return;
            pos = SubBlocks(in, pos + 1, nullptr);  // after the LZW code size
        } else {
            return;  // the trailer, or bytes that aren't a block
        }
    }
}

}  // namespace

void CollectComments(const uint8_t *data, size_t size, std::vector<std::string> *out) {
    out->clear();
    if (!data) return;
    Window in(data, size);
    Collect(in, out);
}

Result ReadMetadata(ByteSource &src, Metadata *out) {
    *out = Metadata{};
    if (src.FileSize() == 0) return Ok;
    try {
        std::unique_ptr<Window> in(new Window(src));
        Collect(*in, &out->comments);
    } catch (const std::bad_alloc &) {
        *out = Metadata{};
        return NoMemory;
    }
    return Ok;
}

bool PutComments(GifFileType *gif, const std::vector<std::string> &comments) {
    for (const std::string &c : comments) {
        if (c.empty()) continue;  // a comment of no sub-block
        if (EGifPutExtensionLeader(gif, COMMENT_EXT_FUNC_CODE) != GIF_OK) return false;
        for (size_t at = 0; at < c.size(); at += kBlock)
            if (EGifPutExtensionBlock(gif, int(std::min(kBlock, c.size() - at)), c.data() + at) != GIF_OK) return false;
        if (EGifPutExtensionTrailer(gif) != GIF_OK) return false;
    }
    return true;
}

}  // namespace lumetta::codec::gif
