// libFuzzer entry point for one decoder, chosen at build time by
// LUMETTA_FUZZ_CODEC (the codec's name in the engine's table of formats). It
// goes the way a file goes through the engine: probe, header, decode at full
// size and at the codec's largest shrink, and, for formats the engine also
// writes, an encode of the decoded pixels that is decoded once more. Every
// result must be one of the codes and agree with what came out: a header
// read is ok or refused with no rows, a decode that delivered (ok, or
// incomplete with fewer rows than the image has) gives a surface of the
// promised size, and a refusal gives none. Where the codec reads rows on
// demand apart from its whole decode, they must equal the full-size decode,
// as must a picture held at its own depth; where it encodes rows, the file
// must equal the whole encode's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "engine.h"

#ifndef LUMETTA_FUZZ_CODEC
#error "LUMETTA_FUZZ_CODEC names the codec to fuzz"
#endif

namespace {

using namespace lumetta::codec;

// Images beyond this many pixels are only header-read, and beyond the
// second limit not encoded: the size limits have their own tests, and large
// surfaces (a small file can claim any size) would starve the fuzzer of
// executions.
constexpr uint64_t kMaxFuzzPixels = uint64_t(2048) * 2048;
constexpr uint64_t kMaxEncodePixels = uint64_t(512) * 512;

const Codec &Target() {
    static const Codec *codec = [] {
        size_t count = 0;
        const lumetta::engine::Format *formats = lumetta::engine::Formats(&count);
        for (size_t i = 0; i < count; ++i)
            if (std::strcmp(formats[i].codec->Name(), LUMETTA_FUZZ_CODEC) == 0) return formats[i].codec;
        std::fprintf(stderr, "no codec named %s\n", LUMETTA_FUZZ_CODEC);
        std::abort();
    }();
    return *codec;
}

[[noreturn]] void Fail(const char *what, const Surface &s, int w, int h) {
    std::fprintf(stderr, "%s: %s surface %dx%d (stride %zu), expected %dx%d\n", LUMETTA_FUZZ_CODEC, what, s.width,
                 s.height, s.stride, w, h);
    std::abort();
}

[[noreturn]] void FailResult(const char *what, Result r) {
    std::fprintf(stderr, "%s: %s answered %s (%d rows, error %d)\n", LUMETTA_FUZZ_CODEC, what, CodeName(r.code()),
                 r.rows(), r.error());
    std::abort();
}

// A result is one of the codes; only a decode may be incomplete, and then
// with fewer rows than it was to deliver.
void CheckResult(const char *what, Result r, bool decode, int height) {
    switch (r.code()) {
        case Code::Ok:
        case Code::BadHeader:
        case Code::TooLarge:
        case Code::Unsupported:
        case Code::NoMemory:
        case Code::Io: return;
        case Code::Incomplete:
            if (decode && r.rows() >= 0 && r.rows() < height) return;
            break;
        case Code::BadCall: break;  // every call here is well formed
    }
    FailResult(what, r);
}

int Shrunk(int side, int shrink) { return int((int64_t(side) + shrink - 1) / shrink); }

// Reads every pixel, so a surface whose rows are not all its own shows up
// under the sanitizers, and checks the promised shape.
void CheckSurface(const char *what, const Surface &s, int w, int h, bool exact) {
    const bool sizeOk = exact ? (s.width == w && s.height == h)
                              : (s.width >= 1 && s.height >= 1 && std::abs(s.width - w) <= 1 &&
                                 std::abs(s.height - h) <= 1);
    if (s.empty() || !sizeOk || s.stride < size_t(s.width) * 4 || !LayoutSupported(s.format)) Fail(what, s, w, h);
    uint32_t sum = 0;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) sum += s.row(y)[x];
    volatile uint32_t sink = sum;
    (void)sink;
}

// The file's decoder, its header read; nullptr when the read refused it.
std::unique_ptr<Decoder> Open(const Codec &codec, const uint8_t *data, size_t size, Result *result) {
    std::unique_ptr<ByteSource> src = MemorySource(data, size);
    std::unique_ptr<Decoder> decoder;
    *result = codec.Open(&src, &decoder);
    return decoder;
}

// Probe, header read and decode; a refusal leaves *out empty. *can (when
// given) receives what the decoder offers.
Result Decode(const Codec &codec, const uint8_t *data, size_t size, int shrink, ImageInfo *info, Surface *out,
              Capabilities *can = nullptr) {
    if (!codec.Probe(data, std::min(size, kProbeBytes))) return Code::Unsupported;
    Result result;
    std::unique_ptr<Decoder> decoder = Open(codec, data, size, &result);
    CheckResult("header read", result, false, 0);
    if (!result.ok()) return result;
    *info = decoder->Info();
    if (can) *can = decoder->Can();
    if (!SizeAllowed(info->width, info->height) || info->orientation < 1 || info->orientation > 8)
        FailResult("header read (size or orientation)", result);
    if (uint64_t(info->width) * uint64_t(info->height) > kMaxFuzzPixels) return Code::TooLarge;
    DecodeOptions options;
    options.shrink = shrink;
    result = decoder->Decode(options, out);
    CheckResult("decode", result, true, Shrunk(info->height, shrink));
    if (!result.delivered() && !out->empty()) FailResult("decode (a surface with a refusal)", result);
    return result;
}

// The whole decode of a JPEG is a loop over its row reader's rows (libjpeg's
// or the progressive decoder's), so the two can't differ.
bool WholeDecodeIsTheRows(const Codec &codec) { return std::strcmp(codec.Name(), "jpeg") == 0; }

