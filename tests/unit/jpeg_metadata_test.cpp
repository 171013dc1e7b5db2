// JPEG files carry the metadata model: written by both encoders, read back
// by exiftool and by the reader, kept by the lossless turn; damaged
// segments never crash the reader.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/jpeg_planes.h"
#include "codec/metadata.h"
#include "jpeg_metadata.h"
#include "jpeg_write.h"
#include "unit/codec_test_util.h"
#include "unit/icc_test_util.h"
#include "unit/metadata_blocks.h"

namespace {

using namespace lumetta::test;
using lumetta::codec::ByteSource;
using lumetta::codec::CollectJpegMetadata;
using lumetta::codec::EncodeOptions;
using lumetta::codec::Metadata;
using Bytes = std::vector<uint8_t>;

// The main XMP packet names this value and each extension piece repeats it in its header, so a
// reader can tell which extension belongs to the packet.
const char kGuid[] = "0123456789ABCDEF0123456789ABCDEF";

// A profile whose description alone takes about 80 kB: two APP2 chunks.
Bytes LargeProfile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsMLU *mlu = cmsMLUalloc(nullptr, 1);
    const std::string text = "Wide " + std::string(40000, 'D');
    cmsMLUsetASCII(mlu, "en", "US", text.c_str());
    // This replaces the description the built-in profile came with. lcms keeps its own copy of the
    // tag, so the MLU can be freed right after.
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    return SaveProfile(profile);
}

Bytes Iptc(const std::string &caption) {
    // The last two bytes are the caption's length, high byte first: "A caption" gives 0x00 0x09. A
    // caption must stay under 64 kB, as higher bits of its size are dropped.
    Bytes v = {0x1C, 0x02, 0x78, uint8_t(caption.size() >> 8), uint8_t(caption.size())};
    v.insert(v.end(), caption.begin(), caption.end());
    return v;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Every block the model has; `large`: an ICC profile and an XMP extension
// that each take more than one segment.
Metadata Sample(bool large) {
    Metadata m;
    m.exif = CameraExif(true, true);
    // The packet names an extension only when one is added below. The orientation of 6 is there
    // for the turn test, which expects to find 1 in its place.
    m.xmp = Text(std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                             "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
                             "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' tiff:Orientation='6' "
                             "xmp:CreatorTool='Test camera'") +
                 (large ? std::string(" xmpNote:HasExtendedXMP='") + kGuid + "'" : "") +
                 "/></rdf:RDF></x:xmpmeta>");
    // The 70000-character label can't fit in one segment, whose 16-bit length stops at 65535, so
    // the writer has to split the extension and the reader has to join it again.
    if (large)
        m.xmpExtended = Text("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                             "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Label='" +
                             std::string(70000, 'L') + "'/></rdf:RDF></x:xmpmeta>");
    m.iptc = Iptc("A caption");
    if (large) m.icc = LargeProfile();
    m.comments = {"first comment", "second comment"};
    return m;
}

// The byte blocks are compared inside EXPECT_TRUE so that a mismatch doesn't print tens of
// thousands of bytes. The comments are short enough to be shown.
void ExpectSameBlocks(const Metadata &a, const Metadata &b) {
    EXPECT_TRUE(a.exif == b.exif);
    EXPECT_TRUE(a.xmp == b.xmp);
    EXPECT_TRUE(a.xmpExtended == b.xmpExtended);
    EXPECT_TRUE(a.iptc == b.iptc);
    EXPECT_TRUE(a.icc == b.icc);
    EXPECT_EQ(a.comments, b.comments);
}

// A null `m` gives a file without metadata. The picture's arguments are fixed, so two calls of the
// same size encode the same picture and their files differ by the metadata alone.
Bytes Encode(const Metadata *m, int width = 48, int height = 32) {
    EncodeOptions options;
    options.metadata = m;
    Bytes file;
    EXPECT_EQ(lumetta::codec::EncodeJpeg(TestPicture(width, height, false, 7), 96, 96, options, &file), Code::Ok);
    return file;
}

// The file re-encoded through its planes (turned a quarter), writing `m`.
Bytes EncodeByPlanes(const Bytes &source, const Metadata *m) {
    ByteSource src;
    src.OpenMemory(source.data(), source.size());
    std::unique_ptr<lumetta::codec::JpegPlanes> planes;
    EncodeOptions options;
    options.metadata = m;
    Bytes out;
    EXPECT_EQ(lumetta::codec::OpenJpegPlanes(src, 1, 96, 96, options, &planes), Code::Ok);
    // An ASSERT can't be used in a function that returns a value, so a failed open is recorded
    // above and an empty file is returned here instead of using null planes.
    if (!planes) return out;
    lumetta::codec::VectorSink sink(&out);
    EXPECT_EQ(planes->Write(sink), Code::Ok);
    return out;
}

