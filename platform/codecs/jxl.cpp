// JPEG XL over libjxl: reading (header apart from pixels), encoding
// pictures, and recompressing JPEG files without loss.
//
// libjxl is large and most processes never meet a JPEG XL file, so it is
// not linked: the first call that needs it loads it with dlopen, once per
// process. Probing needs only the signature and never loads it; without
// the library a JPEG XL file reads as undecodable and nothing is written.
//
// The header read feeds the file's start to the decoder in growing pieces
// and stops at the basic information; the decode takes the whole file (as
// libjxl reads it in place) and receives the pixels a row segment at a
// time through libjxl's output callback, written straight into the
// surface, so that no second picture is held. The orientation the
// codestream states is reported to the engine, which turns the picture as
// it does an EXIF orientation (so thumbnails shrink as stored).
//
// Every call runs on the calling thread: libjxl gets no thread pool.
#include "jxl.h"
#include "quality_scale.h"

#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codecs.h"
#include "color.h"
#include "exif.h"
#include "file_metadata.h"
#include "missing_rows.h"
#include "codec/colours.h"
#include "codec/shared_library.h"

namespace lumetta::codec {

using enum Code;

namespace {

// EXIF blocks beyond this are ignored (real ones are a few kilobytes).
constexpr uint64_t kMaxExifBytes = uint64_t(1) << 20;
// Colour profiles beyond this are not applied (real ones are well below).
constexpr size_t kMaxIccBytes = size_t(4) << 20;
// The header read's first piece of the file, and its growth.
constexpr size_t kFirstHeaderBytes = 4096;

// What libjxl holds for each pixel of a picture besides the engine's 4
// bytes, measured on flat and noisy pictures of 4 to 256 megapixels:
// decoding about 12 to 15 bytes, encoding about 40 lossy and 66 lossless.
constexpr size_t kDecodeBytesPerPixel = 16 + 4;
constexpr size_t kEncodeBytesPerPixel = 72;

// libjxl stops the process when an allocation of its own fails (a picture
// of 16000 x 16000 pixels in a few hundred bytes asks for 4 GB). So before
// it starts, the memory it will ask for is asked for once here and given
// back: where that much can't be had (an address-space limit, a 32-bit
// process) the call answers NoMemory instead.
bool MemoryObtainable(uint64_t pixels, size_t bytesPerPixel) {
    size_t bytes = 0;
    if (pixels > SIZE_MAX || !CheckedMul(size_t(pixels), bytesPerPixel, &bytes)) return false;
    void *p = std::malloc(bytes);
    if (!p) return false;
    std::free(p);
    return true;
}

// The libjxl functions this codec calls, without their Jxl prefix.
#define LUMETTA_LIBJXL_FUNCTIONS(X)                                                                               \
    X(DecoderCreate) X(DecoderDestroy) X(DecoderSubscribeEvents) X(DecoderSetInput) X(DecoderReleaseInput)         \
    X(DecoderCloseInput) X(DecoderProcessInput) X(DecoderGetBasicInfo) X(DecoderSetKeepOrientation)                \
    X(DecoderSetUnpremultiplyAlpha) X(DecoderSetImageOutCallback) X(DecoderSetPreferredColorProfile)              \
    X(DecoderGetICCProfileSize) X(DecoderGetColorAsICCProfile) X(DecoderGetBoxType) X(DecoderGetBoxSizeRaw)       \
    X(DecoderSetBoxBuffer) X(DecoderReleaseBoxBuffer) X(DecoderGetFrameHeader) X(DecoderSetDecompressBoxes) X(ColorEncodingSetToSRGB) X(EncoderCreate)                  \
    X(EncoderDestroy) X(EncoderFrameSettingsCreate) X(EncoderFrameSettingsSetOption) X(EncoderSetFrameLossless)    \
    X(EncoderSetFrameDistance) X(EncoderInitBasicInfo) X(EncoderSetBasicInfo) X(EncoderSetColorEncoding)          \
    X(EncoderInitExtraChannelInfo) X(EncoderSetExtraChannelInfo) X(EncoderAddImageFrame) X(EncoderCloseInput)     \
    X(EncoderProcessOutput) X(EncoderStoreJPEGMetadata) X(EncoderAddJPEGFrame)                          \
    X(EncoderUseContainer) X(EncoderUseBoxes) X(EncoderAddBox) X(EncoderSetICCProfile)                              \
    X(DecoderGetColorAsEncodedProfile)

struct Libjxl {
#define LUMETTA_LIBJXL_FIELD(name) decltype(&Jxl##name) name;
    LUMETTA_LIBJXL_FUNCTIONS(LUMETTA_LIBJXL_FIELD)
#undef LUMETTA_LIBJXL_FIELD
};

bool ResolveLibjxl(void *library, Libjxl *t) {
    bool all = true;
#define LUMETTA_LIBJXL_RESOLVE(name) all = FindFunction(library, "Jxl" #name, &t->name) && all;
    LUMETTA_LIBJXL_FUNCTIONS(LUMETTA_LIBJXL_RESOLVE)
#undef LUMETTA_LIBJXL_RESOLVE
    return all;
}

constexpr const char *kLibjxl = "libjxl.so.0.7";

const Libjxl *Load() { return LoadSharedLibrary(kLibjxl, ResolveLibjxl); }

// Owns a decoder.
struct DecoderHandle {
    const Libjxl &api;
    JxlDecoder *dec;
    explicit DecoderHandle(const Libjxl &a) : api(a), dec(a.DecoderCreate(nullptr)) {}
    ~DecoderHandle() {
        if (dec) api.DecoderDestroy(dec);
    }
};

// A decoder given the whole file, subscribed to `events`; nullptr (and
// *why) when libjxl or memory is missing.
std::unique_ptr<DecoderHandle> WholeFileDecoder(ByteSource &src, int events, Result *why) {
    const Libjxl *api = Load();
    *why = Unsupported;
    if (!api) return nullptr;
    *why = NoMemory;
    size_t size = 0;
    const uint8_t *all = src.All(&size);
    if (!all) return nullptr;
    std::unique_ptr<DecoderHandle> d(new (std::nothrow) DecoderHandle(*api));
    if (!d || !d->dec || api->DecoderSubscribeEvents(d->dec, events) != JXL_DEC_SUCCESS ||
        api->DecoderSetInput(d->dec, all, size) != JXL_DEC_SUCCESS)
        return nullptr;
    *why = Ok;
    return d;
}

// Owns an encoder.
struct EncoderHandle {
    const Libjxl &api;
    JxlEncoder *enc;
    explicit EncoderHandle(const Libjxl &a) : api(a), enc(a.EncoderCreate(nullptr)) {}
    ~EncoderHandle() {
        if (enc) api.EncoderDestroy(enc);
    }
};

// The EXIF box's block: 4 bytes giving the offset of the TIFF header past
// them, then the TIFF structure.
void ApplyExifBlock(const std::vector<uint8_t> &block, ImageInfo *info) {
    if (block.size() < 4) return;
    const uint32_t skip = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
    if (skip > block.size() - 4) return;
    ExifInfo exif;
    if (ParseExif(block.data() + 4 + skip, block.size() - 4 - skip, &exif) && exif.hasResolution) {
        info->dpiX = exif.dpiX;
        info->dpiY = exif.dpiY;
    }
}

// A box's contents as libjxl hands them out (decompressed where the file
// stores them compressed), into a buffer grown as they come, up to a limit:
// a box beyond it is dropped.
class BoxContents {
  public:
    BoxContents(const Libjxl &api, JxlDecoder *dec) : api_(api), dec_(dec) {}
    // Starts taking the box of the event just given into *into.
    Result Start(std::vector<uint8_t> *into, size_t limit) {
        into_ = into;
        limit_ = limit;
        filled_ = 0;
        if (!Grow(std::min<size_t>(4096, limit))) return NoMemory;
        reading_ = api_.DecoderSetBoxBuffer(dec_, into_->data(), into_->size()) == JXL_DEC_SUCCESS;
        return Ok;
    }
    // The box holds more than the buffer: a larger one continues it.
    Result More() {
        if (!reading_) return Ok;
        filled_ = into_->size() - std::min(api_.DecoderReleaseBoxBuffer(dec_), into_->size());
        reading_ = false;
        if (into_->size() >= limit_) {  // dropped
            into_->clear();
            return Ok;
        }
        if (!Grow(into_->size() > limit_ / 4 ? limit_ : into_->size() * 4)) return NoMemory;
        reading_ = api_.DecoderSetBoxBuffer(dec_, into_->data() + filled_, into_->size() - filled_) ==
                   JXL_DEC_SUCCESS;
        return Ok;
    }
    // The box ended (another event came): true when its contents are whole
    // in the buffer, cut to their size.
    bool End() {
        if (!reading_) return false;
        const size_t left = api_.DecoderReleaseBoxBuffer(dec_);
        reading_ = false;
        into_->resize(into_->size() - std::min(left, into_->size() - filled_));
        return true;
    }

