// PNG reading: the chunks before the image data, the header read, and the
// decoders that turn the image data into rows; the codec's objects (its
// encoder is in png_write.cpp, the row filters in png_filters.cpp).
//
// The header is read chunk by chunk up to the first IDAT, without touching
// the image data. The image data is decoded as the file is read, by one of
// three readers, each for the images it alone takes:
// - images stored in order, of every depth (nearly every PNG met in
//   practice): PngRows, a row reader over ISA-L's inflater that unfilters
//   and widens to B, G, R, A here (16-bit samples reduced to 8 with
//   libpng's rounding). The whole decode is a loop over it, and so are the
//   strips a streaming save pulls, so the two have the same rows;
// - interlaced images of up to 8 bits: DecodeStream, the same inflater over
//   the seven passes, whose rows each reach every part of the image, so
//   they are decoded whole, and their rows come from that decode;
// - interlaced 16-bit images: libpng's progressive reader.
// Each decodes at full size or at 1/2 to 1/256 of it (rows are box-averaged
// as they come, so only the smaller image is held; interlaced pixels are
// summed where they fall), and images stored in order also only their top
// rows; a cut-short or damaged file keeps every row its bytes hold, and the
// rest get the one fill for missing rows.
//
// What is refused, at the header read as at the decode: a critical chunk
// (IHDR, PLTE, IDAT) whose CRC does not match; sizes beyond the engine's
// limit; a palette image without its palette; no image data; and image data
// too small to make the rows the header declares even at deflate's greatest
// expansion (258 bytes from two bits, 1032:1), so a file of a few bytes that
// claims a huge picture costs nothing. Ancillary chunks with a bad CRC are
// ignored; libpng skips every ancillary chunk unread, and the one inflated
// here (iCCP) is bounded by its declared size and by what its data can hold.
//
// Colour: an embedded iCCP profile takes the pixels to sRGB. sRGB and gAMA
// chunks without a profile leave the samples as stored, that is, taken as
// sRGB; a gAMA of about 1/2.2, by far the most common, is sRGB anyway.

#include <png.h>
#include <zlib.h>
#include <libdeflate.h>
#include <isa-l/igzip_lib.h>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <new>

#include "codec/pixels.h"
#include "codecs.h"
#include "decoded_rows.h"
#include "declared_size.h"
#include "missing_rows.h"
#include "png_filters.h"
#include "png_writer.h"
#include "row_shrink.h"
#include "color.h"
#include "exif.h"
#include "file_metadata.h"

namespace lumetta::codec {

using enum Code;
using png::HasSse41;
using png::Unfilter;
using png::UnfilterTwo;

namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
// An embedded colour profile larger than this is ignored.
constexpr size_t kMaxProfileBytes = size_t(16) << 20;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
constexpr uint64_t kMaxInflateRatio = kDeflateExpansion;

enum : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgbAlpha = 6 };

uint32_t Be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
bool IsChunk(const uint8_t *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

bool Probe(const uint8_t *head, size_t n) { return n >= 8 && std::memcmp(head, kSignature, 8) == 0; }

// What the chunks before the image data say.
struct PngHeader {
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colorType = 0, interlace = 0;
    int channels = 0;
    int paletteSize = 0;
    uint8_t palette[256][3] = {};
    int trnsCount = 0;        // palette: alpha entries given
    uint8_t trnsAlpha[256] = {};
    bool hasKey = false;      // grey / RGB: the one transparent sample value
    uint16_t key[3] = {};
    float dpiX = 96.0f, dpiY = 96.0f;
    int orientation = 1;
    const uint8_t *iccp = nullptr;  // the iCCP chunk's data in the bytes parsed
    uint32_t iccpLength = 0;
    bool endsInChunk = false;  // the bytes ended inside a chunk before any IDAT

    bool HasAlpha() const {
        return colorType == kGreyAlpha || colorType == kRgbAlpha || trnsCount > 0 || hasKey;
    }
};

bool ValidDepth(uint8_t colorType, uint8_t depth) {
    switch (colorType) {
        case kGrey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case kRgb:
        case kGreyAlpha:
        case kRgbAlpha: return depth == 8 || depth == 16;
        default: return false;
    }
}

int Channels(uint8_t colorType) {
    switch (colorType) {
        case kRgb: return 3;
        case kGreyAlpha: return 2;
        case kRgbAlpha: return 4;
        default: return 1;
    }
}

Result ParseIhdr(const uint8_t *d, uint32_t length, PngHeader *h) {
    if (length != 13) return BadHeader;
    h->width = Be32(d);
    h->height = Be32(d + 4);
    h->depth = d[8];
    h->colorType = d[9];
    h->interlace = d[12];
    if (h->width == 0 || h->height == 0 || h->width > kMaxChunkLength || h->height > kMaxChunkLength)
        return BadHeader;
    if (!ValidDepth(h->colorType, h->depth) || d[10] != 0 || d[11] != 0 || h->interlace > 1)
        return BadHeader;
    h->channels = Channels(h->colorType);
    return Ok;
}

// One ancillary or palette chunk before the image data. Malformed ones are
// ignored, as decoders commonly do.
void ParseChunk(const uint8_t *type, const uint8_t *d, uint32_t length, PngHeader *h) {
    if (IsChunk(type, "PLTE")) {
        if (length % 3 != 0 || length == 0 || length > 768) return;
        h->paletteSize = int(length / 3);
        std::memcpy(h->palette, d, length);
    } else if (IsChunk(type, "tRNS")) {
        if (h->colorType == kPalette) {
            // Only after PLTE and no longer than it.
            if (h->paletteSize == 0 || length > uint32_t(h->paletteSize)) return;
            h->trnsCount = int(length);
            std::memcpy(h->trnsAlpha, d, length);
        } else if ((h->colorType == kGrey && length >= 2) || (h->colorType == kRgb && length >= 6)) {
            // The key is compared at the image's bit depth, as libpng does.
            const uint16_t mask = h->depth == 16 ? 0xFFFF : uint16_t((1u << h->depth) - 1);
            h->hasKey = true;
            for (int c = 0; c < (h->colorType == kRgb ? 3 : 1); ++c) h->key[c] = Be16(d + 2 * c) & mask;
        }
    } else if (IsChunk(type, "pHYs")) {
        if (length < 9 || d[8] != 1) return;  // unit 0 is an aspect ratio only
        const uint32_t px = Be32(d), py = Be32(d + 4);
        if (px == 0 || py == 0) return;
        h->dpiX = float(double(px) * 0.0254);
        h->dpiY = float(double(py) * 0.0254);
    } else if (IsChunk(type, "eXIf")) {
        ExifInfo exif;
        if (ParseExif(d, length, &exif)) h->orientation = exif.orientation;
    } else if (IsChunk(type, "iCCP")) {
        h->iccp = d;
        h->iccpLength = length;
    }
}

bool CrcMatches(const uint8_t *chunk, uint32_t length) {
    return libdeflate_crc32(0, chunk + 4, size_t(length) + 4) == Be32(chunk + 8 + length);
}

// Walks the chunks of `data` (which may end anywhere) from the signature
// up to the first IDAT. *idat receives the IDAT chunk's offset, or 0 when
// none was reached. IHDR and PLTE must match their CRCs; ancillary chunks
// that don't are passed over.
Result ParseChunks(const uint8_t *data, size_t size, PngHeader *h, size_t *idat) {
    *idat = 0;
    if (size < 8 + 8 + 13 + 4 || !Probe(data, size)) return BadHeader;
    size_t pos = 8;
    if (!IsChunk(data + pos + 4, "IHDR")) return BadHeader;
    Result s = ParseIhdr(data + pos + 8, Be32(data + pos), h);
    if (s != Ok) return s;
    if (!CrcMatches(data + pos, 13)) return BadHeader;
    pos += 8 + 13 + 4;
    while (pos + 8 <= size) {
        const uint32_t length = Be32(data + pos);
        const uint8_t *type = data + pos + 4;
        if (length > kMaxChunkLength) break;
        if (IsChunk(type, "IDAT")) {
            *idat = pos;
            break;
        }
        if (IsChunk(type, "IEND")) break;
        if (size - pos - 8 < uint64_t(length) + 4) {
            h->endsInChunk = true;
            break;
        }
        const bool critical = (type[0] & 0x20) == 0;
        if (!CrcMatches(data + pos, length)) {
            if (critical) return BadHeader;
        } else if (IsChunk(type, "IHDR")) {
            return BadHeader;  // only one, and first
        } else {
            ParseChunk(type, data + pos + 8, length, h);
        }
        pos += 8 + size_t(length) + 4;
    }
    return Ok;
}

// Parses the chunks up to the first IDAT from the start of the file. The
// chunks before the image data are usually small: more is asked for only
// when the first look ends before the first IDAT. Pointers in *h stay valid
// until the next Ensure on `src`.
Result ReadChunks(ByteSource &src, PngHeader *h, size_t *idat) {
    size_t want = 4096, got = 0;
    for (;;) {
        const uint8_t *data = src.Ensure(want, &got);
        if (!data) return Io;
        *h = PngHeader();
        Result s = ParseChunks(data, got, h, idat);
        if (s != Ok) return s;
        if (*idat != 0 || got < want || uint64_t(got) >= src.FileSize()) return Ok;
        want = want > (SIZE_MAX / 4) ? SIZE_MAX : want * 4;
    }
}

// Bytes of samples the header declares, without the filter bytes (a lower
// bound of what the image data inflates to, interlaced or not).
uint64_t SampleBytes(const PngHeader &h) {
    return (uint64_t(h.width) * uint64_t(h.channels) * h.depth + 7) / 8 * h.height;
}

// The first IDAT chunk's CRC is checked with the header when the chunk is
// at most this long (small files, where a damaged one is most often met);
// the decode checks every chunk.
constexpr uint32_t kHeaderCrcBytes = 256 * 1024;

// True when the IDAT chunks from `idat` on hold enough compressed bytes to
// make the declared samples at deflate's greatest expansion. Only chunk
// heads are read, and only until enough is found; a chunk cut short counts
// the bytes the file has of it.
bool ImageDataCanFill(ByteSource &src, size_t idat, const PngHeader &h) {
    const uint64_t need = SampleBytes(h) / kMaxInflateRatio;
    const uint64_t fileSize = src.FileSize();
    uint64_t have = 0, pos = idat;
    uint8_t head[8];
    size_t got = 0;
    while (have <= need && pos + 8 <= fileSize) {
        if (!src.ReadAt(pos, 8, head, &got) || got != 8 || !IsChunk(head + 4, "IDAT")) break;
        const uint64_t length = Be32(head);
        have += length < fileSize - pos - 8 ? length : fileSize - pos - 8;
        pos += 12 + length;
    }
    return have > need;
}

// False when the first IDAT chunk is short enough to check, complete, and
// fails its CRC.
bool FirstImageChunkSound(ByteSource &src, size_t idat) {
    uint8_t head[8];
    size_t got = 0;
    if (!src.ReadAt(idat, 8, head, &got) || got != 8) return true;
    const uint32_t length = Be32(head);
    if (length > kHeaderCrcBytes || src.FileSize() - idat < 12 + uint64_t(length)) return true;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[length + 8]);
    if (!chunk || !src.ReadAt(idat + 4, length + 8, chunk.get(), &got) || got != length + 8) return true;
    return libdeflate_crc32(0, chunk.get(), size_t(length) + 4) == Be32(chunk.get() + 4 + length);
}

