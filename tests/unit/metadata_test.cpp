// The EXIF and XMP edits a save applies, read back with exiftool; and the
// EXIF editor on damaged blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "exif.h"

namespace {

using lumetta::codec::EditExif;
using lumetta::codec::EditXmp;
using lumetta::codec::MetadataEdit;

// A TIFF-structured block built entry by entry. Values longer than four
// bytes go to a data area written after all directories, in the order
// added, so a test knows where each lies.
class ExifBuilder {
  public:
    explicit ExifBuilder(bool little) : little_(little) {}

    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> value;  // in the block's byte order
        int points = -1;             // a directory's index: the value is its offset
    };
    // Directories by index; index 0 is IFD0, and next[i] links i to another.
    std::vector<std::vector<Entry>> dirs;
    std::vector<int> next;

    int Dir() {
        dirs.emplace_back();
        next.push_back(-1);
        return int(dirs.size()) - 1;
    }
    void Short(int d, uint16_t tag, uint16_t v) { dirs[d].push_back({tag, 3, 1, U16(v)}); }
    void Long(int d, uint16_t tag, uint32_t v) { dirs[d].push_back({tag, 4, 1, U32(v)}); }
    void Ascii(int d, uint16_t tag, const std::string &s) {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        dirs[d].push_back({tag, 2, uint32_t(v.size()), v});
    }
    void Bytes(int d, uint16_t tag, const std::vector<uint8_t> &v) { dirs[d].push_back({tag, 7, uint32_t(v.size()), v}); }
    void Rationals(int d, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>> &r) {
        std::vector<uint8_t> v;
        for (auto [n, q] : r) {
            auto a = U32(n), b = U32(q);
            v.insert(v.end(), a.begin(), a.end());
            v.insert(v.end(), b.begin(), b.end());
        }
        dirs[d].push_back({tag, 5, uint32_t(r.size()), v});
    }
    void Pointer(int d, uint16_t tag, int to) { dirs[d].push_back({tag, 4, 1, U32(0), to}); }

    // Each directory in index order, followed by its values longer than
    // four bytes; the tail (a preview) follows tailOwner's, with that
    // directory's JPEGInterchangeFormat entry pointing at it.
    std::vector<uint8_t> Build(const std::vector<uint8_t> &tail = {}, int tailOwner = -1) {
        std::vector<size_t> at(dirs.size());
        size_t pos = 8, tailAt = 0;
        for (size_t i = 0; i < dirs.size(); ++i) {
            at[i] = pos;
            pos += 2 + dirs[i].size() * 12 + 4;
            for (const Entry &entry : dirs[i])
                if (entry.points < 0 && entry.value.size() > 4) pos += entry.value.size();
            if (int(i) == tailOwner) {
                tailAt = pos;
                pos += tail.size();
            }
        }
        std::vector<uint8_t> out(pos);
        std::memcpy(out.data(), little_ ? "II*\0" : "MM\0*", 4);
        Put32(out, 4, 8);
        for (size_t i = 0; i < dirs.size(); ++i) {
            size_t e = at[i], data = at[i] + 2 + dirs[i].size() * 12 + 4;
            Put16(out, e, uint16_t(dirs[i].size()));
            e += 2;
            for (Entry &entry : dirs[i]) {
                Put16(out, e, entry.tag);
                Put16(out, e + 2, entry.type);
                Put32(out, e + 4, entry.count);
                if (entry.points >= 0) {
                    Put32(out, e + 8, uint32_t(at[entry.points]));
                } else if (entry.tag == 0x0201 && int(i) == tailOwner) {
                    Put32(out, e + 8, uint32_t(tailAt));
                } else if (entry.value.size() <= 4) {
                    std::memcpy(&out[e + 8], entry.value.data(), entry.value.size());
                } else {
                    Put32(out, e + 8, uint32_t(data));
                    std::memcpy(&out[data], entry.value.data(), entry.value.size());
                    data += entry.value.size();
                }
                e += 12;
            }
            Put32(out, e, next[i] >= 0 ? uint32_t(at[next[i]]) : 0);
        }
        if (!tail.empty()) std::memcpy(&out[tailAt], tail.data(), tail.size());
        return out;
    }

