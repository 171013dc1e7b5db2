// The HEIF decoder (HEIC and AVIF) against files made here with libheif's
// own encoders (x265 and aom): sizes, alpha, the rotation and mirroring
// boxes, EXIF resolution, ICC profiles, and damaged files.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/codecs.h"
#include "codecs/file_metadata.h"
#include "icc_test_util.h"
#include "operations/operations.h"
#include "metadata_blocks.h"
#include "support/files.h"

using lumetta::codec::Code;

using namespace lumetta::engine;
using lumetta::codec::kHeifCodec;
using namespace lumetta::test;
using Gdiplus::Ok;

namespace {

using Bytes = std::vector<uint8_t>;

// What EncodeHeif puts in a test file. The defaults give an upright HEVC image, and a block left
// empty is not written at all.
struct HeifFileOptions {
    heif_compression_format format = heif_compression_HEVC;
    // Recorded in the file as rotation and mirror boxes. The pixels handed to the encoder stay as
    // they were drawn.
    heif_orientation orientation = heif_orientation_normal;
    Bytes exif;  // TIFF structure, added as the image's EXIF block
    Bytes icc;
    Bytes xmp;
};

// Write callback for heif_context_write, whose last argument comes back here as `out`. It adds to
// the end of the vector, so the output is complete whether libheif hands it over in one piece or
// several.
heif_error Append(heif_context *, const void *data, size_t size, void *out) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    static_cast<Bytes *>(out)->insert(static_cast<Bytes *>(out)->end(), p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// A HEIF file of the surface (alpha kept when it has any), at high quality.
Bytes EncodeHeif(const Surface &s, const HeifFileOptions &o) {
    heif_init(nullptr);
    const bool alpha = !s.opaque_format();
    Bytes file;
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    heif_image_handle *handle = nullptr;
    heif_encoding_options *options = heif_encoding_options_alloc();
    // The steps short-circuit: if one fails, the rest is skipped, `file` stays empty and control
    // falls through to the releases below. Callers take an empty result as failure.
    if (heif_context_get_encoder_for_format(ctx, o.format, &encoder).code == heif_error_Ok &&
        heif_image_create(s.width, s.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image)
                .code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, s.width, s.height, 8).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 95);
        // The two encoders name their speed setting differently: "speed" for AV1, "preset" for
        // HEVC. Both are set to fast values, as the tests encode many small pictures.
        heif_encoder_set_parameter(encoder, o.format == heif_compression_AV1 ? "speed" : "preset",
                                   o.format == heif_compression_AV1 ? "8" : "ultrafast");
        // Full-resolution chroma keeps the block colours close to the source in HEVC files.
        if (o.format == heif_compression_HEVC) heif_encoder_set_parameter(encoder, "chroma", "444");
        int stride = 0;
        // The plane's rows may be padded, so the copy below steps by `stride` and not by width
        // times bytes per pixel.
        uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        const Bytes rgba = ToRgba(s);
        // ToRgba gives four bytes per pixel, while an opaque image takes three, so the alpha byte
        // is dropped on the way. For x = 2 in the first row of an opaque picture, bytes 8 to 10 of
        // the source go to offset 6 of the plane.
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                std::memcpy(plane + size_t(y) * stride + size_t(x) * (alpha ? 4 : 3),
                            &rgba[(size_t(y) * s.width + x) * 4], alpha ? 4 : 3);
        // The profile belongs to the image and has to be set before encoding. EXIF and XMP attach
        // to the handle that encoding returns, so they come after it, but still before the file is
        // written.
        if (!o.icc.empty()) heif_image_set_raw_color_profile(image, "prof", o.icc.data(), o.icc.size());
        options->image_orientation = o.orientation;
        if (heif_context_encode_image(ctx, image, encoder, options, &handle).code == heif_error_Ok) {
            if (!o.exif.empty()) heif_context_add_exif_metadata(ctx, handle, o.exif.data(), int(o.exif.size()));
            if (!o.xmp.empty()) heif_context_add_XMP_metadata(ctx, handle, o.xmp.data(), int(o.xmp.size()));
            heif_writer writer = {1, Append};
            // A write that fails part way may already have appended bytes. Clearing them keeps the
            // rule that failure means an empty vector.
            if (heif_context_write(ctx, &writer, &file).code != heif_error_Ok) file.clear();
        }
    }
    // Reached on success and failure alike. The pointers start as null, so what was never created
    // is skipped.
    heif_encoding_options_free(options);
    if (handle) heif_image_handle_release(handle);
    if (image) heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(ctx);
    return file;
}