// What the header read and the decode both refuse, so that a file whose
// header reads is a file that decodes. The one exception: bytes that end
// inside a chunk before the image data pass the header read, which may be
// given only the start of a file (an icon's PNG entry); the decode, which
// has all of it, refuses them.
Result CheckDecodable(ByteSource &src, const PngHeader &h, size_t idat, bool header) {
    if (!SizeAllowed(h.width, h.height)) return TooLarge;
    if (idat == 0 && header && h.endsInChunk) return Ok;
    if (h.colorType == kPalette && h.paletteSize == 0) return BadHeader;
    if (idat == 0 || !FirstImageChunkSound(src, idat)) return BadHeader;
    // A size its image data can't make.
    if (!ImageDataCanFill(src, idat, h)) return Result::Overstated();
    return Ok;
}

// What the header read found, kept for the decode of the same file: the
// chunks before the image data (palette, transparency, profile...) and
// where the image data starts, checked as the decode checks them. The
// profile's compressed bytes are copied: the header's pointer into the
// file's bytes would not outlive a later read.
struct PngNotes {
    PngHeader h;
    size_t idat = 0;
    std::vector<uint8_t> iccp;
};

Result ReadHeader(ByteSource &src, ImageInfo *info, PngNotes *notes, bool *noted) {
    PngHeader h;
    size_t idat = 0;
    Result s = ReadChunks(src, &h, &idat);
    if (s == Ok) s = CheckDecodable(src, h, idat, true);
    if (s != Ok) return s;
    info->width = int(h.width);
    info->height = int(h.height);
    info->hasAlpha = h.HasAlpha();
    info->dpiX = h.dpiX;
    info->dpiY = h.dpiY;
    info->orientation = h.orientation;
    // Only a header that reached the image data is what the decode would
    // find. Without memory for the profile's copy none are kept, and the
    // decode reads what it needs again.
    *noted = false;
    if (idat != 0) {
        try {
            notes->iccp.assign(h.iccp ? h.iccp : nullptr, h.iccp ? h.iccp + h.iccpLength : nullptr);
            notes->h = h;
            notes->idat = idat;
            notes->h.iccp = nullptr;
            *noted = true;
        } catch (const std::bad_alloc &) {
        }
    }
    return Ok;
}

// The chunks before the image data and where it starts, as the decode
// needs them: from the header read's notes when it left some, else read
// from the file and checked. h->iccp then points into the notes or the
// file's bytes, valid until the next read of `src`.
Result HeaderForDecode(ByteSource &src, const PngNotes *state, PngHeader *h, size_t *idat) {
    if (state) {
        *h = state->h;
        *idat = state->idat;
        if (!state->iccp.empty()) {
            h->iccp = state->iccp.data();
            h->iccpLength = uint32_t(state->iccp.size());
        }
        return Ok;
    }
    Result s = ReadChunks(src, h, idat);
    if (s == Ok) s = CheckDecodable(src, *h, *idat, false);
    return s;
}

// ---- Rows of up to 8 bits a sample: unfiltered and widened here.

inline void Put(uint8_t *out, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    out[0] = b;
    out[1] = g;
    out[2] = r;
    out[3] = a;
}

// A 16-bit sample (big-endian) reduced to 8 bits as libpng's
// png_set_scale_16 does, V * 255 / 65535 rounded, in its arithmetic.
inline uint8_t Scale16(const uint8_t *p) {
    const int32_t high = p[0];
    return uint8_t(high + (((int32_t(p[1]) - high + 128) * 65535) >> 24));
}

// Widens one unfiltered row of 16-bit samples to 8-bit B, G, R, A; a
// transparent key is compared at 16 bits, before the reduction.
void WidenRow16(const PngHeader &h, const uint8_t *in, uint8_t *out, int width) {
    for (int x = 0; x < width; ++x, out += 4) {
        const uint8_t *p = in + size_t(x) * size_t(h.channels) * 2;
        switch (h.colorType) {
            case kRgbAlpha: Put(out, Scale16(p), Scale16(p + 2), Scale16(p + 4), Scale16(p + 6)); break;
            case kRgb: {
                const bool keyed = h.hasKey && Be16(p) == h.key[0] && Be16(p + 2) == h.key[1] && Be16(p + 4) == h.key[2];
                Put(out, Scale16(p), Scale16(p + 2), Scale16(p + 4), keyed ? 0 : 255);
                break;
            }
            case kGreyAlpha: {
                const uint8_t v = Scale16(p);
                Put(out, v, v, v, Scale16(p + 2));
                break;
            }
            default: {
                const uint8_t v = Scale16(p);
                Put(out, v, v, v, h.hasKey && Be16(p) == h.key[0] ? 0 : 255);
                break;
            }
        }
    }
}

