// The diagnosis beside the exports: one file for each reason a source can't
// be read, each given its own code, and the exports agreeing with it (a
// file the diagnosis reads thumbnails, one it refuses gives 0).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lumetta.h"
#include "support/files.h"
#include "support/lumetta_host.h"

using namespace lumetta::test;

namespace {

using DiagnoseFn = decltype(&::LumettaDiagnoseFile);
using TextFn = const char *(*)(int32_t);

// Stores v least significant byte first, whatever the host's own byte order, so 54 becomes 36 00
// 00 00. It overwrites bytes already in the string and doesn't grow it: at + 4 must not pass the
// end.
void Put32(std::string *s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// A bottom-up 24-bit bitmap (BITMAPINFOHEADER) of width x height declaring
// `bits` a pixel, with `data` bytes of pixels.
std::string Bitmap(int32_t width, int32_t height, uint16_t bits, size_t data) {
    // The 54 bytes are the 14-byte file header and the 40-byte info header. The fill also covers
    // the headers, so every header field has to be written below, the zero ones included.
    std::string f(54 + data, '\x80');
    f[0] = 'B', f[1] = 'M';
    Put32(&f, 2, uint32_t(f.size()));
    Put32(&f, 6, 0);
    Put32(&f, 10, 54);
    Put32(&f, 14, 40);
    Put32(&f, 18, uint32_t(width));
    Put32(&f, 22, uint32_t(height));
    // Two 16-bit fields in one store: the plane count, 1, in the low half and the bits a pixel in
    // the high half. For 24 bits that is 0x00180001, stored as 01 00 18 00.
    Put32(&f, 26, 1u | uint32_t(bits) << 16);
    for (size_t at = 30; at < 54; at += 4) Put32(&f, at, 0);
    return f;
}

// A lossless WebP of 64 x 48 flat pixels, its bitstream garbled past its
// first bytes: the header reads, and the pixel data decodes to nothing.
std::string GarbledWebp() {
    // The explicit length of 44 is needed because the literal holds zero bytes, at which a plain
    // C-string constructor would stop.
    std::string f("RIFF\x24\x00\x00\x00WEBPVP8L\x17\x00\x00\x00\x2F\x3F\xC0\x0B\x00\x07\x50\x8F\x22\x17"
                  "\xA5\xFF\x01\x20\x21\xFC\x5F\x2F\x46\xF4\x3F\xF5\x03\x00",
                  44);
    // Flips bits in bytes 30 to 39 only. The length and the size fields stay true, so the file is
    // damaged and not cut short.
    for (size_t i = 30; i + 4 < f.size(); ++i) f[i] = char(f[i] ^ 0x5A);
    return f;
}

// Looks under LUMETTA_SOURCE_DIR, or the working directory when that is unset. An unreadable
// sample comes back as an empty string, which the caller's size check turns into a failure.
std::string SampleJpeg() {
    const char *root = std::getenv("LUMETTA_SOURCE_DIR");
    return FileContents(std::string(root ? root : ".") + "/samples/sample.jpg").value_or("");
}

}  // namespace

TEST(Diagnosis, EachReasonHasItsCodeAndTheExportsAgree) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    auto diagnose = reinterpret_cast<DiagnoseFn>(LookUp("LumettaDiagnoseFile"));
    auto text = reinterpret_cast<TextFn>(LookUp("LumettaDiagnosisText"));
    ASSERT_TRUE(diagnose && text);

    TempDir dir;
    const std::string jpeg = SampleJpeg();
    ASSERT_GT(jpeg.size(), 10000u);
    // FF DA is the marker that starts a JPEG's scan. Half of its offset therefore ends among the
    // header segments, while the cut at six tenths of the file is meant to fall in the pixel data.
    const size_t scan = jpeg.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    WriteBytes(dir / "whole.jpg", jpeg);
    WriteBytes(dir / "cut-in-pixels.jpg", jpeg.substr(0, jpeg.size() * 6 / 10));
    WriteBytes(dir / "cut-in-header.jpg", jpeg.substr(0, scan / 2));
    WriteBytes(dir / "empty.png", "");
    WriteBytes(dir / "text.png", "not an image\n");
    WriteBytes(dir / "bitmap.bmp", Bitmap(4, 4, 24, 48));
    WriteBytes(dir / "height-0.bmp", Bitmap(4, 0, 24, 48));
    // Thirty bytes end just after the bits-a-pixel field, inside the info header.
    WriteBytes(dir / "header-cut.bmp", Bitmap(4, 4, 24, 48).substr(0, 30));
    WriteBytes(dir / "7-bit.bmp", Bitmap(4, 4, 7, 48));
    WriteBytes(dir / "garbled.webp", GarbledWebp());
    // The header promises 8000 * 8000 * 3 = 192,000,000 bytes of pixels and 16 follow.
    WriteBytes(dir / "8000x8000-in-70-bytes.bmp", Bitmap(8000, 8000, 24, 16));
    // This one also lacks its pixels, yet the table expects the code for the limits, so the size
    // limit has to be judged before the missing data.
    WriteBytes(dir / "16384x16383.bmp", Bitmap(16384, 16383, 24, 16));
    ASSERT_EQ(::mkdir((dir / "folder.jpg").c_str(), 0755), 0);
    // Opening a FIFO to read normally blocks until a writer comes, and none does here, so the
    // calls must turn it down without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
    WriteBytes(dir / "locked.jpg", jpeg);
    ::chmod((dir / "locked.jpg").c_str(), 0);

