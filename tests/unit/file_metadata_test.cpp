// Metadata in PNG, TIFF and WebP files: what the writers put, read back by
// the format's own library (libpng, libtiff, libwebp's demuxer) and by our
// readers; text and blocks wherever the file holds them; damaged files.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "codecs/exif.h"
#include "codecs/file_metadata.h"
#include "codecs/png_writer.h"
#include "codecs/tiff.h"
#include "icc_test_util.h"
#include "support/files.h"
#include "support/png_chunks.h"

using namespace lumetta::test;
using lumetta::codec::ByteSource;
using lumetta::codec::EncodeOptions;
using lumetta::codec::Metadata;
using lumetta::codec::TextEntry;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies by the string's own length, so a NUL inside it survives. The tests below rely on this for
// the NUL between a PNG keyword and its text.
Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An EXIF block in either byte order: Make and Model in its first
// directory, which points to an EXIF directory (DateTimeOriginal) and a
// GPS directory (GPSLatitudeRef).
Bytes SmallExif(bool big = false) {
    // Offsets are written as constants, so the layout must stay fixed. The header takes 8 bytes;
    // the first directory takes 2 + 4 * 12 + 4 = 54 and ends at 62. The strings and one padding
    // byte reach 76, the EXIF directory's 18 bytes reach 94, and its 20-byte date ends at 114.
    // Adding an entry or changing a string's length moves every offset after it.
    Bytes b;
    // The cast keeps the low byte, so 0x8769 goes out as 69 87 in little-endian order and as 87 69
    // in big-endian.
    auto u16 = [&](uint32_t v) {
        const uint8_t x[2] = {uint8_t(big ? v >> 8 : v), uint8_t(big ? v : v >> 8)};
        b.insert(b.end(), x, x + 2);
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big ? 24 - 8 * i : 8 * i)));
    };
    // One 12-byte directory entry of type 2 (ASCII). The count includes the terminating NUL, so
    // "Maker" counts 6, and the offset is measured from the start of the block.
    auto ascii = [&](uint16_t tag, uint32_t count, uint32_t offset) { u16(tag), u16(2), u32(count), u32(offset); };
    auto text = [&](const char *s) { b.insert(b.end(), s, s + std::strlen(s) + 1); };
    b.insert(b.end(), {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I')});
    u16(42), u32(8);
    u16(4);  // the first directory, at 8
    ascii(271, 6, 62);
    ascii(272, 7, 68);
    u16(0x8769), u16(4), u32(1), u32(76);
    u16(0x8825), u16(4), u32(1), u32(114);
    u32(0);
    text("Maker"), text("Cam 12"), b.push_back(0);  // to 76
    u16(1), ascii(0x9003, 20, 94), u32(0);          // the EXIF directory
    text("2024:01:02 03:04:05");                     // to 114
    u16(1), u16(1), u16(2), u32(2);                  // the GPS directory: "N" in the entry
    // A value of four bytes or fewer sits in the entry itself, where an offset would otherwise go.
    // It is written as bytes because text is left-aligned there in both byte orders; passing it
    // through u32 would reverse it in one of them.
    b.insert(b.end(), {'N', 0, 0, 0});
    u32(0);
    return b;
}

// Strings are held as UTF-8 whatever chunk they end up in. IPTC stays empty here; the TIFF test
// sets its own.
Metadata Sample() {
    Metadata m;
    m.exif = SmallExif();
    m.icc = LinearSrgbProfile();
    m.xmp = ToBytes("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>");
    m.texts = {{"Title", "Caf\xC3\xA9 at noon", "", ""},          // Latin-1: tEXt
               {"Comment", std::string(3000, 'z'), "", ""},        // long Latin-1: zTXt
               {"Description", "\xE6\x9D\xB1\xE4\xBA\xAC", "ja", "\xE8\xAA\xAC\xE6\x98\x8E"}};  // iTXt
    return m;
}

// EXPECT is used because ASSERT needs a function returning void. After a failed read the caller
// still gets whatever was filled in, so the comparisons that follow fail as well.
Metadata ReadPng(const Bytes &file) {
    ByteSource src;
    src.OpenMemory(file.data(), file.size());
    Metadata m;
    EXPECT_EQ(ReadPngMetadata(src, &m), Code::Ok);
    return m;
}

// Texts and IPTC are left to the callers, since not every format here is checked for them.
void ExpectSameBlocks(const Metadata &got, const Metadata &want) {
    EXPECT_EQ(got.exif, want.exif);
    EXPECT_EQ(got.icc, want.icc);
    EXPECT_EQ(got.xmp, want.xmp);
}

// Holds copies, because libpng frees its own profile, EXIF and text memory together with the read
// structures.
struct LibpngRead {
    Bytes icc, exif;
    std::vector<std::pair<std::string, std::string>> texts;
};

// What libpng reads of a file, through its own text, profile and EXIF calls.
LibpngRead ReadWithLibpng(const Bytes &file) {
    LibpngRead r;
    png_image probe{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Starts past the 8-byte PNG signature, to match png_set_sig_bytes below, which tells libpng
    // those bytes are already consumed. The two must agree, or libpng would look for the first
    // chunk in the wrong place.
    struct Reader {
        const Bytes *file;
        size_t at = 8;
    } reader{&file};
    // A libpng error jumps back here with a non-zero value. The block is then skipped, the
    // structures are still destroyed, and the result holds what was copied before the error, so a
    // rejected file shows up as missing data in the caller's comparison.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, size_t n) {
            auto *rd = static_cast<Reader *>(png_get_io_ptr(p));
            // png_error does not return, so the copy below runs only when all n bytes are there.
            if (rd->at + n > rd->file->size()) png_error(p, "short");
            std::memcpy(out, rd->file->data() + rd->at, n);
            rd->at += n;
        });
        png_set_sig_bytes(png, 8);
        // Reads through to IEND, so the calls below also see chunks placed after the image data.
        png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        png_charp name = nullptr;
        int method = 0;
        png_bytep profile = nullptr;
        png_uint_32 length = 0;
        if (png_get_iCCP(png, info, &name, &method, &profile, &length)) r.icc.assign(profile, profile + length);
        png_bytep exif = nullptr;
        png_uint_32 exifLength = 0;
        if (png_get_eXIf_1(png, info, &exifLength, &exif)) r.exif.assign(exif, exif + exifLength);
        png_textp text = nullptr;
        int count = 0;
        png_get_text(png, info, &text, &count);
        for (int i = 0; i < count; ++i) r.texts.push_back({text[i].key, text[i].text});
    }
    png_destroy_read_struct(&png, &info, nullptr);
    (void)probe;
    return r;
}

