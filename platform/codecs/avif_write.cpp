// AVIF encoder over libheif and the AV1 encoder it has (libaom on Debian).
//
// libheif is loaded with dlopen the first time a file is written, as the
// HEIF decoder loads it; its own table of functions keeps the decoder's
// small. The picture goes to libheif as interleaved 8-bit RGB(A), which it
// converts to YCbCr with the matrix of the colour description given here
// (sRGB primaries and transfer, BT.601 matrix, full range: what browsers
// and libheif's decoder take for an sRGB picture).
#include "avif.h"
#include "quality_scale.h"

#include <libheif/heif.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "codecs.h"
#include "codec/shared_library.h"

namespace lumetta::codec {

using enum Code;

namespace {

#define LUMETTA_HEIF_ENCODER_FUNCTIONS(X)                                                                         \
    X(init) X(context_alloc) X(context_free) X(context_get_encoder_for_format) X(encoder_release)                  \
    X(encoder_set_lossy_quality) X(encoder_set_parameter) X(image_create) X(image_add_plane) X(image_get_plane)     \
    X(image_release) X(image_set_nclx_color_profile) X(nclx_color_profile_alloc) X(nclx_color_profile_free)        \
    X(encoding_options_alloc) X(encoding_options_free) X(context_encode_image) X(image_handle_release)             \
    X(context_write) X(image_set_raw_color_profile) X(context_add_exif_metadata) X(context_add_XMP_metadata)

struct HeifEncoderApi {
#define LUMETTA_HEIF_ENCODER_FIELD(name) decltype(&heif_##name) name;
    LUMETTA_HEIF_ENCODER_FUNCTIONS(LUMETTA_HEIF_ENCODER_FIELD)
#undef LUMETTA_HEIF_ENCODER_FIELD
};

bool Resolve(void *library, HeifEncoderApi *t) {
    bool all = true;
#define LUMETTA_HEIF_ENCODER_RESOLVE(name) all = FindFunction(library, "heif_" #name, &t->name) && all;
    LUMETTA_HEIF_ENCODER_FUNCTIONS(LUMETTA_HEIF_ENCODER_RESOLVE)
#undef LUMETTA_HEIF_ENCODER_RESOLVE
    if (all) t->init(nullptr);
    return all;
}

const HeifEncoderApi *Load() { return LoadSharedLibrary("libheif.so.1", Resolve); }

// libaom's speed (0 slowest .. 9): 8 encodes a photograph of 1280 x 720 in
// about 0.12 s on one core, a third of the time of its default of 6, for
// some 5% more bytes at the same quality.
constexpr const char *kSpeed = "8";
// Small pictures with halved chroma (thumbnails of photographs) at libaom's
// 6: a 256-pixel thumbnail of a photograph then takes some 13 ms instead of
// 8, for a tenth fewer bytes at the same SSIM (on twelve photographs 0.50
// of our JPEG's bytes instead of 0.56). Pictures at 4:4:4 (of lossless
// sources, screenshots among them) keep 8: at 6 their encode takes three
// times as long.
constexpr const char *kSmallPictureSpeed = "6";
constexpr uint64_t kSmallPicturePixels = 512 * 512;
// One thread: the library's callers run many calls at once on their own
// threads.
constexpr const char *kThreads = "1";

// libheif's quality (0..100, which it maps onto libaom's quantiser) whose
// pictures of width x height come to the structural similarity of our JPEG
// at `quality`: read off the quality curves of twelve photographs reduced
// to 256 pixels (the small points) and to 1280 (the large; at JPEG 75: 50
// and 60). From 90 on, where chroma is kept whole, the points stay above
// JPEG's.
int HeifQualityOf(int quality, int width, int height) {
    static const QualityPoint kSmall[] = {{0, 0},   {10, 14}, {20, 29}, {30, 32}, {45, 38},  {60, 45},
                                          {70, 48}, {75, 50}, {80, 53}, {85, 60}, {90, 92}, {100, 100}};
    static const QualityPoint kLarge[] = {{0, 0},   {10, 17}, {20, 32}, {30, 40}, {45, 47},  {60, 52},
                                          {70, 57}, {75, 60}, {80, 64}, {85, 72}, {90, 92}, {100, 100}};
    return SmallForQuality(width, height) ? OnOwnScale(kSmall, quality) : OnOwnScale(kLarge, quality);
}

struct Owned {
    const HeifEncoderApi &api;
    heif_context *context = nullptr;
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    heif_image_handle *handle = nullptr;
    heif_encoding_options *options = nullptr;
    heif_color_profile_nclx *nclx = nullptr;
    explicit Owned(const HeifEncoderApi &a) : api(a) {}
    ~Owned() {
        if (nclx) api.nclx_color_profile_free(nclx);
        if (options) api.encoding_options_free(options);
        if (handle) api.image_handle_release(handle);
        if (image) api.image_release(image);
        if (encoder) api.encoder_release(encoder);
        if (context) api.context_free(context);
    }
};

Result ResultOf(const heif_error &e) {
    return e.code == heif_error_Memory_allocation_error ? NoMemory : Unsupported;
}

heif_error Append(heif_context *, const void *data, size_t size, void *userdata) {
    auto *out = static_cast<std::vector<uint8_t> *>(userdata);
    try {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        out->insert(out->end(), p, p + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    } catch (...) {
        return heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
}

}  // namespace

AvifSettings AvifSettingsFor(const EncodeOptions &options, bool lossyOrigin) {
    AvifSettings s;
    s.quality = options.hasQuality ? options.quality : lossyOrigin ? 75 : kAvifLosslessSourceQuality;
    s.metadata = options.metadata;
    return s;
}

bool AvifEncoderAvailable() {
    const HeifEncoderApi *api = Load();
    if (!api) return false;
    Owned o(*api);
    o.context = api->context_alloc();
    return o.context && api->context_get_encoder_for_format(o.context, heif_compression_AV1, &o.encoder).code ==
                            heif_error_Ok;
}

// What libheif and libaom hold for each pixel while they encode, besides
// the engine's pixels: about 37 bytes at full chroma (measured on a
// 20-megapixel photograph).
constexpr uint64_t kEncodeBytesPerPixel = 38;

Result EncodeAvif(const Surface &pixels, const AvifSettings &settings, std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadCall;
    if (!WithinWholeEncodeBudget(uint64_t(pixels.width) * uint64_t(pixels.height), kEncodeBytesPerPixel))
        return TooLarge;
    out->clear();
    const HeifEncoderApi *api = Load();
    if (!api) return Unsupported;
    Owned o(*api);
    o.context = api->context_alloc();
    if (!o.context) return NoMemory;
    heif_error e = api->context_get_encoder_for_format(o.context, heif_compression_AV1, &o.encoder);
    if (e.code != heif_error_Ok || !o.encoder) return Unsupported;
    const bool fullChroma = settings.quality >= 90;
    const int heifQuality = HeifQualityOf(settings.quality, pixels.width, pixels.height);
    if (api->encoder_set_lossy_quality(o.encoder, heifQuality).code != heif_error_Ok ||
        api->encoder_set_parameter(o.encoder, "chroma", fullChroma ? "444" : "420").code != heif_error_Ok)
        return Unsupported;
    // Older or other AV1 encoders may lack these; their defaults then hold.
    const bool small = uint64_t(pixels.width) * uint64_t(pixels.height) <= kSmallPicturePixels;
    (void)api->encoder_set_parameter(o.encoder, "speed", small && !fullChroma ? kSmallPictureSpeed : kSpeed);
    (void)api->encoder_set_parameter(o.encoder, "threads", kThreads);
    (void)api->encoder_set_parameter(o.encoder, "alpha-quality", std::to_string(heifQuality).c_str());

    const bool alpha = SurfaceHasTranslucency(pixels);
    const bool premultiplied = pixels.format == PixelLayout::Premultiplied;
    e = api->image_create(pixels.width, pixels.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &o.image);
    if (e.code != heif_error_Ok || !o.image) return ResultOf(e);
    e = api->image_add_plane(o.image, heif_channel_interleaved, pixels.width, pixels.height, 8);
    if (e.code != heif_error_Ok) return ResultOf(e);
    int stride = 0;
    uint8_t *plane = api->image_get_plane(o.image, heif_channel_interleaved, &stride);
    const size_t channels = alpha ? 4 : 3;
    if (!plane || stride < 0 || size_t(stride) < size_t(pixels.width) * channels) return NoMemory;
    for (int y = 0; y < pixels.height; ++y) {
        const uint32_t *row = pixels.row(y);
        uint8_t *p = plane + size_t(y) * size_t(stride);
        for (int x = 0; x < pixels.width; ++x) {
            const uint32_t v = premultiplied ? UnpremultiplyPixel(row[x]) : row[x];
            *p++ = uint8_t(v >> 16), *p++ = uint8_t(v >> 8), *p++ = uint8_t(v);
            if (alpha) *p++ = uint8_t(v >> 24);
        }
    }
    const Metadata *m = settings.metadata;
    if (m && !m->icc.empty()) {
        e = api->image_set_raw_color_profile(o.image, "prof", m->icc.data(), m->icc.size());
        if (e.code != heif_error_Ok) return ResultOf(e);
    }
    o.nclx = api->nclx_color_profile_alloc();
    if (!o.nclx) return NoMemory;
    o.nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    o.nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    o.nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    o.nclx->full_range_flag = 1;
    o.options = api->encoding_options_alloc();
    if (!o.options) return NoMemory;
    if (o.options->version >= 4) o.options->output_nclx_profile = o.nclx;
    e = api->context_encode_image(o.context, o.image, o.encoder, o.options, &o.handle);
    if (e.code != heif_error_Ok) return ResultOf(e);
    // libheif puts the offset of the TIFF header before the EXIF block.
    if (m && !m->exif.empty() && m->exif.size() <= INT_MAX) {
        e = api->context_add_exif_metadata(o.context, o.handle, m->exif.data(), int(m->exif.size()));
        if (e.code != heif_error_Ok) return ResultOf(e);
    }
    if (m && !m->xmp.empty() && m->xmp.size() <= INT_MAX) {
        e = api->context_add_XMP_metadata(o.context, o.handle, m->xmp.data(), int(m->xmp.size()));
        if (e.code != heif_error_Ok) return ResultOf(e);
    }
    heif_writer writer = {1, Append};
    std::vector<uint8_t> file;
    e = api->context_write(o.context, &writer, &file);
    if (e.code != heif_error_Ok) return ResultOf(e);
    *out = std::move(file);
    return Ok;
}

namespace {

// Whole pictures only: the AV1 encoder takes the picture at once. The
// pixels are written in the colour space of the profile handed on.
class AvifEncoder final : public Encoder {
  public:
    constexpr AvifEncoder() : Encoder({.profile = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return EncodeAvif(pixels, AvifSettingsFor(options, options.lossyOrigin), out);
    }
};

// The writer of AVIF files; they are read by the HEIF codec, which
// recognises them first.
class AvifCodec final : public Codec {
  public:
    constexpr AvifCodec(const Encoder *encoder) : Codec("avif", encoder) {}
    bool Probe(const uint8_t *, size_t) const override { return false; }

  protected:
    Decoder *NewDecoder() const override { return nullptr; }
};

constexpr AvifEncoder kEncoder;
constexpr AvifCodec kCodec(&kEncoder);

}  // namespace

const Codec &kAvifCodec = kCodec;

}  // namespace lumetta::codec
