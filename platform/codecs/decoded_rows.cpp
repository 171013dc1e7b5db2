// Rows of one whole decode (decoded_rows.h).
#include "decoded_rows.h"

#include <algorithm>
#include <new>

namespace lumetta::codec {

using enum Code;

namespace {

// Puts the decode off until the first ReadRows, so a shrink can still be chosen. From then on,
// either rows_ is set and strips come out of picture_, or rows_ is null and pixels_ goes out
// whole.
class DecodedRows final : public RowSource {
  public:
    DecodedRows(Decoder &decoder, bool packed, PixelLayout format)
        : decoder_(decoder), packed_(packed), info_(decoder.Info()) {
        width_ = info_.width;
        height_ = info_.height;
        format_ = format;
    }

    // The decode shrinks as it goes, holding only the smaller picture.
    bool ShrinkAtDecode(int shrink) override {
        if (shrink < 1 || started_) return false;
        shrink_ = shrink;
        // Rounds up, so a partial block at the edge still gets a pixel: 101 columns at shrink 4
        // give (101 + 3) / 4 = 26. The sum is 64-bit because a large shrink could overflow an int.
        width_ = int((int64_t(info_.width) + shrink - 1) / shrink);
        height_ = int((int64_t(info_.height) + shrink - 1) / shrink);
        return true;
    }
    bool Streams() const override { return false; }

  protected:
    Result ReadRows(const Surface **strip, int *got) override {
        if (!started_) {
            started_ = true;
            const Result status = Start();
            if (!status.delivered()) return status;
            // An incomplete decode names its row count. With 50 decoded, 48 handed out and 16 more
            // in this strip, the count below stops at min(50, 64) = 50.
            decoded_ = status == Incomplete ? status.rows() : height_;
        }
        if (rows_) {
            const Result status = rows_->Next(strip, got);
            if (status != Ok) return status;
        } else {
            *strip = &pixels_;
            *got = pixels_.height;
        }
        // The decode's count of decoded rows, spread over the strips.
        CountDecoded(std::min(decoded_, Handed() + *got));
        return Ok;
    }
    // started_ stays set, so a rewind replays the picture already held and never decodes the file
    // again.
    Result RewindRows() override { return rows_ ? rows_->Rewind() : Result(Ok); }

  private:
    // Decodes the file: Ok or Incomplete when the rows are at hand.
    Result Start() {
        if (shrink_ == 1 && packed_) {
            const Result status = decoder_.DecodePacked(&picture_);
            if (status.delivered()) {
                if (picture_.width != width_ || picture_.height != height_) return BadHeader;
                const Result opened = OpenPackedRows(picture_, 0, &rows_);
                // Hands back the decode's own status, not the opener's Ok, so that an Incomplete
                // row count reaches ReadRows.
                return opened == Ok ? status : opened;
            }
            // Only Unsupported falls back to the full decode below; other failures are final.
            if (!(status == Unsupported)) return status;
            picture_ = PackedPicture();
        }
        DecodeOptions options;
        options.shrink = shrink_;
        const Result status = decoder_.Decode(options, &pixels_);
        if (status.delivered() && (pixels_.width != width_ || pixels_.height != height_)) return BadHeader;
        return status;
    }

    Decoder &decoder_;
    bool packed_;
    ImageInfo info_;
    int shrink_ = 1;
    bool started_ = false;
    int decoded_ = 0;  // rows the decode counted as decoded
    Surface pixels_;
    PackedPicture picture_;
    // Declared after picture_ so that it is destroyed first, while the picture it reads is still
    // there.
    std::unique_ptr<RowSource> rows_;  // of picture_
};

}  // namespace

Result OpenDecodedRows(Decoder &decoder, bool packed, PixelLayout format, std::unique_ptr<RowSource> *out) {
    if (!out) return Unsupported;
    if (!SizeAllowed(decoder.Info().width, decoder.Info().height)) return TooLarge;
    std::unique_ptr<DecodedRows> rows(new (std::nothrow) DecodedRows(decoder, packed, format));
    if (!rows) return NoMemory;
    *out = std::move(rows);
    return Ok;
}

}  // namespace lumetta::codec
