// Whether a file that gave no pixels looks cut short: it lacks what every
// whole file of its format holds after its header. Used only to say why a
// file failed; nothing is refused or decoded by it.
#include <cstring>
#include <vector>

#include "codecs.h"

namespace lumetta::codec {

namespace {

// The most of a file searched for a marker: a file larger than this that
// failed is called damaged rather than cut short.
constexpr uint64_t kMostSearched = uint64_t(64) << 20;

uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t Be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Bytes at offset, exactly n of them, or false.
bool BytesAt(ByteSource &src, uint64_t offset, size_t n, uint8_t *out) {
    size_t got = 0;
    return src.ReadAt(offset, n, out, &got) && got == n;
}

// Whether any of the needles occurs in the file (searched by chunks that
// overlap by a needle's length).
bool Holds(ByteSource &src, std::initializer_list<const char *> needles, size_t length) {
    const uint64_t size = src.FileSize();
    if (size > kMostSearched) return true;
    std::vector<uint8_t> chunk(size_t(1) << 16);
    for (uint64_t at = 0; at < size;) {
        size_t got = 0;
        if (!src.ReadAt(at, chunk.size(), chunk.data(), &got) || got == 0) return true;
        for (size_t i = 0; i + length <= got; ++i)
            for (const char *needle : needles)
                if (std::memcmp(chunk.data() + i, needle, length) == 0) return true;
        if (at + got >= size) break;
        at += got - (length - 1);
    }
    return false;
}

}  // namespace

// A JPEG's pixels follow its first start-of-scan marker; a whole file that
// has none still ends with its end-of-image marker.
bool JpegCutShort(ByteSource &src) {
    if (Holds(src, {"\xFF\xDA"}, 2)) return false;
    uint8_t tail[2];
    return !BytesAt(src, src.FileSize() - 2, 2, tail) || tail[0] != 0xFF || tail[1] != 0xD9;
}

// A PNG without image data and without its end chunk.
bool PngCutShort(ByteSource &src) { return !Holds(src, {"IDAT", "IEND"}, 4); }

// A GIF ends with its trailer byte.
bool GifCutShort(ByteSource &src) {
    uint8_t last;
    return !BytesAt(src, src.FileSize() - 1, 1, &last) || last != 0x3B;
}

// A bitmap's file header and info header are all there.
bool BmpCutShort(ByteSource &src) {
    uint8_t h[18];
    return !BytesAt(src, 0, sizeof h, h) || uint64_t(14) + Le32(h + 14) > src.FileSize();
}

// A TIFF's first directory (which libtiff writes after the pixels) lies in the file.
bool TiffCutShort(ByteSource &src) {
    uint8_t h[8];
    if (!BytesAt(src, 0, sizeof h, h)) return true;
    const bool little = h[0] == 'I';
    const uint64_t ifd = little ? Le32(h + 4) : Be32(h + 4);
    uint8_t count[2];
    if (!BytesAt(src, ifd, 2, count)) return true;
    const uint64_t entries = little ? Le16(count) : Be16(count);
    return ifd + 2 + entries * 12 > src.FileSize();
}

// A RIFF file holds the size its header states.
bool WebpCutShort(ByteSource &src) {
    uint8_t h[8];
    return !BytesAt(src, 0, sizeof h, h) || uint64_t(Le32(h + 4)) + 8 > src.FileSize();
}

// Every top-level box of an ISO media file ends inside it.
bool HeifCutShort(ByteSource &src) {
    const uint64_t size = src.FileSize();
    uint64_t at = 0;
    for (int boxes = 0; at < size && boxes < 4096; ++boxes) {
        uint8_t h[16];
        if (!BytesAt(src, at, 8, h)) return true;
        uint64_t length = Be32(h);
        if (length == 1) {
            if (!BytesAt(src, at + 8, 8, h + 8)) return true;
            length = uint64_t(Be32(h + 8)) << 32 | Be32(h + 12);
        } else if (length == 0) {
            return false;  // the last box runs to the end of the file
        }
        if (length < 8) return false;  // damaged, not cut
        if (length > size - at) return true;
        at += length;
    }
    return false;
}

// An icon's directory and the entries it lists lie in the file.
bool IcoCutShort(ByteSource &src) {
    uint8_t h[6];
    if (!BytesAt(src, 0, sizeof h, h)) return true;
    const unsigned count = Le16(h + 4);
    for (unsigned i = 0; i < count; ++i) {
        uint8_t e[16];
        if (!BytesAt(src, 6 + uint64_t(i) * 16, sizeof e, e)) return true;
        if (uint64_t(Le32(e + 12)) + Le32(e + 8) > src.FileSize()) return true;
    }
    return false;
}

}  // namespace lumetta::codec