  private:
    bool little_;
    std::vector<uint8_t> U16(uint16_t v) const {
        return little_ ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)} : std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)};
    }
    std::vector<uint8_t> U32(uint32_t v) const {
        std::vector<uint8_t> b(4);
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (little_ ? 8 * i : 24 - 8 * i));
        return b;
    }
    void Put16(std::vector<uint8_t> &b, size_t o, uint16_t v) const {
        auto x = U16(v);
        std::memcpy(&b[o], x.data(), 2);
    }
    void Put32(std::vector<uint8_t> &b, size_t o, uint32_t v) const {
        auto x = U32(v);
        std::memcpy(&b[o], x.data(), 4);
    }
};

const std::vector<uint8_t> kMakerNote = {'N', 'o', 't', 'e', 0, 0, 0, 0x2A, 0x10, 0x20, 0x30, 0x40};

// A camera's block: maker, model, orientation 6, date, a maker note, GPS,
// interoperability, and a preview JPEG in IFD1. previewLast: IFD1 and its
// image end the block (as cameras write it); else the GPS directory
// follows them.
std::vector<uint8_t> CameraExif(bool little, bool previewLast) {
    ExifBuilder b(little);
    const int ifd0 = b.Dir(), exif = b.Dir(), interop = b.Dir();
    const int gps = previewLast ? b.Dir() : -1;
    const int ifd1 = b.Dir();
    const int gpsAfter = previewLast ? gps : b.Dir();
    b.Ascii(ifd0, 0x010F, "Maker Corp");
    b.Ascii(ifd0, 0x0110, "Model 7");
    b.Short(ifd0, 0x0112, 6);
    b.Pointer(ifd0, 0x8769, exif);
    b.Pointer(ifd0, 0x8825, gpsAfter);
    b.next[ifd0] = ifd1;
    b.Ascii(exif, 0x9003, "2026:05:06 07:08:09");
    b.Bytes(exif, 0x927C, kMakerNote);
    b.Short(exif, 0xA002, 4000);
    b.Long(exif, 0xA003, 3000);
    b.Pointer(exif, 0xA005, interop);
    b.Ascii(interop, 0x0001, "R98");
    b.Ascii(gpsAfter, 0x0001, "N");
    b.Rationals(gpsAfter, 0x0002, {{48, 1}, {51, 1}, {2400, 100}});
    b.Long(ifd1, 0x0201, 0);
    b.Long(ifd1, 0x0202, 600);
    std::vector<uint8_t> preview(600, 0x55);
    preview[0] = 0xFF, preview[1] = 0xD8, preview[598] = 0xFF, preview[599] = 0xD9;
    return b.Build(preview, ifd1);
}

// exiftool's "Group:Tag: value" lines for a file holding the bytes.
std::string Exiftool(const std::vector<uint8_t> &bytes, const std::string &suffix) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lumetta-metadata-" + std::to_string(getpid()) + suffix)).string();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::string out;
    FILE *p = popen(("exiftool -n -a -G1 -s -s -q -q '" + path + "' 2>&1").c_str(), "r");
    if (!p) return "exiftool not started";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::remove(path.c_str());
    return out;
}

bool Has(const std::string &lines, const std::string &line) {
    return ("\n" + lines).find("\n" + line + "\n") != std::string::npos;
}

