// A JPEG turned by RotateImage where its size allows no exact turn, or
// copied by CopyImageEx to JPEG, is re-encoded from its Y, Cb and Cr planes.
// What it writes is checked against what decoding to RGB, turning and
// encoding gives (done here with libjpeg directly, with the engine's
// settings): grey files come out the same to the bit, colour ones within a
// few levels and at least as close to the source; over every code, sizes
// that are not whole blocks, each sampling a file may have and EXIF
// orientations. A large photograph is turned in a child process under an
// address-space limit that its decoded pixels alone would exceed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

using namespace lumetta::test;

namespace {

enum class Sampling { k420, k422, k444, kGrey };

const char *Name(Sampling s) {
    switch (s) {
        case Sampling::k420: return "4:2:0";
        case Sampling::k422: return "4:2:2";
        case Sampling::k444: return "4:4:4";
        default: return "grey";
    }
}

// Gradients across blocks of clearly different colours, with a hard
// colour edge one pixel off the middle: chroma out of place shows.
Picture Scene(int w, int h, bool grey) {
    Picture p = Blocks(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = p.at(x, y);
            int r = int((c >> 16) & 255), g = int((c >> 8) & 255), b = int(c & 255);
            const int ramp = (x * 40) / w - (y * 30) / h;
            r = std::clamp(r + ramp, 0, 255);
            g = std::clamp(g - ramp, 0, 255);
            b = std::clamp(b + ramp / 2, 0, 255);
            if (grey) r = g = b = (r * 3 + g * 5 + b * 2) / 10;
            p.at(x, y) = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    return p;
}

// The picture as RGB (or grey) bytes through libjpeg at the sampling given.
std::string Encode(const Picture &p, Sampling sampling, int quality, bool progressive = false) {
    const bool grey = sampling == Sampling::kGrey;
    const int components = grey ? 1 : 3;
    std::vector<uint8_t> row(size_t(p.width) * components);
    JpegWriteOptions options;
    options.in = grey ? JCS_GRAYSCALE : JCS_RGB;
    options.file = grey ? JCS_GRAYSCALE : JCS_YCbCr;
    options.adobe = false;
    options.quality = quality;
    options.fullChroma = sampling == Sampling::k444;
    options.progressive = progressive;
    if (sampling == Sampling::k422) options.lumaH = 2, options.lumaV = 1;
    const std::vector<uint8_t> file = WriteJpegRows(
        p.width, p.height, components,
        [&](int y) {
            for (int x = 0; x < p.width; ++x) {
                const uint32_t c = p.at(x, y);
                if (grey) {
                    row[size_t(x)] = uint8_t(c & 255);
                } else {
                    row[size_t(x) * 3] = uint8_t(c >> 16);
                    row[size_t(x) * 3 + 1] = uint8_t(c >> 8);
                    row[size_t(x) * 3 + 2] = uint8_t(c);
                }
            }
            return row.data();
        },
        options);
    return std::string(file.begin(), file.end());
}

// What decoding to RGB, turning and encoding at the default quality (75,
// chroma 2 x 2) gives.
Picture ThroughPixels(const std::string &file, int code, TempDir &dir) {
    WriteBytes(dir / "source.jpg", file);
    const auto decoded = ReadPicture(dir / "source.jpg");
    EXPECT_TRUE(decoded);
    if (!decoded) return {};
    WriteBytes(dir / "pixels.jpg", Encode(RotateFlip(*decoded, code), Sampling::k420, 75));
    return *ReadPicture(dir / "pixels.jpg");
}

double Psnr(const Picture &a, const Picture &b) {
    if (a.width != b.width || a.height != b.height) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.argb.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8) {
            const double d = double((a.argb[i] >> shift) & 255) - double((b.argb[i] >> shift) & 255);
            sum += d * d;
        }
    const double mse = sum / (double(a.argb.size()) * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An APP1 EXIF segment stating `orientation`, put after the SOI marker.
std::string WithOrientation(const std::string &jpeg, int orientation) {
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + char(orientation) +
                             std::string("\0\0", 2) + std::string(4, '\0');
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    const size_t length = body.size() + 2;
    return jpeg.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 255) + body + jpeg.substr(2);
}

// The RotateFlipType code that shows a file of EXIF orientation o upright.
int UprightCodeOf(int orientation) {
    static const int kCodes[9] = {0, 0, 4, 2, 6, 5, 1, 7, 3};
    return kCodes[orientation];
}

int OrientationFor(int code) {
    static const int kOrientations[8] = {1, 6, 3, 8, 2, 5, 4, 7};
    return kOrientations[code];
}

class JpegPlanes : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Library().ok()) << Library().error; }

    // Checks a written file against the source turned by `code`: grey the
    // same as through pixels, colour within a few levels of it and at
    // least as close to the source.
    void Check(const std::string &written, const std::string &source, const Picture &original, int code,
               Sampling sampling) {
        const auto ours = ReadPicture(written);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->format, "jpeg");
        const Picture pixels = ThroughPixels(source, code, dir);
        ASSERT_EQ(ours->width, pixels.width);
        ASSERT_EQ(ours->height, pixels.height);
        if (sampling == Sampling::kGrey) {
            EXPECT_EQ(MaxDifference(*ours, pixels), 0);
            return;
        }
        const Picture ideal = RotateFlip(original, code);
        EXPECT_LE(MaxDifference(*ours, pixels, 2), 12);
        EXPECT_GE(Psnr(*ours, ideal), Psnr(pixels, ideal) - 0.25);
    }

    TempDir dir;
};

