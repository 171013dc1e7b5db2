// The EXIF and XMP edits a save applies, read back with exiftool; and the
// EXIF editor on damaged blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "exif.h"
#include "unit/metadata_blocks.h"

namespace {

using namespace lumetta::test;
using lumetta::codec::EditExif;
using lumetta::codec::EditXmp;
using lumetta::codec::MetadataEdit;

// Runs four blocks, both byte orders by both places for the preview, through EditExif with the
// last two MetadataEdit fields left at their defaults. Exiftool reads each block before and after,
// so the checks don't depend on the library's own parser.
TEST(ExifEdit, AUprightResizedPictureKeepsEveryOtherFieldAndLosesItsPreview) {
    for (bool little : {true, false}) {
        for (bool previewLast : {true, false}) {
            SCOPED_TRACE(std::string(little ? "II" : "MM") + (previewLast ? " preview last" : " GPS after preview"));
            const std::vector<uint8_t> camera = CameraExif(little, previewLast);
            const std::string before = Exiftool(camera, ".exif");
            // Checks the starting state first: without a 6 and a thumbnail here, finding a 1 and
            // no IFD1 later would prove nothing. When exiftool can't run, its output holds no such
            // line and the test stops here.
            ASSERT_TRUE(Has(before, "[IFD0] Orientation: 6")) << before;
            ASSERT_TRUE(Has(before, "[IFD1] ThumbnailLength: 600")) << before;

            // The six-byte identifier stands before the TIFF header, as in a JPEG's APP1 segment.
            // The next test passes a block without it, so both forms are covered. The result comes
            // back without it, which the offsets and sizes compared below rely on.
            std::vector<uint8_t> withId = {'E', 'x', 'i', 'f', 0, 0};
            withId.insert(withId.end(), camera.begin(), camera.end());
            const std::vector<uint8_t> edited = EditExif(withId.data(), withId.size(), MetadataEdit{300, 400});
            const std::string after = Exiftool(edited, ".exif");
            // The latitude is worked out from the three rationals: 48 + 51/60 + (2400/100)/3600 =
            // 48.85667.
            for (const char *line : {"[IFD0] Make: Maker Corp", "[ExifIFD] DateTimeOriginal: 2026:05:06 07:08:09",
                                     "[GPS] GPSLatitudeRef: N", "[GPS] GPSLatitude: 48.8566666666667",
                                     "[InteropIFD] InteropIndex: R98", "[IFD0] Orientation: 1",
                                     "[ExifIFD] ExifImageWidth: 300", "[ExifIFD] ExifImageHeight: 400"})
                EXPECT_TRUE(Has(after, line)) << line << "\n" << after;
            EXPECT_EQ(after.find("[IFD1]"), std::string::npos) << after;
            // exiftool's only complaint is that it doesn't know this maker's note.
            EXPECT_EQ(after.find("Warning"), after.find("Warning: [minor] Unrecognized MakerNotes")) << after;
            // The maker note stays where it was: its own offsets still hold.
            const auto note = std::search(camera.begin(), camera.end(), kMakerNote.begin(), kMakerNote.end());
            const size_t noteAt = size_t(note - camera.begin());
            // Must stop the test when it fails, since std::equal below would otherwise read past
            // the end of a shorter result.
            ASSERT_GE(edited.size(), noteAt + kMakerNote.size());
            EXPECT_TRUE(std::equal(kMakerNote.begin(), kMakerNote.end(), edited.begin() + noteAt));
            // The preview's bytes are gone: cut off when last, cleared when not.
            const std::vector<uint8_t> soi = {0xFF, 0xD8};
            EXPECT_EQ(std::search(edited.begin(), edited.end(), soi.begin(), soi.end()), edited.end());
            // With the preview last, its 600 bytes and IFD1 go: a 2-byte count, two 12-byte
            // entries and a 4-byte link, 630 in all. Otherwise the GPS directory lies behind them,
            // and the length stays so that its offset still holds.
            EXPECT_EQ(edited.size(), previewLast ? camera.size() - 600 - (2 + 2 * 12 + 4) : camera.size());
        }
    }
}

// CameraExif stores the width as a Short, which ends at 65535, so 70000 needs the entry's type
// changed as well as its value. With both flags false, orientation 6 and the preview stay.
TEST(ExifEdit, SizesBeyondAShortAreWrittenAsLongsAndAKeptPreviewStays) {
    const std::vector<uint8_t> camera = CameraExif(true, true);
    MetadataEdit edit{70000, 5, false, false};
    const std::vector<uint8_t> edited = EditExif(camera.data(), camera.size(), edit);
    const std::string after = Exiftool(edited, ".exif");
    for (const char *line : {"[IFD0] Orientation: 6", "[ExifIFD] ExifImageWidth: 70000",
                             "[ExifIFD] ExifImageHeight: 5", "[IFD1] ThumbnailLength: 600"})
        EXPECT_TRUE(Has(after, line)) << line << "\n" << after;
    // A Long still fits an entry's own four value bytes, so nothing has to move or grow.
    EXPECT_EQ(edited.size(), camera.size());
}

TEST(ExifEdit, BlocksThatCantBeWalkedAreDroppedAndDamagedOnesNeverOverread) {
    const std::vector<uint8_t> camera = CameraExif(false, true);
    struct Case {
        const char *name;
        std::vector<uint8_t> block;
    };
    // The blocks at index 2 and 4 start as whole copies and are damaged below by index, so the
    // order here matters. The 20-byte one ends inside the first of IFD0's five entries, which
    // would take it to byte 22.
    std::vector<Case> cases = {
        {"not EXIF", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
        {"header only", std::vector<uint8_t>(camera.begin(), camera.begin() + 8)},
        {"IFD0 past the end", camera},
        {"IFD0's table cut short", std::vector<uint8_t>(camera.begin(), camera.begin() + 20)},
        {"EXIF directory past the end", camera},
    };
    // Byte 4 is the high byte of IFD0's offset because this block is big-endian: 8 becomes
    // 0x7F000008.
    cases[2].block[4] = 0x7F;
    // IFD0's entries are built in the order added: the EXIF pointer is the fourth.
    const size_t pointer = 8 + 2 + 3 * 12 + 8;
    // The value field at 8 + 2 + 36 + 8 = 54 holds the directory's offset, high byte first.
    cases[4].block[pointer] = 0x7F;
    for (const Case &c : cases) EXPECT_TRUE(EditExif(c.block.data(), c.block.size(), MetadataEdit{1, 1}).empty()) << c.name;

    // Every length and every byte changed: never out of bounds (ASan), and
    // what comes back is upright wherever a reader finds the orientation.
    auto check = [](const std::vector<uint8_t> &block) {
        std::vector<uint8_t> exact(block);  // exactly sized, so overreads show
        const std::vector<uint8_t> out = EditExif(exact.data(), exact.size(), MetadataEdit{9, 9});
        lumetta::codec::ExifInfo info;
        // An empty result or one ParseExif refuses also passes; what fails is a readable block
        // whose orientation isn't 1.
        if (!out.empty() && lumetta::codec::ParseExif(out.data(), out.size(), &info)) {
            EXPECT_EQ(info.orientation, 1);
        }
    };
    for (size_t n = 0; n <= camera.size(); ++n) check(std::vector<uint8_t>(camera.begin(), camera.begin() + n));
    // Stops before the preview's 600 bytes, which end this block and hold no directory data.
    for (size_t i = 0; i < camera.size() - 600; ++i)
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(camera[i] ^ 0x01)}) {
            // A fresh copy each time, so that a trial has no more than one byte changed.
            std::vector<uint8_t> bent = camera;
            bent[i] = v;
            check(bent);
        }
}