#ifdef __SSE2__
// RGB without a transparent key, or RGBA, to B, G, R, A four pixels a step
// by byte shuffles; the same overlap as WidenRow (below) is allowed: RGB is
// widened from the last pixels back, each step read whole before it is
// written.
__attribute__((target("ssse3"))) void WidenRgbSsse3(bool alpha, const uint8_t *in, uint8_t *out, int width) {
    if (alpha) {
        const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            __m128i v;
            std::memcpy(&v, in + 4 * x, 16);
            v = _mm_shuffle_epi8(v, order);
            std::memcpy(out + 4 * x, &v, 16);
        }
        for (; x < width; ++x) Put(out + 4 * x, in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]);
        return;
    }
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = width;
    for (; x % 4; --x) {
        const uint8_t *p = in + 3 * (x - 1);
        Put(out + 4 * (x - 1), p[0], p[1], p[2], 255);
    }
    for (x -= 4; x >= 0; x -= 4) {
        // Twelve bytes, as eight and four: a read of sixteen could pass
        // the row's end.
        uint32_t last;
        std::memcpy(&last, in + 3 * x + 8, 4);
        __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 3 * x)),
                                       _mm_cvtsi32_si128(int(last)));
        v = _mm_or_si128(_mm_shuffle_epi8(v, order), opaque);
        std::memcpy(out + 4 * x, &v, 16);
    }
}
#endif

// Widens one unfiltered row of at most 8-bit samples to B, G, R, A. `in`
// and `out` may overlap as laid out by the fast road: rows whose pixels
// take fewer than 4 bytes are widened from the last pixel back, 4-byte
// pixels (RGBA) are moved from the first.
void WidenRow(const PngHeader &h, const uint8_t *in, uint8_t *out, int width) {
    const int depth = h.depth;
    if (depth == 16) {
        WidenRow16(h, in, out, width);
        return;
    }
#ifdef __SSE2__
    if (h.colorType == kRgbAlpha || (h.colorType == kRgb && !h.hasKey)) {
        if (HasSse41()) {
            WidenRgbSsse3(h.colorType == kRgbAlpha, in, out, width);
            return;
        }
    }
#endif
    if (h.colorType == kRgbAlpha) {
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            const uint8_t r = in[0], g = in[1], b = in[2], a = in[3];
            Put(out, r, g, b, a);
        }
        return;
    }
    switch (h.colorType) {
        case kRgb: {
            const bool key = h.hasKey;
            for (int x = width - 1; x >= 0; --x) {
                const uint8_t *p = in + 3 * x;
                const uint8_t r = p[0], g = p[1], b = p[2];
                const uint8_t a = (key && r == h.key[0] && g == h.key[1] && b == h.key[2]) ? 0 : 255;
                Put(out + 4 * x, r, g, b, a);
            }
            return;
        }
        case kGreyAlpha:
            for (int x = width - 1; x >= 0; --x) {
                const uint8_t v = in[2 * x], a = in[2 * x + 1];
                Put(out + 4 * x, v, v, v, a);
            }
            return;
        case kGrey: {
            const int shift0 = 8 - depth, mask = (1 << depth) - 1;
            const int scale = depth == 8 ? 1 : 255 / mask;
            for (int x = width - 1; x >= 0; --x) {
                const size_t bit = size_t(x) * depth;
                const int raw = (in[bit >> 3] >> (shift0 - int(bit & 7))) & mask;
                const uint8_t a = (h.hasKey && raw == h.key[0]) ? 0 : 255;
                const uint8_t v = uint8_t(raw * scale);
                Put(out + 4 * x, v, v, v, a);
            }
            return;
        }
        case kPalette: {
            const int shift0 = 8 - depth, mask = (1 << depth) - 1;
            for (int x = width - 1; x >= 0; --x) {
                const size_t bit = size_t(x) * depth;
                const int i = (in[bit >> 3] >> (shift0 - int(bit & 7))) & mask;
                // An index past the palette is opaque black.
                const uint8_t a = i < h.trnsCount ? h.trnsAlpha[i] : 255;
                if (i < h.paletteSize)
                    Put(out + 4 * x, h.palette[i][0], h.palette[i][1], h.palette[i][2], a);
                else
                    Put(out + 4 * x, 0, 0, 0, a);
            }
            return;
        }
        default: return;
    }
}

// The colours of an image's samples, as WidenRow makes them, for a picture
// held at its own depth (palette and grey images of up to 8 bits).
void PackedPalette(const PngHeader &h, uint32_t *palette) {
    const int count = 1 << h.depth, scale = h.depth == 8 ? 1 : 255 / (count - 1);
    for (int i = 0; i < count; ++i) {
        uint32_t a = 255, r = 0, g = 0, b = 0;
        if (h.colorType == kPalette) {
            // An index past the palette is opaque black.
            a = i < h.trnsCount ? h.trnsAlpha[i] : 255;
            if (i < h.paletteSize) r = h.palette[i][0], g = h.palette[i][1], b = h.palette[i][2];
        } else {
            a = (h.hasKey && i == h.key[0]) ? 0 : 255;
            r = g = b = uint32_t(i * scale);
        }
        palette[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
}

// ISA-L's inflater of the image data, which comes after the zlib header
// (read here). Its Adler-32 is not checked: each chunk's CRC guards it.
// The state is zeroed first: isal_inflate_init leaves part of it as it
// was, and a distance reaching back before the first byte inflated (damaged
// data) copies from there; zeroed, such bytes are zeros, not what the
// memory held before (pixels of another image, say).
std::unique_ptr<inflate_state> NewInflater() {
    std::unique_ptr<inflate_state> inflater(new (std::nothrow) inflate_state());
    if (!inflater) return nullptr;
    isal_inflate_init(inflater.get());
    inflater->crc_flag = ISAL_DEFLATE;
    inflater->avail_in = 0;
    return inflater;
}

// Where ISA-L reports damage in the image data (a distance reaching back
// before the first byte, a bad code), the output it has handed out may run
// past the damage by up to a copy's length, and bytes it had inflated ahead
// may wait in its own buffer: how much of either a caller sees depends on
// the room it gave. zlib stops exactly at the damage. So once ISA-L reports
// it, zlib reads the image data again from the first IDAT chunk (at `idat`)
// and says how many bytes come before the damage, at most `most` (as far as
// ISA-L got). Only a damaged file pays for this second read; every road
// then ends its rows at the same byte.
uint64_t GoodImageBytes(ByteSource &src, uint64_t idat, uint64_t most) {
    constexpr size_t kIn = 65536, kOut = 32768;
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kIn]), out(new (std::nothrow) uint8_t[kOut]);
    z_stream z{};
    if (!in || !out || inflateInit(&z) != Z_OK) return 0;
    const uint64_t fileSize = src.FileSize();
    uint64_t good = 0, pos = idat;
    bool more = true;
    while (more && good < most && pos + 8 <= fileSize) {
        uint8_t head[8];
        size_t got = 0;
        if (!src.ReadAt(pos, 8, head, &got) || got != 8 || !IsChunk(head + 4, "IDAT")) break;
        uint64_t left = Be32(head);
        if (left > kMaxChunkLength) break;
        pos += 8 + left + 4;  // the next chunk, past this one's CRC
        uint64_t at = pos - left - 4;
        while (more && left > 0 && good < most) {
            const size_t want = left < kIn ? size_t(left) : kIn;
            if (!src.ReadAt(at, want, in.get(), &got) || got == 0) {
                more = false;  // cut short
                break;
            }
            at += got;
            left -= got;
            z.next_in = in.get();
            z.avail_in = uInt(got);
            do {
                z.next_out = out.get();
                z.avail_out = uInt(kOut);
                const int r = inflate(&z, Z_NO_FLUSH);
                good += kOut - z.avail_out;
                if (r == Z_BUF_ERROR) break;  // wants more input
                if (r != Z_OK) more = false;  // the end of the stream, or the damage
            } while (more && z.avail_out == 0 && good < most);
        }
    }
    inflateEnd(&z);
    return good < most ? good : most;
}

