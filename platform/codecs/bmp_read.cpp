// BMP codec, reading: Windows and OS/2 bitmap files, 1 to 32 bits a pixel,
// RLE4/RLE8, bit-field masks, V4/V5 headers with an alpha mask and an
// embedded profile. One row reader makes every decode: whole, shrunk, and
// the rows the engine asks for. The writer is in bmp_write.cpp.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "bmp_reader.h"
#include "bmp_writer.h"
#include "codecs.h"
#include "color.h"
#include "missing_rows.h"
#include "row_shrink.h"
#include "shrink_whole.h"

namespace lumetta::codec {

using enum Code;

namespace {


bool ProbeBmp(const uint8_t *head, size_t n) {
    if (n < 2 || head[0] != 'B' || head[1] != 'M') return false;
    if (n < 18) return true;
    const uint32_t headerSize = dib::Le32(head + 14);
    return headerSize >= 12 && headerSize <= 124;
}

Result ParseFile(const uint8_t *data, size_t size, dib::Header *h, size_t *bitsOffset) {
    if (size < kFileHeaderBytes + 12 || data[0] != 'B' || data[1] != 'M') return BadHeader;
    Result status = dib::ParseHeader(data + kFileHeaderBytes, size - kFileHeaderBytes, h);
    if (status != Ok) return status;
    // The offset of the pixel array, unless it points into the headers or
    // the colour table. Into a palette whose size the header leaves to the
    // bit depth, it says where a shorter palette ends (writers save only
    // the colours they use); into one the header counts, or into the
    // headers, it is wrong and the pixels follow the colour table, as
    // writers that leave the offset wrong put them. Palette bytes are never
    // read as pixels.
    const size_t declared = dib::Le32(data + 10);
    const size_t tableStart = kFileHeaderBytes + h->paletteOffset;
    const size_t tableEnd = kFileHeaderBytes + h->colorTableEnd;
    if (declared < tableEnd && declared >= tableStart && h->bitCount <= 8 && !h->paletteCounted) {
        h->paletteEntries = unsigned((declared - tableStart) / h->paletteEntrySize);
        h->colorTableEnd = h->paletteOffset + size_t(h->paletteEntries) * h->paletteEntrySize;
        *bitsOffset = declared;
    } else {
        *bitsOffset = declared >= tableEnd ? declared : tableEnd;
    }
    return Ok;
}

// Masks (16 bytes) and the largest palette.
constexpr size_t kColorTableReach = 16 + 256 * 4;

// The file header, the info header, masks and palette, parsed, and the
// declared size checked against the pixel data the file holds.
const uint8_t *ReadHeaders(ByteSource &src, dib::Header *h, size_t *bitsAt, Result *status) {
    const size_t extra = kColorTableReach;
    size_t got = 0;
    const uint8_t *p = src.Ensure(kFileHeaderBytes + 4, &got);
    *status = BadHeader;
    if (!p || got < kFileHeaderBytes + 4) return nullptr;
    const uint32_t headerSize = dib::Le32(p + 14);
    p = src.Ensure(kFileHeaderBytes + size_t(headerSize > 124 ? 124 : headerSize) + extra, &got);
    if (!p) return nullptr;
    *status = ParseFile(p, got, h, bitsAt);
    if (*status != Ok) return nullptr;
    const uint64_t size = src.FileSize();
    *status = dib::CheckDeclaredSize(*h, *bitsAt < size ? size - *bitsAt : 0);
    return *status == Ok ? p : nullptr;
}

Result ReadHeaderBmp(ByteSource &src, ImageInfo *info) {
    dib::Header h;
    size_t bitsAt = 0;
    Result status;
    if (!ReadHeaders(src, &h, &bitsAt, &status)) return status;
    info->width = h.width;
    info->height = h.height;
    info->dpiX = dib::DpiFromPelsPerMeter(h.xPelsPerMeter);
    info->dpiY = dib::DpiFromPelsPerMeter(h.yPelsPerMeter);
    info->hasAlpha = h.alphaMask;
    return Ok;
}

// Uncompressed pixels come from the file a slice of rows at a time, so the
// file is never held beside the image.
constexpr size_t kSliceBytes = size_t(1) << 20;

// Whether any of the image's top `rows` rows the file holds has a non-zero
// alpha (for a DIB with an alpha mask, which over nothing but zeros means
// an opaque image); stops at the first. Read a slice of stored rows at a
// time, from the end of the file for a bottom-up one.
Result ProbeAlpha(ByteSource &src, const dib::Header &h, size_t bitsAt, const uint32_t palette[256], int rows,
                  uint32_t *anyAlpha) {
    size_t rowBytes = 0;
    if (!dib::RowBytes(h.width, h.bitCount, &rowBytes) || rowBytes == 0) return BadHeader;
    const size_t sliceRows = rowBytes >= kSliceBytes ? 1 : kSliceBytes / rowBytes;
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow) uint8_t[sliceRows * rowBytes]);
    std::unique_ptr<uint32_t[]> row(new (std::nothrow) uint32_t[size_t(h.width)]);
    if (!slice || !row) return NoMemory;
    for (int y0 = 0; y0 < rows; y0 += int(sliceRows)) {
        const int n = int(std::min(sliceRows, size_t(rows - y0)));
        const int storedFirst = h.topDown ? y0 : h.height - y0 - n;
        size_t got = 0;
        if (!src.ReadAt(uint64_t(bitsAt) + uint64_t(storedFirst) * rowBytes, size_t(n) * rowBytes, slice.get(), &got))
            return Io;
        const size_t complete = dib::RowsHeld(h, rowBytes, got);
        for (int y = y0; y < y0 + n; ++y) {
            const size_t at = size_t((h.topDown ? y : h.height - 1 - y) - storedFirst);
            if (at >= complete) continue;
            *anyAlpha |= dib::DecodeRow(h, palette, slice.get() + at * rowBytes, row.get());
            if (*anyAlpha) return Ok;
        }
    }
    return Ok;
}