// The file with a raw segment put after its JFIF header.
Bytes WithSegment(const Bytes &file, uint8_t marker, const Bytes &payload) {
    // Skips the two bytes of SOI, the two of the APP0 marker and the segment's length, which
    // counts its own two bytes. A length of 16 gives 2 + 2 + 16 = 20. The file must begin with SOI
    // and a JFIF segment.
    const size_t at = 2 + 2 + ((file[4] << 8) | file[5]);
    // The length covers itself and the payload but not the marker, hence the + 2. The payload can
    // be at most 65533 bytes.
    Bytes seg = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    seg.insert(seg.end(), payload.begin(), payload.end());
    Bytes out = file;
    out.insert(out.begin() + long(at), seg.begin(), seg.end());
    return out;
}

TEST(JpegMetadata, BothEncodersWriteEveryBlockAsExiftoolAndTheReaderSeeIt) {
    const Metadata sample = Sample(true);
    const Bytes plain = Encode(nullptr);
    struct Road {
        const char *name;
        Bytes file;
    };
    // The planes road starts from a file without metadata, so whatever is read back from its
    // result came from the options and not from the source.
    const Road roads[] = {{"pixels", Encode(&sample)}, {"planes", EncodeByPlanes(plain, &sample)}};
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        Metadata back;
        CollectJpegMetadata(road.file.data(), road.file.size(), &back);
        ExpectSameBlocks(back, sample);
        const std::string seen = Exiftool(road.file, ".jpg");
        // Some expected lines run to 70000 characters, so the failure message shows only the start
        // of the line and of exiftool's output.
        for (const std::string &line : std::vector<std::string>{"[IFD0] Make: Maker Corp", "[GPS] GPSLatitude: 48.8566666666667", "[XMP-tiff] Orientation: 6",
              "[XMP-xmp] CreatorTool: Test camera", "[XMP-xmp] Label: " + std::string(70000, 'L'),
              "[IPTC] Caption-Abstract: A caption", "[File] Comment: first comment", "[File] Comment: second comment",
              "[ICC-header] ProfileClass: mntr", "[ICC_Profile] ProfileDescription: Wide " + std::string(40000, 'D')})
            EXPECT_TRUE(Has(seen, line)) << line.substr(0, 60) << "\n" << seen.substr(0, 3000);
        // Both searches give npos when there is no warning, and the same position when the first
        // warning is the tolerated one. A different warning ahead of it makes them differ.
        EXPECT_EQ(seen.find("Warning"), seen.find("Warning: [minor] Unrecognized MakerNotes")) << seen.substr(0, 3000);
    }
    // Without metadata nothing but the JFIF header is written.
    Metadata none;
    CollectJpegMetadata(plain.data(), plain.size(), &none);
    EXPECT_TRUE(none.empty());
}

TEST(JpegMetadata, WhatExiftoolWritesIsRead) {
    const Bytes file = ExiftoolWrites(Encode(nullptr), "-Make=Maker -GPSLatitude=48.5 -XMP-xmp:CreatorTool=tool "
                                                       "-IPTC:Caption-Abstract=caption -Comment=note");
    ASSERT_FALSE(file.empty());
    Metadata m;
    CollectJpegMetadata(file.data(), file.size(), &m);
    const Bytes caption = Text("caption"), maker = Text("Maker"), tool = Text("tool");
    // How exiftool lays out these blocks is its own affair, so the test looks for the values
    // inside the raw bytes. A comment has no such wrapping and is compared whole.
    EXPECT_NE(std::search(m.iptc.begin(), m.iptc.end(), caption.begin(), caption.end()), m.iptc.end());
    EXPECT_NE(std::search(m.exif.begin(), m.exif.end(), maker.begin(), maker.end()), m.exif.end());
    EXPECT_NE(std::search(m.xmp.begin(), m.xmp.end(), tool.begin(), tool.end()), m.xmp.end());
    EXPECT_EQ(m.comments, std::vector<std::string>{"note"});
}