constexpr uint64_t kUnbounded = ~uint64_t(0);

// Bytes ISA-L has inflated but not yet handed out.
uint64_t PendingBytes(const inflate_state &inflater) {
    const int32_t pending = inflater.tmp_out_valid - inflater.tmp_out_processed;
    return pending > 0 ? uint64_t(pending) : 0;
}

// Decodes an interlaced image of 8 or fewer bits a sample as its image
// data is read: ISA-L inflates one row of a pass at a time (more than twice
// as fast as zlib, and faster than a whole-buffer inflate), each row is
// unfiltered against the one above in its pass and widened to B, G, R, A,
// its pixels put (or summed, through the row shrinker) where they belong:
// shrunk, an interlaced image is never held at full size either. Holds
// three rows and a 64 KB piece of the file besides the output. Damage in
// the compressed data or a bad filter byte ends the rows there, as does the
// end of the file; an IDAT chunk whose CRC fails refuses the file (checked
// for every chunk read to its end).
//
// Two other ends: with `packed`, an image of palette indices or grey levels
// keeps its samples as they are, in a picture at its own depth, the passes
// put in place; with `crop`, only the pixels of the rectangle are kept from
// each pass (a surface of its size), so that a region of it never holds the
// whole.
struct StreamTarget {
    PackedPicture *packed = nullptr;
    int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;  // cropWidth 0: the whole image
};

Result DecodeStream(ByteSource &src, size_t idat, const PngHeader &h, int shrink, Surface *out,
                    const StreamTarget &target = StreamTarget()) {
    const size_t width = h.width;
    const size_t bitsPerPixel = size_t(h.channels) * h.depth;
    const size_t rowBytes = (width * bitsPerPixel + 7) / 8, bpp = bitsPerPixel >= 8 ? bitsPerPixel / 8 : 1;
    const PixelLayout format = h.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
    PackedPicture *const packed = target.packed;
    const bool cropped = shrink == 1 && !packed && target.cropWidth > 0;
    Surface image;
    RowShrinker shrinker;
    Result s;
    if (packed) {
        shrink = 1;
        s = PackedPicture::Allocate(int(width), int(h.height), int(bitsPerPixel), packed);
        if (s == Ok) {
            packed->adam7 = true;
            packed->format = format;
            PackedPalette(h, packed->palette);
        }
    } else if (cropped) {
        s = Surface::Allocate(target.cropWidth, target.cropHeight, format, &image);
        if (s == Ok) FillMissingRows(image, 0);
    } else if (shrink > 1) {
        s = shrinker.StartScattered(int(width), int(h.height), shrink, format, kMissingPixel, &image);
    } else {
        s = Surface::Allocate(int(width), int(h.height), format, &image);
        // Pixels no pass reaches keep the fill.
        if (s == Ok) FillMissingRows(image, 0);
    }
    if (s != Ok) return s;
    constexpr size_t kPiece = 65536;
    // Two raw rows (filter byte first), a row of zeros for the one above the
    // first row of each pass, a widened row, a piece of the file.
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[3 * (rowBytes + 1)]());
    std::unique_ptr<uint32_t[]> widened(!packed ? new (std::nothrow) uint32_t[width] : nullptr);
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
    std::unique_ptr<inflate_state> inflater = NewInflater();
    if (!raw || (!packed && !widened) || !piece || !inflater) return NoMemory;
    uint8_t zlibHead[2];
    size_t headBytes = 0;

    // Adam7's seven passes (first column and row, steps across and down).
    static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    constexpr int passCount = 7;
    int pass = -1;
    size_t passWidth = 0, passBytes = 0;
    int passRows = 0, row = 0;  // rows of the pass, and the next one
    // Moves to the next pass that has pixels; false after the last.
    auto nextPass = [&]() {
        while (++pass < passCount) {
            const int x0 = passes[pass][0], y0 = passes[pass][1], dx = passes[pass][2], dy = passes[pass][3];
            passWidth = width > size_t(x0) ? (width - size_t(x0) + size_t(dx) - 1) / size_t(dx) : 0;
            passRows = h.height > uint32_t(y0) ? int((h.height - uint32_t(y0) + uint32_t(dy) - 1) / uint32_t(dy)) : 0;
            if (passWidth == 0 || passRows == 0) continue;
            passBytes = (passWidth * bitsPerPixel + 7) / 8;
            row = 0;
            return true;
        }
        return false;
    };
    nextPass();
    uint8_t *lines[2] = {raw.get(), raw.get() + rowBytes + 1};
    const uint8_t *zeros = raw.get() + 2 * (rowBytes + 1);
    size_t filled = 0;
    uint64_t taken = 0;                // bytes inflated into the rows made
    uint64_t goodEnd = kUnbounded;     // where the good bytes end, once damage is reported
    bool ended = false;  // no more rows: end of data, damage or the last pass done
    // One row is complete: unfilter, widen, store. False when it was the
    // last row, or it is damaged.
    auto finishRow = [&]() {
        uint8_t *cur = lines[row & 1];
        const uint8_t *prev = row ? lines[(row + 1) & 1] : zeros;
        filled = 0;
        if (!Unfilter(cur[0], cur + 1, prev + 1, passBytes, bpp)) return false;
        const int x0 = passes[pass][0], dx = passes[pass][2];
        const int y = passes[pass][1] + row * passes[pass][3];
        if (packed) {
            const int depth = int(bitsPerPixel), shift0 = 8 - depth, mask = (1 << depth) - 1;
            for (size_t k = 0; k < passWidth; ++k) {
                const size_t bit = k * size_t(depth);
                packed->Set(int(size_t(x0) + k * size_t(dx)), y, (cur[1 + (bit >> 3)] >> (shift0 - int(bit & 7))) & mask);
            }
            packed->passesDone = pass;
            packed->rowsDone = row + 1;
            return ++row < passRows || nextPass();
        }
        if (cropped) {
            // Only the pass's pixels inside the rectangle are kept.
            if (y >= target.cropY && y < target.cropY + target.cropHeight) {
                WidenRow(h, cur + 1, reinterpret_cast<uint8_t *>(widened.get()), int(passWidth));
                const int64_t first = (std::max<int64_t>(target.cropX - x0, 0) + dx - 1) / dx;
                uint32_t *line = image.row(y - target.cropY);
                for (int64_t k = first; k < int64_t(passWidth); ++k) {
                    const int64_t x = x0 + k * dx;
                    if (x >= int64_t(target.cropX) + target.cropWidth) break;
                    line[x - target.cropX] = widened[size_t(k)];
                }
            }
            return ++row < passRows || nextPass();
        }
        WidenRow(h, cur + 1, reinterpret_cast<uint8_t *>(widened.get()), int(passWidth));
        if (shrink > 1) {
            shrinker.AddSpread(y, x0, dx, widened.get(), 1);
        } else {
            uint32_t *target = image.row(y);
            for (size_t k = 0; k < passWidth; ++k) target[size_t(x0) + k * size_t(dx)] = widened[k];
        }
        return ++row < passRows || nextPass();
    };
    // Inflates what `data` holds into rows, as far as it goes.
    auto inflate = [&](const uint8_t *data, size_t n) {
        while (n > 0 && headBytes < 2) {
            zlibHead[headBytes++] = *data++;
            --n;
            if (headBytes == 2 && ((zlibHead[0] & 0x0F) != 8 || (zlibHead[0] >> 4) > 7 || (zlibHead[1] & 0x20) ||
                                   (zlibHead[0] * 256 + zlibHead[1]) % 31 != 0))
                return false;
        }
        inflater->next_in = const_cast<uint8_t *>(data);
        inflater->avail_in = uint32_t(n);
        for (;;) {
            // Once damage is reported, rows end at the last good byte.
            const uint64_t at = taken + filled;
            if (at >= goodEnd) return false;
            const size_t room = passBytes + 1 - filled;
            const uint32_t given = uint32_t(goodEnd - at < room ? goodEnd - at : room);
            inflater->next_out = lines[row & 1] + filled;
            inflater->avail_out = given;
            const int r = isal_inflate(inflater.get());
            filled += given - inflater->avail_out;
            if (r < 0 && goodEnd == kUnbounded) {
                goodEnd = GoodImageBytes(src, idat, taken + filled + PendingBytes(*inflater));
                if (taken + filled > goodEnd) filled = goodEnd > taken ? size_t(goodEnd - taken) : 0;
            }
            if (filled == passBytes + 1) {
                taken += filled;
                if (!finishRow()) return false;
                continue;  // more may be waiting, even with no input left
            }
            if (goodEnd != kUnbounded) {
                // Past the damage: what ISA-L still holds of the good bytes
                // comes out whatever it says; its further output is cut off.
                if (given == inflater->avail_out && inflater->avail_in == 0) return true;
                if (given == inflater->avail_out) return false;
                continue;
            }
            if (r < 0 || inflater->block_state == ISAL_BLOCK_FINISH) return false;
            if (inflater->avail_in == 0) return true;
        }
    };

    const uint64_t fileSize = src.FileSize();
    uint64_t pos = idat;
    bool refused = false;
    while (!ended && !refused && pos + 8 <= fileSize) {
        uint8_t head[8];
        size_t got = 0;
        if (!src.ReadAt(pos, 8, head, &got) || got != 8 || !IsChunk(head + 4, "IDAT")) break;
        uint64_t left = Be32(head);
        if (left > kMaxChunkLength) break;
        pos += 8;
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        // Each chunk is read to its end to check its CRC.
        while (left > 0) {
            const size_t want = left < kPiece ? size_t(left) : kPiece;
            if (!src.ReadAt(pos, want, piece.get(), &got) || got == 0) {
                ended = true;  // cut short
                left = 1;      // no CRC to check
                break;
            }
            crc = libdeflate_crc32(crc, piece.get(), got);
            pos += got;
            left -= got;
            if (!ended && !inflate(piece.get(), got)) ended = true;
        }
        if (left > 0) break;
        uint8_t stored[4];
        if (!src.ReadAt(pos, 4, stored, &got) || got != 4) break;
        refused = Be32(stored) != crc;
        pos += 4;
    }
    if (refused) return BadHeader;
    // Rows that hold pixels: all of them once the last pass is in, else
    // none is whole.
    const bool complete = pass >= passCount;
    if (packed) {
        if (complete) packed->ReachedAll();
        return complete ? Result(Ok) : Result::Incomplete(0);
    }
    if (shrink > 1) shrinker.Finish();
    *out = std::move(image);
    return complete ? Result(Ok) : Result::Incomplete(0);
}