// Blocks of clearly different colours split off-centre (no symmetry), each
// pixel with whether it lies near a block edge, where lossy coding and
// chroma subsampling blur.
struct Picture {
    Surface pixels;
    // One flag per stored pixel, row by row: pixel (x, y) is at y * width + x.
    std::vector<bool> nearEdge;
};

// Splits the picture at 5/8 of its width and 3/8 of its height, so no turn or mirroring maps it
// onto itself. At 40x24 the split is at x = 25 and y = 9, which leaves columns 2-21 and 29-37 and
// rows 2-5 and 13-21 to compare, some in each of the four blocks.
Picture Blocks(int w, int h, bool alpha) {
    Picture p;
    EXPECT_EQ(Surface::Allocate(w, h, alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &p.pixels),
              Code::Ok);
    const int sx = w * 5 / 8, sy = h * 3 / 8;
    static const uint32_t kColours[4] = {0xFFE02010u, 0xFF10C040u, 0xFF2040E0u, 0xFFF0F0F0u};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Bit 0 of the index means right of the split, bit 1 below it: at 40x24, pixel (30, 4)
            // takes colour 1 and (30, 15) colour 3.
            uint32_t c = kColours[(x >= sx ? 1 : 0) + (y >= sy ? 2 : 0)];
            // The right part becomes half transparent with its colour values unchanged (0xFF10C040
            // turns into 0x8010C040), while the left part stays opaque. A 1x1 picture has its
            // split at 0, so its single pixel is half transparent too.
            if (alpha && x >= sx) c = (c & 0xFFFFFFu) | 0x80000000u;
            p.pixels.row(y)[x] = c;
            p.nearEdge.push_back(std::abs(x - sx) < 4 || std::abs(y - sy) < 4 || x < 2 || y < 2 || x >= w - 2 ||
                                 y >= h - 2);
        }
    return p;
}

// Where displayed pixel (x, y) comes from in the stored image, for each EXIF
// orientation (w, h: stored size).
void StoredPoint(int orientation, int w, int h, int x, int y, int *sx, int *sy) {
    // For 5 to 8 the displayed picture is h wide and w high, so x runs up to h - 1 and y up to w -
    // 1. With orientation 6 and a stored size of 40x24, displayed (0, 0) comes from stored (0,
    // 23), the bottom left corner, and displayed (23, 0) from stored (0, 0): a quarter turn
    // clockwise.
    switch (orientation) {
        case 2: *sx = w - 1 - x, *sy = y; break;
        case 3: *sx = w - 1 - x, *sy = h - 1 - y; break;
        case 4: *sx = x, *sy = h - 1 - y; break;
        case 5: *sx = y, *sy = x; break;
        case 6: *sx = y, *sy = h - 1 - x; break;
        case 7: *sx = w - 1 - y, *sy = h - 1 - x; break;
        case 8: *sx = w - 1 - y, *sy = x; break;
        default: *sx = x, *sy = y; break;
    }
}

// "" when the decoded surface shows the picture turned by the orientation,
// within `tolerance` away from block edges.
std::string CompareDisplayed(const Surface &got, const Picture &p, int orientation, int tolerance) {
    const int w = p.pixels.width, h = p.pixels.height;
    const bool swaps = orientation >= 5;
    // The size has to match before the pixel loop runs, because StoredPoint gives coordinates
    // inside the stored picture just for displayed points within these bounds.
    if (got.width != (swaps ? h : w) || got.height != (swaps ? w : h))
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            int sx = 0, sy = 0;
            StoredPoint(orientation, w, h, x, y, &sx, &sy);
            // The flags describe the stored picture, so they are looked up at the mapped point and
            // not at (x, y).
            if (p.nearEdge[size_t(sy) * w + sx]) continue;
            const uint32_t a = got.row(y)[x], b = p.pixels.row(sy)[sx];
            // Goes through all four bytes, alpha included, so an opaque decode must also carry a
            // top byte near 0xFF. The first difference beyond the tolerance ends the comparison
            // and is reported.
            for (int shift = 0; shift < 32; shift += 8)
                if (std::abs(int(a >> shift & 255) - int(b >> shift & 255)) > tolerance) {
                    char buf[120];
                    std::snprintf(buf, sizeof buf, "pixel (%d,%d): %08X, expected %08X", x, y, a, b);
                    return buf;
                }
        }
    return "";
}

struct Format {
    const char *name;
    heif_compression_format format;
};
const Format kFormats[] = {{"HEIC", heif_compression_HEVC}, {"AVIF", heif_compression_AV1}};