// The picture and the other arguments are the same in each call, so two results can differ only
// through the metadata.
Bytes EncodePng(const Metadata &m) {
    EncodeOptions options;
    options.metadata = &m;
    Bytes file;
    EXPECT_EQ(lumetta::codec::png::Encode(TestPicture(9, 7, false, 3), 96, 96, options, &file), Code::Ok);
    return file;
}

// Two independent checks of one file: libpng shows that the chunks are valid for other programs,
// and our reader shows that the round trip loses nothing.
TEST(FileMetadata, PngChunksWrittenAreWhatLibpngAndOurReaderRead) {
    const Metadata m = Sample();
    const Bytes file = EncodePng(m);
    const LibpngRead lib = ReadWithLibpng(file);
    EXPECT_EQ(lib.icc, m.icc);
    EXPECT_EQ(lib.exif, m.exif);
    // libpng gives tEXt and zTXt in Latin-1, iTXt in UTF-8.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"XML:com.adobe.xmp", std::string(m.xmp.begin(), m.xmp.end())},
        {"Title", "Caf\xE9 at noon"},
        {"Comment", std::string(3000, 'z')},
        {"Description", m.texts[2].text}};
    // Vector equality also fixes the order: the XMP packet, stored as an iTXt text under its
    // reserved keyword, comes first, then the texts as given.
    EXPECT_EQ(lib.texts, texts);

    const Metadata back = ReadPng(file);
    ExpectSameBlocks(back, m);
    // Three, where libpng reports four: our reader hands the XMP packet back as a block and not as
    // a text entry. The assertion also guards the indexing below.
    ASSERT_EQ(back.texts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.texts[i].keyword, m.texts[i].keyword);
        EXPECT_EQ(back.texts[i].text, m.texts[i].text);
        EXPECT_EQ(back.texts[i].language, m.texts[i].language);
        EXPECT_EQ(back.texts[i].translatedKeyword, m.texts[i].translatedKeyword);
    }
    // A profile that can't describe RGB pixels is left out.
    Metadata grey;
    grey.icc = m.icc;
    // An ICC header keeps its colour space signature in the four bytes from 16, so the rest of the
    // profile stays as it was.
    std::memcpy(grey.icc.data() + 16, "GRAY", 4);
    EXPECT_TRUE(ReadWithLibpng(EncodePng(grey)).icc.empty());
    // No metadata, no chunks: the file is the one written without any.
    Metadata none;
    EXPECT_EQ(EncodePng(none), EncodePng(Metadata()));
}