// ---- Interlaced 16-bit images: libpng's progressive reader.

// Where the progressive reader's rows go, and what it has done.
struct Progress {
    const PngHeader *h = nullptr;
    Surface *image = nullptr;         // at full size: the rectangle below (the whole image, or a region)
    RowShrinker *shrinker = nullptr;  // else pixels are summed into it
    uint32_t *scratch = nullptr;      // one aligned row for the shrinker
    // At full size: the rectangle kept, `image` being of its size.
    int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    bool started = false;             // transforms set, rows may come
    bool finished = false;            // IEND reached
    bool crcError = false;
    bool damaged = false;             // the image data ended in damage, rows missing
};

void PngError(png_structp png, png_const_charp message) {
    // libpng names a chunk whose CRC failed "CRC error"; that refuses the
    // file, where other damage only ends its rows.
    Progress *p = static_cast<Progress *>(png_get_error_ptr(png));
    if (p && message && std::strstr(message, "CRC")) p->crcError = true;
    png_longjmp(png, 1);
}
// Damage in the image data (zlib's data error: a bad code, a copy from
// before the first byte) is only a warning to libpng, given under the name
// of a checksum mismatch when rows are still missing (the checksum itself
// is not checked); it inflates no further, and then reaches the end of the
// file as if the image were whole.
void PngWarning(png_structp png, png_const_charp message) {
    Progress *p = static_cast<Progress *>(png_get_error_ptr(png));
    if (p && message && std::strstr(message, "IDAT: ADLER32")) p->damaged = true;
}

void OnInfo(png_structp png, png_infop info) {
    Progress *p = static_cast<Progress *>(png_get_progressive_ptr(png));
    if (png_get_image_width(png, info) != p->h->width || png_get_image_height(png, info) != p->h->height)
        png_error(png, "size");
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(p->h->width) * 4) png_error(png, "layout");
    p->started = true;
}

void OnRow(png_structp png, png_bytep row, png_uint_32 y, int pass) {
    Progress *p = static_cast<Progress *>(png_get_progressive_ptr(png));
    if (!row || p->finished) return;  // an interlaced row with nothing new in this pass
    const size_t bytes = size_t(p->h->width) * 4;
    if (y >= p->h->height || pass < 0 || pass > 6) return;
    if (p->image) {
        // The pass's own pixels inside the rectangle (libpng's row
        // spreads them over the full width, as below).
        const int top = int(y) - p->cropY;
        if (!PNG_ROW_IN_INTERLACE_PASS(y, uint32_t(pass)) || top < 0 || top >= p->cropHeight) return;
        const int x0 = int(PNG_PASS_START_COL(pass)), dx = 1 << PNG_PASS_COL_SHIFT(pass);
        const int first = x0 >= p->cropX ? x0 : x0 + (p->cropX - x0 + dx - 1) / dx * dx;
        uint32_t *line = p->image->row(top);
        for (int x = first; x < p->cropX + p->cropWidth; x += dx) std::memcpy(line + (x - p->cropX), row + 4 * size_t(x), 4);
        return;
    }
    // libpng hands a pass's row over for the image rows below it too, its
    // pixels spread over the full width: only the pass's own rows and
    // columns are new.
    if (!PNG_ROW_IN_INTERLACE_PASS(y, uint32_t(pass))) return;
    // libpng's row sits one byte past an allocation: copied, not cast.
    std::memcpy(p->scratch, row, bytes);
    const int x0 = int(PNG_PASS_START_COL(pass)), dx = 1 << PNG_PASS_COL_SHIFT(pass);
    if (uint32_t(x0) < p->h->width) p->shrinker->AddSpread(int(y), x0, dx, p->scratch + x0, dx);
}

void OnEnd(png_structp png, png_infop) {
    Progress *p = static_cast<Progress *>(png_get_progressive_ptr(png));
    if (!p->damaged) p->finished = true;
}

// Feeds the file from its start to libpng until its end is reached or the
// file ends. Only plain data lives between setjmp and the libpng calls.
// Ok once rows could be read at all, whatever became of the rest; a failed
// CRC refuses the file.
Result FeedProgressive(ByteSource &src, Progress *p) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[65536]);
    if (!buffer) return NoMemory;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, p, PngError, PngWarning);
    if (!png) return NoMemory;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return NoMemory;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return p->started && !p->crcError ? Ok : BadHeader;
    }
    png_set_progressive_read_fn(png, p, OnInfo, OnRow, OnEnd);
    png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
    // Every chunk's CRC guards the data already; zlib's own checksum of the
    // inflated rows would only cost time.
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_set_user_limits(png, uint32_t(kMaxSide), uint32_t(kMaxSide));
    // The header was parsed already: every chunk but the critical ones and
    // tRNS is skipped unread (no text or profile gets inflated twice), and
    // what libpng does allocate for a chunk is bounded all the same.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, 1u << 20);
    png_set_chunk_cache_max(png, 128);
    const uint64_t size = src.FileSize();
    for (uint64_t pos = 0; pos < size && !p->finished;) {
        size_t got = 0;
        if (!src.ReadAt(pos, 65536, buffer.get(), &got) || got == 0) break;
        png_process_data(png, info, buffer.get(), got);
        pos += got;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return p->started ? Ok : BadHeader;
}