TEST(HeifCodec, DecodesHeicAndAvifOpaqueAndWithAlphaAtOddSizes) {
    // In the four small sizes each pixel counts as near an edge, so they check dimensions, alpha
    // and status codes. Colours are compared at 64x48, where the blocks have an interior.
    const int sizes[][2] = {{1, 1}, {7, 1}, {3, 3}, {17, 5}, {64, 48}};
    for (const Format &f : kFormats)
        for (bool alpha : {false, true})
            for (const auto &size : sizes) {
                SCOPED_TRACE(std::string(f.name) + (alpha ? " alpha " : " ") + std::to_string(size[0]) + "x" +
                             std::to_string(size[1]));
                const Picture p = Blocks(size[0], size[1], alpha);
                HeifFileOptions o;
                o.format = f.format;
                const Bytes file = EncodeHeif(p.pixels, o);
                ASSERT_FALSE(file.empty());
                const Decoded d = DecodeBytes(kHeifCodec, file);
                EXPECT_TRUE(d.probed);
                ASSERT_EQ(d.header, Code::Ok);
                EXPECT_EQ(d.info.width, size[0]);
                EXPECT_EQ(d.info.height, size[1]);
                EXPECT_EQ(d.info.hasAlpha, alpha);
                EXPECT_EQ(d.info.orientation, 1);
                // The file has no EXIF block to give a resolution, so 96 is expected as the
                // default.
                EXPECT_FLOAT_EQ(d.info.dpiX, 96.0f);
                ASSERT_EQ(d.decode, Code::Ok);
                EXPECT_EQ(d.pixels.opaque_format(), !alpha);
                EXPECT_EQ(CompareDisplayed(d.pixels, p, 1, 10), "");
            }
}

TEST(HeifCodec, RotationAndMirrorBoxesAreAppliedAndTheDisplayedSizeReported) {
    // Width and height differ, so a missing swap in orientations 5 to 8 shows in the reported
    // size.
    const Picture p = Blocks(40, 24, false);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        HeifFileOptions o;
        // libheif numbers its orientations 1 to 8 as EXIF does, so the same number serves the
        // encoder here and StoredPoint in the comparison.
        o.orientation = heif_orientation(orientation);
        const Decoded d = DecodeBytes(kHeifCodec, EncodeHeif(p.pixels, o));
        ASSERT_EQ(d.header, Code::Ok);
        const bool swaps = orientation >= 5;
        EXPECT_EQ(d.info.width, swaps ? 24 : 40);
        EXPECT_EQ(d.info.height, swaps ? 40 : 24);
        EXPECT_EQ(d.info.orientation, 1);  // already in the pixels
        ASSERT_EQ(d.decode, Code::Ok);
        EXPECT_EQ(CompareDisplayed(d.pixels, p, orientation, 10), "");
    }
}

TEST(HeifCodec, ExifBlockGivesTheResolution) {
    HeifFileOptions o;
    o.exif = ExifResolution();
    const Decoded d = DecodeBytes(kHeifCodec, EncodeHeif(Blocks(16, 16, false).pixels, o));
    ASSERT_EQ(d.header, Code::Ok);
    // The two axes differ, so swapped values would be noticed.
    EXPECT_FLOAT_EQ(d.info.dpiX, 300.0f);
    EXPECT_FLOAT_EQ(d.info.dpiY, 150.0f);
    EXPECT_EQ(d.info.orientation, 1);
}

// What a save keeps of the file: the EXIF block without its offset word,
// the XMP packet and the profile, as libheif stored them.
TEST(HeifCodec, MetadataBlocksAndProfileAreRead) {
    HeifFileOptions o;
    o.exif = ExifResolution();
    o.icc = LinearSrgbProfile();
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    o.xmp.assign(xmp.begin(), xmp.end());
    const Bytes file = EncodeHeif(Blocks(16, 16, false).pixels, o);
    lumetta::codec::ByteSource src;
    src.OpenMemory(file.data(), file.size());
    lumetta::codec::Metadata m;
    ASSERT_EQ(lumetta::codec::ReadHeifMetadata(src, &m), Code::Ok);
    EXPECT_EQ(m.exif, o.exif);
    EXPECT_EQ(m.icc, o.icc);
    EXPECT_EQ(m.xmp, o.xmp);
}