// Text after the image data is read; chunks with a bad CRC or keywords a
// PNG can't hold are left out.
TEST(FileMetadata, PngTextAfterTheImageDataAndDamagedChunks) {
    Bytes file = EncodePng(Metadata());
    // An empty chunk takes 12 bytes: length, type and CRC of four bytes each. Cutting it off lets
    // the chunks below follow the image data, and a new IEND closes the file again.
    file.resize(file.size() - 12);  // IEND
    // The explicit length is needed because the literal contains a NUL: 6 + 1 + 3 = 10. Without it
    // the string would stop after "Author".
    Chunk(file, "tEXt", ToBytes(std::string("Author\0Ann", 10)));
    Bytes bad;
    Chunk(bad, "tEXt", ToBytes(std::string("Source\0Lost", 11)));
    // The last byte belongs to the CRC. Keyword and text stay well formed, so the checksum is the
    // one reason to drop this chunk.
    bad[bad.size() - 1] ^= 1;
    file.insert(file.end(), bad.begin(), bad.end());
    Chunk(file, "eXIf", [] {
        Bytes e = ToBytes(std::string("Exif\0\0", 6));
        const Bytes exif = SmallExif();
        e.insert(e.end(), exif.begin(), exif.end());
        return e;
    }());
    Chunk(file, "IEND", {});
    const Metadata m = ReadPng(file);
    // The EXIF chunk stands after the damaged one, so the checks here also show that the reader
    // steps over a bad chunk and goes on.
    ASSERT_EQ(m.texts.size(), 1u);
    EXPECT_EQ(m.texts[0].keyword, "Author");
    EXPECT_EQ(m.texts[0].text, "Ann");
    EXPECT_EQ(m.exif, SmallExif()) << "JPEG's identifier in front of the block is taken off";

    // Millions of tiny text chunks cost no more than the budget of kept
    // metadata, their entries' bookkeeping counted.
    Bytes many = EncodePng(Metadata());
    many.resize(many.size() - 12);
    Bytes tiny;
    // A one-letter keyword with empty text: two bytes of data, yet each kept one costs a whole
    // TextEntry.
    Chunk(tiny, "tEXt", {'k', 0});
    // The division gives how many bare entries fit the budget; 1000 more make sure that the limit
    // is reached before the chunks run out.
    const size_t count = lumetta::codec::kMaxKeptMetadataBytes / sizeof(TextEntry) + 1000;
    many.reserve(many.size() + count * tiny.size() + 12);
    for (size_t i = 0; i < count; ++i) many.insert(many.end(), tiny.begin(), tiny.end());
    Chunk(many, "IEND", {});
    const size_t kept = ReadPng(many).texts.size();
    // Reaching the budget must not discard what was already kept, so some entries have to remain.
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept * sizeof(TextEntry), lumetta::codec::kMaxKeptMetadataBytes);

    Metadata odd;
    // PNG keywords are 1 to 79 bytes long and may not begin with a space; these have 0 bytes, 80
    // bytes and a leading space.
    odd.texts = {{"", "no keyword", "", ""}, {std::string(80, 'k'), "too long", "", ""}, {" lead", "space", "", ""}};
    EXPECT_TRUE(ReadPng(EncodePng(odd)).texts.empty());
}

