// The WebP encoder's files read back by a second reader, libwebp's own dwebp
// (Debian's webp package), never by our decoder alone: lossless files must
// give back every pixel, lossy ones stay within a stated bound of it.
// Animations go through the engine's frame table and frame cursor.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "codec_test_util.h"
#include "codecs.h"
#include "file_metadata.h"
#include "support/files.h"
#include "webp_writer.h"

using namespace lumetta::codec;
using lumetta::test::TempDir;
using lumetta::test::TestPicture;

namespace {

using Bytes = std::vector<uint8_t>;

// The shell's "command -v" exits with 0 only when it finds the program, so tests can skip the
// second reader where it is missing.
bool HaveDwebp() { return std::system("command -v dwebp >/dev/null 2>&1") == 0; }

// dwebp's reading of a file as straight 0xAARRGGBB pixels; empty when it
// refuses the file.
std::vector<uint32_t> Dwebp(const Bytes &file, int *width, int *height) {
    TempDir dir;
    const std::string in = dir / "in.webp", out = dir / "out.pam";
    FILE *f = std::fopen(in.c_str(), "wb");
    if (!f) return {};
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    // The quotes keep a path with spaces in one piece; the path itself must not contain a single
    // quote.
    const std::string command = "dwebp -quiet -pam '" + in + "' -o '" + out + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    const Bytes pam = lumetta::test::ReadBytes(out);
    const std::string text(pam.begin(), pam.end());
    // The search takes the first match, and the header comes before the pixels, so pixel bytes
    // that happen to spell ENDHDR do no harm.
    const size_t end = text.find("ENDHDR\n");
    int depth = 0;
    // Expects WIDTH, HEIGHT and DEPTH in just this order. Depth 4 means R, G, B, A; another depth
    // is treated as a failed read, since the loop below steps four bytes a pixel.
    if (end == std::string::npos ||
        std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d", width, height, &depth) != 3 || depth != 4)
        return {};
    // 7 is the length of "ENDHDR\n", so at is the first pixel byte.
    const size_t at = end + 7;
    // An output that is short or has extra bytes is rejected here, which keeps the loop below
    // inside the buffer.
    if (pam.size() - at != size_t(*width) * size_t(*height) * 4) return {};
    std::vector<uint32_t> pixels(size_t(*width) * size_t(*height));
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t *p = &pam[at + i * 4];
        // Reorders the file's R, G, B, A bytes: 10 20 30 FF becomes 0xFF102030.
        pixels[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return pixels;
}

// The straight colour a surface's pixel stands for.
uint32_t Shown(const Surface &s, int x, int y) {
    const uint32_t v = s.row(y)[x];
    // The top byte of an opaque surface is not relied on; it is set to 255 so the value compares
    // equal to what dwebp reports.
    if (s.opaque_format()) return v | 0xFF000000u;
    return s.format == PixelLayout::Premultiplied ? UnpremultiplyPixel(v) : v;
}

// A picture as a photograph's smooth areas and edges look to a lossy coder.
Surface Smooth(int width, int height, bool alpha) {
    Surface s;
    EXPECT_EQ(Surface::Allocate(width, height, alpha ? PixelLayout::Straight : PixelLayout::Opaque24, &s), Code::Ok);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Red swings between 28 and 228 over about 126 columns, and green rises from 0 at the
            // top to just below 255.
            const uint32_t r = uint32_t(128 + 100 * std::sin(x * 0.05)), g = uint32_t(y * 255 / height);
            // Blue jumps between 40 and 200 on a board of 16-pixel squares, which gives the coder
            // hard edges.
            const uint32_t b = (x / 16 + y / 16) % 2 ? 200u : 40u;
            // Alpha runs from 0 in the first column to 255 in the last. A translucent picture must
            // be at least 2 pixels wide, or this divides by zero.
            const uint32_t a = alpha ? uint32_t(x * 255 / (width - 1)) : 255u;
            s.row(y)[x] = a << 24 | r << 16 | g << 8 | b;
        }
    return s;
}

Surface Premultiplied(const Surface &straight) {
    Surface s;
    EXPECT_EQ(Surface::Allocate(straight.width, straight.height, PixelLayout::Premultiplied, &s), Code::Ok);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) s.row(y)[x] = PremultiplyPixel(straight.row(y)[x]);
    return s;
}

// Whether the file's picture is a lossy (VP8) or lossless (VP8L) bitstream.
std::string Bitstream(const Bytes &file) {
    // Looks for the chunk tags anywhere in the bytes, so it works for animations too, and a single
    // VP8L frame makes the answer "lossless". The space in "VP8 " keeps the VP8X header from
    // matching.
    const std::string text(file.begin(), file.end());
    if (text.find("VP8L") != std::string::npos) return "lossless";
    if (text.find("VP8 ") != std::string::npos) return "lossy";
    return "none";
}

struct Difference {
    double meanColour = 0;  // over the channels of visible pixels
    int maxAlpha = 0;
};

// read must hold source.width * source.height pixels, row after row without padding, as Dwebp
// returns them.
Difference Compare(const Surface &source, const std::vector<uint32_t> &read) {
    Difference d;
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            const uint32_t want = Shown(source, x, y), got = read[size_t(y) * size_t(source.width) + size_t(x)];
            // Measured before the skip below, so alpha counts for fully transparent pixels as
            // well.
            d.maxAlpha = std::max(d.maxAlpha, std::abs(int(want >> 24) - int(got >> 24)));
            if ((want >> 24) == 0) continue;  // no colour to see
            // Adds up blue, green and red separately, so the mean is per channel: differences of
            // 3, 0 and 6 in a lone pixel give 9 / 3 = 3.
            for (int c = 0; c < 24; c += 8) sum += std::abs(int((want >> c) & 255) - int((got >> c) & 255));
            n += 3;
        }
    // A picture without a visible pixel has n = 0 and reports no difference instead of dividing by
    // zero.
    d.meanColour = n ? sum / double(n) : 0;
    return d;
}

}  // namespace