TEST(HeifCodec, IccProfileIsConvertedToSrgb) {
    HeifFileOptions o;
    o.icc = LinearSrgbProfile();  // mid grey 128 is sRGB ~188

    Surface grey;
    ASSERT_EQ(Surface::Allocate(16, 16, PixelLayout::Opaque24, &grey), Code::Ok);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) grey.row(y)[x] = 0xFF808080u;
    const Bytes file = EncodeHeif(grey, o);
    const Decoded d = DecodeBytes(kHeifCodec, file);
    ASSERT_EQ(d.decode, Code::Ok);
    // Looks at blue, green and red and leaves alpha out. The picture is flat, so one pixel in the
    // middle stands for the whole. Linear 128/255 is about 0.502, which the sRGB curve raises to
    // about 0.737, or 188.
    for (int shift = 0; shift < 24; shift += 8) EXPECT_NEAR(int(d.pixels.row(8)[8] >> shift) & 255, 188, 4);
    // A decode for the image's own save keeps the stored values.
    std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(kHeifCodec, file);
    ASSERT_NE(decoder, nullptr);
    // Set before Decode. The file is the same as above, so the difference between 188 and 128
    // comes from the colour conversion alone.
    decoder->KeepColours(true);
    Surface kept;
    ASSERT_EQ(decoder->Decode(lumetta::codec::DecodeOptions{}, &kept), Code::Ok);
    for (int shift = 0; shift < 24; shift += 8) EXPECT_NEAR(int(kept.row(8)[8] >> shift) & 255, 128, 4);
}

TEST(HeifCodec, TenBitHeicComesOutAsEightBit) {
    // A flat 10-bit 4:2:0 picture (HDR phones write these): luma 800 of
    // 1023 with neutral chroma is grey 200 in 8 bits.
    heif_init(nullptr);
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(encoder, 90);
    ASSERT_EQ(heif_image_create(32, 16, heif_colorspace_YCbCr, heif_chroma_420, &image).code, heif_error_Ok);
    // 4:2:0 halves the chroma planes both ways, 16x8 for a 32x16 picture. 512 is the middle of the
    // 10-bit range, meaning no colour.
    const struct {
        heif_channel channel;
        int w, h, value;
    } planes[] = {{heif_channel_Y, 32, 16, 800}, {heif_channel_Cb, 16, 8, 512}, {heif_channel_Cr, 16, 8, 512}};
    for (const auto &p : planes) {
        ASSERT_EQ(heif_image_add_plane(image, p.channel, p.w, p.h, 10).code, heif_error_Ok);
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, p.channel, &stride);
        // Ten-bit samples take two bytes each, but the stride counts bytes, so the row offset is
        // added before the cast to uint16_t.
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x) reinterpret_cast<uint16_t *>(plane + size_t(y) * stride)[x] = uint16_t(p.value);
    }
    Bytes file;
    // Default options are enough here, and no handle is asked for, as no metadata is attached.
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    heif_writer writer = {1, Append};
    ASSERT_EQ(heif_context_write(ctx, &writer, &file).code, heif_error_Ok);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);

    const Decoded d = DecodeBytes(kHeifCodec, file);
    ASSERT_EQ(d.decode, Code::Ok);
    ASSERT_EQ(d.pixels.width, 32);
    // 800 / 1023 * 255 is about 199. Taken as limited range, the same luma would come out near
    // 214, outside the tolerance.
    for (int shift = 0; shift < 24; shift += 8) EXPECT_NEAR(int(d.pixels.row(8)[8] >> shift) & 255, 200, 3);
}

TEST(HeifCodec, DamagedFilesFailCleanly) {
    HeifFileOptions o;
    const Bytes file = EncodeHeif(Blocks(33, 17, true).pixels, o);
    // An empty file would leave the prefix loop with nothing to do and make the modulo below
    // divide by zero.
    ASSERT_FALSE(file.empty());
    // Every prefix (in steps, the files are a few kilobytes) and a run of
    // single-byte changes: no crash, and what decodes has the header's size.
    auto check = [](const Bytes &bytes) {
        // An error from the header or the decode is an acceptable outcome. Sizes are compared when
        // the header was read and the decode delivered pixels.
        const Decoded d = DecodeBytes(kHeifCodec, bytes);
        if (d.header == Code::Ok && d.decode.delivered()) {
            EXPECT_EQ(d.pixels.width, d.info.width);
            EXPECT_EQ(d.pixels.height, d.info.height);
        }
    };
    // Starts with the empty file and stops short of the whole one.
    for (size_t n = 0; n < file.size(); n += 7) check(Bytes(file.begin(), file.begin() + long(n)));
    // A fixed seed gives the same 300 changes on each run, so a failure can be repeated.
    uint32_t state = 12345;
    for (int i = 0; i < 300; ++i) {
        Bytes bad = file;
        state = state * 1664525u + 1013904223u;
        // The value XORed in lies between 1 and 255 and is never 0, so the chosen byte really
        // changes. Each round starts from a fresh copy, so damage does not add up.
        bad[(state >> 8) % bad.size()] ^= uint8_t(1 + (state >> 24) % 255);
        check(bad);
    }
}