TEST(ExifEdit, AUprightResizedPictureKeepsEveryOtherFieldAndLosesItsPreview) {
    for (bool little : {true, false}) {
        for (bool previewLast : {true, false}) {
            SCOPED_TRACE(std::string(little ? "II" : "MM") + (previewLast ? " preview last" : " GPS after preview"));
            const std::vector<uint8_t> camera = CameraExif(little, previewLast);
            const std::string before = Exiftool(camera, ".exif");
            ASSERT_TRUE(Has(before, "[IFD0] Orientation: 6")) << before;
            ASSERT_TRUE(Has(before, "[IFD1] ThumbnailLength: 600")) << before;

            std::vector<uint8_t> withId = {'E', 'x', 'i', 'f', 0, 0};
            withId.insert(withId.end(), camera.begin(), camera.end());
            const std::vector<uint8_t> edited = EditExif(withId.data(), withId.size(), MetadataEdit{300, 400});
            const std::string after = Exiftool(edited, ".exif");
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
            ASSERT_GE(edited.size(), noteAt + kMakerNote.size());
            EXPECT_TRUE(std::equal(kMakerNote.begin(), kMakerNote.end(), edited.begin() + noteAt));
            // The preview's bytes are gone: cut off when last, cleared when not.
            const std::vector<uint8_t> soi = {0xFF, 0xD8};
            EXPECT_EQ(std::search(edited.begin(), edited.end(), soi.begin(), soi.end()), edited.end());
            EXPECT_EQ(edited.size(), previewLast ? camera.size() - 600 - (2 + 2 * 12 + 4) : camera.size());
        }
    }
}

TEST(ExifEdit, SizesBeyondAShortAreWrittenAsLongsAndAKeptPreviewStays) {
    const std::vector<uint8_t> camera = CameraExif(true, true);
    MetadataEdit edit{70000, 5, false, false};
    const std::vector<uint8_t> edited = EditExif(camera.data(), camera.size(), edit);
    const std::string after = Exiftool(edited, ".exif");
    for (const char *line : {"[IFD0] Orientation: 6", "[ExifIFD] ExifImageWidth: 70000",
                             "[ExifIFD] ExifImageHeight: 5", "[IFD1] ThumbnailLength: 600"})
        EXPECT_TRUE(Has(after, line)) << line << "\n" << after;
    EXPECT_EQ(edited.size(), camera.size());
}

TEST(ExifEdit, BlocksThatCantBeWalkedAreDroppedAndDamagedOnesNeverOverread) {
    const std::vector<uint8_t> camera = CameraExif(false, true);
    struct Case {
        const char *name;
        std::vector<uint8_t> block;
    };
    std::vector<Case> cases = {
        {"not EXIF", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
        {"header only", std::vector<uint8_t>(camera.begin(), camera.begin() + 8)},
        {"IFD0 past the end", camera},
        {"IFD0's table cut short", std::vector<uint8_t>(camera.begin(), camera.begin() + 20)},
        {"EXIF directory past the end", camera},
    };
    cases[2].block[4] = 0x7F;
    // IFD0's entries are built in the order added: the EXIF pointer is the fourth.
    const size_t pointer = 8 + 2 + 3 * 12 + 8;
    cases[4].block[pointer] = 0x7F;
    for (const Case &c : cases) EXPECT_TRUE(EditExif(c.block.data(), c.block.size(), MetadataEdit{1, 1}).empty()) << c.name;

    // Every length and every byte changed: never out of bounds (ASan), and
    // what comes back is upright wherever a reader finds the orientation.
    auto check = [](const std::vector<uint8_t> &block) {
        std::vector<uint8_t> exact(block);  // exactly sized, so overreads show
        const std::vector<uint8_t> out = EditExif(exact.data(), exact.size(), MetadataEdit{9, 9});
        lumetta::codec::ExifInfo info;
        if (!out.empty() && lumetta::codec::ParseExif(out.data(), out.size(), &info)) {
            EXPECT_EQ(info.orientation, 1);
        }
    };
    for (size_t n = 0; n <= camera.size(); ++n) check(std::vector<uint8_t>(camera.begin(), camera.begin() + n));
    for (size_t i = 0; i < camera.size() - 600; ++i)
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(camera[i] ^ 0x01)}) {
            std::vector<uint8_t> bent = camera;
            bent[i] = v;
            check(bent);
        }
}

TEST(XmpEdit, OrientationAndSizesAreSetWhereverThePacketStatesThem) {
    struct Case {
        const char *name, *in, *out;
    };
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
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
    }
}

}  // namespace