TEST(WebpWrite, SecondReaderGetsThePixelsBackExactlyOrWithinTheLossyBound) {
    if (!HaveDwebp()) GTEST_SKIP() << "dwebp (Debian's webp package) is not installed";
    struct Case {
        const char *name;
        Surface pixels;
        WebpSettings settings;
        double meanBound;  // mean colour difference allowed; 0: every pixel exact
    };
    // {true} sets only the lossless switch, {false, 75} the switch and the quality; the remaining
    // settings keep their defaults.
    Case cases[] = {
        {"opaque, lossless", TestPicture(67, 45, false, 1), {true}, 0},
        // Colours under transparent pixels are kept, and so is every alpha.
        {"translucent, lossless", TestPicture(64, 33, true, 2), {true}, 0},
        {"premultiplied, lossless", Premultiplied(TestPicture(31, 20, true, 3)), {true}, 0},
        // Lossy colour (its chroma at half resolution, which the blue
        // squares' edges show most); the alpha plane is coded losslessly
        // beside it. A higher quality comes closer.
        {"opaque, lossy 75", Smooth(160, 96, false), {false, 75}, 7.0},
        {"translucent, lossy 75", Smooth(160, 96, true), {false, 75}, 7.0},
        {"opaque, lossy 95", Smooth(160, 96, false), {false, 95}, 4.5},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        ASSERT_EQ(EncodeWebp(c.pixels, c.settings, &file), Code::Ok);
        // Checks the kind of bitstream first, so a lossy case cannot meet its bound merely because
        // the file was written lossless.
        EXPECT_EQ(Bitstream(file), c.settings.lossless ? "lossless" : "lossy");
        int w = 0, h = 0;
        const std::vector<uint32_t> read = Dwebp(file, &w, &h);
        ASSERT_FALSE(read.empty()) << "dwebp refuses the file";
        ASSERT_EQ(w, c.pixels.width);
        ASSERT_EQ(h, c.pixels.height);
        if (c.meanBound == 0) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint32_t want = Shown(c.pixels, x, y), got = read[size_t(y) * size_t(w) + size_t(x)];
                    // A premultiplied transparent pixel has no colour of its own.
                    const bool premultiplied = c.pixels.format == PixelLayout::Premultiplied;
                    // Two fully transparent pixels may differ in colour only when the source was
                    // premultiplied. For straight sources the hidden colour must come back too.
                    if (want != got && !(want >> 24 == 0 && got >> 24 == 0 && premultiplied))
                        FAIL() << "pixel " << x << "," << y << ": " << std::hex << got << " instead of " << want;
                }
        } else {
            const Difference d = Compare(c.pixels, read);
            EXPECT_LE(d.meanColour, c.meanBound);
            // Even in the lossy cases alpha has no tolerance, since its plane is coded without
            // loss.
            EXPECT_EQ(d.maxAlpha, 0);
        }
    }
}