TEST(HeifCodec, ProbeWantsAHeifBrandInTheFileTypeBox) {
    auto ftyp = [](const char *major, const char *compatible) {
        // The length is passed because the text begins with zero bytes, which would otherwise end
        // it at once. The literal is split in two so that the "f" of "ftyp" is not read as another
        // hex digit of \x18.
        std::string box("\0\0\0\x18"
                        "ftyp",
                        8);
        // Major brand, four bytes of minor version, then two compatible brands: 8 + 4 + 4 + 4 + 4
        // = 24 bytes, the 0x18 in the size field. The last brand is "isom" in all cases, so the
        // refused ones also show that it is not enough by itself.
        box.append(major, 4).append(4, '\0').append(compatible, 4).append("isom");
        return Bytes(box.begin(), box.end());
    };
    // An accepted brand may stand in either place: "isom" with a compatible "avif" passes, "isom"
    // with "mp41" does not.
    struct Case {
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {ftyp("heic", "mif1"), true}, {ftyp("avif", "mif1"), true}, {ftyp("mif1", "heic"), true},
        {ftyp("msf1", "avis"), true}, {ftyp("isom", "avif"), true}, {ftyp("heix", "isom"), true},
        {ftyp("isom", "mp41"), false}, {ftyp("qt  ", "qt  "), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kHeifCodec.Probe(c.bytes.data(), c.bytes.size()), c.accepted)
            << std::string(c.bytes.begin() + 8, c.bytes.begin() + 12);
    }
    Bytes notFtyp = ftyp("heic", "mif1");
    // The brands stay valid and the box type no longer reads "ftyp", so a probe that looked at
    // brands alone would fail here.
    notFtyp[4] = 'm';
    EXPECT_FALSE(kHeifCodec.Probe(notFtyp.data(), notFtyp.size()));
    EXPECT_FALSE(kHeifCodec.Probe(notFtyp.data(), 10));
}

}  // namespace

namespace {

// A HEIF photograph copied to PNG and to TIFF (the operation behind the
// export) keeps its camera's EXIF
// (upright), read back by exiftool, and its profile with the stored
// colours, read back by our own readers.
TEST(HeifCodec, CopiedToPngAndTiffKeepsItsExifAndProfile) {
    HeifFileOptions o;
    o.exif = CameraExif(true, true);
    o.icc = LinearSrgbProfile();
    Surface grey;
    ASSERT_EQ(Surface::Allocate(32, 32, PixelLayout::Opaque24, &grey), Code::Ok);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) grey.row(y)[x] = 0xFF808080u;
    TempDir dir;
    const std::string source = dir / "photo.heic";
    const Bytes file = EncodeHeif(grey, o);
    WriteBytes(source, std::string(file.begin(), file.end()));
    for (const char *name : {"copy.png", "copy.tif"}) {
        SCOPED_TRACE(name);
        const std::string target = dir / name;
        ASSERT_EQ(lumetta::ops::CopyImageEx(U16(source), U16(target)), 1);
        const Bytes written = ReadBytes(target);
        // The part of the name from the dot on, ".png" or ".tif", is passed along as the file
        // extension.
        const std::string lines = Exiftool(written, std::strchr(name, '.'));
        for (const char *line : {"[IFD0] Make: Maker Corp", "[IFD0] Orientation: 1",
                                 "[ExifIFD] DateTimeOriginal: 2026:05:06 07:08:09", "[GPS] GPSLatitudeRef: N"})
            EXPECT_TRUE(Has(lines, line)) << line << "\n" << lines;
        const lumetta::codec::Codec &codec = std::strstr(name, ".png") ? lumetta::codec::kPngCodec
                                                                      : lumetta::codec::kTiffCodec;
        std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(codec, written);
        ASSERT_NE(decoder, nullptr);
        lumetta::codec::Metadata m;
        ASSERT_EQ(decoder->ReadMetadata(&m), Code::Ok);
        // The profile and the pixel values have to be kept together. Converted pixels with the old
        // profile still attached would have their colours changed a second time by a reader that
        // applies it.
        EXPECT_EQ(m.icc, o.icc);
        decoder->KeepColours(true);
        Surface kept;
        ASSERT_EQ(decoder->Decode(lumetta::codec::DecodeOptions{}, &kept), Code::Ok);
        // One channel is enough, as the source is a flat grey. Values converted to sRGB would be
        // near 188 instead.
        EXPECT_NEAR(int(kept.row(16)[16] & 0xFF), 128, 4) << "the stored values, not converted";
    }
}

}  // namespace