// Decodes an interlaced image at 1/shrink through the progressive reader;
// only at full size is it held whole while it is decoded.
Result DecodeProgressive(ByteSource &src, const PngHeader &h, int shrink, Surface *out,
                         const StreamTarget &target = StreamTarget()) {
    const PixelLayout format = h.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
    Progress p;
    p.h = &h;
    Surface image;
    RowShrinker shrinker;
    std::unique_ptr<uint32_t[]> scratch;
    Result s;
    if (shrink == 1) {
        // A region keeps only its rectangle's pixels of each pass. The whole
        // image is the region of all of it: every pass reaches every part
        // of it, so it is held whole, and what no pass delivered shows the
        // missing-row fill (libpng's own combining would spread a pass's
        // pixels over the blocks later passes fill, which a file cut short
        // then never does).
        const bool region = target.cropWidth > 0;
        p.cropX = region ? target.cropX : 0;
        p.cropY = region ? target.cropY : 0;
        p.cropWidth = region ? target.cropWidth : int(h.width);
        p.cropHeight = region ? target.cropHeight : int(h.height);
        s = Surface::Allocate(p.cropWidth, p.cropHeight, format, &image);
        if (s != Ok) return s;
        FillMissingRows(image, 0);
        p.image = &image;
    } else {
        // Shrunk: pixels are summed where they fall.
        s = shrinker.StartScattered(int(h.width), int(h.height), shrink, format, kMissingPixel, &image);
        if (s != Ok) return s;
        scratch.reset(new (std::nothrow) uint32_t[h.width]);
        if (!scratch) return NoMemory;
        p.shrinker = &shrinker;
        p.scratch = scratch.get();
    }
    s = FeedProgressive(src, &p);
    if (s != Ok) return s;
    // The image is whole once the end was reached.
    if (p.shrinker) shrinker.Finish();
    *out = std::move(image);
    return p.finished ? Result(Ok) : Result::Incomplete(0);
}

}  // namespace

// Inflates the embedded colour profile (iCCP: name, NUL, method, zlib
// data). Its declared size in the first bytes is checked against the cap
// before the buffer is allocated.
std::unique_ptr<uint8_t[]> InflateProfile(const uint8_t *d, uint32_t length, size_t *outSize) {
    *outSize = 0;
    const void *nul = std::memchr(d, 0, length < 80 ? length : 80);
    if (!nul) return nullptr;
    const size_t skip = size_t(static_cast<const uint8_t *>(nul) - d) + 2;
    if (skip >= length || d[skip - 1] != 0) return nullptr;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return nullptr;
    uint8_t head[4];
    z.next_in = const_cast<Bytef *>(d + skip);
    z.avail_in = uInt(length - skip);
    z.next_out = head;
    z.avail_out = 4;
    int r = inflate(&z, Z_SYNC_FLUSH);
    std::unique_ptr<uint8_t[]> profile;
    const uint32_t declared = z.avail_out == 0 ? Be32(head) : 0;
    // A profile larger than its compressed data can make is refused before
    // anything is allocated for it.
    const uint64_t canHold = uint64_t(length - skip) * kMaxInflateRatio;
    if ((r == Z_OK || r == Z_STREAM_END) && declared >= 128 && declared <= kMaxProfileBytes && declared <= canHold) {
        profile.reset(new (std::nothrow) uint8_t[declared]);
        if (profile) {
            std::memcpy(profile.get(), head, 4);
            z.next_out = profile.get() + 4;
            z.avail_out = declared - 4;
            if (r != Z_STREAM_END) r = inflate(&z, Z_FINISH);
            *outSize = declared - z.avail_out;
            if (*outSize < 128) profile.reset();
        }
    }
    inflateEnd(&z);
    if (!profile) *outSize = 0;
    return profile;
}

namespace {

// ---- The row reader of images stored in order.
//
// Every depth, read as its image data comes: ISA-L inflates a row or two at
// a time, each is unfiltered against the one above and handed on. A whole
// decode is a loop over it (DecodeRows), and so are the strips a save asks
// for (Next), so both have the same rows. Holds four raw rows and a piece
// of the file (and for a save a strip). Damage in the compressed data or a
// bad filter byte ends the rows there, as does the end of the file; an IDAT
// chunk whose CRC fails refuses the file (checked for every chunk read to
// its end). Interlaced images, whose passes each reach every part of the
// image, are decoded whole by DecodeStream, and their rows are those of
// that decode (OpenRows).
class PngRows final : public RowSource {
  public:
    // Rows for a save: strips of widened pixels, converted by the embedded
    // profile as a whole decode converts them (unless `keep`, see
    // Decoder::KeepColours).
    Result Open(ByteSource &src, const PngHeader &h, size_t idat, bool keep) {
        if (h.interlace != 0) return Unsupported;
        if (h.iccp) icc_ = InflateProfile(h.iccp, h.iccpLength, &iccSize_);
        if (icc_ && keep && DescribesRgb(icc_.get(), iccSize_)) icc_.reset();
        const Result s = Start(src, h, idat, int(h.height));
        if (s != Ok) return s;
        const int stripRows = icc_ ? kProfileStripRows : kStripRows;
        return Surface::Allocate(width_, height_ < stripRows ? height_ : stripRows, format_, &strip_);
    }

    // Sets up the reading of the first `rows` rows of a non-interlaced
    // image whose image data starts at `idat`; with fewer than all of
    // them, the rows end as soon as those are made, unchecked past them.
    Result Start(ByteSource &src, const PngHeader &h, size_t idat, int rows) {
        src_ = &src;
        h_ = h;
        h_.iccp = nullptr;  // points into bytes a later read may move
        pos_ = idat_ = idat;
        width_ = int(h_.width);
        height_ = int(h_.height);
        limit_ = rows;
        format_ = h_.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
        const size_t bitsPerPixel = size_t(h_.channels) * h_.depth;
        rowBytes_ = (size_t(h_.width) * bitsPerPixel + 7) / 8;
        bpp_ = bitsPerPixel >= 8 ? bitsPerPixel / 8 : 1;
        raw_.reset(new (std::nothrow) uint8_t[4 * (rowBytes_ + 1)]());
        piece_.reset(new (std::nothrow) uint8_t[kPiece]);
        inflater_ = NewInflater();
        if (!raw_ || !piece_ || !inflater_) return NoMemory;
        return Ok;
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = strip_.height < height_ - handed_ ? strip_.height : height_ - handed_;
        if (n <= 0) return Ok;
        const int made = Make(n, [&](int k, const uint8_t *row) {
            WidenRow(h_, row, reinterpret_cast<uint8_t *>(strip_.row(k)), width_);
        });
        if (refused_) return BadHeader;
        FillMissingRows(strip_, made);
        CountDecoded(done_);
        // As a whole decode converts the image, its filled rows included.
        if (icc_) ConvertToSrgb(strip_, icc_.get(), iccSize_, n);
        handed_ += n;
        *got = n;
        return Ok;
    }