TEST(WebpWrite, RowsGoIntoThePictureAsTheyComeAndSizesPastTheFormatAreRefused) {
    // Rows handed out a strip at a time give the file a whole surface does.
    const Surface pixels = TestPicture(40, 37, true, 9);
    class Strips final : public RowSource {
      public:
        explicit Strips(const Surface &s) : s_(s) {
            // The encoder learns the size and pixel format from these base class members, so they
            // have to be set before the first row is read.
            width_ = s.width, height_ = s.height, format_ = s.format;
        }

      protected:
        // Hands out up to five rows a call: the 37 rows come as seven strips of five and one of
        // two. After that n is 0, and *got = 0 says there are no more.
        Result ReadRows(const Surface **strip, int *got) override {
            const int n = std::min(5, s_.height - y_);
            // Each call allocates the strip anew, so the surface handed out by one call is good
            // only until the next. At least one row is allocated, so even a call after the last
            // row leaves a valid surface behind.
            Result r = Surface::Allocate(s_.width, std::max(n, 1), s_.format, &strip_);
            if (!r.ok()) return r;
            for (int i = 0; i < n; ++i) std::memcpy(strip_.row(i), s_.row(y_ + i), size_t(s_.width) * 4);
            y_ += n;
            *strip = &strip_;
            *got = n;
            return Code::Ok;
        }

      private:
        // Held by reference, so the picture must outlive the row source.
        const Surface &s_;
        Surface strip_;
        int y_ = 0;
    } strips(pixels);
    Bytes whole, streamed;
    ASSERT_EQ(EncodeWebp(pixels, WebpSettings{}, &whole), Code::Ok);
    VectorSink sink(&streamed);
    ASSERT_EQ(EncodeWebpRows(strips, WebpSettings{}, sink), Code::Ok);
    // Compared byte for byte and not merely as pixels: how the rows arrive must have no effect on
    // the file.
    EXPECT_EQ(streamed, whole);

    // 16383 pixels a side is the format's limit: a longer side is refused
    // before libwebp sees it, and nothing is written.
    for (const auto &[w, h] : {std::pair{16384, 1}, std::pair{1, 16384}}) {
        // 16384 is one past the limit. The other side is 1, which keeps the surface small while
        // each direction is tried.
        Surface wide;
        ASSERT_EQ(Surface::Allocate(w, h, PixelLayout::Opaque24, &wide), Code::Ok);
        Bytes file;
        EXPECT_EQ(EncodeWebp(wide, WebpSettings{}, &file), Code::BadCall);
        EXPECT_TRUE(file.empty());
    }
}