TEST_F(JpegPlanes, EveryCodeSamplingAndOddSizeMatchesTheTurnThroughPixels) {
    const std::pair<int, int> sizes[] = {{61, 37}, {38, 53}};
    for (Sampling sampling : {Sampling::k420, Sampling::k422, Sampling::k444, Sampling::kGrey})
        for (const auto &[w, h] : sizes) {
            const Picture original = Scene(w, h, sampling == Sampling::kGrey);
            const std::string source = Encode(original, sampling, 92);
            for (int code = 0; code < 8; ++code) {
                SCOPED_TRACE(std::string(Name(sampling)) + " " + std::to_string(w) + "x" + std::to_string(h) +
                             " code " + std::to_string(code));
                // A copy of a file whose orientation asks for the turn: a
                // copy never moves coded blocks, which RotateImage does
                // where it can (a transposition always).
                const std::string in = dir / "in.jpg", path = dir / "turned.jpg";
                WriteBytes(in, code == 0 ? source : WithOrientation(source, OrientationFor(code)));
                ASSERT_EQ(Library().CopyImageEx(U16(in), U16(path)), 1);
                Check(path, source, original, code, sampling);
            }
        }
}

TEST_F(JpegPlanes, ProgressiveFilesGiveWhatTheirBaselineTwinsGive) {
    // The same coefficients in one scan or in several: the same file out.
    for (Sampling sampling : {Sampling::k420, Sampling::k422, Sampling::kGrey}) {
        const Picture original = Scene(45, 29, sampling == Sampling::kGrey);
        const std::string baseline = Encode(original, sampling, 88), progressive = Encode(original, sampling, 88, true);
        for (int code = 0; code < 8; ++code) {
            SCOPED_TRACE(std::string(Name(sampling)) + " code " + std::to_string(code));
            std::string outputs[2];
            for (int i = 0; i < 2; ++i) {
                const std::string &file = i ? progressive : baseline;
                WriteBytes(dir / "in.jpg", code == 0 ? file : WithOrientation(file, OrientationFor(code)));
                ASSERT_EQ(Library().CopyImageEx(U16(dir / "in.jpg"), U16(dir / "out.jpg")), 1);
                outputs[i] = *FileContents(dir / "out.jpg");
            }
            EXPECT_EQ(outputs[0], outputs[1]);
            Check(dir / "out.jpg", baseline, original, code, sampling);
        }
    }
}

TEST_F(JpegPlanes, ExifOrientationIsFoldedIntoTheTurn) {
    const Picture original = Scene(45, 29, false);
    const std::string plain = Encode(original, Sampling::k420, 90);
    for (int orientation = 2; orientation <= 8; ++orientation)
        for (int code : {0, 1}) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + " code " + std::to_string(code));
            const std::string source = WithOrientation(plain, orientation);
            const std::string in = dir / "in.jpg", path = dir / "out.jpg";
            WriteBytes(in, source);
            if (code == 0) {
                ASSERT_EQ(Library().CopyImageEx(U16(in), U16(path)), 1);
            } else {
                WriteBytes(path, source);
                ASSERT_EQ(Library().RotateImage(U16(path), code), 1);
            }
            // The source upright, then turned.
            const int upright = UprightCodeOf(orientation);
            const Picture shown = RotateFlip(RotateFlip(original, upright), code);
            const auto ours = ReadPicture(path);
            ASSERT_TRUE(ours);
            ASSERT_EQ(ours->width, shown.width);
            ASSERT_EQ(ours->height, shown.height);
            EXPECT_LE(MaxDifference(*ours, shown, 3), 16);
            int32_t w = 0, h = 0, dpi = 0;
            ASSERT_EQ(Library().GetImageInfo(U16(path), &w, &h, &dpi), 1);
            EXPECT_EQ(w, shown.width);  // no orientation left in the file
        }
}

