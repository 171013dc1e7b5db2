// ICO/CUR codec (decode only): the largest entry of the directory, stored
// either as a DIB with an AND mask or as an embedded PNG.
#include <cstring>
#include <memory>
#include <new>

#include "bmp_reader.h"
#include "codecs.h"

namespace lumetta::codec {

using enum Code;

namespace {

constexpr size_t kDirHeader = 6;
constexpr size_t kDirEntry = 16;
constexpr unsigned kMaxEntries = 512;
// Enough of an entry's payload for its header: a DIB's info header (at most
// 124 bytes) and masks, or a PNG's signature and IHDR chunk, which comes
// first. The PNG header read takes the size and the verdict from IHDR and
// reads ancillary chunks only as far as they are there, so a large PNG entry
// is not read whole to learn its size.
constexpr size_t kHeaderReach = 4096;

using dib::Le16;
using dib::Le32;

bool IsPng(const uint8_t *p, size_t n) {
    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return n >= 8 && std::memcmp(p, kSig, 8) == 0;
}

bool ProbeIco(const uint8_t *head, size_t n) {
    if (n < kDirHeader || head[0] != 0 || head[1] != 0 || (head[2] != 1 && head[2] != 2) || head[3] != 0)
        return false;
    const unsigned count = Le16(head + 4);
    if (count == 0 || count > kMaxEntries) return false;
    if (n < kDirHeader + kDirEntry) return true;
    const uint8_t *e = head + kDirHeader;
    return Le32(e + 8) != 0 && Le32(e + 12) >= kDirHeader + kDirEntry * count;
}

// Where the chosen entry's payload lies in the file.
struct Entry {
    size_t offset = 0;
    size_t size = 0;  // cut to the end of the file
};

// The largest entry by area (a side of 0 in the directory means 256), then
// by bit depth; the first of equals.
Result ChooseEntry(ByteSource &src, Entry *out) {
    size_t got = 0;
    const uint8_t *p = src.Ensure(kDirHeader, &got);
    if (!p || got < kDirHeader || !ProbeIco(p, kDirHeader)) return BadHeader;
    const unsigned count = Le16(p + 4);
    const size_t dirEnd = kDirHeader + kDirEntry * count;
    p = src.Ensure(dirEnd, &got);
    if (!p || got < dirEnd) return BadHeader;
    const uint64_t fileSize = src.FileSize();
    bool found = false;
    uint32_t bestArea = 0, bestDepth = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t *e = p + kDirHeader + kDirEntry * i;
        const uint32_t size = Le32(e + 8), offset = Le32(e + 12);
        if (size == 0 || offset < dirEnd || offset >= fileSize) continue;
        const uint32_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
        // A cursor keeps its hot spot where an icon states planes and depth;
        // then only the colour count tells the depth.
        uint32_t depth = p[2] == 1 ? Le16(e + 6) : 0;
        if (depth == 0 && e[2] != 0) depth = 32 - __builtin_clz(uint32_t(e[2]) - 1 + (e[2] == 1));
        const uint32_t area = w * h;
        if (!found || area > bestArea || (area == bestArea && depth > bestDepth)) {
            found = true;
            bestArea = area;
            bestDepth = depth;
            out->offset = offset;
            out->size = size < fileSize - offset ? size : size_t(fileSize - offset);
        }
    }
    return found ? Ok : BadHeader;
}

// The DIB of an entry (entrySize bytes, of which size are at dib), its
// header checked, and its declared size against the bytes of the entry as
// for a bitmap file; rows is the image's height (the stored height counts
// the AND mask too).
Result ParseDibEntry(const uint8_t *dib, size_t size, size_t entrySize, dib::Header *h, int *rows) {
    Result status = dib::ParseHeader(dib, size, h);
    if (status != Ok) return status;
    *rows = h->height / 2;
    if (*rows < 1) return BadHeader;
    dib::Header image = *h;
    image.height = *rows;
    return dib::CheckDeclaredSize(image, entrySize > h->colorTableEnd ? entrySize - h->colorTableEnd : 0);
}

// The first n bytes of the entry's payload (fewer where the file ends).
Result ReadPayload(ByteSource &src, const Entry &entry, size_t n, std::unique_ptr<uint8_t[]> *out, size_t *got) {
    if (n > entry.size) n = entry.size;
    out->reset(new (std::nothrow) uint8_t[n ? n : 1]);
    if (!*out) return NoMemory;
    return src.ReadAt(entry.offset, n, out->get(), got) ? Ok : Io;
}

// The header read also leaves the entry it chose for the decode of the
// same file (an embedded PNG's own header was read from the entry's first
// bytes only, so its decode reads it again from the whole entry).
Result ReadHeaderIco(ByteSource &src, ImageInfo *info, Entry *chosen) {
    Entry entry;
    Result status = ChooseEntry(src, &entry);
    if (status != Ok) return status;
    std::unique_ptr<uint8_t[]> payload;
    size_t got = 0;
    status = ReadPayload(src, entry, kHeaderReach, &payload, &got);
    if (status != Ok) return status;
    if (IsPng(payload.get(), got)) {
        std::unique_ptr<ByteSource> source = MemorySource(payload.get(), got);
        if (!source) return NoMemory;
        std::unique_ptr<Decoder> png;
        status = kPngCodec.Open(&source, &png);
        if (status != Ok) return status;
        info->width = png->Info().width;
        info->height = png->Info().height;
    } else {
        dib::Header h;
        int rows = 0;
        status = ParseDibEntry(payload.get(), got, entry.size, &h, &rows);
        if (status != Ok) return status;
        info->width = h.width;
        info->height = rows;
    }
    info->dpiX = info->dpiY = 96.0f;
    info->hasAlpha = true;
    *chosen = entry;
    return Ok;
}

// The chosen entry read whole into memory, as a file of its own: an
// embedded PNG opened by its decoder, or a DIB with its header parsed (the
// image's height, and a 32-bit one's fourth byte taken for alpha, whatever
// the header says).
struct EntryFile {
    std::unique_ptr<uint8_t[]> bytes;
    ByteSource source;
    std::unique_ptr<Decoder> png;
    dib::Header dib;
};

Result OpenEntry(ByteSource &src, const Entry &entry, EntryFile *out) {
    size_t got = 0;
    Result status = ReadPayload(src, entry, entry.size, &out->bytes, &got);
    if (status != Ok) return status;
    out->source.OpenMemory(out->bytes.get(), got);
    if (IsPng(out->bytes.get(), got)) {
        std::unique_ptr<ByteSource> png = MemorySource(out->bytes.get(), got);
        if (!png) return NoMemory;
        return kPngCodec.Open(&png, &out->png);
    }
    int rows = 0;
    status = ParseDibEntry(out->bytes.get(), got, got, &out->dib, &rows);
    if (status != Ok) return status;
    out->dib.height = rows;
    if (out->dib.bitCount == 32 && !out->dib.alphaMask) {
        out->dib.masks[3] = 0xFF000000u;
        out->dib.alphaMask = true;
    }
    return Ok;
}

// The whole entry: an embedded PNG's decode, or a loop over the rows of a
// DIB (IcoRows).
Result DecodeIco(ByteSource &src, const Entry &chosen, Surface *out) {
    EntryFile entry;
    const Result status = OpenEntry(src, chosen, &entry);
    if (status != Ok) return status;
    if (entry.png) return entry.png->Decode(DecodeOptions{}, out);
    return DecodeIconDib(entry.source, entry.dib, out);
}

// The entry's rows: an embedded PNG's row reader, or the bitmap's over a
// DIB. The entry is held in memory as the whole decode holds it.
class IcoRows final : public RowSource {
  public:
    Result Open(ByteSource &src, const Entry &chosen, const ImageInfo &info) {
        Result status = OpenEntry(src, chosen, &entry_);
        if (status != Ok) return status;
        status = entry_.png ? entry_.png->OpenRows(1, &rows_) : OpenIconDibRows(entry_.source, entry_.dib, &rows_);
        if (status != Ok) return status;
        if (rows_->Width() != info.width || rows_->Height() != info.height) return BadHeader;
        width_ = rows_->Width();
        height_ = rows_->Height();
        format_ = rows_->Format();
        return Ok;
    }
    bool ShrinkAtDecode(int) override { return false; }  // icons are read at full size
    bool Streams() const override { return rows_->Streams(); }

  protected:
    Result ReadRows(const Surface **strip, int *got) override {
        const Result status = rows_->Next(strip, got);
        if (status == Ok && rows_->Decoded() >= 0) CountDecoded(rows_->Decoded());
        return status;
    }
    Result RewindRows() override { return rows_->Rewind(); }

  private:
    EntryFile entry_;
    std::unique_ptr<RowSource> rows_;
};

// An icon file: its largest entry, a bitmap or an embedded PNG, at full
// size, its rows streamed.
class IcoDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.rows = true;
        return ReadHeaderIco(File(), &info_, &entry_);
    }
    Result OnDecode(const DecodeOptions &, Surface *out) override { return DecodeIco(File(), entry_, out); }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override {
        return OpenRowsOf<IcoRows>(File(), out, entry_, info_);
    }

  private:
    Entry entry_;  // the entry the header read chose
};

constexpr CodecOf<IcoDecoder> kCodec("ico", nullptr, ProbeIco, IcoCutShort);

}  // namespace

const Codec &kIcoCodec = kCodec;

}  // namespace lumetta::codec