    // Makes up to `n` more rows: each one, unfiltered, goes to
    // emit(k, samples) as the k-th of this call. Returns how many were
    // made; fewer than `n` when the good data ends (its end, damage, a bad
    // filter byte, a file cut short) or the rows asked for are all made.
    template <class Emit>
    int Make(int n, Emit emit) {
        int made = 0;
        const size_t raw = rowBytes_ + 1;
        // Rows are inflated two at a time where the call takes both (an
        // even row and the one after, side by side in the buffer), so that
        // two Paeth rows are unfiltered together.
        auto finish = [&](int rows) {
            uint8_t *cur = RawRow(done_);
            const uint8_t *above = RawRow(done_ + 3) + 1;
            const int good = rows == 2 ? UnfilterTwo(cur, cur + raw, above, rowBytes_, bpp_)
                                       : Unfilter(cur[0], cur + 1, above, rowBytes_, bpp_) ? 1 : 0;
            for (int k = 0; k < good; ++k, ++made, ++done_) emit(made, cur + 1 + size_t(k) * raw);
            filled_ = 0;
            if (good < rows || done_ == limit_) ended_ = true;
        };
        while (made < n && !ended_) {
            if (inflater_->avail_in == 0 && needInput_ && !Feed()) {
                ended_ = true;
                break;
            }
            needInput_ = false;
            if (filled_ == 0) group_ = (done_ % 2 == 0 && made + 1 < n) ? 2 : 1;
            // Once damage is reported, rows end at the last good byte, as
            // in a whole decode.
            const uint64_t at = uint64_t(done_) * raw + filled_;
            if (at >= goodEnd_) {
                ended_ = true;
                break;
            }
            const size_t room = size_t(group_) * raw - filled_;
            const uint32_t given = uint32_t(goodEnd_ - at < room ? goodEnd_ - at : room);
            inflater_->next_out = RawRow(done_) + filled_;
            inflater_->avail_out = given;
            const int r = isal_inflate(inflater_.get());
            filled_ += given - inflater_->avail_out;
            if (r < 0 && goodEnd_ == kUnbounded) {
                goodEnd_ = GoodImageBytes(*src_, idat_, at + (given - inflater_->avail_out) + PendingBytes(*inflater_));
                const uint64_t start = uint64_t(done_) * raw;
                if (start + filled_ > goodEnd_) filled_ = goodEnd_ > start ? size_t(goodEnd_ - start) : 0;
            }
            if (filled_ == size_t(group_) * raw) {
                finish(group_);
                continue;  // more may be waiting, even with no input left
            }
            if (goodEnd_ != kUnbounded) {
                // Past the damage: what ISA-L still holds of the good bytes
                // comes out whatever it says; its further output is cut off.
                if (given == inflater_->avail_out && inflater_->avail_in != 0) {
                    ended_ = true;
                    break;
                }
            } else if (r < 0 || inflater_->block_state == ISAL_BLOCK_FINISH) {
                ended_ = true;
                break;
            }
            if (inflater_->avail_in == 0) needInput_ = true;
        }
        // Rows ended with the first of a pair whole: it holds pixels.
        if (ended_ && group_ == 2 && filled_ >= raw && made < n) finish(1);
        // Where the rows end, the chunk they end in is still read to its
        // end for its CRC; when only the top rows were asked for, only a
        // chunk already read whole is checked.
        if (ended_ && limit_ == height_) {
            Drain();
        } else if (ended_ && inChunk_ && chunkLeft_ == 0) {
            inChunk_ = false;
            CheckCrc();
        }
        return made;
    }

    // Rows made so far, and whether an IDAT chunk failed its CRC (which
    // refuses the file).
    int Done() const { return done_; }
    bool Refused() const { return refused_; }

  private:
    static constexpr size_t kPiece = 65536;
    // Rows a strip holds; more with a colour profile, whose conversion is
    // set up again for each strip.
    static constexpr int kStripRows = 16;
    static constexpr int kProfileStripRows = 64;

    // The raw row (filter byte first) of row y; four take turns, so that
    // an even row and the next lie side by side, and the one above the
    // first row is zeros.
    uint8_t *RawRow(int y) { return raw_.get() + size_t(y & 3) * (rowBytes_ + 1); }

    // Hands the inflater the next piece of image data, moving from chunk to
    // chunk and checking each one's CRC at its end. False at the end of the
    // image data, a cut-short file, a bad zlib header or a failed CRC
    // (which refuses the file).
    bool Feed() {
        for (;;) {
            if (inChunk_ && chunkLeft_ == 0) {
                inChunk_ = false;
                if (!CheckCrc()) return false;
            }
            if (!inChunk_) {
                uint8_t head[8];
                size_t got = 0;
                if (pos_ + 8 > src_->FileSize() || !src_->ReadAt(pos_, 8, head, &got) || got != 8 ||
                    !IsChunk(head + 4, "IDAT"))
                    return false;
                chunkLeft_ = Be32(head);
                if (chunkLeft_ > kMaxChunkLength) return false;
                pos_ += 8;
                crc_ = libdeflate_crc32(0, head + 4, 4);
                inChunk_ = true;
                continue;
            }
            size_t got = 0;
            if (!ReadPiece(&got)) return false;
            const uint8_t *data = piece_.get();
            size_t left = got;
            while (left > 0 && headBytes_ < 2) {
                zlibHead_[headBytes_++] = *data++;
                --left;
                if (headBytes_ == 2 &&
                    ((zlibHead_[0] & 0x0F) != 8 || (zlibHead_[0] >> 4) > 7 || (zlibHead_[1] & 0x20) ||
                     (zlibHead_[0] * 256 + zlibHead_[1]) % 31 != 0))
                    return false;
            }
            if (left == 0) continue;
            inflater_->next_in = const_cast<uint8_t *>(data);
            inflater_->avail_in = uint32_t(left);
            return true;
        }
    }

    // Reads the next piece of the current chunk; false when the file is cut
    // short (no CRC is checked then).
    bool ReadPiece(size_t *got) {
        const size_t want = chunkLeft_ < kPiece ? size_t(chunkLeft_) : kPiece;
        if (!src_->ReadAt(pos_, want, piece_.get(), got) || *got == 0) {
            inChunk_ = false;
            return false;
        }
        crc_ = libdeflate_crc32(crc_, piece_.get(), *got);
        pos_ += *got;
        chunkLeft_ -= *got;
        return true;
    }

    // The stored CRC of the chunk just read; a mismatch refuses the file,
    // a file that ends before it does not.
    bool CheckCrc() {
        uint8_t stored[4];
        size_t got = 0;
        if (!src_->ReadAt(pos_, 4, stored, &got) || got != 4) return false;
        pos_ += 4;
        if (Be32(stored) != crc_) refused_ = true;
        return !refused_;
    }

    void Drain() {
        if (drained_) return;
        drained_ = true;
        size_t got = 0;
        while (inChunk_ && chunkLeft_ > 0)
            if (!ReadPiece(&got)) return;
        if (inChunk_) {
            inChunk_ = false;
            CheckCrc();
        }
    }

