// The checks every codec's entry points share: made once here, before the
// codec's own code is called, and nothing thrown by it gets out.
#include <cmath>
#include <new>

#include "codec/jpeg_planes.h"
#include "codecs.h"
#include "row_shrink.h"

namespace lumetta::codec {

using enum Code;

namespace {

// NaN, infinities, zero, negatives and anything from a million up all become 96; a value such as
// 300 passes unchanged.
float SaneResolution(float dpi) { return (std::isfinite(dpi) && dpi > 0.0f && dpi < 1.0e6f) ? dpi : 96.0f; }

// Calls a codec's own code; a codec must not throw, and should one (out of
// memory inside a container) its call simply failed.
template <class Call>
Result Guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return NoMemory;
    }
}

}  // namespace

// The source keeps the pointer and copies nothing, so `data` must outlive it. The result is null
// when the source itself can't be allocated.
std::unique_ptr<ByteSource> MemorySource(const uint8_t *data, size_t size) {
    std::unique_ptr<ByteSource> src(new (std::nothrow) ByteSource);
    if (src) src->OpenMemory(data, size);
    return src;
}

// Ownership of the source moves only on success: the decoder then holds it and `*source` is null.
// If the header can't be read, or reading it throws, the source is handed back, so the caller
// still has it after every failure.
Result Codec::Open(std::unique_ptr<ByteSource> *source, std::unique_ptr<Decoder> *out) const {
    if (!source || !*source || !out) return Unsupported;
    out->reset();
    std::unique_ptr<Decoder> decoder(NewDecoder());
    if (!decoder) return NoMemory;
    decoder->codec_ = this;
    // ReadHeader takes no arguments and finds its bytes through source_, so this has to come
    // first.
    decoder->source_ = std::move(*source);
    const Result read = Guarded([&] { return decoder->ReadHeader(); });
    if (!read.ok()) {
        *source = std::move(decoder->source_);
        return read;
    }
    ImageInfo &info = decoder->info_;
    // Orientations run from 1 to 8, with 1 meaning upright; a file's 0 or 9 is treated as upright.
    if (info.orientation < 1 || info.orientation > 8) info.orientation = 1;
    info.dpiX = SaneResolution(info.dpiX);
    info.dpiY = SaneResolution(info.dpiY);
    *out = std::move(decoder);
    return Ok;
}

bool Codec::LooksCutShort(ByteSource &src) const {
    // Answered before the format's own check, some of which count back from the end: GifCutShort
    // reads at FileSize() - 1, which would wrap round for an empty file.
    if (src.FileSize() == 0) return true;
    return CutShort(src);
}

Result Decoder::Decode(const DecodeOptions &options, Surface *out) {
    if (!out) return BadCall;
    if (!source_) return Unsupported;
    DecodeOptions asked = options;
    // The decoder's own setting replaces whatever the caller put in this field, hence the copy.
    asked.keepColours = keepColours_;
    const Result result = Guarded([&] { return OnDecode(asked, out); });
    // Unless the result counts as delivered, the caller gets an empty surface rather than partly
    // filled rows.
    if (!result.delivered()) *out = Surface();
    return result;
}

Result Decoder::ReadMetadata(Metadata *out) {
    if (!out) return BadCall;
    if (!source_) return Unsupported;
    return Guarded([&] { return OnReadMetadata(out); });
}

Result Decoder::OpenRows(int shrink, std::unique_ptr<RowSource> *out) {
    if (!out) return BadCall;
    // The shrink is its own bit in the mask: with shrinks = 14, a shrink of 4 passes (14 & 4 = 4)
    // and 16 doesn't (14 & 16 = 0). Full size, 1, needs no bit.
    if (!source_ || !can_.rows || shrink < 1 || (shrink > 1 && !(can_.shrinks & unsigned(shrink))))
        return Unsupported;
    out->reset();
    Result result = Guarded([&] {
        if (shrink > 1 && can_.shrunkRows) return OnOpenShrunkRows(shrink, out);
        const Result opened = OnOpenRows(out);
        if (!opened.ok() || shrink == 1) return opened;
        // Shrinking starts from full-size rows, so a source whose size differs from the header's
        // is refused first. Result(...) is spelled out because all returns of the lambda must have
        // one type.
        if (!*out || (*out)->Width() != info_.width || (*out)->Height() != info_.height) return Result(BadHeader);
        // Rows of one whole decode are made at the shrink by the decode.
        if ((*out)->ShrinkAtDecode(shrink)) return Result(Ok);
        return ShrinkRows(shrink, out);
    });
    // Needed even after OnOpenRows succeeded: a later size mismatch or failed shrink would
    // otherwise leave a full-size source in `*out`.
    if (!result.ok()) out->reset();
    return result;
}