// The one road of the decoder: the rows of a bitmap top to bottom, read
// from wherever the file keeps them (a bottom-up file from its end), with
// what every decode does to them: an alpha mask over nothing but zeros read
// as opaque (one look through the rows first), rows the file lacks filled.
// Run-length rows are drawn from where the stream enters them. The whole
// decode draws the rows straight into its surface, the shrunk one feeds
// them to the shrinker, and the engine takes them a strip at a time with
// the embedded profile applied to each.
class BmpRows final : public RowSource {
  public:
    // How the rows are to be read.
    struct Mode {
        int topRows = 0;    // above 0: only the image's top rows (not for a run-length stream, whose top rows may come last)
        int chunkRows = 0;  // above 0: rows read at once (else a strip of 16, or 64 with a profile)
        bool strip = true;  // rows are handed out by Next, which needs a strip of its own
        bool profile = true;  // Next applies the embedded profile (else the decode does, to what it made)
    };

    Result Open(ByteSource &src) { return Open(src, Mode{}); }
    Result Open(ByteSource &src, const Mode &mode) {
        src_ = &src;
        Result status;
        const uint8_t *head = ReadHeaders(src, &h_, &bitsAt_, &status);
        if (!head) return status;
        dib::ReadPalette(head + kFileHeaderBytes, h_, palette_);
        return Start(mode);
    }

    // An icon's DIB entry: `entry` holds it in memory, its DIB from the
    // first byte; h is its header with the image's height (the stored one
    // counts the AND mask below the image too). Its rows come out as 32-bit
    // ARGB, no colour profile applied; where no pixel has alpha, the AND
    // mask makes its pixels transparent (an uncompressed entry's).
    Result OpenIcon(ByteSource &entry, const dib::Header &h, const Mode &mode) {
        src_ = &entry;
        h_ = h;
        icon_ = true;
        size_t size = 0;
        const uint8_t *dib = entry.All(&size);
        if (!dib) return Io;
        bitsAt_ = std::min(h_.colorTableEnd, size);
        dib::ReadPalette(dib, h_, palette_);
        Result status = Start(mode);
        if (status != Ok || rle_ || !opaque_) return status;
        // The AND mask: a bit a pixel, in rows of whole 32-bit words,
        // after the image's rows.
        size_t imageBytes = 0;
        if (dib::RowBytes(h_.width, 1, &maskRowBytes_) && CheckedMul(rowBytes_, size_t(h_.height), &imageBytes)) {
            const size_t bits = size - bitsAt_, at = std::min(imageBytes, bits);
            mask_ = dib + bitsAt_ + at;
            maskSize_ = bits - at;
        }
        return Ok;
    }

