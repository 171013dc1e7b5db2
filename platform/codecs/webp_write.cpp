// WebP encoder over libwebp, its animation encoder over libwebpmux, and the
// frames of an animated WebP through libwebpdemux's animation decoder.
//
// The rows are copied into libwebp's own ARGB picture as they come (libwebp
// keeps its pixels as 0xAARRGGBB words, as a surface does), straight alpha,
// opaque pixels at 255; the encoder then writes to the sink as it goes.
#include "webp_writer.h"

#include "codecs.h"

#include "codec/metadata.h"
#include "file_metadata.h"
#include "quality_scale.h"

#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace lumetta::codec {

using enum Code;

namespace {

// The largest side the format stores.
constexpr int kMaxWebpSide = WEBP_MAX_DIMENSION;
// What libwebp holds for each pixel while it encodes, besides the engine's
// pixels: about 27 bytes lossless (measured on a 20-megapixel photograph,
// as cwebp holds), less lossy.
constexpr uint64_t kEncodeBytesPerPixel = 28;

// The effort of each kind: lossy at libwebp's method 4 (its default, where
// it stops gaining much for its time), lossless at preset level 6 (its
// default trade-off of size for time).
constexpr int kLossyMethod = 4;
constexpr int kLosslessLevel = 6;

}  // namespace

// Read off the quality curves of twelve photographs, reduced to 256 pixels
// (the small points) and to 1280 (the large): where libwebp's quality meets
// our JPEG's structural similarity (at JPEG 75: 66 and 77). At 95 and above
// no quality of libwebp's reaches JPEG's.
int WebpQualityOf(int quality, int width, int height) {
    static const QualityPoint kSmall[] = {{0, 0},   {20, 11}, {30, 21}, {45, 34}, {60, 45},  {70, 59},
                                          {75, 66}, {80, 75}, {85, 79}, {90, 92}, {100, 100}};
    static const QualityPoint kLarge[] = {{0, 0},   {20, 15}, {30, 28}, {45, 44}, {60, 60},  {70, 74},
                                          {75, 77}, {80, 81}, {85, 84}, {90, 92}, {100, 100}};
    return SmallForQuality(width, height) ? OnOwnScale(kSmall, quality) : OnOwnScale(kLarge, quality);
}

namespace {

Result ConfigFor(const WebpSettings &settings, int width, int height, WebPConfig *config) {
    if (!WebPConfigInit(config)) return Unsupported;
    if (settings.lossless) {
        if (!WebPConfigLosslessPreset(config, kLosslessLevel)) return Unsupported;
        // Colours under fully transparent pixels are kept too: a lossless
        // file gives back every pixel it was given.
        config->exact = 1;
    } else {
        config->quality = float(WebpQualityOf(settings.quality, width, height));
        config->method = kLossyMethod;
    }
    return WebPValidateConfig(config) ? Result(Ok) : Result(Unsupported);
}

Result FromPictureError(WebPEncodingError e) {
    switch (e) {
        case VP8_ENC_OK: return Ok;
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return NoMemory;
        case VP8_ENC_ERROR_BAD_WRITE: return Io;
        default: return BadCall;  // a picture or settings libwebp can't take
    }
}

// Frees libwebp's picture on every path.
struct Picture {
    WebPPicture pic;
    bool ready = false;
    Picture() { ready = WebPPictureInit(&pic) != 0; }
    ~Picture() {
        if (ready) WebPPictureFree(&pic);
    }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
};

// A surface's row as straight 0xAARRGGBB words, opaque formats at 255.
void StraightRow(const Surface &s, int y, uint32_t *out) {
    const uint32_t *in = s.row(y);
    if (s.opaque_format()) {
        for (int x = 0; x < s.width; ++x) out[x] = in[x] | 0xFF000000u;
    } else if (s.format == PixelLayout::Premultiplied) {
        for (int x = 0; x < s.width; ++x) out[x] = UnpremultiplyPixel(in[x]);
    } else {
        std::memcpy(out, in, size_t(s.width) * 4);
    }
}

// Allocates a width x height ARGB picture.
Result StartPicture(int width, int height, Picture *p) {
    if (!p->ready) return Unsupported;
    // No WebP file holds an empty picture or a side past 16383 pixels.
    if (width < 1 || height < 1 || width > kMaxWebpSide || height > kMaxWebpSide) return BadCall;
    if (!WithinWholeEncodeBudget(uint64_t(width) * uint64_t(height), kEncodeBytesPerPixel)) return TooLarge;
    p->pic.use_argb = 1;
    p->pic.width = width;
    p->pic.height = height;
    return WebPPictureAlloc(&p->pic) ? Result(Ok) : Result(NoMemory);
}

// Fills the picture, made at the rows' size, from the rows (whose Next
// holds each strip to that size and to the rows that remain).
Result FillPicture(RowSource &rows, Picture *p) {
    if (rows.Width() != p->pic.width || rows.Height() != p->pic.height) return BadCall;
    for (int y = 0; y < p->pic.height;) {
        const Surface *strip = nullptr;
        int got = 0;
        const Result r = rows.Next(&strip, &got);
        if (!r.ok()) return r;
        for (int i = 0; i < got; ++i, ++y) StraightRow(*strip, i, p->pic.argb + size_t(y) * size_t(p->pic.argb_stride));
    }
    return Ok;
}

int WriteToSink(const uint8_t *data, size_t size, const WebPPicture *picture) {
    return static_cast<ByteSink *>(picture->custom_ptr)->Write(data, size) ? 1 : 0;
}

// Whether there is anything for the metadata chunks.
bool HasChunks(const Metadata *m) { return m && (!m->icc.empty() || !m->exif.empty() || !m->xmp.empty()); }

Result WithMetadata(const std::vector<uint8_t> &file, const Metadata *m, std::vector<uint8_t> *out) {
    if (!HasChunks(m)) {
        try {
            *out = file;
        } catch (...) {
            return NoMemory;
        }
        return Ok;
    }
    return AddWebpMetadata(file, *m, out);
}

}  // namespace