TEST_F(JpegPlanes, FourQuarterTurnsStayCloseToTheOriginal) {
    for (Sampling sampling : {Sampling::k420, Sampling::k422}) {
        SCOPED_TRACE(Name(sampling));
        const Picture original = Scene(61, 37, false);
        const std::string path = dir / "photo.jpg";
        std::string file = Encode(original, sampling, 95);
        WriteBytes(path, file);
        const auto first = ReadPicture(path);
        ASSERT_TRUE(first);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(Library().RotateImage(U16(path), 1), 1);
            ThroughPixels(file, 1, dir);  // leaves its file in pixels.jpg
            file = *FileContents(dir / "pixels.jpg");
        }
        const auto after = ReadPicture(path), pixels = ReadPicture(dir / "pixels.jpg");
        ASSERT_TRUE(after && pixels);
        ASSERT_EQ(after->width, 61);
        EXPECT_GE(Psnr(*after, *first), Psnr(*pixels, *first) - 0.25);
        EXPECT_LE(MaxDifference(*after, original, 3), 16);  // no colour drifts away
    }
}

TEST_F(JpegPlanes, CutShortFileIsWrittenWithMidGreyBelowItsData) {
    const Picture original = Scene(64, 200, false);
    std::string source = Encode(original, Sampling::k420, 90);
    source.resize(source.size() / 2);
    const std::string path = dir / "cut.jpg";
    WriteBytes(path, source);
    ASSERT_EQ(Library().RotateImage(U16(path), 2), 1);
    const auto ours = ReadPicture(path);
    ASSERT_TRUE(ours);
    const Picture pixels = ThroughPixels(source, 2, dir);
    EXPECT_LE(MaxDifference(*ours, pixels, 2), 12);
    // The rows the data lacked are at the top once turned: mid-grey.
    const uint32_t top = ours->at(32, 2);
    EXPECT_NEAR(int((top >> 16) & 255), 128, 3);
    EXPECT_NEAR(int(top & 255), 128, 3);
}

TEST_F(JpegPlanes, LargePhotographTurnsAndCopiesWithinItsPlanes) {
    const Lumetta &lib = Library();
    // 6000 x 6000 at 4:2:0: 54 MB of planes, where its decoded pixels
    // alone take 144 MB. Edge blocks are part-filled, so no exact turn.
    constexpr int kSide = 6001;
    std::vector<uint8_t> row(size_t(kSide) * 3);
    JpegWriteOptions options;
    options.fullChroma = false;
    options.quality = 80;
    const std::vector<uint8_t> file = WriteJpegRows(
        kSide, kSide, 3,
        [&](int y) {
            for (int x = 0; x < kSide; ++x) {
                row[size_t(x) * 3] = uint8_t(x / 24);
                row[size_t(x) * 3 + 1] = uint8_t(y / 24);
                row[size_t(x) * 3 + 2] = 90;
            }
            return row.data();
        },
        options);
    const std::string plain(file.begin(), file.end());
    const std::string path = dir / "big.jpg", copy = dir / "copy.jpg";
    struct Case {
        const char *what;
        std::string source;
        bool rotate;
    } cases[] = {{"RotateImage 90", plain, true}, {"CopyImageEx of orientation 6", WithOrientation(plain, 6), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, c.source);
        const ChildResult r = RunBounded(
            [&] { return (c.rotate ? lib.RotateImage(U16(path), 1) : lib.CopyImageEx(U16(path), U16(copy))) == 1 ? 0 : 1; },
            ChildLimits{uint64_t(128) << 20, 60.0});
        ASSERT_TRUE(r.ok()) << "exit " << r.exitCode << " signal " << r.signal << " timed out " << r.timedOut;
        if (!SanitizerBuild()) {
            EXPECT_LT(r.peakRssKb, 80 * 1024);
        }
        const auto turned = ReadPicture(c.rotate ? path : copy);
        ASSERT_TRUE(turned);
        ASSERT_EQ(turned->width, kSide);
        // Turned clockwise: the source's bottom left corner is now top left.
        const uint32_t p = turned->at(10, 10);
        EXPECT_NEAR(int((p >> 16) & 255), 0, 4);
        EXPECT_NEAR(int((p >> 8) & 255), (kSide - 11) / 24, 4);
    }
}

}  // namespace
