// GIF codec: the first frame of a file, its animation's frames, and
// single-frame and animated GIF89a output. Its rooms: gif_read.cpp (the
// header read and the first frame's decodes), gif_lzw.cpp (LZW data into
// lines of indices), gif_write.cpp (the encoders), gif_frames.cpp (the
// frame table and the frame cursor); gif_shared.h what they share.
#include "gif_shared.h"
#include "row_shrink.h"

namespace lumetta::codec {

namespace {

// A GIF file's first frame: shrunk by averaging its rows, which stream
// unless the frame is interlaced, held at its own depth (palette indices);
// the animation's frames.
class GifDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.shrinks = kRowShrinks;
        can_.rows = can_.packed = can_.frames = can_.animation = true;
        return gif::ReadHeader(File(), &info_, &frame_, &noted_);
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return gif::Decode(File(), Noted(), options, out);
    }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override { return gif::OpenRows(*this, File(), Noted(), out); }
    Result OnDecodePacked(PackedPicture *out) override { return gif::DecodePacked(File(), Noted(), out); }
    Result OnReadFrames(FrameTable *out) override { return gif::ReadFrames(File(), info_, out); }
    Result OnOpenFrames(std::unique_ptr<FrameCursor> *out) override { return gif::OpenFrames(File(), info_, out); }
    Result OnReadMetadata(Metadata *out) override { return gif::ReadMetadata(File(), out); }

  private:
    const gif::FirstFrame *Noted() const { return noted_ ? &frame_ : nullptr; }
    gif::FirstFrame frame_;  // the first frame's blocks up to its image data
    bool noted_ = false;
};

class GifEncoder final : public Encoder {
  public:
    constexpr GifEncoder() : Encoder({.rows = true, .animation = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return gif::Encode(pixels, options.dpiX, options.dpiY, options, out);
    }
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return gif::EncodeRows(rows, options.dpiX, options.dpiY, options, out);
    }
    Result OnStartAnimation(int loopCount, const EncodeOptions &, std::unique_ptr<AnimationWriter> *out) const override {
        return gif::StartAnimation(loopCount, out);
    }
};

constexpr GifEncoder kEncoder;
constexpr CodecOf<GifDecoder> kCodec("gif", &kEncoder, gif::Probe, GifCutShort);

}  // namespace

const Codec &kGifCodec = kCodec;

}  // namespace lumetta::codec
