// WebP decoder over libwebp and its demuxer (lossy, lossless, alpha, and the
// first frame of an animation).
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
#include "declared_size.h"
#include "missing_rows.h"
#include "color.h"
#include "exif.h"

namespace lumetta::codec {

using enum Code;

namespace {


// First prefix a header read asks for; it doubles until the header is in.
constexpr size_t kFirstHeaderChunk = 256;
// Pixels a file may declare a byte of its size beyond kPixelsWithoutProof
// (see declared_size.h): lossy and lossless streams of real pictures stay
// far below it, and it keeps what a small file can cost in proportion to it.
constexpr uint64_t kPixelsPerByte = 256;

// Ok, or TooLarge for a canvas past the limits or (Overstated) one the file
// can't make.
Result CanvasFits(int64_t width, int64_t height, uint64_t fileSize) {
    if (!SizeAllowed(width, height)) return Code::TooLarge;
    if (!PixelsFitBytes(uint64_t(width) * uint64_t(height), fileSize, kPixelsPerByte)) return Result::Overstated();
    return Code::Ok;
}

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
    if (const Result fits = CanvasFits(features.width, features.height, src.FileSize()); !fits.ok()) return fits;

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
    if (const Result fits = CanvasFits(canvasW, canvasH, src.FileSize()); !fits.ok()) return fits;
    if (f.x_offset < 0 || f.y_offset < 0 || f.width < 1 || f.height < 1 || f.x_offset + int64_t(f.width) > canvasW ||
        f.y_offset + int64_t(f.height) > canvasH)
        return BadHeader;
    const bool covers = f.x_offset == 0 && f.y_offset == 0 && f.width == canvasW && f.height == canvasH;
    const bool alpha = info.hasAlpha || f.has_alpha || (flags & ALPHA_FLAG) || !covers;

    Surface s;
    const int outW = ShrunkSide(int(canvasW), shrink), outH = ShrunkSide(int(canvasH), shrink);
    const Result allocated =
        Surface::Allocate(outW, outH, alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB, &s);
    if (allocated != Ok) return allocated;

    // The frame's place on the (shrunk) canvas; it never reaches past it,
    // since floor(x / s) + ceil(w / s) <= ceil((x + w) / s).
    const int fx = f.x_offset / shrink, fy = f.y_offset / shrink;
    int fw = ShrunkSide(f.width, shrink), fh = ShrunkSide(f.height, shrink);
    if (fw > outW - fx) fw = outW - fx;
    if (fh > outH - fy) fh = outH - fy;

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return BadHeader;
    if (fw != f.width || fh != f.height) {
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

    const uint8_t *icc = nullptr;
    size_t iccSize = 0;
    if ((flags & ICCP_FLAG) && FindChunk(h.demux, "ICCP", &icc, &iccSize)) ConvertToSrgb(s, icc, iccSize);
    *out = std::move(s);
    // The canvas rows above the frame's first missing row are whole.
    return rows < fh ? Result::Incomplete(fy + rows) : Result(Ok);
}

}  // namespace

const Codec kWebpCodec = {"webp", 0b1111u, Probe, ReadHeader, Decode, nullptr};

}  // namespace lumetta::codec
