// HEIF decoder (HEIC and AVIF) over libheif: the primary image, with the
// file's rotation, mirroring and crop applied, as libheif does by default.
//
// libheif parses the box structure from one buffer, so both the header read
// and decoding take the whole file; libheif reads it in place without a copy.
// The size reported is the displayed one (after irot/imir/clap) and the
// orientation stays 1: the transformations are part of the decoded pixels.
// libheif is told the engine's size limit before it parses anything.
//
// libheif and the video decoders it pulls in (HEVC and AV1) are large, so
// they are not linked: the first HEIF file the engine reads loads libheif
// with dlopen, once per process. Probing needs only the file type box and
// never loads it; without the library a HEIF file reads as undecodable.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs.h"
#include "color.h"
#include "exif.h"
#include "file_metadata.h"
#include "codec/shared_library.h"

namespace lumetta::codec {

using enum Code;

namespace {


// Largest side libheif accepts. Its check is per side, so this is set wide
// enough for panoramas (the engine allows long thin images) while the
// square of it still fits libheif's int arithmetic; the engine's pixel
// limit is tested on the image's size before anything is decoded.
constexpr int kMaxHeifSide = 46340;

// EXIF blocks beyond this are ignored (real ones are a few kilobytes).
constexpr size_t kMaxExifBytes = size_t(1) << 20;

bool HasBrand(const uint8_t *p) {
    static const char *const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                          "mif1", "msf1", "avif", "avis"};
    for (const char *b : kBrands)
        if (std::memcmp(p, b, 4) == 0) return true;
    return false;
}

// An ISO base media file starting with a file type box whose major brand or
// one of the compatible brands (as far as the bytes at hand reach) is a
// HEIF one.
bool Probe(const uint8_t *head, size_t n) {
    if (n < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
    const uint32_t boxSize = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    if (boxSize < 16) return false;
    if (HasBrand(head + 8)) return true;
    const size_t end = boxSize < n ? boxSize : n;
    for (size_t at = 16; at + 4 <= end; at += 4)
        if (HasBrand(head + at)) return true;
    return false;
}

// The libheif functions this codec calls, without their heif_ prefix.
#define LUMETTA_LIBHEIF_FUNCTIONS(X) \
    X(context_alloc) X(context_free) X(context_get_primary_image_handle)                                         \
    X(context_read_from_memory_without_copy) X(context_set_maximum_image_size_limit) X(decode_image)             \
    X(decoding_options_alloc) X(decoding_options_free) X(image_get_bits_per_pixel) X(image_get_height)           \
    X(image_get_plane_readonly) X(image_get_width) X(image_handle_get_color_profile_type)                        \
    X(image_handle_get_height) X(image_handle_get_list_of_metadata_block_IDs) X(image_handle_get_metadata)       \
    X(image_handle_get_metadata_content_type) X(image_handle_get_metadata_size)                                  \
    X(image_handle_get_number_of_metadata_blocks) X(image_handle_get_raw_color_profile)                          \
    X(image_handle_get_raw_color_profile_size) X(image_handle_get_width) X(image_handle_has_alpha_channel)       \
    X(image_handle_release) X(image_is_premultiplied_alpha) X(image_release) X(init)

struct Libheif {
#define LUMETTA_LIBHEIF_FIELD(name) decltype(&heif_##name) name;
    LUMETTA_LIBHEIF_FUNCTIONS(LUMETTA_LIBHEIF_FIELD)
#undef LUMETTA_LIBHEIF_FIELD
};

// Resolves the functions and registers libheif's built-in decoders.
bool ResolveLibheif(void *library, Libheif *t) {
    bool all = true;
#define LUMETTA_LIBHEIF_RESOLVE(name) all = FindFunction(library, "heif_" #name, &t->name) && all;
    LUMETTA_LIBHEIF_FUNCTIONS(LUMETTA_LIBHEIF_RESOLVE)
#undef LUMETTA_LIBHEIF_RESOLVE
    if (all) t->init(nullptr);
    return all;
}

// Loads libheif the first time; false when it is missing or incomplete.
bool LoadLibheif() { return LoadSharedLibrary("libheif.so.1", ResolveLibheif) != nullptr; }

// The loaded functions; only after LoadLibheif returned true.
const Libheif &Api() { return *LoadSharedLibrary("libheif.so.1", ResolveLibheif); }

// Owns the context and the primary image's handle.
struct Primary {
    heif_context *context = nullptr;
    heif_image_handle *handle = nullptr;
    ~Primary() {
        if (handle) Api().image_handle_release(handle);
        if (context) Api().context_free(context);
    }
};

Result ResultOf(const heif_error &e) {
    return e.code == heif_error_Memory_allocation_error ? NoMemory : BadHeader;
}

// Parses the whole file and finds the primary image.
Result OpenPrimary(ByteSource &src, Primary *p) {
    if (!LoadLibheif()) return Unsupported;  // no library to read it with
    size_t size = 0;
    const uint8_t *all = src.All(&size);
    if (!all) return NoMemory;
    p->context = Api().context_alloc();
    if (!p->context) return NoMemory;
    Api().context_set_maximum_image_size_limit(p->context, kMaxHeifSide);
    heif_error e = Api().context_read_from_memory_without_copy(p->context, all, size, nullptr);
    if (e.code != heif_error_Ok) return e.code == heif_error_Memory_allocation_error ? NoMemory : BadHeader;
    e = Api().context_get_primary_image_handle(p->context, &p->handle);
    if (e.code != heif_error_Ok || !p->handle) return BadHeader;
    return Ok;
}

// The metadata block `id` of the primary image, at most `limit` bytes.
bool ReadBlock(const heif_image_handle *handle, heif_item_id id, size_t limit, std::vector<uint8_t> *out) {
    const size_t size = Api().image_handle_get_metadata_size(handle, id);
    if (size == 0 || size > limit) return false;
    try {
        out->resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (Api().image_handle_get_metadata(handle, id, out->data()).code == heif_error_Ok) return true;
    out->clear();
    return false;
}

// The TIFF structure of the primary image's first EXIF block, which starts
// with the offset of the TIFF header past its own first 4 bytes.
bool ReadExifBlock(const heif_image_handle *handle, size_t limit, std::vector<uint8_t> *out) {
    heif_item_id id = 0;
    if (Api().image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return false;
    if (!ReadBlock(handle, id, limit, out) || out->size() < 4) return false;
    const uint8_t *b = out->data();
    const uint32_t skip = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (skip > out->size() - 4) {
        out->clear();
        return false;
    }
    out->erase(out->begin(), out->begin() + 4 + skip);
    return true;
}

// The primary image's embedded ICC profile, when it has one (colours
// described by nclx alone have none).
bool ReadProfile(const heif_image_handle *handle, size_t limit, std::vector<uint8_t> *out) {
    const heif_color_profile_type type = Api().image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return false;
    const size_t size = Api().image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > limit) return false;
    try {
        out->resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (Api().image_handle_get_raw_color_profile(handle, out->data()).code == heif_error_Ok) return true;
    out->clear();
    return false;
}

// Resolution from the primary image's EXIF block, when it has one.
void ReadExifResolution(const heif_image_handle *handle, size_t fileSize, ImageInfo *info) {
    std::vector<uint8_t> block;
    if (!ReadExifBlock(handle, fileSize < kMaxExifBytes ? fileSize : kMaxExifBytes, &block)) return;
    ExifInfo exif;
    if (ParseExif(block.data(), block.size(), &exif) && exif.hasResolution) {
        info->dpiX = exif.dpiX;
        info->dpiY = exif.dpiY;
    }
}

Result ReadHeader(ByteSource &src, ImageInfo *info) {
    if (!info) return BadHeader;
    Primary p;
    const Result opened = OpenPrimary(src, &p);
    if (opened != Ok) return opened;
    ImageInfo out;
    out.width = Api().image_handle_get_width(p.handle);
    out.height = Api().image_handle_get_height(p.handle);
    // HEVC's skipped coding units make a flat picture of any size in a few
    // bytes: a file is held to the pixel and side limits only, never to
    // its own size.
    if (!SizeAllowed(out.width, out.height)) return TooLarge;
    out.hasAlpha = Api().image_handle_has_alpha_channel(p.handle) != 0;
    ReadExifResolution(p.handle, size_t(src.FileSize()), &out);
    *info = out;
    return Ok;
}

}  // namespace

Result ReadHeifMetadata(ByteSource &src, Metadata *out) {
    if (!out) return BadHeader;
    *out = Metadata();
    Primary p;
    const Result opened = OpenPrimary(src, &p);
    if (opened != Ok) return opened;
    // Every block is part of the file, so none is larger than it.
    size_t budget = std::min<uint64_t>(src.FileSize(), kMaxKeptMetadataBytes);
    auto spent = [&budget](const std::vector<uint8_t> &block) { budget -= block.size(); };
    if (ReadProfile(p.handle, budget, &out->icc)) spent(out->icc);
    if (ReadExifBlock(p.handle, budget, &out->exif)) spent(out->exif);
    // XMP is the MIME block of type application/rdf+xml.
    const int count = Api().image_handle_get_number_of_metadata_blocks(p.handle, "mime");
    if (count > 0) {
        std::vector<heif_item_id> ids;
        try {
            ids.resize(size_t(count));
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
        const int listed = Api().image_handle_get_list_of_metadata_block_IDs(p.handle, "mime", ids.data(), count);
        for (int i = 0; i < listed && i < count; ++i) {
            const char *type = Api().image_handle_get_metadata_content_type(p.handle, ids[size_t(i)]);
            if (type && std::strcmp(type, "application/rdf+xml") == 0 &&
                ReadBlock(p.handle, ids[size_t(i)], budget, &out->xmp))
                break;
        }
    }
    return Ok;
}

namespace {

// Owns a decoded image.
struct Decoded {
    heif_image *image = nullptr;
    heif_decoding_options *options = nullptr;
    ~Decoded() {
        if (image) Api().image_release(image);
        if (options) Api().decoding_options_free(options);
    }
};

Result Decode(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    if (!out) return BadHeader;
    *out = Surface{};
    Primary p;
    const Result opened = OpenPrimary(src, &p);
    if (opened != Ok) return opened;
    const int width = Api().image_handle_get_width(p.handle), height = Api().image_handle_get_height(p.handle);
    if (!SizeAllowed(width, height)) return TooLarge;
    const bool alpha = Api().image_handle_has_alpha_channel(p.handle) != 0;

    Decoded d;
    d.options = Api().decoding_options_alloc();
    if (!d.options) return NoMemory;
    d.options->ignore_transformations = 0;
    d.options->convert_hdr_to_8bit = 1;
    const heif_error e = Api().decode_image(p.handle, &d.image, heif_colorspace_RGB,
                                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                           d.options);
    if (e.code != heif_error_Ok || !d.image) return ResultOf(e);
    int stride = 0;
    const uint8_t *plane = Api().image_get_plane_readonly(d.image, heif_channel_interleaved, &stride);
    const int w = Api().image_get_width(d.image, heif_channel_interleaved);
    const int h = Api().image_get_height(d.image, heif_channel_interleaved);
    const int bytesPerPixel = alpha ? 4 : 3;
    if (!plane || w != width || h != height || stride < 0 || size_t(stride) < size_t(w) * bytesPerPixel ||
        Api().image_get_bits_per_pixel(d.image, heif_channel_interleaved) != 8 * bytesPerPixel)
        return BadHeader;

    Surface s;
    const Result allocated =
        Surface::Allocate(w, h, alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &s);
    if (allocated != Ok) return allocated;
    const bool premultiplied = alpha && Api().image_is_premultiplied_alpha(d.image);
    for (int y = 0; y < h; ++y) {
        const uint8_t *in = plane + size_t(y) * size_t(stride);
        uint8_t *o = reinterpret_cast<uint8_t *>(s.row(y));
        for (int x = 0; x < w; ++x, in += bytesPerPixel, o += 4) {
            uint8_t a = alpha ? in[3] : 255;
            uint8_t r = in[0], g = in[1], b = in[2];
            if (premultiplied && a != 255) {
                if (a == 0) {
                    r = g = b = 0;
                } else {
                    auto un = [a](uint8_t c) { return uint8_t(c >= a ? 255 : (c * 255 + a / 2) / a); };
                    r = un(r), g = un(g), b = un(b);
                }
            }
            o[0] = b, o[1] = g, o[2] = r, o[3] = a;
        }
    }

    // An embedded ICC profile; colours described by nclx alone are taken as
    // libheif converts them.
    std::vector<uint8_t> icc;
    if (ReadProfile(p.handle, size_t(src.FileSize()), &icc))
        ConvertToSrgbUnlessKept(options.keepColours, s, icc.data(), icc.size());
    *out = std::move(s);
    return Ok;
}

// A HEIF file's primary image, at full size only: libheif has no
// reduced-size decoding.
class HeifDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.lossy = true;  // HEVC and AV1 pictures
        return lumetta::codec::ReadHeader(File(), &info_);
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return lumetta::codec::Decode(File(), info_, options, out);
    }
    Result OnReadMetadata(Metadata *out) override { return ReadHeifMetadata(File(), out); }
};

constexpr CodecOf<HeifDecoder> kCodec("heif", nullptr, Probe, HeifCutShort);

}  // namespace

const Codec &kHeifCodec = kCodec;

}  // namespace lumetta::codec