WebpSettings WebpSettingsFor(const EncodeOptions &options) {
    WebpSettings s;
    s.metadata = options.metadata;
    if (options.hasQuality) {
        s.lossless = false;
        s.quality = options.quality;
    } else if (options.lossyOrigin) {
        s.lossless = false;
        s.quality = 75;
    }
    return s;
}

Result EncodeWebpRows(RowSource &rows, const WebpSettings &settings, ByteSink &out) {
    WebPConfig config;
    Result r = ConfigFor(settings, rows.Width(), rows.Height(), &config);
    if (!r.ok()) return r;
    Picture p;
    r = StartPicture(rows.Width(), rows.Height(), &p);
    if (!r.ok()) return r;
    r = FillPicture(rows, &p);
    if (!r.ok()) return r;
    if (!HasChunks(settings.metadata)) {
        p.pic.writer = WriteToSink;
        p.pic.custom_ptr = &out;
        return WebPEncode(&config, &p.pic) ? Result(Ok) : FromPictureError(p.pic.error_code);
    }
    // The metadata chunks go into the extended file's header, which the
    // encoder does not write: the simple file is made first, then remuxed.
    std::vector<uint8_t> simple, extended;
    VectorSink gather(&simple);
    p.pic.writer = WriteToSink;
    p.pic.custom_ptr = &gather;
    if (!WebPEncode(&config, &p.pic)) return FromPictureError(p.pic.error_code);
    WebPPictureFree(&p.pic);
    p.ready = false;
    r = WithMetadata(simple, settings.metadata, &extended);
    if (!r.ok()) return r;
    return out.Write(extended.data(), extended.size()) ? Result(Ok) : Result(Io);
}

Result EncodeWebp(const Surface &pixels, const WebpSettings &settings, std::vector<uint8_t> *out) {
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    out->clear();
    const Result r = EncodeWebpRows(rows, settings, sink);
    if (!r.ok()) out->clear();
    return r;
}

bool WebpIsLossy(ByteSource &src) {
    // The first picture's bitstream chunk tells: VP8 (with ALPH before it
    // for alpha) is lossy, VP8L lossless. It is found by the chunk heads,
    // looking into the first ANMF chunk of an animation, without reading
    // the pictures; a walk over more chunk heads than any real file has
    // stops with no answer.
    uint8_t head[12];
    size_t got = 0;
    if (!src.ReadAt(0, sizeof head, head, &got) || got < 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WEBP", 4) != 0)
        return false;
    uint64_t at = 12;
    for (int chunks = 0; chunks < 1024; ++chunks) {
        uint8_t chunk[8];
        if (!src.ReadAt(at, sizeof chunk, chunk, &got) || got < 8) return false;
        const uint32_t length = uint32_t(chunk[4]) | uint32_t(chunk[5]) << 8 | uint32_t(chunk[6]) << 16 |
                                uint32_t(chunk[7]) << 24;
        if (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "ALPH", 4) == 0) return true;
        if (std::memcmp(chunk, "VP8L", 4) == 0) return false;
        // A frame's own chunks follow its 16 bytes of placement and timing.
        at += std::memcmp(chunk, "ANMF", 4) == 0 && length >= 24 ? 8 + 16 : 8 + uint64_t(length) + (length & 1);
    }
    return false;
}

namespace {

class WebpFrames final : public FrameCursor {
  public:
    ~WebpFrames() override {
        if (decoder_) WebPAnimDecoderDelete(decoder_);
    }

    Result Open(ByteSource &src, const ImageInfo &info) {
        if (info.orientation != 1) return Unsupported;
        WebPData data;
        data.bytes = src.All(&data.size);
        if (!data.bytes) return NoMemory;
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return Unsupported;
        options.color_mode = MODE_BGRA;  // straight alpha, B, G, R, A bytes
        options.use_threads = 0;
        decoder_ = WebPAnimDecoderNew(&data, &options);
        if (!decoder_) return BadHeader;
        WebPAnimInfo anim;
        if (!WebPAnimDecoderGetInfo(decoder_, &anim)) return BadHeader;
        if (int64_t(anim.canvas_width) != info.width || int64_t(anim.canvas_height) != info.height) return BadHeader;
        return Ok;
    }