TEST(JpegMetadata, AnExifBlockTooLargeForItsSegmentLosesItsPreviewThenItself) {
    struct Case {
        const char *name;
        Bytes exif;
        bool written;
    };
    // Both blocks exceed what one segment holds. The first fits once its preview is dropped; the
    // second is still too large without it, so no Exif is written at all.
    const Case cases[] = {
        {"a large preview", CameraExif(false, true, 70000), true},
        {"a large maker note", CameraExif(false, true, 600, 70000), false},
    };
    for (const Case &c : cases) {
        Metadata m;
        m.exif = c.exif;
        m.comments = {"kept"};
        const Bytes file = Encode(&m);
        Metadata back;
        CollectJpegMetadata(file.data(), file.size(), &back);
        EXPECT_EQ(back.exif.empty(), !c.written) << c.name;
        EXPECT_EQ(back.comments, m.comments) << c.name;
        const std::string seen = Exiftool(file, ".jpg");
        EXPECT_EQ(Has(seen, "[IFD0] Make: Maker Corp"), c.written) << c.name << "\n" << seen;
        // IFD1, the preview's directory, is absent either way: dropped by itself in the first
        // case, gone with the whole block in the second.
        EXPECT_EQ(seen.find("[IFD1]"), std::string::npos) << c.name << "\n" << seen;
    }
}

