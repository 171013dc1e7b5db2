// GIF comment extensions: read from anywhere in the file (a comment may
// stand before any image or after the last), written before the first image.
#include <algorithm>
#include <new>

#include "gif_shared.h"

namespace lumetta::codec::gif {

using enum Code;

namespace {

constexpr uint8_t kExtension = 0x21, kImage = 0x2C, kComment = 0xFE;
constexpr size_t kBlock = 255;  // the largest data sub-block

// Steps over the data sub-blocks starting at pos, handing each to use;
// the position after their terminator, or size when they run off the end.
template <typename Use>
size_t SubBlocks(const uint8_t *data, size_t size, size_t pos, Use use) {
    while (pos < size) {
        const size_t n = data[pos];
        if (n == 0) return pos + 1;
        if (size - pos - 1 < n) return size;
        use(data + pos + 1, n);
        pos += 1 + n;
    }
    return size;
}

}  // namespace

void CollectComments(const uint8_t *data, size_t size, std::vector<std::string> *out) {
    out->clear();
    if (!data || size < 13 || !Probe(data, size)) return;
    size_t pos = 13;
    if (data[10] & 0x80) pos += size_t(3) << ((data[10] & 7) + 1);
    while (pos < size) {
        const uint8_t kind = data[pos];
        if (kind == kExtension && pos + 1 < size) {
            const bool comment = data[pos + 1] == kComment && out->size() < kMaxComments;
            std::string text;
            pos = SubBlocks(data, size, pos + 2, [&](const uint8_t *p, size_t n) {
                if (comment) text.append(reinterpret_cast<const char *>(p), n);
            });
            if (comment) out->push_back(std::move(text));
        } else if (kind == kImage && size - pos >= 10) {
            const uint8_t flags = data[pos + 9];
            pos += 10;
            if (flags & 0x80) pos += size_t(3) << ((flags & 7) + 1);
            if (pos >= size) return;
            pos = SubBlocks(data, size, pos + 1, [](const uint8_t *, size_t) {});  // after the LZW code size
        } else {
            return;  // the trailer, or bytes that aren't a block
        }
    }
}

Result ReadMetadata(ByteSource &src, Metadata *out) {
    *out = Metadata{};
    if (src.FileSize() == 0) return Ok;
    size_t size = 0;
    const uint8_t *data = src.All(&size);
    if (!data) return Io;
    try {
        CollectComments(data, size, &out->comments);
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
