// libFuzzer entry point for the metadata PNG, WebP and TIFF files hold:
// the input is read as each of the three. What a PNG file gives must come
// back the same once written into a PNG of its own and read again; what a
// WebP file gives, once added to a WebP bitstream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <webp/encode.h>

#include "codec/metadata.h"
#include "file_metadata.h"
#include "png_writer.h"
#include "tiff.h"

namespace {

using namespace lumetta::codec;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "container metadata: %s\n", what);
    std::abort();
}

Metadata Read(Result (*reader)(ByteSource &, Metadata *), const std::vector<uint8_t> &bytes) {
    ByteSource src;
    src.OpenMemory(bytes.data(), bytes.size());
    Metadata m;
    (void)reader(src, &m);
    return m;
}

Result ReadTiffPage(ByteSource &src, Metadata *out) { return lumetta::codec::tiff::ReadTiffMetadata(src, 0, out); }

bool SameTexts(const Metadata &a, const Metadata &b) {
    if (a.texts.size() != b.texts.size()) return false;
    for (size_t i = 0; i < a.texts.size(); ++i)
        if (a.texts[i].keyword != b.texts[i].keyword || a.texts[i].text != b.texts[i].text ||
            a.texts[i].language != b.texts[i].language ||
            a.texts[i].translatedKeyword != b.texts[i].translatedKeyword)
            return false;
    return true;
}

// A 1 x 1 WebP file, to add chunks to.
const std::vector<uint8_t> &SmallWebp() {
    static const std::vector<uint8_t> file = [] {
        const uint8_t rgb[3] = {10, 20, 30};
        uint8_t *out = nullptr;
        const size_t n = WebPEncodeLosslessRGB(rgb, 1, 1, 3, &out);
        std::vector<uint8_t> bytes(out, out + n);
        WebPFree(out);
        return bytes;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);  // exactly sized, so overreads show
    (void)Read(ReadTiffPage, bytes);

    const Metadata png = Read(ReadPngMetadata, bytes);
    Surface pixel;
    if (Surface::Allocate(1, 1, PixelLayout::Opaque24, &pixel) != Code::Ok) return 0;
    EncodeOptions options;
    options.metadata = &png;
    std::vector<uint8_t> file;
    if (png::Encode(pixel, 96, 96, options, &file) == Code::Ok) {
        const Metadata again = Read(ReadPngMetadata, file);
        // Only a profile that describes RGB pixels is written; text a PNG
        // can't hold is left out, so only what was written is compared.
        if (again.exif != png.exif || again.xmp != png.xmp) Fail("PNG blocks differ once written");
        if (!again.icc.empty() && again.icc != png.icc) Fail("a PNG profile differs once written");
        if (again.texts.size() == png.texts.size() && !SameTexts(again, png)) Fail("PNG text differs once written");
    }

    const Metadata webp = Read(ReadWebpMetadata, bytes);
    std::vector<uint8_t> added;
    if (AddWebpMetadata(SmallWebp(), webp, &added) == Code::Ok) {
        const Metadata again = Read(ReadWebpMetadata, added);
        if (again.exif != webp.exif || again.xmp != webp.xmp) Fail("WebP blocks differ once added");
    }
    return 0;
}