TEST(JpegMetadata, TheLosslessTurnCarriesEveryMarkerWithTheOrientationFixed) {
    const Metadata sample = Sample(false);
    Bytes source = Encode(&sample, 48, 32);
    // The NUL is added as a character because a literal with a NUL inside would be cut there on
    // its way into a std::string. APP2 also carries ICC chunks, so only the payload tells the two
    // apart.
    source = WithSegment(source, 0xE2, Text(std::string("MPF") + '\0' + "index"));
    source = WithSegment(source, 0xE5, Text("maker's own segment"));
    ByteSource src;
    src.OpenMemory(source.data(), source.size());
    Bytes turned;
    ASSERT_EQ(lumetta::codec::TurnJpegLosslessly(src, 1, 96, 96, &turned), Code::Ok);

    const std::string seen = Exiftool(turned, ".jpg");
    // The 48 x 32 picture becomes 32 x 48, so the sizes recorded in Exif have to swap too.
    // Orientation has to read 1 in both Exif and XMP, or viewers would turn the picture a second
    // time.
    for (const char *line : {"[File] ImageWidth: 32", "[IFD0] Orientation: 1", "[ExifIFD] ExifImageWidth: 32",
                             "[ExifIFD] ExifImageHeight: 48", "[IFD0] Make: Maker Corp", "[GPS] GPSLatitudeRef: N",
                             "[XMP-tiff] Orientation: 1", "[XMP-xmp] CreatorTool: Test camera",
                             "[IPTC] Caption-Abstract: A caption", "[File] Comment: second comment"})
        EXPECT_TRUE(Has(seen, line)) << line << "\n" << seen;
    EXPECT_EQ(seen.find("[IFD1]"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("[MPF"), std::string::npos) << seen;
    const Bytes own = Text("maker's own segment");
    EXPECT_NE(std::search(turned.begin(), turned.end(), own.begin(), own.end()), turned.end());
    // One JFIF header: the turned file's own.
    const Bytes jfif = Text(std::string("JFIF") + '\0');
    // The second search starts one byte past the first match, so reaching the end means there is
    // no other JFIF header.
    EXPECT_EQ(std::search(std::search(turned.begin(), turned.end(), jfif.begin(), jfif.end()) + 1, turned.end(),
                          jfif.begin(), jfif.end()),
              turned.end());
}

TEST(JpegMetadata, PartsThatDontHoldTogetherAreLeftOutAndDamageNeverCrashes) {
    const Bytes plain = Encode(nullptr);
    const Bytes iccHead = Text(std::string("ICC_PROFILE") + '\0');
    // An ICC chunk: the signature, the chunk's number counted from 1, the number of chunks, then
    // its share of the profile.
    auto icc = [&](int number, int count, const std::string &bytes) {
        Bytes p = iccHead;
        p.push_back(uint8_t(number));
        p.push_back(uint8_t(count));
        p.insert(p.end(), bytes.begin(), bytes.end());
        return p;
    };
    // An extension piece: the signature, the GUID, the full length of the extension and this
    // piece's offset in it, both in four bytes with the high byte first, then the data.
    auto extension = [&](const std::string &guid, uint32_t full, uint32_t offset, const std::string &bytes) {
        Bytes p = Text(std::string("http://ns.adobe.com/xmp/extension/") + '\0' + guid);
        for (int s : {24, 16, 8, 0}) p.push_back(uint8_t(full >> s));
        for (int s : {24, 16, 8, 0}) p.push_back(uint8_t(offset >> s));
        p.insert(p.end(), bytes.begin(), bytes.end());
        return p;
    };
    // The GUID is in double quotes here and in single quotes in Sample, so the reader is tested on
    // both.
    const Bytes mainXmp = Text(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x xmpNote:HasExtendedXMP=\"" + kGuid + "\"/>");
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, Bytes>> segments;  // put in reverse order
        std::string icc, extension;
    };
    // WithSegment inserts right after the JFIF header, so the segment listed last comes first in
    // the file. In the two-piece extension, the packet is followed by "ab" at 0 and "cd" at 2,
    // which fill the full length of 4. In the gap case, "ab" covers bytes 0 and 1 and "de" bytes 3
    // and 4 of 5; byte 2 never comes, so nothing is kept.
    const Case cases[] = {
        {"ICC chunks 2 of 2 then 1 of 2", {{0xE2, icc(2, 2, "BB")}, {0xE2, icc(1, 2, "AA")}}, "AABB", ""},
        {"ICC chunk 2 of 2 missing", {{0xE2, icc(1, 2, "AA")}}, "", ""},
        {"ICC chunk counts disagree", {{0xE2, icc(2, 3, "BB")}, {0xE2, icc(1, 2, "AA")}}, "", ""},
        {"ICC chunk given twice", {{0xE2, icc(1, 1, "AA")}, {0xE2, icc(1, 1, "AA")}}, "", ""},
        {"extension in two pieces", {{0xE1, extension(kGuid, 4, 2, "cd")}, {0xE1, extension(kGuid, 4, 0, "ab")}, {0xE1, mainXmp}}, "", "abcd"},
        {"extension with a gap", {{0xE1, extension(kGuid, 5, 3, "de")}, {0xE1, extension(kGuid, 5, 0, "ab")}, {0xE1, mainXmp}}, "", ""},
        {"extension the packet doesn't name", {{0xE1, extension("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 2, 0, "ab")}, {0xE1, mainXmp}}, "", ""},
    };
    for (const Case &c : cases) {
        Bytes file = plain;
        for (const auto &[marker, payload] : c.segments) file = WithSegment(file, marker, payload);
        Metadata m;
        CollectJpegMetadata(file.data(), file.size(), &m);
        EXPECT_EQ(std::string(m.icc.begin(), m.icc.end()), c.icc) << c.name;
        EXPECT_EQ(std::string(m.xmpExtended.begin(), m.xmpExtended.end()), c.extension) << c.name;
    }

    // Every prefix, and every byte of the segments changed: never out of
    // bounds (ASan), through the reader, the source reader and the turn's carrying.
    Metadata small = Sample(false);
    // The small sample has no ICC profile; adding one puts ICC segments among the bytes cut and
    // changed below.
    small.icc = lumetta::test::LinearSrgbProfile();
    const Bytes file = Encode(&small);
    // The metadata segments follow the 18-byte JFIF header; the tables after them are bent too.
    const size_t scan = 20 + (file.size() - plain.size()) + 200;
    auto read = [&](const Bytes &bytes) {
        // A copy of just these bytes ends where its heap block ends, so ASan reports a read even
        // one byte past the data.
        Bytes exact(bytes);
        Metadata m;
        CollectJpegMetadata(exact.data(), exact.size(), &m);
        ByteSource src;
        src.OpenMemory(exact.data(), exact.size());
        // Damaged metadata is not an error: both calls must still answer ok, whatever they had to
        // leave out.
        EXPECT_TRUE(lumetta::codec::ReadJpegMetadata(src, &m).ok());
        Bytes turned = plain;
        EXPECT_TRUE(lumetta::codec::CarryJpegSegments(exact.data(), exact.size(), lumetta::codec::MetadataEdit{3, 3}, &turned).ok());
    };
    // Starts with the empty file and goes a little past the changed range, so cuts fall inside
    // every metadata segment, including its marker and length.
    for (size_t n = 0; n <= std::min(file.size(), scan + 64); ++n) read(Bytes(file.begin(), file.begin() + long(n)));
    // SOI is left intact so that the damage falls on what follows it. In the high byte of a
    // segment's length, 0xFF claims at least 65280 bytes, far more than the segment has, while
    // 0x00 in both a short segment's length bytes is never tried, as one byte changes at a time.
    for (size_t i = 2; i < std::min(file.size(), scan); ++i)
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(file[i] ^ 0x80)}) {
            Bytes bent = file;
            bent[i] = v;
            read(bent);
        }
}

}  // namespace