TEST(WebpWrite, AnimationKeepsItsFramesDelaysAndLoopCount) {
    // Three frames, each different from the one before, one of them
    // translucent; lossless, so each frame comes back as it was given.
    std::vector<Surface> frames;
    // Seeds 20, 21 and 22 make the frames differ; the middle one is the translucent one.
    for (uint32_t i = 0; i < 3; ++i) frames.push_back(TestPicture(24, 18, i == 1, 20 + i));
    const int delays[] = {10, 25, 7};
    std::unique_ptr<AnimationWriter> writer;
    ASSERT_EQ(StartWebpAnimation(3, WebpSettings{}, &writer), Code::Ok);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(writer->Add(frames[i], delays[i]), Code::Ok);
    Bytes file;
    ASSERT_EQ(writer->Finish(&file), Code::Ok);

    std::unique_ptr<Decoder> decoder = OpenBytes(kWebpCodec, file);
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(decoder->Can().animation);
    // Settings left at their defaults write lossless frames, and the decoder must say so from the
    // file.
    EXPECT_FALSE(decoder->Can().lossy);
    FrameTable table;
    ASSERT_EQ(decoder->ReadFrames(&table), Code::Ok);
    EXPECT_EQ(table.count, 3);
    EXPECT_EQ(table.loopCount, 3);
    EXPECT_EQ(table.delays, (std::vector<int>{10, 25, 7}));

    std::unique_ptr<FrameCursor> cursor;
    ASSERT_EQ(decoder->OpenFrames(&cursor), Code::Ok);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        Surface shown;
        ASSERT_EQ(cursor->Next(&shown), Code::Ok);
        EXPECT_EQ(cursor->Index(), int(i));
        ASSERT_EQ(shown.width, 24);
        ASSERT_EQ(shown.height, 18);
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 24; ++x) {
                // The cursor's pixel is taken as it stands, so the frame it shows has to be in
                // straight, not premultiplied, form.
                const uint32_t want = Shown(frames[i], x, y), got = shown.row(y)[x];
                // A mismatch counts only if at least one of the two pixels is visible; colour
                // under full transparency may change on the way.
                if (want != got && (want >> 24 || got >> 24)) FAIL() << "pixel " << x << "," << y;
            }
    }
    Surface past;
    EXPECT_EQ(cursor->Next(&past), Code::BadHeader) << "there is no fourth frame";

    // A loop count the file states as none plays once; lossy settings give
    // lossy frames.
    ASSERT_EQ(StartWebpAnimation(-1, WebpSettings{false, 75}, &writer), Code::Ok);
    // The writer now belongs to a new animation. Its first frame is opaque and its second
    // translucent, so both kinds of lossy frame are written.
    ASSERT_EQ(writer->Add(Smooth(32, 32, false), 5), Code::Ok);
    ASSERT_EQ(writer->Add(Smooth(32, 32, true), 5), Code::Ok);
    ASSERT_EQ(writer->Finish(&file), Code::Ok);
    EXPECT_EQ(Bitstream(file), "lossy");
    // The cursor came from the old decoder, so it is let go before that decoder is replaced.
    cursor.reset();
    decoder = OpenBytes(kWebpCodec, file);
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(decoder->Can().lossy);
    ASSERT_EQ(decoder->ReadFrames(&table), Code::Ok);
    EXPECT_EQ(table.loopCount, 1);
    EXPECT_EQ(table.count, 2);
}

TEST(WebpWrite, DamagedAnimationsGiveAResultNeverACrash) {
    std::unique_ptr<AnimationWriter> writer;
    ASSERT_EQ(StartWebpAnimation(0, WebpSettings{}, &writer), Code::Ok);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(writer->Add(TestPicture(16, 12, true, 40 + i), 10), Code::Ok);
    Bytes original;
    ASSERT_EQ(writer->Finish(&original), Code::Ok);
    // A fixed seed makes the 300 rounds of damage the same in each run, so the round number in a
    // failure message is enough to repeat it.
    uint32_t seed = 7;
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = original;
        for (int k = 0; k < 3; ++k) {
            // A linear congruential step that relies on unsigned wrap-around. The position is
            // taken from bit 8 upwards, as the lowest bits of such a sequence repeat quickly, and
            // the new byte from the top eight bits.
            seed = seed * 1103515245u + 12345u;
            bytes[(seed >> 8) % bytes.size()] = uint8_t(seed >> 24);
        }
        // Every tenth round also cuts the damaged file to a shorter length, which may be 0.
        if (round % 10 == 9) bytes.resize((seed >> 4) % bytes.size());
        std::unique_ptr<Decoder> decoder = OpenBytes(kWebpCodec, bytes);
        if (!decoder) continue;
        std::unique_ptr<FrameCursor> cursor;
        if (decoder->OpenFrames(&cursor) != Code::Ok) continue;
        // Four calls for three frames, so an undamaged frame list is also read past its end.
        for (int i = 0; i < 4; ++i) {
            Surface shown;
            if (cursor->Next(&shown) != Code::Ok) break;
            // Frames that do come out must still fill the canvas size the decoder announced,
            // however the headers were changed.
            ASSERT_EQ(shown.width, decoder->Info().width) << "round " << round;
            ASSERT_EQ(shown.height, decoder->Info().height) << "round " << round;
        }
    }
}

