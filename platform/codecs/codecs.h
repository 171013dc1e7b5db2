// What the codecs share among themselves (not seen above this layer).
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "codec/codec.h"

namespace lumetta::codec {

// What an encoder that takes whole pictures (libwebp, libaom through
// libheif, libjxl) may hold for one picture besides its pixels. A file of a
// few hundred bytes can declare a picture of 268 million pixels, for which
// such an encoder would ask for gigabytes more than it asks for a photograph;
// beyond this budget the save answers TooLarge before the encoder starts,
// rather than let it take the host's memory.
inline constexpr uint64_t kWholeEncodeBudget = uint64_t(4) << 30;
inline bool WithinWholeEncodeBudget(uint64_t pixels, uint64_t bytesPerPixel) {
    return pixels <= kWholeEncodeBudget / bytesPerPixel;
}

// The full-size rows of a decoder whose row reader is a Rows: a RowSource with
// Result Open(ByteSource &, args...) that reads what it needs to begin.
template <class Rows, class... Args>
Result OpenRowsOf(ByteSource &src, std::unique_ptr<RowSource> *out, const Args &...args) {
    if (!out) return Code::Unsupported;
    std::unique_ptr<Rows> rows(new (std::nothrow) Rows);
    if (!rows) return Code::NoMemory;
    const Result r = rows->Open(src, args...);
    if (!r.ok()) return r;
    *out = std::move(rows);
    return Code::Ok;
}

// A format whose decoder is a D, recognised by `probe`, cut short as
// `cutShort` tells.
template <class D>
class CodecOf final : public Codec {
  public:
    constexpr CodecOf(const char *name, const Encoder *encoder, bool (*probe)(const uint8_t *, size_t),
                      bool (*cutShort)(ByteSource &))
        : Codec(name, encoder), probe_(probe), cutShort_(cutShort) {}
    bool Probe(const uint8_t *head, size_t n) const override { return probe_(head, n); }

  protected:
    Decoder *NewDecoder() const override { return new (std::nothrow) D; }
    bool CutShort(ByteSource &src) const override { return cutShort_(src); }

  private:
    bool (*probe_)(const uint8_t *, size_t);
    bool (*cutShort_)(ByteSource &);
};

// What each format's whole files hold after their header, missing in a
// file cut short (Codec::LooksCutShort).
bool JpegCutShort(ByteSource &src);
bool PngCutShort(ByteSource &src);
bool GifCutShort(ByteSource &src);
bool BmpCutShort(ByteSource &src);
bool TiffCutShort(ByteSource &src);
bool WebpCutShort(ByteSource &src);
bool HeifCutShort(ByteSource &src);
bool IcoCutShort(ByteSource &src);

// The frame tables of an animated PNG and an animated WebP, from their
// chunks (one frame for a still file of either format).
Result ReadPngFrames(ByteSource &src, const ImageInfo &info, FrameTable *out);
Result ReadWebpFrames(ByteSource &src, const ImageInfo &info, FrameTable *out);
// An animated PNG's frames as they show, and a writer of animated PNGs.
Result OpenPngFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out);
Result StartPngAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out);

}  // namespace lumetta::codec