Result Decoder::DecodePacked(PackedPicture *out) {
    if (!out) return BadCall;
    if (!source_ || !can_.packed) return Unsupported;
    const Result result = Guarded([&] { return OnDecodePacked(out); });
    if (!result.delivered()) *out = PackedPicture();
    return result;
}

Result Decoder::ReadFrames(FrameTable *out) {
    if (!out) return BadCall;
    if (!source_ || !can_.frames) return Unsupported;
    return Guarded([&] { return OnReadFrames(out); });
}

Result Decoder::OpenFrames(std::unique_ptr<FrameCursor> *out) {
    if (!out) return BadCall;
    if (!source_ || !can_.animation) return Unsupported;
    const Result result = Guarded([&] { return OnOpenFrames(out); });
    if (!result.ok()) out->reset();
    return result;
}

Result Decoder::DecodePage(int index, ImageInfo *info, int *compression, Surface *out) {
    if (!info || !compression || index < 0) return BadCall;
    if (!source_ || !can_.pages) return Unsupported;
    // `out` isn't checked above, so OnDecodePage receives a null one as it is.
    return Guarded([&] { return OnDecodePage(index, info, compression, out); });
}

Result Decoder::TurnLosslessly(int rotateFlipType, float dpiX, float dpiY, std::vector<uint8_t> *out) {
    // Arguments are checked before the capability, so 8 gives BadCall even from a decoder that
    // can't turn at all.
    if (!out || rotateFlipType < 0 || rotateFlipType > 7) return BadCall;
    if (!source_ || !can_.losslessTurn) return Unsupported;
    return Guarded([&] { return OnTurnLosslessly(rotateFlipType, dpiX, dpiY, out); });
}

Result Decoder::OpenPlanes(int code, const EncodeOptions &options, std::unique_ptr<JpegPlanes> *out) {
    if (!out || code < 0 || code > 7) return BadCall;
    if (!source_ || !can_.planes) return Unsupported;
    const Result result = Guarded([&] { return OnOpenPlanes(code, options, out); });
    if (!result.ok()) out->reset();
    return result;
}

Result Decoder::FileBytes(const uint8_t **data, size_t *size) {
    if (!data || !size || !source_) return Unsupported;
    *data = source_->All(size);
    // A null pointer is the only sign of failure here, and it's reported as NoMemory whatever the
    // cause.
    return *data ? Result(Ok) : Result(NoMemory);
}

bool Decoder::LooksCutShort() {
    if (!source_) return false;
    // Guarded returns a Result, so this bool needs its own catch. The search for a marker
    // allocates a buffer and may throw; the file is then not called cut short.
    try {
        return codec_->LooksCutShort(*source_);
    } catch (...) {
        return false;
    }
}

Result Encoder::Encode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const {
    if (!out) return BadCall;
    return Guarded([&] { return OnEncode(pixels, options, out); });
}

Result Encoder::WriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const {
    if (!can_.rows) return Unsupported;
    return Guarded([&] { return OnWriteRows(rows, options, out); });
}

Result Encoder::StartAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out,
                               const EncodeOptions &options) const {
    if (!out) return BadCall;
    if (!can_.animation) return Unsupported;
    const Result result = Guarded([&] { return OnStartAnimation(loopCount, options, out); });
    if (!result.ok()) out->reset();
    return result;
}

Result Encoder::StartPages(std::unique_ptr<PageWriter> *out) const {
    if (!out) return BadCall;
    if (!can_.pages) return Unsupported;
    const Result result = Guarded([&] { return OnStartPages(out); });
    if (!result.ok()) out->reset();
    return result;
}

// Calls OnWriteRows directly, so can_.rows isn't consulted, and relies on Encode for the null
// check and for catching exceptions. After a failure `*out` may hold part of a file, so callers
// must go by the result.
Result Encoder::OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const {
    out->clear();
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    return OnWriteRows(rows, options, sink);
}

}  // namespace lumetta::codec