TEST(WebpWrite, MetadataGoesIntoItsChunks) {
    Metadata m;
    m.xmp.assign({'<', 'x', '/', '>'});
    // The smallest well-formed block: an 8-byte TIFF header, a directory with 0 entries and a zero
    // link to the next, 14 bytes in all.
    m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    WebpSettings settings;
    // The settings hold only a pointer, so m must stay alive until the encode is done.
    settings.metadata = &m;
    Bytes file;
    ASSERT_EQ(EncodeWebp(TestPicture(9, 7, false, 5), settings, &file), Code::Ok);
    ByteSource src;
    src.OpenMemory(file.data(), file.size());
    Metadata read;
    ASSERT_EQ(ReadWebpMetadata(src, &read), Code::Ok);
    EXPECT_EQ(read.xmp, m.xmp);
    EXPECT_EQ(read.exif, m.exif);
    int w = 0, h = 0;
    // Only this last check needs dwebp; the metadata comparison above runs without it.
    if (HaveDwebp()) {
        EXPECT_FALSE(Dwebp(file, &w, &h).empty());
    }
}

TEST(WebpWrite, KindOfTheFirstPictureIsToldFromTheChunkHeads) {
    // The helpers return a value, so they use EXPECT; a failed encode leaves an empty file for the
    // checks below to report.
    auto still = [](const Surface &s, WebpSettings settings) {
        Bytes file;
        EXPECT_EQ(EncodeWebp(s, settings, &file), Code::Ok);
        return file;
    };
    auto animation = [](WebpSettings settings) {
        std::unique_ptr<AnimationWriter> writer;
        Bytes file;
        EXPECT_EQ(StartWebpAnimation(0, settings, &writer), Code::Ok);
        // The translucent frame comes first, so in the lossy animation the reader meets a frame
        // with alpha before any plain one.
        EXPECT_EQ(writer->Add(Smooth(32, 32, true), 10), Code::Ok);
        EXPECT_EQ(writer->Add(Smooth(32, 32, false), 10), Code::Ok);
        EXPECT_EQ(writer->Finish(&file), Code::Ok);
        return file;
    };
    const struct {
        const char *name;
        Bytes file;
        bool lossy;
    } cases[] = {
        {"lossless", still(Smooth(20, 10, false), {true}), false},
        {"lossy", still(Smooth(20, 10, false), {false, 80}), true},
        {"lossy with alpha", still(Smooth(20, 10, true), {false, 80}), true},
        {"lossless with alpha", still(Smooth(20, 10, true), {true}), false},
        {"lossy animation", animation({false, 80}), true},
        {"lossless animation", animation({true}), false},
        {"not a WebP file", Bytes(64, 'x'), false},
    };
    for (const auto &c : cases) {
        ByteSource src;
        src.OpenMemory(c.file.data(), c.file.size());
        EXPECT_EQ(WebpIsLossy(src), c.lossy) << c.name;
        // Bytes that no decoder opens, such as the 64 x's, are checked through WebpIsLossy alone.
        // For the others both ways of asking must agree.
        if (std::unique_ptr<Decoder> decoder = OpenBytes(kWebpCodec, c.file)) {
            EXPECT_EQ(decoder->Can().lossy, c.lossy) << c.name;
        }
    }
}