    // What Open and OpenIcon share, once the header and palette are in.
    Result Start(const Mode &mode) {
        ByteSource &src = *src_;
        Result status;
        width_ = h_.width;
        height_ = h_.height;
        if (h_.compression == dib::kRle4 || h_.compression == dib::kRle8) {
            rle_.reset(new (std::nothrow) dib::RleRowReader);
            if (!rle_) return NoMemory;
            status = rle_->Open(src, h_, bitsAt_, palette_);
            if (status != Ok) return status;
        } else if (mode.topRows > 0 && mode.topRows < height_) {
            height_ = mode.topRows;
        }
        if (!dib::RowBytes(h_.width, h_.bitCount, &rowBytes_) || rowBytes_ == 0) return BadHeader;
        uint32_t anyAlpha = 0;
        if (h_.alphaMask) {
            status = ProbeAlpha(src, h_, bitsAt_, palette_, height_, &anyAlpha);
            if (status != Ok) return status;
        }
        opaque_ = anyAlpha == 0;
        constexpr uint32_t kMaxProfileBytes = 16u << 20;
        if (!icon_ && h_.profileSize > 0 && h_.profileSize <= kMaxProfileBytes) {
            icc_.reset(new (std::nothrow) uint8_t[h_.profileSize]);
            size_t got = 0;
            if (icc_ && src.ReadAt(uint64_t(kFileHeaderBytes) + h_.profileOffset, h_.profileSize, icc_.get(), &got) &&
                got == h_.profileSize)
                iccSize_ = got;
            else
                icc_.reset();
        }
        profile_ = mode.profile;
        format_ = opaque_ && !icon_ ? PixelLayout::Opaque24 : PixelLayout::Straight;
        chunkRows_ = std::min(height_, mode.chunkRows > 0 ? mode.chunkRows : icc_ ? 64 : 16);
        if (!rle_) {
            raw_.reset(new (std::nothrow) uint8_t[size_t(chunkRows_) * rowBytes_]);
            if (!raw_) return NoMemory;
        }
        return mode.strip ? Surface::Allocate(width_, chunkRows_, format_, &strip_) : Result(Ok);
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        const Result status = Draw(strip_, 0, n);
        if (status != Ok) return status;
        // A run-length stream counts the stored rows it made whole instead.
        if (!rle_) CountDecoded(decoded_);
        if (icc_ && profile_) ConvertToSrgb(strip_, icc_.get(), iccSize_, n);
        *got = n;
        return Ok;
    }

    // Draws the next n rows (at most ChunkRows) into rows [at, at + n) of
    // out, a surface of this width and format.
    Result Draw(Surface &out, int at, int n) {
        // Stored rows [first, first + n) hold displayed rows [handed_, handed_ + n).
        const int first = h_.topDown ? handed_ : h_.height - handed_ - n;
        if (rle_) {
            for (int r = first; r < first + n; ++r)
                rle_->Row(r, out.row(at + (h_.topDown ? r - first : first + n - 1 - r)));
            handed_ += n;
            return Ok;
        }
        size_t bytes = 0;
        if (!src_->ReadAt(uint64_t(bitsAt_) + uint64_t(first) * rowBytes_, size_t(n) * rowBytes_, raw_.get(), &bytes))
            return Io;
        const size_t complete = dib::RowsHeld(h_, rowBytes_, bytes);
        for (int i = 0; i < n; ++i) {
            uint32_t *row = out.row(at + i);
            const size_t stored = size_t(h_.topDown ? i : n - 1 - i);
            if (stored >= complete) {
                FillMissing(row, size_t(width_));
            } else {
                ++decoded_;
                dib::DecodeRow(h_, palette_, raw_.get() + stored * rowBytes_, row);
                if (h_.alphaMask && opaque_)
                    for (int x = 0; x < width_; ++x) row[x] |= 0xFF000000u;
            }
            if (mask_) ApplyMask(size_t(first) + stored, row);
        }
        handed_ += n;
        return Ok;
    }

    int ChunkRows() const { return chunkRows_; }
    // Every row drawn straight into a surface of their own, a chunk at a
    // time (a whole decode): Outcome(), or the failure.
    Result DrawAll(Surface *out) {
        Surface s;
        Result status = Surface::Allocate(width_, height_, format_, &s);
        for (int y = 0; status == Ok && y < s.height;) {
            const int n = std::min(chunkRows_, s.height - y);
            status = Draw(s, y, n);
            y += n;
        }
        if (status != Ok) return status;
        *out = std::move(s);
        return Outcome();
    }
    // What the rows drawn so far came to: Ok when the file held all of
    // them, else Incomplete with the rows it held (of an uncompressed
    // bitmap, counted in the rows drawn; of a run-length stream, the stored
    // rows it made whole).
    Result Outcome() const {
        if (rle_) return rle_->Stopped() < height_ ? Result::Incomplete(rle_->Stopped()) : Result(Ok);
        return decoded_ >= handed_ ? Result(Ok) : Result::Incomplete(decoded_);
    }
    int Decoded() const { return decoded_; }
    // Converts the first `rows` rows of s to sRGB with the embedded profile, if any.
    void ApplyProfile(Surface &s, int rows = -1) const {
        if (icc_) ConvertToSrgb(s, icc_.get(), iccSize_, rows);
    }

  private:
    // Stored row r's AND mask: where its bit is set, the pixel is
    // transparent; elsewhere opaque (bits past the entry's end are clear).
    void ApplyMask(size_t r, uint32_t *row) const {
        const size_t at = r * maskRowBytes_;
        for (int x = 0; x < width_; ++x) {
            const size_t byte = at + size_t(x) / 8;
            const bool clear = byte < maskSize_ && ((mask_[byte] >> (7 - x % 8)) & 1);
            row[x] = clear ? 0u : (row[x] | 0xFF000000u);
        }
    }