    // The two codes differ only for the JPEG cut in its pixels and the garbled WebP, whose faults
    // show only once pixels are decoded.
    struct Case {
        std::u16string path;
        int32_t header, pixels;  // the code without and with the pixels
    };
    std::vector<Case> cases = {
        {U16(dir / "whole.jpg").str(), LUMETTA_FILE_READS, LUMETTA_FILE_READS},
        {U16(dir / "bitmap.bmp").str(), LUMETTA_FILE_READS, LUMETTA_FILE_READS},
        {U16(dir / "cut-in-pixels.jpg").str(), LUMETTA_FILE_READS, LUMETTA_FILE_ROWS_MISSING},
        {U16(dir / "missing.jpg").str(), LUMETTA_FILE_MISSING, LUMETTA_FILE_MISSING},
        {U16(dir / "whole.jpg/inside").str(), LUMETTA_FILE_MISSING, LUMETTA_FILE_MISSING},
        {U16(dir / "folder.jpg").str(), LUMETTA_FILE_DIRECTORY, LUMETTA_FILE_DIRECTORY},
        {U16(dir / "fifo.jpg").str(), LUMETTA_FILE_NOT_REGULAR, LUMETTA_FILE_NOT_REGULAR},
        {U16(dir / "x").str() + char16_t(0xD800), LUMETTA_FILE_BAD_NAME, LUMETTA_FILE_BAD_NAME},
        {U16(dir / std::string(5000, 'a')).str(), LUMETTA_FILE_BAD_NAME, LUMETTA_FILE_BAD_NAME},
        {U16(dir / "empty.png").str(), LUMETTA_FILE_EMPTY, LUMETTA_FILE_EMPTY},
        {U16(dir / "text.png").str(), LUMETTA_FILE_UNKNOWN_FORMAT, LUMETTA_FILE_UNKNOWN_FORMAT},
        {U16(dir / "height-0.bmp").str(), LUMETTA_FILE_BAD_HEADER, LUMETTA_FILE_BAD_HEADER},
        {U16(dir / "cut-in-header.jpg").str(), LUMETTA_FILE_CUT_SHORT, LUMETTA_FILE_CUT_SHORT},
        {U16(dir / "header-cut.bmp").str(), LUMETTA_FILE_CUT_SHORT, LUMETTA_FILE_CUT_SHORT},
        {U16(dir / "garbled.webp").str(), LUMETTA_FILE_READS, LUMETTA_FILE_DAMAGED},
        {U16(dir / "8000x8000-in-70-bytes.bmp").str(), LUMETTA_FILE_OVERSTATED, LUMETTA_FILE_OVERSTATED},
        {U16(dir / "16384x16383.bmp").str(), LUMETTA_FILE_BEYOND_LIMITS, LUMETTA_FILE_BEYOND_LIMITS},
        {U16(dir / "7-bit.bmp").str(), LUMETTA_FILE_UNSUPPORTED, LUMETTA_FILE_UNSUPPORTED},
    };
    // Permissions hold back every user but the superuser.
    if (::geteuid() != 0) cases.push_back({U16(dir / "locked.jpg").str(), LUMETTA_FILE_UNREADABLE, LUMETTA_FILE_UNREADABLE});

    for (const Case &c : cases) {
        SCOPED_TRACE(text(c.pixels));
        EXPECT_EQ(diagnose(c.path.c_str(), 0), c.header);
        const int32_t code = diagnose(c.path.c_str(), 1);
        EXPECT_EQ(code, c.pixels) << text(code);
        // Missing rows still count as readable: the cut JPEG must give a thumbnail.
        const bool reads = c.pixels == LUMETTA_FILE_READS || c.pixels == LUMETTA_FILE_ROWS_MISSING;
        EXPECT_EQ(lib.CreateThumbnail(c.path.c_str(), U16(dir / "thumb.png"), 32, 32), reads ? 1 : 0);
        // Follows the header code, not the pixel one, so the garbled WebP gives 1 here and 0 for
        // its thumbnail. The null outputs must be accepted.
        EXPECT_EQ(lib.GetImageInfo(c.path.c_str(), nullptr, nullptr, nullptr), c.header == LUMETTA_FILE_READS ? 1 : 0);
    }
}

// Walks the codes as one unbroken range, so a gap without a sentence fails. A code added after
// LUMETTA_FILE_NO_MEMORY needs the loop's end and the last check moved with it.
TEST(Diagnosis, EveryCodeHasItsOwnSentence) {
    auto text = reinterpret_cast<TextFn>(LookUp("LumettaDiagnosisText"));
    ASSERT_TRUE(text);
    std::vector<std::string> seen;
    for (int32_t code = LUMETTA_FILE_READS; code <= LUMETTA_FILE_NO_MEMORY; ++code) {
        const std::string sentence = text(code);
        EXPECT_FALSE(sentence.empty()) << code;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), sentence), seen.end()) << sentence;
        seen.push_back(sentence);
    }
    EXPECT_STREQ(text(-1), "");
    EXPECT_STREQ(text(LUMETTA_FILE_NO_MEMORY + 1), "");
}