TEST(FileMetadata, TiffFieldsWrittenAreWhatLibtiffAndOurReaderRead) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian EXIF" : "little-endian EXIF");
    Metadata m = Sample();
    // The strings expected below are the same for both orders. Counts and offsets in the block
    // make sense only when read in the block's own order, so the writer has to honour its byte
    // order mark.
    m.exif = SmallExif(big);
    m.iptc = {0x1C, 2, 120, 0, 5, 'h', 'e', 'l', 'l', 'o'};
    EncodeOptions options;
    options.metadata = &m;
    Bytes file;
    ASSERT_EQ(lumetta::codec::tiff::EncodeTiff(TestPicture(9, 7, false, 3), 96, 96, options, &file), Code::Ok);

    const std::string path = ::testing::TempDir() + "/metadata.tif";
    WriteBytes(path, std::string(file.begin(), file.end()));
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // Reads from whichever directory is current in t, so the same lambda serves the main, EXIF and
    // GPS directories. The string belongs to libtiff and is copied; a missing field gives an empty
    // string.
    auto text = [t](uint32_t tag) {
        char *s = nullptr;
        return TIFFGetField(t, tag, &s) && s ? std::string(s) : std::string();
    };
    EXPECT_EQ(text(TIFFTAG_MAKE), "Maker");
    EXPECT_EQ(text(TIFFTAG_MODEL), "Cam 12");
    EXPECT_EQ(text(TIFFTAG_IMAGEDESCRIPTION), m.texts[2].text) << "from the text entry of the same meaning";
    uint32_t n = 0;
    void *p = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &p));
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n), m.icc);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &p));
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n), m.xmp);
    // Both offsets are fetched while the main directory is current. Reading the EXIF directory
    // replaces it, and the GPS pointer could not be looked up afterwards.
    toff_t exifAt = 0, gpsAt = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifAt));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gpsAt));
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exifAt));
    EXPECT_EQ(text(EXIFTAG_DATETIMEORIGINAL), "2024:01:02 03:04:05");
    ASSERT_TRUE(TIFFReadGPSDirectory(t, gpsAt));
    EXPECT_EQ(text(GPSTAG_LATITUDEREF), "N");
    TIFFClose(t);

    ByteSource src;
    src.OpenMemory(file.data(), file.size());
    Metadata back;
    ASSERT_EQ(lumetta::codec::tiff::ReadTiffMetadata(src, 0, &back), Code::Ok);
    EXPECT_EQ(back.icc, m.icc);
    EXPECT_EQ(back.xmp, m.xmp);
    EXPECT_EQ(back.iptc, m.iptc);
    // The text fields come back as an EXIF block.
    lumetta::codec::ExifInfo parsed;
    // The block is rebuilt from the file's fields, so its layout may differ from the one written.
    // It is therefore parsed and searched for its strings, not compared byte for byte.
    ASSERT_TRUE(lumetta::codec::ParseExif(back.exif.data(), back.exif.size(), &parsed));
    const std::string exif(back.exif.begin(), back.exif.end());
    for (const char *s : {"Maker", "Cam 12", "2024:01:02 03:04:05"}) EXPECT_NE(exif.find(s), std::string::npos) << s;
    Metadata absent;
    EXPECT_EQ(lumetta::codec::tiff::ReadTiffMetadata(src, 1, &absent), Code::BadHeader) << "one page only";
  }
}

TEST(FileMetadata, WebpChunksAddedAreWhatTheDemuxerAndOurReaderRead) {
    const Surface picture = TestPicture(9, 7, false, 3);
    const Bytes rgb = [&] {
        Bytes b;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                // libwebp wants packed R, G, B bytes, while a pixel holds red in bits 16 to 23:
                // 0xFF102030 becomes 10 20 30.
                const uint32_t v = picture.row(y)[x];
                b.insert(b.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
            }
        return b;
    }();
    uint8_t *encoded = nullptr;
    const size_t size = WebPEncodeLosslessRGB(rgb.data(), picture.width, picture.height, picture.width * 3, &encoded);
    ASSERT_GT(size, 0u);
    // The buffer belongs to libwebp, so it is copied before WebPFree.
    const Bytes simple(encoded, encoded + size);
    WebPFree(encoded);

    const Metadata m = Sample();
    Bytes file;
    ASSERT_EQ(AddWebpMetadata(simple, m, &file), Code::Ok);
    const WebPData data = {file.data(), file.size()};
    // The demuxer points into the file's bytes without copying them, so the vector must stay alive
    // and unchanged until WebPDemuxDelete.
    WebPDemuxer *demux = WebPDemux(&data);
    ASSERT_NE(demux, nullptr);
    EXPECT_EQ(WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & (ICCP_FLAG | EXIF_FLAG | XMP_FLAG),
              uint32_t(ICCP_FLAG | EXIF_FLAG | XMP_FLAG));
    // Chunk names are exactly four characters, hence the space after XMP. Chunk number 1 asks for
    // the first chunk of that name.
    for (auto [tag, want] : {std::pair{"ICCP", &m.icc}, {"EXIF", &m.exif}, {"XMP ", &m.xmp}}) {
        WebPChunkIterator it;
        ASSERT_TRUE(WebPDemuxGetChunk(demux, tag, 1, &it)) << tag;
        EXPECT_EQ(Bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size), *want) << tag;
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);

    ByteSource src;
    src.OpenMemory(file.data(), file.size());
    Metadata back;
    ASSERT_EQ(ReadWebpMetadata(src, &back), Code::Ok);
    ExpectSameBlocks(back, m);
    // With nothing to add, the file must come back byte for byte.
    Bytes same;
    ASSERT_EQ(AddWebpMetadata(simple, Metadata(), &same), Code::Ok);
    EXPECT_EQ(same, simple);
}