// The rows a row reader hands out, strip by strip, compared with the
// whole decode: the same pixels in the same format, nothing past the last
// row. A reader may decline the file (Unsupported) or refuse it only
// where the decode did too, which it did not here. Compared only where
// the two are made apart: a loop of the whole decode's own over the
// reader's core, which converts or fills the rows on its own (PNG and TIFF
// stored in order, GIF frames stored in order, bitmaps, icons), not where
// the rows come from the whole decode itself (interlaced files).
void CheckRows(const Codec &codec, const uint8_t *data, size_t size, const ImageInfo &info, const Surface &full) {
    Result read;
    std::unique_ptr<Decoder> decoder = Open(codec, data, size, &read);
    if (!decoder) Fail("a header refused of a decoded", full, info.width, info.height);
    std::unique_ptr<RowSource> rows;
    const Result opened = decoder->OpenRows(1, &rows);
    if (opened == Code::Unsupported) return;
    if (!opened.ok() || !rows) Fail("rows refused of a decoded", full, info.width, info.height);
    if (!rows->Streams()) return;
    if (rows->Width() != full.width || rows->Height() != full.height || rows->Format() != full.format)
        Fail("rows of another shape than the", full, rows->Width(), rows->Height());
    for (int y = 0; y <= full.height;) {
        const Surface *strip = nullptr;
        int got = -1;
        if (!rows->Next(&strip, &got).ok()) Fail("rows failing after the", full, y, got);
        // Next holds the strips to the reader's promise (RowSource).
        if (y == full.height) break;
        for (int i = 0; i < got; ++i)
            if (std::memcmp(strip->row(i), full.row(y + i), size_t(full.width) * 4) != 0)
                Fail("rows differing from the", full, y + i, got);
        y += got;
    }
}

// A picture held at its own depth expands to the full-size decode, pixel
// for pixel and in the same format, where the codec holds this file so; a
// quarter turn of it has the sides swapped and every pixel somewhere.
void CheckPacked(const Codec &codec, const uint8_t *data, size_t size, const ImageInfo &info, const Surface &full) {
    Result read;
    std::unique_ptr<Decoder> decoder = Open(codec, data, size, &read);
    if (!decoder) Fail("a header refused of a decoded", full, info.width, info.height);
    PackedPicture picture;
    const Result held = decoder->DecodePacked(&picture);
    if (held == Code::Unsupported) return;
    if (!held.delivered() || picture.width != full.width || picture.height != full.height ||
        picture.format != full.format)
        Fail("a packed picture unlike the", full, picture.width, picture.height);
    for (int code : {0, 1}) {
        std::unique_ptr<RowSource> rows;
        if (!OpenPackedRows(picture, code, &rows).ok() || !rows) Fail("packed rows refused of the", full, code, 0);
        const int width = code ? full.height : full.width, height = code ? full.width : full.height;
        if (rows->Width() != width || rows->Height() != height) Fail("packed rows of another shape than the", full, code, 0);
        for (int y = 0; y < height;) {
            const Surface *strip = nullptr;
            int got = -1;
            if (!rows->Next(&strip, &got).ok() || got <= 0 || !strip || got > strip->height || got > height - y)
                Fail("a bad packed strip of the", full, y, got);
            for (int i = 0; i < got && code == 0; ++i)
                if (std::memcmp(strip->row(i), full.row(y + i), size_t(full.width) * 4) != 0)
                    Fail("packed rows differing from the", full, y + i, got);
            y += got;
        }
    }
}

// A file written from rows as they come equals the whole encode's.
void CheckRowEncode(const Encoder &encoder, const Surface &full, const EncodeOptions &options,
                    const std::vector<uint8_t> &whole) {
    std::vector<uint8_t> written;
    VectorSink sink(&written);
    SurfaceRows rows(full);
    const Result status = encoder.WriteRows(rows, options, sink);
    if (status == Code::Unsupported) return;
    if (!status.ok() || written != whole) Fail("rows encoded unlike the", full, full.width, full.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Codec &codec = Target();
    ImageInfo info;
    Surface full;
    Capabilities can;
    if (!Decode(codec, data, size, 1, &info, &full, &can).delivered()) return 0;
    CheckSurface("full-size", full, info.width, info.height, true);
    if (can.rows && !WholeDecodeIsTheRows(codec)) CheckRows(codec, data, size, info, full);
    if (can.packed) CheckPacked(codec, data, size, info, full);

    int largest = 1;
    for (int k = 1; k < 16; ++k)
        if (can.shrinks & (1u << k)) largest = 1 << k;
    if (largest > 1) {
        ImageInfo again;
        Surface small;
        if (Decode(codec, data, size, largest, &again, &small).delivered())
            CheckSurface("shrunk", small, Shrunk(info.width, largest), Shrunk(info.height, largest), false);
    }

    const Encoder *encoder = codec.Writer();
    if (encoder && uint64_t(full.width) * uint64_t(full.height) <= kMaxEncodePixels) {
        std::vector<uint8_t> encoded;
        EncodeOptions options;
        options.dpiX = info.dpiX;
        options.dpiY = info.dpiY;
        // An encoder may refuse what its format can't hold (libpng's side
        // limit, say); what it does write must decode to the same size.
        const Result written = encoder->Encode(full, options, &encoded);
        CheckResult("encode", written, false, 0);
        if (!written.ok()) return 0;
        if (encoder->Can().rows) CheckRowEncode(*encoder, full, options, encoded);
        ImageInfo back;
        Surface decoded;
        // What we write decodes whole.
        if (!Decode(codec, encoded.data(), encoded.size(), 1, &back, &decoded).ok())
            Fail("decoding the encoded", full, info.width, info.height);
        CheckSurface("round-trip", decoded, full.width, full.height, true);
    }
    return 0;
}
