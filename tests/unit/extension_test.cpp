// Choosing the encoder from a target path: the last dot of the whole path,
// four UTF-16 units compared without regard to ASCII case (the terminating
// NUL taking part) for the first six rows, the whole extension for the rows
// of the formats only the engine writes, then the first encoder listed with
// that MIME type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"

using namespace lumetta::frame;

namespace {

enum Format { None, Bmp, Jpeg, Gif, Tiff, Png, Webp, Avif, Jxl };

// The graphics library's public encoder class identifiers,
// 557CF40x-1A04-11D3-9A73-0000F81EF32E.
CLSID EncoderClsid(Format f) {
    static const uint32_t last[] = {0, 0, 1, 2, 5, 6};
    return CLSID{0x557CF400u + last[f], 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
}

const char *Mime(Format f) {
    static const char *names[] = {nullptr,      "image/bmp",  "image/jpeg", "image/gif", "image/tiff",
                                  "image/png", "image/webp", "image/avif", "image/jxl"};
    return names[f];
}

std::string Narrow(const WCHAR *s) {
    std::string out;
    for (; s && *s; ++s) out += char(*s);
    return out;
}

struct Case {
    const char *path;  // nullptr: a null pointer
    Format format;
};

const Case kCases[] = {
    {"photo.JPG", Jpeg},
    {"photo.jpeg", Jpeg},
    {"photo.jpe", Jpeg},             // four units: ".jpe" is all that is compared
    {"photo.JPEG2000", Jpeg},        // units after the fourth are ignored
    {"scan.TIFF", Tiff},
    {"scan.tif", Tiff},
    {"picture.pngx", Png},
    {"anim.Gif", Gif},
    {"old.bmp", Bmp},
    {"photo.jp", None},              // the NUL meets the table's fourth unit
    {"photo.jpg.bak", None},         // the last dot wins
    {"archive.png.gif", Gif},
    {"shots.png/picture", Png},      // separators are not special
    {"my.photos/picture", None},
    {".png", None},                  // the dot is the first character
    {"dir/.png", Png},
    {"/home/user/.png", Png},
    {"picture", None},
    {"picture.", None},
    {"photo.txt", None},
    // Matched on the whole extension: the four-unit rule does not reach them.
    {"photo.webp", Webp},
    {"photo.WebP", Webp},
    {"photo.avif", Avif},
    {"photo.AVIF", Avif},
    {"photo.jxl", Jxl},
    {"photo.Jxl", Jxl},
    {"clip.web", None},
    {"clip.webm", None},
    {"clip.avi", None},
    {"photo.jxlx", None},
    {"photo.webp.bak", None},
    {"shots.webp/picture", None},    // the extension is ".webp/picture"
    {"", None},
    {nullptr, None},
};

class Extension : public ::testing::Test {
  protected:
    GraphicsScope scope;

    std::vector<unsigned char> buffer;
    std::vector<const ImageCodecInfo *> EncoderList() {
        UINT count = 0, size = 0;
        EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
        buffer.assign(size, 0);
        auto *codecs = reinterpret_cast<ImageCodecInfo *>(buffer.data());
        EXPECT_EQ(GdipGetImageEncoders(count, size, codecs), Ok);
        std::vector<const ImageCodecInfo *> list;
        for (UINT i = 0; i < count; ++i) list.push_back(&codecs[i]);
        return list;
    }
};

}  // namespace

TEST_F(Extension, PathSelectsMimeTypeAndEncoder) {
    std::vector<const ImageCodecInfo *> encoders = EncoderList();
    ASSERT_EQ(encoders.size(), 8u);  // GDI+'s five, then WebP, AVIF and JPEG XL
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        std::u16string path;
        if (c.path) path.assign(c.path, c.path + std::strlen(c.path));
        const WCHAR *p = c.path ? reinterpret_cast<const WCHAR *>(path.c_str()) : nullptr;

        const WCHAR *mime = MimeTypeForPath(p);
        EXPECT_EQ(mime ? Narrow(mime) : "-", Mime(c.format) ? Mime(c.format) : "-");

        const CLSID untouched{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        CLSID clsid = untouched;
        int32_t index = FindEncoderForPath(p, &clsid);
        if (c.format == None) {
            EXPECT_EQ(index, -1);
            EXPECT_TRUE(clsid == untouched) << "the class identifier is written only on success";
            continue;
        }
        if (c.format >= Webp) {
            // The engine's own encoders: listed once each encoder is built,
            // until then the target is refused like any other.
            int32_t listed = -1;
            for (size_t i = 0; i < encoders.size() && listed < 0; ++i)
                if (Narrow(encoders[i]->MimeType) == Mime(c.format)) listed = int32_t(i);
            EXPECT_EQ(index, listed);
            if (index < 0) continue;
        }
        ASSERT_GE(index, 0);
        ASSERT_LT(size_t(index), encoders.size());
        if (c.format < Webp) {
            EXPECT_TRUE(clsid == EncoderClsid(c.format));
        }
        EXPECT_TRUE(encoders[size_t(index)]->Clsid == clsid) << "the index names the encoder returned";
        EXPECT_EQ(Narrow(encoders[size_t(index)]->MimeType), Mime(c.format));
    }
}

TEST_F(Extension, NonAsciiUnitsNeverFoldOntoLetters) {
    // U+0130 (dotted capital I) and fullwidth letters are not 'i' / 'p':
    // only A..Z fold to lower case.
    const std::u16string paths[] = {u"scan.t\u0130f", u"x.\uFF50ng", u"x.p\u006Eg"};
    const Format expected[] = {None, None, Png};
    for (size_t i = 0; i < std::size(paths); ++i) {
        CLSID clsid;
        int32_t index = FindEncoderForPath(reinterpret_cast<const WCHAR *>(paths[i].c_str()), &clsid);
        EXPECT_EQ(index >= 0, expected[i] != None) << i;
    }
}