// Every prefix of files holding every block, and bytes flipped through
// them, read without harm (the sanitizer build checks the reads).
TEST(FileMetadata, DamagedFilesNeverCrashAReader) {
    const Metadata m = Sample();
    Bytes png = EncodePng(m), webp;
    {
        uint8_t *encoded = nullptr;
        // A single pixel keeps the file small, so most of the cuts fall in the metadata.
        const uint8_t rgb[3] = {1, 2, 3};
        const size_t size = WebPEncodeLosslessRGB(rgb, 1, 1, 3, &encoded);
        ASSERT_EQ(AddWebpMetadata(Bytes(encoded, encoded + size), m, &webp), Code::Ok);
        WebPFree(encoded);
    }
    EncodeOptions options;
    options.metadata = &m;
    Bytes tiff;
    ASSERT_EQ(lumetta::codec::tiff::EncodeTiff(TestPicture(3, 2, false, 1), 96, 96, options, &tiff), Code::Ok);
    for (Bytes *file : {&png, &webp, &tiff}) {
        // The step grows with the length: each prefix up to 16 bytes is tried, then every second
        // one up to 32, and from 100 the next is 100 + 1 + 6 = 107. Short prefixes, where headers
        // end, are covered densely without a long run.
        for (size_t cut = 0; cut <= file->size(); cut += 1 + cut / 16) {
            // -1 leaves the prefix undamaged; 0 to 2 each change one byte. At cut 100 these are
            // bytes 0, 31 and 62.
            for (int flip = -1; flip < 3; ++flip) {
                // A fresh copy of exactly this length lets the sanitizer notice a read even one
                // byte past the cut.
                Bytes bytes(file->begin(), file->begin() + cut);
                if (flip >= 0 && cut > 0) bytes[(cut * 7 + size_t(flip) * 131) % cut] ^= 0x5A;
                ByteSource src;
                src.OpenMemory(bytes.data(), bytes.size());
                // Each file goes to all three readers, two of them meant for another format. The
                // codes are ignored because any result is acceptable as long as the call returns.
                Metadata out;
                (void)ReadPngMetadata(src, &out);
                (void)ReadWebpMetadata(src, &out);
                (void)lumetta::codec::tiff::ReadTiffMetadata(src, 0, &out);
            }
        }
    }
}

}  // namespace