    ByteSource *src_ = nullptr;
    PngHeader h_;
    std::unique_ptr<uint8_t[]> icc_;  // the embedded profile, inflated
    size_t iccSize_ = 0;
    size_t rowBytes_ = 0, bpp_ = 1;
    std::unique_ptr<uint8_t[]> raw_, piece_;
    std::unique_ptr<inflate_state> inflater_;
    Surface strip_;
    uint64_t pos_ = 0, chunkLeft_ = 0, idat_ = 0;
    uint64_t goodEnd_ = kUnbounded;  // where the good bytes end, once damage is reported
    uint32_t crc_ = 0;
    bool inChunk_ = false;
    uint8_t zlibHead_[2] = {};
    size_t headBytes_ = 0, filled_ = 0;  // filled_: bytes inflated of the rows being made
    int group_ = 1;                       // those rows: one, or an even row and the next
    int done_ = 0, handed_ = 0, limit_ = 0;  // limit_: the rows to make
    bool needInput_ = true, ended_ = false, drained_ = false, refused_ = false;
};

// A whole decode of a non-interlaced image: its first `rows` rows (all
// of them, or only the top ones), at full size or shrunk as they come, or
// with `packed`, palette indices or grey levels kept at their own depth.
Result DecodeRows(ByteSource &src, size_t idat, const PngHeader &h, int shrink, int rows, Surface *out,
                  PackedPicture *packed) {
    const int width = int(h.width);
    const PixelLayout format = h.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24;
    Surface image;
    RowShrinker shrinker;
    Result s;
    if (packed) {
        shrink = 1;
        s = PackedPicture::Allocate(width, rows, h.channels * h.depth, packed);
        if (s == Ok) {
            packed->format = format;
            PackedPalette(h, packed->palette);
        }
    } else if (shrink > 1) {
        s = shrinker.Start(width, rows, shrink, format, &image);
    } else {
        s = Surface::Allocate(width, rows, format, &image);
    }
    if (s != Ok) return s;
    std::unique_ptr<uint32_t[]> widened(shrink > 1 ? new (std::nothrow) uint32_t[size_t(width)] : nullptr);
    PngRows reader;
    if ((shrink > 1 && !widened) || reader.Start(src, h, idat, rows) != Ok) return NoMemory;
    const size_t rowBytes = (size_t(h.width) * h.channels * h.depth + 7) / 8;
    if (packed) {
        reader.Make(rows, [&](int y, const uint8_t *row) {
            std::memcpy(packed->row(y), row, rowBytes);
            packed->rowsDone = y + 1;
        });
    } else if (shrink > 1) {
        reader.Make(rows, [&](int, const uint8_t *row) {
            WidenRow(h, row, reinterpret_cast<uint8_t *>(widened.get()), width);
            shrinker.Add(widened.get());
        });
    } else {
        reader.Make(rows, [&](int y, const uint8_t *row) {
            WidenRow(h, row, reinterpret_cast<uint8_t *>(image.row(y)), width);
        });
    }
    if (reader.Refused()) return BadHeader;
    const int done = reader.Done();
    if (packed) {
        if (done >= rows) packed->ReachedAll();
        return done >= rows ? Result(Ok) : Result::Incomplete(done);
    }
    Result result;
    if (shrink > 1) {
        // The output rows all of whose rows were decoded; the shrinker
        // averages a last block row over the rows it got, below it the fill.
        FillMissingRows(image, shrinker.Finish());
        result = done >= rows ? Result(Ok) : Result::Incomplete(done / shrink);
    } else {
        result = RowsDecoded(image, done);
    }
    *out = std::move(image);
    return result;
}

Result Decode(ByteSource &src, const PngNotes *notes, const DecodeOptions &options, Surface *out) {
    // Only the chunks before the image data are held; the image data is
    // read from the file as it is needed.
    PngHeader h;
    size_t idat = 0;
    Result s = HeaderForDecode(src, notes, &h, &idat);
    if (s != Ok) return s;
    const int shrink = options.shrink > 1 && options.shrink <= kMaxRowShrink ? options.shrink : 1;
    // Rows needed from the top, counted in stored rows.
    int rows = int(h.height);
    if (options.maxRows > 0 && !h.interlace && int64_t(options.maxRows) * shrink < rows)
        rows = options.maxRows * shrink;

    Surface pixels;
    StreamTarget target;
    if (h.interlace && shrink == 1 && options.cropWidth > 0) {
        target.cropX = options.cropX;
        target.cropY = options.cropY;
        target.cropWidth = options.cropWidth;
        target.cropHeight = options.cropHeight;
    }
    s = !h.interlace    ? DecodeRows(src, idat, h, shrink, rows, &pixels, nullptr)
        : h.depth <= 8 ? DecodeStream(src, idat, h, shrink, &pixels, target)
                       : DecodeProgressive(src, h, shrink, &pixels, target);
    if (!s.delivered()) return s;
    if (h.iccp) {
        size_t iccSize = 0;
        std::unique_ptr<uint8_t[]> icc = InflateProfile(h.iccp, h.iccpLength, &iccSize);
        if (icc) ConvertToSrgbUnlessKept(options.keepColours, pixels, icc.get(), iccSize);
    }
    *out = std::move(pixels);
    return s;
}

// Palette and grey images of up to 8 bits, held at their own depth; the
// colours their samples stand for are converted as a decode converts the
// pixels.
Result DecodePacked(ByteSource &src, const PngNotes *notes, bool keep, PackedPicture *out) {
    PngHeader h;
    size_t idat = 0;
    Result s = HeaderForDecode(src, notes, &h, &idat);
    if (s != Ok) return s;
    if (h.depth > 8 || (h.colorType != kPalette && h.colorType != kGrey)) return Unsupported;
    Surface unused;
    StreamTarget target;
    target.packed = out;
    s = h.interlace ? DecodeStream(src, idat, h, 1, &unused, target)
                    : DecodeRows(src, idat, h, 1, int(h.height), &unused, out);
    if (!s.delivered()) {
        *out = PackedPicture();
        return s;
    }
    if (h.iccp) {
        size_t iccSize = 0;
        std::unique_ptr<uint8_t[]> icc = InflateProfile(h.iccp, h.iccpLength, &iccSize);
        Surface colours;
        const bool kept = keep && DescribesRgb(icc.get(), iccSize);
        if (icc && !kept && Surface::Allocate(256, 1, out->format, &colours) == Ok) {
            std::copy(out->palette, out->palette + 256, colours.row(0));
            ConvertToSrgb(colours, icc.get(), iccSize);
            std::copy(colours.row(0), colours.row(0) + 256, out->palette);
        }
    }
    return s;
}

// The rows of an image stored in order as they are read; of an interlaced
// one, from its whole decode (which keeps the colours as the decoder does).
Result OpenRows(Decoder &decoder, ByteSource &src, const PngNotes *notes, bool keep,
                std::unique_ptr<RowSource> *out) {
    PngHeader h;
    size_t idat = 0;
    const Result s = HeaderForDecode(src, notes, &h, &idat);
    if (s != Ok) return s;
    // A picture with a colour profile is converted as the whole decode
    // converts it, pixel by pixel, not by its palette.
    if (h.interlace != 0)
        return OpenDecodedRows(decoder, !h.iccp, h.HasAlpha() ? PixelLayout::Straight : PixelLayout::Opaque24, out);
    return OpenRowsOf<PngRows>(src, out, h, idat, keep);
}

// A PNG file: shrunk by averaging its rows, which stream where it is stored
// in order; palette and grey images held at their own depth; an animated
// one's frames.
class PngDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.shrinks = kRowShrinks;
        can_.rows = can_.packed = can_.frames = can_.animation = true;
        return lumetta::codec::ReadHeader(File(), &info_, &notes_, &noted_);
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return lumetta::codec::Decode(File(), Notes(), options, out);
    }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override {
        return lumetta::codec::OpenRows(*this, File(), Notes(), keepColours_, out);
    }
    Result OnDecodePacked(PackedPicture *out) override {
        return lumetta::codec::DecodePacked(File(), Notes(), keepColours_, out);
    }
    Result OnReadMetadata(Metadata *out) override { return ReadPngMetadata(File(), out); }
    Result OnReadFrames(FrameTable *out) override { return ReadPngFrames(File(), info_, out); }
    Result OnOpenFrames(std::unique_ptr<FrameCursor> *out) override { return OpenPngFrames(File(), info_, out); }

  private:
    const PngNotes *Notes() const { return noted_ ? &notes_ : nullptr; }
    PngNotes notes_;  // what the header read found before the image data
    bool noted_ = false;
};

class PngEncoder final : public Encoder {
  public:
    constexpr PngEncoder() : Encoder({.rows = true, .animation = true, .profile = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return png::Encode(pixels, options.dpiX, options.dpiY, options, out);
    }
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return png::EncodeRows(rows, options.dpiX, options.dpiY, options, out);
    }
    Result OnStartAnimation(int loopCount, const EncodeOptions &, std::unique_ptr<AnimationWriter> *out) const override {
        return StartPngAnimation(loopCount, out);
    }
};

constexpr PngEncoder kEncoder;
constexpr CodecOf<PngDecoder> kCodec("png", &kEncoder, Probe, PngCutShort);

}  // namespace

const Codec &kPngCodec = kCodec;

}  // namespace lumetta::codec