// Prefixes count by the namespace they are bound to, not by their spelling: t: is edited when
// bound to the TIFF namespace, while foo: and an undeclared tiff: are left alone.
TEST(XmpEdit, OrientationAndSizesAreSetWhereverThePacketStatesThem) {
    struct Case {
        const char *name, *in, *out;
    };
    // New values may differ in length, as 4000 becoming 30, so the packet can shrink. A value
    // without its closing quote is left as it was.
    const Case cases[] = {
        {"attributes",
         R"(<rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/" tiff:Orientation="8" exif:PixelXDimension="4000" exif:PixelYDimension='3000'/>)",
         R"(<rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/" tiff:Orientation="1" exif:PixelXDimension="30" exif:PixelYDimension='40'/>)"},
        {"elements under another prefix",
         "<x xmlns:t = 'http://ns.adobe.com/tiff/1.0/'><t:Orientation>6</t:Orientation><t:ImageWidth>9</t:ImageWidth></x>",
         "<x xmlns:t = 'http://ns.adobe.com/tiff/1.0/'><t:Orientation>1</t:Orientation><t:ImageWidth>30</t:ImageWidth></x>"},
        {"unbound prefix, longer names and other forms left alone",
         "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><tiff:OrientationX>6</tiff:OrientationX><tiff:Orientation/>"
         "<tiff:Orientation><rdf:Seq/></tiff:Orientation> mytiff:Orientation=\"6\" foo:Orientation=\"6\"</x>",
         "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><tiff:OrientationX>6</tiff:OrientationX><tiff:Orientation/>"
         "<tiff:Orientation><rdf:Seq/></tiff:Orientation> mytiff:Orientation=\"6\" foo:Orientation=\"6\"</x>"},
        {"no namespace bound", "tiff:Orientation=\"6\"", "tiff:Orientation=\"6\""},
        {"cut short", "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation=\"6", "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation=\"6"},
    };
    for (const Case &c : cases) {
        const std::string in = c.in;
        const std::vector<uint8_t> out = EditXmp(reinterpret_cast<const uint8_t *>(in.data()), in.size(), MetadataEdit{30, 40});
        // Compares the whole packet, so quote style, spacing and everything around the edited
        // values must survive too.
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
    }
}

}  // namespace