namespace {

// A mid grey under a linear-tone profile, in each format that carries a
// profile: decoded for a drawing it is converted (about 188 in sRGB);
// decoded for the image's own save, whole or by rows, it stays 128, and
// the decoder's metadata gives the same profile.
TEST(FileMetadata, ADecodeThatKeepsColoursLeavesTheStoredValues) {
    using lumetta::codec::kJpegCodec;
    using lumetta::codec::kPngCodec;
    using lumetta::codec::kTiffCodec;
    using lumetta::codec::kWebpCodec;
    const Bytes icc = LinearSrgbProfile();
    Metadata m;
    m.icc = icc;
    Surface grey;
    ASSERT_EQ(Surface::Allocate(64, 48, lumetta::codec::PixelLayout::Opaque24, &grey), Code::Ok);
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) grey.row(y)[x] = 0xFF808080u;
    EncodeOptions options;
    options.metadata = &m;
    // The codec's own writer embeds the profile, so these cases cover writing as well as decoding.
    auto encoded = [&](const Codec &codec) {
        Bytes file;
        EXPECT_EQ(codec.Writer()->Encode(grey, options, &file), Code::Ok);
        return file;
    };
    const Bytes webp = [&] {
        // Lossless encoding keeps every sample at exactly 128.
        const Bytes rgb(size_t(grey.width) * grey.height * 3, 0x80);
        uint8_t *out = nullptr;
        const size_t n = WebPEncodeLosslessRGB(rgb.data(), grey.width, grey.height, grey.width * 3, &out);
        Bytes file;
        EXPECT_EQ(AddWebpMetadata(Bytes(out, out + n), m, &file), Code::Ok);
        WebPFree(out);
        return file;
    }();
    const struct {
        const char *name;
        const Codec &codec;
        Bytes file;
    } cases[] = {{"png", kPngCodec, encoded(kPngCodec)},
                 {"tiff", kTiffCodec, encoded(kTiffCodec)},
                 {"jpeg", kJpegCodec, encoded(kJpegCodec)},
                 {"webp", kWebpCodec, webp}};
    // The low byte is blue; in a grey all three channels are equal, so one is enough.
    auto centre = [](const Surface &s) { return int(s.row(s.height / 2)[s.width / 2] & 0xFF); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool keep : {false, true}) {
            // A new decoder for each setting, so nothing from the converted decode can reach the
            // kept one. The setting is made before any decoding.
            std::unique_ptr<lumetta::codec::Decoder> decoder = OpenBytes(c.codec, c.file);
            ASSERT_NE(decoder, nullptr);
            decoder->KeepColours(keep);
            Surface whole;
            ASSERT_EQ(decoder->Decode(lumetta::codec::DecodeOptions{}, &whole), Code::Ok);
            // 128 / 255 = 0.502 as linear light; the sRGB curve gives 1.055 * 0.502^(1/2.4) -
            // 0.055 = 0.737, times 255 about 188. The tolerance of 3 leaves room for rounding and
            // JPEG's loss.
            EXPECT_NEAR(centre(whole), keep ? 128 : 188, 3) << (keep ? "kept" : "converted");
            if (decoder->Can().rows) {
                std::unique_ptr<lumetta::codec::RowSource> rows;
                ASSERT_EQ(decoder->OpenRows(1, &rows), Code::Ok);
                const Surface *strip = nullptr;
                int got = 0;
                // Stops once the strip holding row 24 has been read. With strips of 16 rows, y
                // goes 0, 16, 32 and the second strip is the last. The check then takes that
                // strip's final row, which will do because the picture is uniform.
                for (int y = 0; y <= grey.height / 2; y += got) ASSERT_EQ(rows->Next(&strip, &got), Code::Ok);
                EXPECT_NEAR(int(strip->row(got - 1)[grey.width / 2] & 0xFF), keep ? 128 : 188, 3) << "rows";
            }
            Metadata back;
            ASSERT_EQ(decoder->ReadMetadata(&back), Code::Ok);
            // The profile must be reported even when the pixels were converted, so this holds for
            // both settings.
            EXPECT_EQ(back.icc, icc);
        }
    }
}

}  // namespace

namespace {

// A document's pages each carry the document's fields and its EXIF and GPS
// directories.
TEST(FileMetadata, EveryPageOfATiffDocumentCarriesTheFields) {
    Metadata m;
    m.exif = SmallExif();
    m.xmp = ToBytes("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    std::unique_ptr<lumetta::codec::PageWriter> pages;
    ASSERT_EQ(lumetta::codec::tiff::StartTiffPages(&pages), Code::Ok);
    // Given once, before the first page, and expected on both.
    ASSERT_EQ(pages->SetMetadata(m), Code::Ok);
    // The pages differ in size and compression, so the fields can't depend on how a page is
    // stored.
    ASSERT_EQ(pages->Add(TestPicture(9, 7, false, 1), 96, 96, COMPRESSION_LZW), Code::Ok);
    ASSERT_EQ(pages->Add(TestPicture(5, 11, false, 2), 150, 150, COMPRESSION_NONE), Code::Ok);
    Bytes file;
    ASSERT_EQ(pages->Finish(&file), Code::Ok);
    const std::string path = ::testing::TempDir() + "/pages.tif";
    WriteBytes(path, std::string(file.begin(), file.end()));
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    int page = 0;
    // TIFFOpen has already read the first directory, so the body runs before the first advance;
    // TIFFReadDirectory returns 0 after the last page.
    do {
        SCOPED_TRACE(page);
        char *make = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make));
        EXPECT_STREQ(make, "Maker");
        uint32_t n = 0;
        void *p = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &p));
        EXPECT_EQ(Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n), m.xmp);
        toff_t exifAt = 0;
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifAt));
        ++page;
    } while (TIFFReadDirectory(t));
    // Exactly two: both pages are linked, and no EXIF or GPS directory has slipped into the chain
    // as a page.
    EXPECT_EQ(page, 2);
    TIFFClose(t);
}

}  // namespace