  private:
    bool Grow(size_t size) {
        try {
            into_->resize(size);
            return true;
        } catch (...) {
            return false;
        }
    }
    const Libjxl &api_;
    JxlDecoder *dec_;
    std::vector<uint8_t> *into_ = nullptr;
    size_t limit_ = 0, filled_ = 0;
    bool reading_ = false;
};

// Reads up to the first frame's header: the basic information, and the
// EXIF box where it comes before the frame (a JPEG's recompression puts it
// after the image's header).
// *ended (where given) is set when the file ends before its basic
// information.
Result ReadHeaderFacts(ByteSource &src, ImageInfo *info, bool *lossy, bool *ended = nullptr,
                       bool *animation = nullptr) {
    if (!info) return BadHeader;
    const Libjxl *api = Load();
    if (!api) return Unsupported;
    DecoderHandle d(*api);
    if (!d.dec) return NoMemory;
    if (api->DecoderSubscribeEvents(d.dec, JXL_DEC_BASIC_INFO | JXL_DEC_BOX | JXL_DEC_FRAME) != JXL_DEC_SUCCESS ||
        api->DecoderSetKeepOrientation(d.dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
        api->DecoderSetDecompressBoxes(d.dec, JXL_TRUE) != JXL_DEC_SUCCESS)
        return NoMemory;
    const uint64_t fileSize = src.FileSize();
    size_t want = kFirstHeaderBytes, given = 0, got = 0;
    const uint8_t *data = src.Ensure(want, &got);
    if (!data) return Result::IoError(0);
    api->DecoderSetInput(d.dec, data, got);
    given = got;
    BoxContents box(*api, d.dec);
    std::vector<uint8_t> exif;
    ImageInfo out;
    bool gotBasic = false, perceptual = false, jpegBlocks = false;
    auto done = [&] {
        *info = out;
        if (lossy) *lossy = perceptual || jpegBlocks;
        return Result(Ok);
    };
    for (;;) {
        const JxlDecoderStatus status = api->DecoderProcessInput(d.dec);
        if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            if (box.More() != Ok) return NoMemory;
            continue;
        }
        if (box.End()) ApplyExifBlock(exif, &out);
        switch (status) {
            case JXL_DEC_NEED_MORE_INPUT: {
                if (given >= fileSize) {
                    if (!gotBasic) {  // ends before its basic information
                        if (ended) *ended = true;
                        return BadHeader;
                    }
                    return done();                    // the pixels' own decode tells what else is missing
                }
                const size_t left = api->DecoderReleaseInput(d.dec);
                want = want > SIZE_MAX / 4 ? SIZE_MAX : want * 4;
                data = src.Ensure(want, &got);
                if (!data) return Result::IoError(0);
                if (left > given || got < given) return BadHeader;
                api->DecoderSetInput(d.dec, data + (given - left), got - (given - left));
                given = got;
                break;
            }
            case JXL_DEC_BOX: {
                JxlBoxType type;
                if (api->DecoderGetBoxType(d.dec, type, JXL_TRUE) != JXL_DEC_SUCCESS) break;
                if (std::memcmp(type, "jbrd", 4) == 0) jpegBlocks = true;  // a JPEG's recompression
                if (std::memcmp(type, "Exif", 4) == 0 && box.Start(&exif, kMaxExifBytes) != Ok) return NoMemory;
                break;
            }
            case JXL_DEC_BASIC_INFO: {
                JxlBasicInfo basic;
                if (api->DecoderGetBasicInfo(d.dec, &basic) != JXL_DEC_SUCCESS) return BadHeader;
                if (basic.xsize > uint32_t(kMaxSide) || basic.ysize > uint32_t(kMaxSide) ||
                    !SizeAllowed(basic.xsize, basic.ysize))
                    return TooLarge;
                out.width = int(basic.xsize);
                out.height = int(basic.ysize);
                out.orientation = basic.orientation >= 1 && basic.orientation <= 8 ? int(basic.orientation) : 1;
                out.hasAlpha = basic.alpha_bits != 0;
                perceptual = !basic.uses_original_profile;
                if (animation) *animation = basic.have_animation != 0;
                gotBasic = true;
                break;
            }
            case JXL_DEC_FRAME:
            case JXL_DEC_SUCCESS:
                if (!gotBasic) return BadHeader;
                return done();
            default: return BadHeader;
        }
    }
}

// Where the output callback writes: the surface, and how many pixels of
// each row have come, to tell the rows a cut-short file reached.
struct Target {
    Surface *surface;
    int channels;  // 3 or 4 in the callback's pixels
    std::vector<uint32_t> filled;
};

void WritePixels(void *opaque, size_t x, size_t y, size_t n, const void *pixels) {
    Target &t = *static_cast<Target *>(opaque);
    if (y >= size_t(t.surface->height) || x >= size_t(t.surface->width)) return;
    n = std::min(n, size_t(t.surface->width) - x);
    const uint8_t *in = static_cast<const uint8_t *>(pixels);
    uint8_t *o = reinterpret_cast<uint8_t *>(t.surface->row(int(y)) + x);
    if (t.channels == 4) {
        for (size_t i = 0; i < n; ++i, in += 4, o += 4) o[0] = in[2], o[1] = in[1], o[2] = in[0], o[3] = in[3];
    } else {
        for (size_t i = 0; i < n; ++i, in += 3, o += 4) o[0] = in[2], o[1] = in[1], o[2] = in[0], o[3] = 255;
    }
    t.filled[y] += uint32_t(n);
}

// The rows from the top that every pixel of has come.
int RowsFilled(const Target &t) {
    int rows = 0;
    while (rows < t.surface->height && t.filled[size_t(rows)] >= uint32_t(t.surface->width)) ++rows;
    return rows;
}

// Converts the pixels from the colour space libjxl gave them in (the
// file's own, for pictures stored in it) to sRGB, unless the decode keeps
// the file's colours (an embedded RGB profile, which the metadata read
// reports for such pictures).
void ApplyProfile(const Libjxl &api, JxlDecoder *dec, Surface &s, int rows, bool keep) {
    size_t size = 0;
    if (api.DecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS ||
        size == 0 || size > kMaxIccBytes)
        return;
    std::unique_ptr<uint8_t[]> icc(new (std::nothrow) uint8_t[size]);
    if (!icc ||
        api.DecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.get(), size) !=
            JXL_DEC_SUCCESS)
        return;
    ConvertToSrgbUnlessKept(keep, s, icc.get(), size, rows);
}

Result Decode(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    if (!out) return BadHeader;
    *out = Surface{};
    Result opened = Ok;
    const std::unique_ptr<DecoderHandle> handle = WholeFileDecoder(
        src, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE, &opened);
    if (!handle) return opened;
    DecoderHandle &d = *handle;
    const Libjxl *api = &d.api;
    if (api->DecoderSetKeepOrientation(d.dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
        api->DecoderSetUnpremultiplyAlpha(d.dec, JXL_TRUE) != JXL_DEC_SUCCESS)
        return NoMemory;
    // The input is left open: a file that ends early then asks for more,
    // and what its data reached can still be flushed out.

    JxlBasicInfo basic{};
    Surface s;
    Target target{&s, 3, {}};
    bool gotBasic = false, outputSet = false;
    for (;;) {
        const JxlDecoderStatus status = api->DecoderProcessInput(d.dec);
        switch (status) {
            case JXL_DEC_BASIC_INFO: {
                if (api->DecoderGetBasicInfo(d.dec, &basic) != JXL_DEC_SUCCESS) return BadHeader;
                if (basic.xsize > uint32_t(kMaxSide) || basic.ysize > uint32_t(kMaxSide) ||
                    !SizeAllowed(basic.xsize, basic.ysize))
                    return TooLarge;
                if (!MemoryObtainable(uint64_t(basic.xsize) * basic.ysize, kDecodeBytesPerPixel)) return NoMemory;
                gotBasic = true;
                break;
            }
            case JXL_DEC_COLOR_ENCODING: {
                // Pictures stored in libjxl's own perceptual space come out in
                // sRGB at once; those stored in their own space keep it, and
                // are converted after the decode.
                if (!basic.uses_original_profile) {
                    JxlColorEncoding srgb;
                    api->ColorEncodingSetToSRGB(&srgb, basic.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE);
                    api->DecoderSetPreferredColorProfile(d.dec, &srgb);
                }
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                if (!gotBasic || outputSet) return BadHeader;
                const bool alpha = basic.alpha_bits != 0;
                const Result allocated =
                    Surface::AllocateUnset(int(basic.xsize), int(basic.ysize),
                                           alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &s);
                if (allocated != Ok) return allocated;
                try {
                    target.filled.assign(basic.ysize, 0);
                } catch (...) {
                    return NoMemory;
                }
                target.channels = alpha ? 4 : 3;
                const JxlPixelFormat format = {uint32_t(target.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
                if (api->DecoderSetImageOutCallback(d.dec, &format, WritePixels, &target) != JXL_DEC_SUCCESS)
                    return Unsupported;
                outputSet = true;
                break;
            }
            case JXL_DEC_FRAME:
                break;
            case JXL_DEC_FULL_IMAGE:
            case JXL_DEC_SUCCESS:
            default: {
                // The first frame is whole, or the file was cut short or is
                // damaged (a request for more input, an error): then the
                // rows its data reached are those libjxl handed out whole.
                // (What its flush would add may hold groups it never
                // decoded, so it is not asked for.)
                if (!outputSet) return BadHeader;
                const int rows = RowsFilled(target);
                // Data that breaks before its first whole row gives no
                // picture, and its surface, never written, costs nothing.
                if (rows == 0) return BadHeader;
                ApplyProfile(*api, d.dec, s, rows, options.keepColours);
                const Result r = RowsDecoded(s, rows);
                *out = std::move(s);
                return r;
            }
        }
    }
}

// The distance libjxl's butteraugli scale needs for a picture that comes to
// the structural similarity of our JPEG at `quality`: JPEG's scale carried
// onto libjxl's own quality scale (read off the quality curves of twelve
// photographs reduced to 256 pixels and to 1280, the mean of the two
// sizes' matching qualities: at JPEG 75, 77 and 80), then libjxl's mapping
// of its quality onto distance. From 90 on no point was reached on the
// thumbnails; the line runs on to libjxl's 100.
float DistanceOf(int quality) {
    static const QualityPoint kPoints[] = {{0, 0},   {20, 24}, {30, 46}, {45, 58}, {60, 67},
                                           {70, 74}, {75, 78}, {80, 82}, {85, 87}, {100, 100}};
    const int own = OnOwnScale(kPoints, quality);
    if (own >= 30) return 0.1f + float(100 - own) * 0.09f;
    return 6.4f + std::pow(2.5f, float(30 - own) / 5.0f) / 6.25f;
}

// The effort of libjxl's encoder (1 fastest .. 9). Lossy: 5, which on
// photographs of 1280 pixels matched its default of 7 (bytes and SSIM) in
// half the time. Lossless: 3, a quarter of the time of 5 for some 6% more
// bytes. A JPEG's recompression takes 7.
constexpr int kLossyEffort = 5;
constexpr int kLosslessEffort = 3;
constexpr int kRecompressEffort = 7;

// Runs the encoder to its end, appending its output.
Result Drain(const Libjxl &api, JxlEncoder *enc, std::vector<uint8_t> *out) {
    try {
        std::vector<uint8_t> file(64 * 1024);
        size_t used = 0;
        for (;;) {
            uint8_t *next = file.data() + used;
            size_t avail = file.size() - used;
            const JxlEncoderStatus status = api.EncoderProcessOutput(enc, &next, &avail);
            used = size_t(next - file.data());
            if (status == JXL_ENC_SUCCESS) break;
            if (status != JXL_ENC_NEED_MORE_OUTPUT) return Unsupported;
            file.resize(file.size() * 2);
        }
        file.resize(used);
        *out = std::move(file);
        return Ok;
    } catch (...) {
        return NoMemory;
    }
}

}  // namespace

bool ProbeJxl(const uint8_t *head, size_t n) {
    static const uint8_t kContainer[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    if (n >= 2 && head[0] == 0xFF && head[1] == 0x0A) return true;
    return n >= 12 && std::memcmp(head, kContainer, 12) == 0;
}

bool JxlAvailable() { return Load() != nullptr; }

bool JxlIsLossy(ByteSource &src) {
    ImageInfo info;
    bool lossy = false;
    return ReadHeaderFacts(src, &info, &lossy) == Ok && lossy;
}

Result ReadJxlFrames(ByteSource &src, FrameTable *out) {
    if (!out) return BadHeader;
    Result opened = Ok;
    const std::unique_ptr<DecoderHandle> d = WholeFileDecoder(src, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME, &opened);
    if (!d) return opened;
    const Libjxl &api = d->api;
    JxlBasicInfo basic{};
    FrameTable table;
    table.count = 0;
    try {
        for (;;) {
            const JxlDecoderStatus status = api.DecoderProcessInput(d->dec);
            if (status == JXL_DEC_BASIC_INFO) {
                if (api.DecoderGetBasicInfo(d->dec, &basic) != JXL_DEC_SUCCESS) return BadHeader;
                if (basic.have_animation) table.loopCount = int(std::min<uint32_t>(basic.animation.num_loops, 65535));
                continue;
            }
            if (status != JXL_DEC_FRAME) break;  // the last frame, or the end of what the file holds
            JxlFrameHeader header;
            if (api.DecoderGetFrameHeader(d->dec, &header) != JXL_DEC_SUCCESS) return BadHeader;
            if (++table.count > kMaxFrames ||
                uint64_t(table.count) * basic.xsize * basic.ysize > kMaxFramePixels)
                return TooLarge;
            // Ticks of tps_denominator / tps_numerator seconds, in hundredths.
            const uint64_t num = basic.animation.tps_numerator, den = basic.animation.tps_denominator;
            table.delays.push_back(num ? int(std::min<uint64_t>(uint64_t(header.duration) * den * 100 / num, 65535))
                                       : 0);
        }
    } catch (...) {
        return NoMemory;
    }
    if (table.count < 1) return BadHeader;
    *out = std::move(table);
    return Ok;
}

JxlSettings JxlSettingsFor(const EncodeOptions &options, bool lossyOrigin) {
    JxlSettings s;
    s.lossless = !options.hasQuality && !lossyOrigin;
    s.quality = options.hasQuality ? options.quality : 75;
    s.metadata = options.metadata;
    return s;
}

Result ReadJxlMetadata(ByteSource &src, Metadata *out) {
    if (!out) return BadHeader;
    *out = Metadata{};
    Result opened = Ok;
    const std::unique_ptr<DecoderHandle> handle =
        WholeFileDecoder(src, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_BOX, &opened);
    if (!handle) return opened;
    DecoderHandle &d = *handle;
    const Libjxl *api = &d.api;
    if (api->DecoderSetDecompressBoxes(d.dec, JXL_TRUE) != JXL_DEC_SUCCESS) return NoMemory;
    api->DecoderCloseInput(d.dec);
    BoxContents box(*api, d.dec);
    std::vector<uint8_t> contents;
    enum { kNone, kExif, kXmp } kind = kNone;
    // Boxes and the profile may be stored compressed: the budget is the
    // library's for all metadata, not the file's size.
    size_t budget = kMaxKeptMetadataBytes;
    bool seen = false;      // the codestream's colour, so the file is one
    bool ownSpace = false;  // the pixels are stored in the file's colour space
    for (;;) {
        const JxlDecoderStatus status = api->DecoderProcessInput(d.dec);
        if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            if (box.More() != Ok) return NoMemory;
            continue;
        }
        if (box.End()) {
            budget -= std::min(budget, contents.size());
            // An EXIF box starts with the offset of the TIFF header past its
            // first 4 bytes.
            if (kind == kExif && out->exif.empty() && contents.size() >= 4) {
                const uint32_t skip = uint32_t(contents[0]) << 24 | uint32_t(contents[1]) << 16 |
                                      uint32_t(contents[2]) << 8 | contents[3];
                if (skip <= contents.size() - 4)
                    out->exif = ExifFromContainer(contents.data() + 4 + skip, contents.size() - 4 - skip);
            } else if (kind == kXmp && out->xmp.empty()) {
                out->xmp = std::move(contents);
            }
            contents.clear();
        }
        kind = kNone;
        if (status == JXL_DEC_BOX) {
            JxlBoxType type;
            if (api->DecoderGetBoxType(d.dec, type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
            if (std::memcmp(type, "Exif", 4) == 0) kind = kExif;
            if (std::memcmp(type, "xml ", 4) == 0) kind = kXmp;
            if (kind != kNone && budget > 0 && box.Start(&contents, budget) != Ok) return NoMemory;
            continue;
        }
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo basic;
            ownSpace = api->DecoderGetBasicInfo(d.dec, &basic) == JXL_DEC_SUCCESS && basic.uses_original_profile;
            continue;
        }
        if (status == JXL_DEC_COLOR_ENCODING) {
            seen = true;
            // Pictures in libjxl's perceptual space are decoded to sRGB: the
            // profile they were made from is not theirs to carry.
            if (!ownSpace) continue;
            // A colour space the codestream names (sRGB, Display P3 ...)
            // has no profile of its own; an embedded one is kept.
            JxlColorEncoding named;
            size_t iccSize = 0;
            if (api->DecoderGetColorAsEncodedProfile(d.dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &named) !=
                    JXL_DEC_SUCCESS &&
                api->DecoderGetICCProfileSize(d.dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &iccSize) ==
                    JXL_DEC_SUCCESS &&
                iccSize > 0 && iccSize <= budget) {
                try {
                    out->icc.resize(iccSize);
                } catch (...) {
                    return NoMemory;
                }
                if (api->DecoderGetColorAsICCProfile(d.dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                     out->icc.data(), iccSize) != JXL_DEC_SUCCESS)
                    out->icc.clear();
                budget -= std::min(budget, out->icc.size());
            }
            continue;
        }
        // The end of the file, or of what can be read of it: what was found
        // is kept.
        return seen ? Ok : BadHeader;
    }
}

Result EncodeJxl(const Surface &pixels, const JxlSettings &settings, std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadCall;
    out->clear();
    const Libjxl *api = Load();
    if (!api) return Unsupported;
    const uint64_t count = uint64_t(pixels.width) * uint64_t(pixels.height);
    if (!WithinWholeEncodeBudget(count, kEncodeBytesPerPixel)) return TooLarge;
    if (!MemoryObtainable(count, kEncodeBytesPerPixel)) return NoMemory;
    const bool alpha = SurfaceHasTranslucency(pixels);
    const bool premultiplied = pixels.format == PixelLayout::Premultiplied;
    const size_t channels = alpha ? 4 : 3;
    size_t bytes = 0;
    if (!CheckedMul(size_t(pixels.width) * channels, size_t(pixels.height), &bytes)) return TooLarge;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
    if (!buffer) return NoMemory;
    uint8_t *o = buffer.get();
    for (int y = 0; y < pixels.height; ++y) {
        const uint32_t *row = pixels.row(y);
        for (int x = 0; x < pixels.width; ++x) {
            const uint32_t p = premultiplied ? UnpremultiplyPixel(row[x]) : row[x];
            *o++ = uint8_t(p >> 16), *o++ = uint8_t(p >> 8), *o++ = uint8_t(p);
            if (alpha) *o++ = uint8_t(p >> 24);
        }
    }

    EncoderHandle e(*api);
    if (!e.enc) return NoMemory;
    JxlBasicInfo basic;
    api->EncoderInitBasicInfo(&basic);
    basic.xsize = uint32_t(pixels.width);
    basic.ysize = uint32_t(pixels.height);
    basic.bits_per_sample = 8;
    basic.num_color_channels = 3;
    basic.uses_original_profile = settings.lossless ? JXL_TRUE : JXL_FALSE;
    if (alpha) {
        basic.num_extra_channels = 1;
        basic.alpha_bits = 8;
    }
    if (api->EncoderSetBasicInfo(e.enc, &basic) != JXL_ENC_SUCCESS) return Unsupported;
    if (alpha) {
        JxlExtraChannelInfo channel;
        api->EncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &channel);
        channel.bits_per_sample = 8;
        if (api->EncoderSetExtraChannelInfo(e.enc, 0, &channel) != JXL_ENC_SUCCESS) return Unsupported;
    }
    const Metadata *m = settings.metadata;
    if (m && !m->icc.empty()) {
        if (api->EncoderSetICCProfile(e.enc, m->icc.data(), m->icc.size()) != JXL_ENC_SUCCESS) return Unsupported;
    } else {
        JxlColorEncoding srgb;
        api->ColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        if (api->EncoderSetColorEncoding(e.enc, &srgb) != JXL_ENC_SUCCESS) return Unsupported;
    }
    if (m && (!m->exif.empty() || !m->xmp.empty())) {
        if (api->EncoderUseContainer(e.enc, JXL_TRUE) != JXL_ENC_SUCCESS ||
            api->EncoderUseBoxes(e.enc) != JXL_ENC_SUCCESS)
            return Unsupported;
        if (!m->exif.empty()) {
            // The box starts with the offset of the TIFF header past those 4 bytes.
            std::vector<uint8_t> box;
            try {
                box.assign(4, 0);
                box.insert(box.end(), m->exif.begin(), m->exif.end());
            } catch (...) {
                return NoMemory;
            }
            if (api->EncoderAddBox(e.enc, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
                return Unsupported;
        }
        if (!m->xmp.empty() &&
            api->EncoderAddBox(e.enc, "xml ", m->xmp.data(), m->xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return Unsupported;
    }
    JxlEncoderFrameSettings *frame = api->EncoderFrameSettingsCreate(e.enc, nullptr);
    if (!frame) return NoMemory;
    if (api->EncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT,
                                           settings.lossless ? kLosslessEffort : kLossyEffort) != JXL_ENC_SUCCESS)
        return Unsupported;
    if (settings.lossless ? api->EncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS
                          : api->EncoderSetFrameDistance(frame, DistanceOf(settings.quality)) != JXL_ENC_SUCCESS)
        return Unsupported;
    const JxlPixelFormat format = {uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (api->EncoderAddImageFrame(frame, &format, buffer.get(), bytes) != JXL_ENC_SUCCESS) return Unsupported;
    buffer.reset();  // libjxl holds its own copy
    api->EncoderCloseInput(e.enc);
    return Drain(*api, e.enc, out);
}

Result RecompressJpegToJxl(const uint8_t *jpeg, size_t size, uint64_t pixels, std::vector<uint8_t> *out) {
    if (!out || !jpeg || size == 0) return BadCall;
    out->clear();
    const Libjxl *api = Load();
    if (!api) return Unsupported;
    if (!MemoryObtainable(pixels, kEncodeBytesPerPixel)) return NoMemory;
    EncoderHandle e(*api);
    if (!e.enc) return NoMemory;
    if (api->EncoderStoreJPEGMetadata(e.enc, JXL_TRUE) != JXL_ENC_SUCCESS) return Unsupported;
    JxlEncoderFrameSettings *frame = api->EncoderFrameSettingsCreate(e.enc, nullptr);
    if (!frame) return NoMemory;
    if (api->EncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, kRecompressEffort) != JXL_ENC_SUCCESS ||
        api->EncoderAddJPEGFrame(frame, jpeg, size) != JXL_ENC_SUCCESS)
        return Unsupported;
    api->EncoderCloseInput(e.enc);
    return Drain(*api, e.enc, out);
}

namespace {

// A JPEG XL file's first frame, at full size only: libjxl has no
// reduced-size decoding.
class JxlDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        bool lossy = false, animation = false;
        const Result read = ReadHeaderFacts(File(), &info_, &lossy, nullptr, &animation);
        can_.lossy = lossy;
        // An animation's frames are counted (so that nothing rewrites it as
        // its first frame); they are not decoded one by one.
        can_.frames = can_.animation = animation;
        return read;
    }
    Result OnReadFrames(FrameTable *out) override { return ReadJxlFrames(File(), out); }
    Result OnReadMetadata(Metadata *out) override { return ReadJxlMetadata(File(), out); }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return lumetta::codec::Decode(File(), info_, options, out);
    }
};

// Whole pictures only: libjxl's encoder takes the picture at once. The
// pixels are written in the colour space of the profile handed on.
class JxlEncoder final : public Encoder {
  public:
    constexpr JxlEncoder() : Encoder({.profile = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return EncodeJxl(pixels, JxlSettingsFor(options, options.lossyOrigin), out);
    }
};

void DiscardPixels(void *, size_t, size_t, size_t, const void *) {}

// The file ends before its first frame does. libjxl tells it only by
// decoding (its frames' tables of contents are not handed out), so the
// frame is decoded and its pixels dropped as they come: for a message
// after a file gave no picture, never on the way to one.
bool JxlCutShort(ByteSource &src) {
    Result opened = Ok;
    const std::unique_ptr<DecoderHandle> d = WholeFileDecoder(src, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE, &opened);
    if (!d) return false;
    const Libjxl &api = d->api;
    for (;;) {
        const JxlDecoderStatus status = api.DecoderProcessInput(d->dec);
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo basic;
            if (api.DecoderGetBasicInfo(d->dec, &basic) != JXL_DEC_SUCCESS ||
                !SizeAllowed(basic.xsize, basic.ysize) ||
                !MemoryObtainable(uint64_t(basic.xsize) * basic.ysize, kDecodeBytesPerPixel))
                return false;
            continue;
        }
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
            if (api.DecoderSetImageOutCallback(d->dec, &format, DiscardPixels, nullptr) != JXL_DEC_SUCCESS)
                return false;
            continue;
        }
        return status == JXL_DEC_NEED_MORE_INPUT;
    }
}

constexpr JxlEncoder kEncoder;
constexpr CodecOf<JxlDecoder> kCodec("jxl", &kEncoder, ProbeJxl, JxlCutShort);

}  // namespace

const Codec &kJxlCodec = kCodec;

}  // namespace lumetta::codec