    int Index() const override { return index_; }

    Result Next(Surface *out) override {
        if (!decoder_ || !WebPAnimDecoderHasMoreFrames(decoder_)) return BadHeader;
        uint8_t *canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder_, &canvas, &timestamp) || !canvas) return BadHeader;
        WebPAnimInfo anim;
        if (!WebPAnimDecoderGetInfo(decoder_, &anim)) return BadHeader;
        const int w = int(anim.canvas_width), h = int(anim.canvas_height);
        const Result r = Surface::AllocateUnset(w, h, PixelLayout::Straight, out);
        if (!r.ok()) return r;
        for (int y = 0; y < h; ++y) std::memcpy(out->row(y), canvas + size_t(y) * size_t(w) * 4, size_t(w) * 4);
        ++index_;
        return Ok;
    }

  private:
    WebPAnimDecoder *decoder_ = nullptr;
    int index_ = -1;
};

class WebpAnimationWriter final : public AnimationWriter {
  public:
    // The metadata is copied: the writer outlives the save that starts it.
    // May throw std::bad_alloc.
    WebpAnimationWriter(int loopCount, const WebpSettings &settings)
        : loopCount_(loopCount < 0 ? 1 : std::min(loopCount, 0xFFFF)), settings_(settings) {
        if (settings.metadata) {
            metadata_ = *settings.metadata;
            settings_.metadata = &metadata_;
        }
    }
    ~WebpAnimationWriter() override {
        if (encoder_) WebPAnimEncoderDelete(encoder_);
    }

    Result Add(const Surface &frame, int delay) override {
        if (!encoder_) {
            const Result r = Start(frame.width, frame.height);
            if (!r.ok()) return r;
        } else if (frame.width != width_ || frame.height != height_) {
            return BadCall;
        }
        Picture p;
        Result r = StartPicture(frame.width, frame.height, &p);
        if (!r.ok()) return r;
        SurfaceRows rows(frame);
        r = FillPicture(rows, &p);
        if (!r.ok()) return r;
        if (!WebPAnimEncoderAdd(encoder_, &p.pic, int(timestamp_), &config_))
            return p.pic.error_code != VP8_ENC_OK ? FromPictureError(p.pic.error_code) : Result(BadCall);
        // Delays are in hundredths of a second; the file's timestamps in
        // milliseconds, which an int holds for some 24 days of animation.
        timestamp_ = std::min<int64_t>(timestamp_ + int64_t(std::max(delay, 0)) * 10, INT32_MAX);
        ++frames_;
        return Ok;
    }

    Result Finish(std::vector<uint8_t> *out) override {
        if (frames_ == 0) return BadCall;
        if (!WebPAnimEncoderAdd(encoder_, nullptr, int(timestamp_), nullptr)) return BadCall;
        WebPData data;
        WebPDataInit(&data);
        if (!WebPAnimEncoderAssemble(encoder_, &data)) return NoMemory;
        Result r = Ok;
        try {
            r = WithMetadata(std::vector<uint8_t>(data.bytes, data.bytes + data.size), settings_.metadata, out);
        } catch (...) {
            r = NoMemory;
        }
        if (!r.ok()) out->clear();
        WebPDataClear(&data);
        return r;
    }

  private:
    Result Start(int width, int height) {
        if (width < 1 || height < 1 || width > kMaxWebpSide || height > kMaxWebpSide) return BadCall;
        Result r = ConfigFor(settings_, width, height, &config_);
        if (!r.ok()) return r;
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options)) return Unsupported;
        options.anim_params.loop_count = loopCount_;
        options.anim_params.bgcolor = 0;  // transparent
        options.allow_mixed = 0;          // every frame coded as the settings say
        encoder_ = WebPAnimEncoderNew(width, height, &options);
        if (!encoder_) return NoMemory;
        width_ = width;
        height_ = height;
        return Ok;
    }

    const int loopCount_;
    WebpSettings settings_;
    Metadata metadata_;
    WebPConfig config_{};
    WebPAnimEncoder *encoder_ = nullptr;
    int width_ = 0, height_ = 0, frames_ = 0;
    int64_t timestamp_ = 0;
};

}  // namespace

Result OpenWebpFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) {
    std::unique_ptr<WebpFrames> frames(new (std::nothrow) WebpFrames);
    if (!frames) return NoMemory;
    const Result r = frames->Open(src, info);
    if (!r.ok()) return r;
    *out = std::move(frames);
    return Ok;
}

Result StartWebpAnimation(int loopCount, const WebpSettings &settings, std::unique_ptr<AnimationWriter> *out) {
    try {
        out->reset(new WebpAnimationWriter(loopCount, settings));
    } catch (const std::bad_alloc &) {
        return NoMemory;
    }
    return Ok;
}

}  // namespace lumetta::codec