    ByteSource *src_ = nullptr;
    dib::Header h_;
    bool icon_ = false;
    const uint8_t *mask_ = nullptr;  // an icon's AND mask, in its entry; null when it does not apply
    size_t maskSize_ = 0, maskRowBytes_ = 0;
    size_t bitsAt_ = 0, rowBytes_ = 0;
    uint32_t palette_[256] = {};
    bool opaque_ = true, profile_ = true;
    std::unique_ptr<uint8_t[]> icc_, raw_;
    size_t iccSize_ = 0;
    std::unique_ptr<dib::RleRowReader> rle_;
    Surface strip_;
    int chunkRows_ = 0, handed_ = 0, decoded_ = 0;
};

Result OpenRowsBmp(ByteSource &src, const ImageInfo &, std::unique_ptr<RowSource> *out) {
    return OpenRowsOf<BmpRows>(src, out);
}

}  // namespace

Result OpenIconDibRows(ByteSource &entry, const dib::Header &h, std::unique_ptr<RowSource> *out) {
    std::unique_ptr<BmpRows> rows(new (std::nothrow) BmpRows);
    if (!rows) return NoMemory;
    const Result status = rows->OpenIcon(entry, h, BmpRows::Mode{});
    if (status != Ok) return status;
    *out = std::move(rows);
    return Ok;
}

Result DecodeIconDib(ByteSource &entry, const dib::Header &h, Surface *out) {
    BmpRows::Mode mode;
    mode.strip = false;
    BmpRows rows;
    Result status = rows.OpenIcon(entry, h, mode);
    if (status != Ok) return status;
    return rows.DrawAll(out);
}

namespace {

// The whole decode and shrink-on-load, both loops over the rows. Only the
// top rows are read when that is all that is needed. Uncompressed rows
// shrunk have the profile applied to the smaller image; run-length rows
// shrunk, to the rows as they come.
Result DecodeBmp(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    const int shrink = options.shrink > 1 && options.shrink <= kMaxRowShrink ? options.shrink : 1;
    // A peek at the header first: the read's chunk is a slice of its rows.
    dib::Header h;
    size_t bitsAt = 0;
    Result status;
    if (!ReadHeaders(src, &h, &bitsAt, &status)) return status;
    const bool rle = h.compression == dib::kRle4 || h.compression == dib::kRle8;
    size_t rowBytes = 0;
    if (!dib::RowBytes(h.width, h.bitCount, &rowBytes) || rowBytes == 0) return BadHeader;
    BmpRows::Mode mode;
    if (options.maxRows > 0) mode.topRows = int(std::min<int64_t>(int64_t(options.maxRows) * shrink, h.height));
    mode.chunkRows = int(rowBytes >= kSliceBytes ? 1 : std::min<size_t>(kSliceBytes / rowBytes, size_t(h.height)));
    if (shrink > 1) {
        mode.profile = rle;
        BmpRows rows;
        status = rows.Open(src, mode);
        if (status != Ok) return status;
        Surface s;
        status = ShrinkRows(rows, shrink, &s);
        if (status != Ok) return status;
        if (!rle) rows.ApplyProfile(s);
        *out = std::move(s);
        // The rows the file lacks went in as the fill; the output rows all
        // of whose rows the file held count.
        return rle || rows.Decoded() >= rows.Height() ? Result(Ok) : Result::Incomplete(rows.Decoded() / shrink);
    }
    mode.strip = false;
    mode.profile = false;
    BmpRows rows;
    status = rows.Open(src, mode);
    if (status != Ok) return status;
    status = rows.DrawAll(out);
    if (status.delivered()) rows.ApplyProfile(*out);
    return status;
}

// A bitmap file: shrunk by averaging its rows, which stream.
class BmpDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.shrinks = kRowShrinks;
        can_.rows = true;
        return ReadHeaderBmp(File(), &info_);
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return DecodeBmp(File(), info_, options, out);
    }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override { return OpenRowsBmp(File(), info_, out); }
};

class BmpEncoder final : public Encoder {
  public:
    constexpr BmpEncoder() : Encoder({.rows = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return EncodeBmp(pixels, options.dpiX, options.dpiY, options, out);
    }
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return EncodeBmpRows(rows, options.dpiX, options.dpiY, options, out);
    }
};

constexpr BmpEncoder kEncoder;
constexpr CodecOf<BmpDecoder> kCodec("bmp", &kEncoder, ProbeBmp, BmpCutShort);

}  // namespace

const Codec &kBmpCodec = kCodec;

}  // namespace lumetta::codec
