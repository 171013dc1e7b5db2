// WebP decoder over libwebp and its demuxer (lossy, lossless, alpha, and the
// first frame of an animation; the frames after it, and the encoder, are in
// webp_write.cpp).
//
// The header read asks the file for growing prefixes until libwebp's feature
// parser has what it needs (the VP8X, VP8 or VP8L header, past any chunks in
// front of the image data); only a file that declares EXIF metadata is read
// whole, because that chunk follows the image data. Decoding demuxes the
// first frame and lets libwebp write B, G, R, A rows straight into the
// surface, scaled by libwebp's own resampler when a shrink is asked for.
// The incremental decoder is used so a truncated file still delivers the
// rows it holds.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/mux_types.h>

#include <algorithm>
#include <cstring>

#include "codecs.h"
#include "missing_rows.h"
#include "color.h"
#include "exif.h"
#include "webp_writer.h"
#include "file_metadata.h"

namespace lumetta::codec {

using enum Code;

namespace {


// First prefix a header read asks for; it doubles until the header is in.
constexpr size_t kFirstHeaderChunk = 256;
// A canvas is held to the pixel and side limits alone, never to the
// file's size (see declared_size.h): a lossless stream whose codes have
// one symbol each spends no bits on a pixel, and a lossy one skips flat
// macroblocks in a bit or so.
bool CanvasFits(int64_t width, int64_t height) { return SizeAllowed(width, height); }

uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool Probe(const uint8_t *head, size_t n) {
    return n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

// Flags of the extended format's VP8X chunk, 0 for the simple formats.
uint32_t ExtendedFlags(const uint8_t *data, size_t size) {
    if (size < 21 || std::memcmp(data + 12, "VP8X", 4) != 0 || Le32(data + 16) < 10) return 0;
    return data[20];
}

// Releases what the demuxer and the incremental decoder hold, on every path.
struct DemuxHandles {
    WebPDemuxer *demux = nullptr;
    WebPIterator frame{};
    bool haveFrame = false;
    WebPIDecoder *decoder = nullptr;
    ~DemuxHandles() {
        if (decoder) WebPIDelete(decoder);
        if (haveFrame) WebPDemuxReleaseIterator(&frame);
        if (demux) WebPDemuxDelete(demux);
    }
};

// The payload of the first chunk with this tag; false when there is none.
bool FindChunk(const WebPDemuxer *demux, const char tag[4], const uint8_t **data, size_t *size) {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, tag, 1, &it)) return false;
    *data = it.chunk.bytes;
    *size = it.chunk.size;
    WebPDemuxReleaseChunkIterator(&it);  // the payload points into the file, which stays
    return true;
}

// Demuxes the whole file (a truncated one as far as it goes).
Result OpenDemux(ByteSource &src, DemuxHandles *h) {
    size_t size = 0;
    const uint8_t *all = src.All(&size);
    if (!all) return NoMemory;
    const WebPData bytes = {all, size};
    WebPDemuxState state;
    h->demux = WebPDemuxPartial(&bytes, &state);
    return h->demux && state >= WEBP_DEMUX_PARSED_HEADER ? Ok : BadHeader;
}

Result ReadHeader(ByteSource &src, ImageInfo *info) {
    if (!info) return BadHeader;
    const size_t fileSize = src.FileSize() > SIZE_MAX ? SIZE_MAX : size_t(src.FileSize());
    WebPBitstreamFeatures features;
    const uint8_t *data = nullptr;
    size_t got = 0;
    for (size_t want = kFirstHeaderChunk;; want = want > SIZE_MAX / 2 ? SIZE_MAX : want * 2) {
        data = src.Ensure(want, &got);
        if (!data) return NoMemory;
        const VP8StatusCode status = WebPGetFeatures(data, got, &features);
        if (status == VP8_STATUS_OK) break;
        if (status != VP8_STATUS_NOT_ENOUGH_DATA || got >= fileSize) return BadHeader;
    }
    if (!CanvasFits(features.width, features.height))
        return TooLarge;

    ImageInfo out;
    out.width = features.width;
    out.height = features.height;
    // An animation's later frames may leave parts of the canvas clear; the
    // first one is shown on a transparent canvas, so it counts as alpha
    // whenever the file says so.
    out.hasAlpha = features.has_alpha != 0;

    if (ExtendedFlags(data, got) & EXIF_FLAG) {
        // The EXIF chunk follows the image data: the whole file is needed.
        DemuxHandles h;
        const uint8_t *exif = nullptr;
        size_t exifSize = 0;
        ExifInfo parsed;
        if (OpenDemux(src, &h) == Ok && FindChunk(h.demux, "EXIF", &exif, &exifSize) && ParseExif(exif, exifSize, &parsed)) {
            out.orientation = parsed.orientation;
            if (parsed.hasResolution) {
                out.dpiX = parsed.dpiX;
                out.dpiY = parsed.dpiY;
            }
        }
    }
    *info = out;
    return Ok;
}

int ShrunkSide(int side, int shrink) { return int((int64_t(side) + shrink - 1) / shrink); }

// A rectangle of the stored picture.
struct Window {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels decoded around a window on each side: libwebp starts its chroma
// interpolation afresh at a cropped edge, so the window's own pixels come
// out as in the whole picture only with a pixel's margin past an even edge.
constexpr int kWindowMargin = 2;

// What a full-size decode of a picture of w x h needs (false: all of it):
// the rectangle asked for, or the top rows. `decoded` is that part with
// its margins, on even left and top edges as libwebp crops.
bool WindowFor(const DecodeOptions &o, int w, int h, Window *wanted, Window *decoded) {
    if (o.cropWidth > 0 && o.cropHeight > 0 && o.cropX >= 0 && o.cropY >= 0 && int64_t(o.cropX) + o.cropWidth <= w &&
        int64_t(o.cropY) + o.cropHeight <= h)
        *wanted = Window{o.cropX, o.cropY, o.cropWidth, o.cropHeight};
    else if (o.maxRows > 0 && o.maxRows < h)
        *wanted = Window{0, 0, w, o.maxRows};
    else
        return false;
    const int x0 = std::max(0, wanted->x - kWindowMargin) & ~1, y0 = std::max(0, wanted->y - kWindowMargin) & ~1;
    const int x1 = int(std::min<int64_t>(w, int64_t(wanted->x) + wanted->width + kWindowMargin));
    const int y1 = int(std::min<int64_t>(h, int64_t(wanted->y) + wanted->height + kWindowMargin));
    *decoded = Window{x0, y0, x1 - x0, y1 - y0};
    return decoded->width < w || decoded->height < h;
}

// Moves the wanted window of a surface decoded over `decoded` to its top
// left corner and makes the surface that size (rows keep their stride).
// `rows` of the decoded rows were made; returns how many of the window's are.
int KeepWindow(Surface *s, const Window &decoded, const Window &wanted, int rows) {
    const int dx = wanted.x - decoded.x, dy = wanted.y - decoded.y;
    for (int y = 0; y < wanted.height; ++y)
        std::memmove(s->row(y), s->row(y + dy) + dx, size_t(wanted.width) * 4);
    s->width = wanted.width;
    s->height = wanted.height;
    return std::clamp(rows - dy, 0, wanted.height);
}

Result Decode(ByteSource &src, const ImageInfo &info, const DecodeOptions &options, Surface *out) {
    if (!out) return BadHeader;
    *out = Surface{};
    int shrink = 1;
    while (shrink < 8 && shrink * 2 <= options.shrink) shrink *= 2;

    DemuxHandles h;
    const Result opened = OpenDemux(src, &h);
    if (opened != Ok) return opened;
    h.haveFrame = WebPDemuxGetFrame(h.demux, 1, &h.frame) != 0;
    if (!h.haveFrame || h.frame.fragment.size == 0) return BadHeader;
    const WebPIterator &f = h.frame;

    const int64_t canvasW = WebPDemuxGetI(h.demux, WEBP_FF_CANVAS_WIDTH);
    const int64_t canvasH = WebPDemuxGetI(h.demux, WEBP_FF_CANVAS_HEIGHT);
    const uint32_t flags = WebPDemuxGetI(h.demux, WEBP_FF_FORMAT_FLAGS);
    if (!CanvasFits(canvasW, canvasH)) return TooLarge;
    if (f.x_offset < 0 || f.y_offset < 0 || f.width < 1 || f.height < 1 || f.x_offset + int64_t(f.width) > canvasW ||
        f.y_offset + int64_t(f.height) > canvasH)
        return BadHeader;
    const bool covers = f.x_offset == 0 && f.y_offset == 0 && f.width == canvasW && f.height == canvasH;
    const bool alpha = info.hasAlpha || f.has_alpha || (flags & ALPHA_FLAG) || !covers;

    // At full size, of a frame that fills the canvas, only the part asked
    // for is decoded: libwebp crops as it decodes, so a region or the top
    // rows of a lossy picture cost their own pixels and a few rows.
    Window wanted, window;
    const bool cropped = shrink == 1 && covers && WindowFor(options, int(canvasW), int(canvasH), &wanted, &window);

    Surface s;
    const int outW = cropped ? window.width : ShrunkSide(int(canvasW), shrink);
    const int outH = cropped ? window.height : ShrunkSide(int(canvasH), shrink);
    // A frame that fills the canvas has every pixel written, by libwebp or
    // as missing: its surface takes memory only as the rows come, so data
    // that breaks at once costs none of it.
    const PixelLayout format = alpha ? PixelLayout::Straight : PixelLayout::Opaque24;
    const Result allocated =
        covers ? Surface::AllocateUnset(outW, outH, format, &s) : Surface::Allocate(outW, outH, format, &s);
    if (allocated != Ok) return allocated;

    // The frame's place on the (shrunk) canvas; it never reaches past it,
    // since floor(x / s) + ceil(w / s) <= ceil((x + w) / s).
    const int fx = cropped ? 0 : f.x_offset / shrink, fy = cropped ? 0 : f.y_offset / shrink;
    int fw = cropped ? window.width : ShrunkSide(f.width, shrink), fh = cropped ? window.height : ShrunkSide(f.height, shrink);
    if (fw > outW - fx) fw = outW - fx;
    if (fh > outH - fy) fh = outH - fy;

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return BadHeader;
    if (cropped) {
        config.options.use_cropping = 1;
        config.options.crop_left = window.x;
        config.options.crop_top = window.y;
        config.options.crop_width = window.width;
        config.options.crop_height = window.height;
    } else if (fw != f.width || fh != f.height) {
        config.options.use_scaling = 1;
        config.options.scaled_width = fw;
        config.options.scaled_height = fh;
    }
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = s.data() + size_t(fy) * s.stride + size_t(fx) * 4;
    config.output.u.RGBA.stride = int(s.stride);
    config.output.u.RGBA.size = s.stride * size_t(fh - 1) + size_t(fw) * 4;

    h.decoder = WebPIDecode(nullptr, 0, &config);
    if (!h.decoder) return NoMemory;
    const VP8StatusCode status = WebPIUpdate(h.decoder, f.fragment.bytes, f.fragment.size);
    int rows = fh;
    if (status != VP8_STATUS_OK) {
        // A truncated or damaged frame: keep the rows that came out.
        int lastY = 0;
        rows = WebPIDecGetRGB(h.decoder, &lastY, nullptr, nullptr, nullptr) ? lastY : 0;
        if (rows <= 0) return status == VP8_STATUS_OUT_OF_MEMORY ? NoMemory : BadHeader;
        if (rows > fh) rows = fh;
        // The rest of the frame is missing.
        FillMissingRect(s, fx, fy + rows, fw, fh - rows);
    }

    // Only the rectangle or the rows asked for are kept.
    const int whole = cropped ? wanted.height : fh;
    if (cropped) rows = KeepWindow(&s, window, wanted, rows);

    const uint8_t *icc = nullptr;
    size_t iccSize = 0;
    if ((flags & ICCP_FLAG) && FindChunk(h.demux, "ICCP", &icc, &iccSize))
        ConvertToSrgbUnlessKept(options.keepColours, s, icc, iccSize);
    *out = std::move(s);
    // The canvas rows above the frame's first missing row are whole.
    return rows < whole ? Result::Incomplete(fy + rows) : Result(Ok);
}

// A WebP file's first frame, scaled by the decoder at 1/2, 1/4 and 1/8;
// an animated one's frames are counted.
class WebpDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.shrinks = 0b1111u;
        can_.frames = can_.animation = true;
        const Result read = lumetta::codec::ReadHeader(File(), &info_);
        if (read.ok()) can_.lossy = WebpIsLossy(File());
        return read;
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return lumetta::codec::Decode(File(), info_, options, out);
    }
    Result OnReadFrames(FrameTable *out) override { return ReadWebpFrames(File(), info_, out); }
    Result OnOpenFrames(std::unique_ptr<FrameCursor> *out) override { return OpenWebpFrames(File(), info_, out); }
    Result OnReadMetadata(Metadata *out) override { return ReadWebpMetadata(File(), out); }
};

// libwebp encodes whole pictures: the rows are read a strip at a time into
// the one picture it encodes (no decoded copy of the image beside it), so
// the encoder takes rows, but holds the image whole.
class WebpEncoder final : public Encoder {
  public:
    constexpr WebpEncoder() : Encoder({.rows = true, .animation = true, .profile = true}) {}

  protected:
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return EncodeWebpRows(rows, WebpSettingsFor(options), out);
    }
    Result OnStartAnimation(int loopCount, const EncodeOptions &options,
                            std::unique_ptr<AnimationWriter> *out) const override {
        return StartWebpAnimation(loopCount, WebpSettingsFor(options), out);
    }
};

constexpr WebpEncoder kEncoder;
constexpr CodecOf<WebpDecoder> kCodec("webp", &kEncoder, Probe, WebpCutShort);

}  // namespace

const Codec &kWebpCodec = kCodec;

}  // namespace lumetta::codec
