// What the codecs answer for whole, cut-short, broken and oversized files of
// each format they write, and what a caller of the flat interface sees for
// each answer: one reason a file, turned into one status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "engine.h"
#include "support/engine_session.h"
#include "support/files.h"

namespace lumetta::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encoded(const Codec &codec, const Surface &picture) {
    Bytes file;
    EXPECT_EQ(EncodeWith(codec, picture, 96.0f, 96.0f, codec::EncodeOptions{}, &file), Code::Ok) << codec.Name();
    return file;
}

Bytes Prefix(const Bytes &file, size_t n) { return Bytes(file.begin(), file.begin() + long(std::min(n, file.size()))); }

void PutBe(Bytes &b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
}
void PutLe(Bytes &b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The PNG with its IHDR claiming width x height (the CRC made right).
Bytes PngClaiming(Bytes png, uint32_t width, uint32_t height) {
    PutBe(png, 16, width, 4);
    PutBe(png, 20, height, 4);
    PutBe(png, 29, uint32_t(crc32(0, png.data() + 12, 17)), 4);
    return png;
}

// The JPEG with its frame header claiming width x height.
Bytes JpegClaiming(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            PutBe(jpeg, i + 5, height, 2);
            PutBe(jpeg, i + 7, width, 2);
            break;
        }
    return jpeg;
}

Bytes Patched(Bytes b, size_t at, uint32_t v, int n) {
    PutLe(b, at, v, n);
    return b;
}

}  // namespace

// The header read's answer, and for a header that reads the decode's: a
// file cut inside its pixel data delivers a surface of the full size with
// some rows (a GIF or PNG cut at 60% holds about half of them, a JPEG a
// part), the rest the fill.
TEST(CodecResults, EachFileIsDeliveredOrRefusedForWhatItIs) {
    const Surface picture = TestPicture(64, 48, false, 7);
    const Bytes jpeg = Encoded(codec::kJpegCodec, picture), png = Encoded(codec::kPngCodec, picture),
                gif = Encoded(codec::kGifCodec, picture), bmp = Encoded(codec::kBmpCodec, picture);
    const Code ok = Code::Ok, bad = Code::BadHeader, large = Code::TooLarge, cut = Code::Incomplete;
    // Beyond the limits, or within them but more than the file can hold.
    const Result overstated = Result::Overstated();
    struct Case {
        const char *name;
        const Codec &codec;
        Bytes file;
        Result header;
        Code decode;
    };
    const Case cases[] = {
        {"JPEG", codec::kJpegCodec, jpeg, ok, ok},
        {"JPEG, its first 12 bytes", codec::kJpegCodec, Prefix(jpeg, 12), bad, {}},
        {"JPEG cut at 60%", codec::kJpegCodec, Prefix(jpeg, jpeg.size() * 6 / 10), ok, cut},
        {"JPEG claiming 16000 x 16000", codec::kJpegCodec, JpegClaiming(jpeg, 16000, 16000), overstated, {}},
        {"JPEG claiming 20000 x 20000", codec::kJpegCodec, JpegClaiming(jpeg, 20000, 20000), large, {}},
        {"PNG", codec::kPngCodec, png, ok, ok},
        {"PNG, its first 20 bytes", codec::kPngCodec, Prefix(png, 20), bad, {}},
        {"PNG cut at 60%", codec::kPngCodec, Prefix(png, png.size() * 6 / 10), ok, cut},
        {"PNG claiming 16000 x 16000", codec::kPngCodec, PngClaiming(png, 16000, 16000), overstated, {}},
        {"PNG claiming 20000 x 20000", codec::kPngCodec, PngClaiming(png, 20000, 20000), large, {}},
        {"PNG of width 0", codec::kPngCodec, PngClaiming(png, 0, 48), bad, {}},
        {"GIF", codec::kGifCodec, gif, ok, ok},
        {"GIF, its first 12 bytes", codec::kGifCodec, Prefix(gif, 12), bad, {}},
        {"GIF cut at 60%", codec::kGifCodec, Prefix(gif, gif.size() * 6 / 10), ok, cut},
        {"GIF of a 65535 x 65535 screen", codec::kGifCodec, Patched(Patched(gif, 6, 65535, 2), 8, 65535, 2), large, {}},
        {"BMP", codec::kBmpCodec, bmp, ok, ok},
        {"BMP, its first 20 bytes", codec::kBmpCodec, Prefix(bmp, 20), bad, {}},
        {"BMP cut at 60%", codec::kBmpCodec, Prefix(bmp, bmp.size() * 6 / 10), ok, cut},
        {"BMP claiming 16000 x 16000", codec::kBmpCodec, Patched(Patched(bmp, 18, 16000, 4), 22, 16000, 4), overstated,
         {}},
        {"BMP saying it holds a PNG", codec::kBmpCodec, Patched(bmp, 30, 5, 4), Code::Unsupported, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeBytes(c.codec, c.file);
        ASSERT_EQ(d.header, c.header);
        if (c.header != ok) continue;
        ASSERT_EQ(d.decode.code(), c.decode) << d.decode;
        ASSERT_EQ(d.pixels.width, 64);
        ASSERT_EQ(d.pixels.height, 48);
        if (c.decode != cut) continue;
        // Some rows came, not all; the last row is the fill (the first of
        // a BMP, which stores its rows bottom up).
        ASSERT_GT(d.decode.rows(), 0);
        ASSERT_LT(d.decode.rows(), 48);
        const int missing = &c.codec == &codec::kBmpCodec ? 0 : 47;
        EXPECT_EQ(d.pixels.row(missing)[63], 0xFF808080u);
    }
}

// The PNG header read's notes serve the decode of the same file: the decode
// reads the file from the image data on, so the same pixels come out of a
// file whose chunks before it are gone (zeroed) once its header was read;
// a header read of those bytes refuses them.
TEST(CodecResults, ThePngDecodeStartsFromWhatTheHeaderReadFound) {
    const Surface picture = TestPicture(40, 30, true, 9);
    const Bytes png = Encoded(codec::kPngCodec, picture);
    size_t idat = 8;
    while (idat + 8 < png.size() && std::memcmp(&png[idat + 4], "IDAT", 4) != 0)
        idat += 12 + (size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3]);
    const Decoded whole = DecodeBytes(codec::kPngCodec, png);
    ASSERT_EQ(whole.decode, Code::Ok);
    Bytes headless = png;
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(codec::kPngCodec, headless);
    ASSERT_TRUE(decoder);
    std::fill(headless.begin(), headless.begin() + long(idat), 0);
    Surface again;
    ASSERT_EQ(decoder->Decode(codec::DecodeOptions{}, &again), Code::Ok);
    EXPECT_EQ(CompareRgba(again, ToRgba(whole.pixels), 40, 30, 0), "");
    Result refused;
    EXPECT_FALSE(OpenBytes(codec::kPngCodec, headless, &refused));
    EXPECT_EQ(refused, Code::BadHeader);
}

// Opening a file the header read refuses leaves the file with the caller
// (whose diagnosis asks whether it looks cut short); a decoder answers
// Unsupported for what it says it can't do, and once its file is released.
TEST(CodecResults, ADecoderAnswersOnlyForWhatItOffers) {
    const Bytes png = Encoded(codec::kPngCodec, TestPicture(8, 6, false, 3));
    const Bytes cut = Prefix(png, 40);
    std::unique_ptr<codec::ByteSource> src = codec::MemorySource(cut.data(), cut.size());
    std::unique_ptr<codec::Decoder> decoder;
    EXPECT_FALSE(codec::kPngCodec.Open(&src, &decoder).ok());
    ASSERT_TRUE(src);
    EXPECT_FALSE(decoder);
    EXPECT_TRUE(codec::kPngCodec.LooksCutShort(*src));

    decoder = OpenBytes(codec::kPngCodec, png);
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(decoder->Can().pages);
    ImageInfo page;
    int compression = 0;
    EXPECT_EQ(decoder->DecodePage(1, &page, &compression, nullptr), Code::Unsupported);
    std::vector<uint8_t> turned;
    EXPECT_EQ(decoder->TurnLosslessly(1, 96, 96, &turned), Code::Unsupported);
    std::unique_ptr<codec::RowSource> rows;
    EXPECT_EQ(decoder->OpenRows(512, &rows), Code::Unsupported);  // past the shrinks offered
    EXPECT_EQ(decoder->OpenRows(2, &rows), Code::Ok);
    decoder->ReleaseFile();
    Surface s;
    EXPECT_EQ(decoder->Decode(codec::DecodeOptions{}, &s), Code::Unsupported);
    EXPECT_EQ(decoder->Info().width, 8);
}

// An encoder that writes only rows gets its whole encode from them: the
// surface's rows through the same writer.
TEST(CodecResults, AWholeEncodeIsTheRowsOfTheSurface) {
    struct RowsOnly final : codec::Encoder {
        constexpr RowsOnly() : Encoder({.rows = true}) {}
        Result OnWriteRows(codec::RowSource &rows, const codec::EncodeOptions &, codec::ByteSink &out) const override {
            for (int y = 0; y < rows.Height();) {
                const Surface *strip = nullptr;
                int got = 0;
                const Result r = rows.Next(&strip, &got);
                if (!r.ok() || got <= 0) return r.ok() ? Result(Code::BadHeader) : r;
                for (int i = 0; i < got; ++i)
                    if (!out.Write(reinterpret_cast<const uint8_t *>(strip->row(i)), size_t(strip->width) * 4))
                        return Code::Io;
                y += got;
            }
            return Code::Ok;
        }
    };
    const RowsOnly encoder;
    const Surface picture = TestPicture(5, 4, true, 7);
    Bytes whole;
    ASSERT_EQ(encoder.Encode(picture, codec::EncodeOptions{}, &whole), Code::Ok);
    EXPECT_EQ(whole.size(), size_t(5 * 4 * 4));
    EXPECT_EQ(std::memcmp(whole.data() + 3 * 20, picture.row(3), 20), 0);
    std::unique_ptr<codec::AnimationWriter> none;
    EXPECT_EQ(encoder.StartAnimation(0, &none), Code::Unsupported);
}

// Loading reports each reason as one status.
// A call no file could answer (no output, an empty surface or one no file
// of the format holds, an option out of range, a writer used out of turn)
// is answered as such by every encoder, not as a file's fault.
TEST(CodecResults, EncodersAnswerABadCallAsOne) {
    const Surface picture = TestPicture(8, 6, false, 3);
    const Surface empty;
    Surface wide;  // wider than a GIF's screen can state
    ASSERT_EQ(Surface::Allocate(70000, 1, codec::PixelLayout::Opaque24, &wide), Code::Ok);
    struct NoRows final : codec::RowSource {  // of no size
      protected:
        Result ReadRows(const Surface **, int *) override { return Code::Ok; }
    };
    for (const Codec *codec : {&codec::kJpegCodec, &codec::kPngCodec, &codec::kGifCodec, &codec::kBmpCodec,
                               &codec::kTiffCodec}) {
        SCOPED_TRACE(codec->Name());
        Bytes out;
        EXPECT_EQ(EncodeWith(*codec, picture, 96, 96, codec::EncodeOptions{}, nullptr), Code::BadCall);
        EXPECT_EQ(EncodeWith(*codec, empty, 96, 96, codec::EncodeOptions{}, &out), Code::BadCall);
        NoRows none;
        codec::VectorSink sink(&out);
        EXPECT_EQ(EncodeRowsWith(*codec, none, 96, 96, codec::EncodeOptions{}, sink), Code::BadCall);
    }
    Bytes out;
    EXPECT_EQ(EncodeWith(codec::kGifCodec, wide, 96, 96, codec::EncodeOptions{}, &out), Code::BadCall);
    codec::EncodeOptions quality;
    quality.hasQuality = true;
    for (int q : {-1, 101}) {
        quality.quality = q;
        EXPECT_EQ(EncodeWith(codec::kJpegCodec, picture, 96, 96, quality, &out), Code::BadCall) << q;
    }
    // Writers of several pictures: finished before the first, or given one
    // of another size or none at all.
    std::unique_ptr<codec::AnimationWriter> animation;
    ASSERT_EQ(codec::kGifCodec.Writer()->StartAnimation(0, &animation), Code::Ok);
    EXPECT_EQ(animation->Finish(&out), Code::BadCall);
    EXPECT_EQ(animation->Add(empty, 10), Code::BadCall);
    ASSERT_EQ(animation->Add(picture, 10), Code::Ok);
    EXPECT_EQ(animation->Add(TestPicture(9, 6, false, 3), 10), Code::BadCall);
    std::unique_ptr<codec::PageWriter> pages;
    ASSERT_EQ(codec::kTiffCodec.Writer()->StartPages(&pages), Code::Ok);
    EXPECT_EQ(pages->Finish(&out), Code::BadCall);
    EXPECT_EQ(pages->Add(empty, 96, 96, 1), Code::BadCall);
    // And the engine takes it for an invalid parameter.
    EXPECT_EQ(engine::StatusOf(Code::BadCall), Gdiplus::InvalidParameter);
}

TEST(CodecResults, LoadingGivesOneStatusForEachReason) {
    using namespace Gdiplus;
    lumetta::testing::EngineSession session;
    TempDir dir;
    const Surface picture = TestPicture(64, 48, false, 7);
    const Bytes png = Encoded(codec::kPngCodec, picture), bmp = Encoded(codec::kBmpCodec, picture);
    auto write = [&](const std::string &name, const Bytes &bytes) {
        WriteBytes(dir / name, std::string(bytes.begin(), bytes.end()));
        return dir / name;
    };
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string path;
        Status status;
    };
    const Case cases[] = {
        {"whole", write("whole.png", png), Ok},
        {"cut short (incomplete)", write("cut.png", Prefix(png, png.size() * 6 / 10)), Ok},
        {"bad header", write("bad.png", Prefix(png, 20)), InvalidParameter},
        {"too large", write("large.bmp", Patched(Patched(bmp, 18, 16000, 4), 22, 16000, 4)), OutOfMemory},
        {"unsupported", write("fields.bmp", Patched(bmp, 30, 5, 4)), UnknownImageFormat},
        {"no format at all", write("noise.png", Bytes(100, 0x5A)), UnknownImageFormat},
        {"no such file", dir / "missing.png", FileNotFound},
        {"a folder", dir / "folder", InvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GpImage *image = nullptr;
        const U16 path(c.path);
        EXPECT_EQ(DllExports::GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(static_cast<const char16_t *>(path)),
                                                    &image),
                  c.status);
        EXPECT_EQ(image != nullptr, c.status == Ok);
        if (image) DllExports::GdipDisposeImage(image);
    }
    // The mapping itself, code by code.
    EXPECT_EQ(engine::StatusOf(Code::Ok), Ok);
    EXPECT_EQ(engine::StatusOf(Result::Incomplete(3)), Ok);
    EXPECT_EQ(engine::StatusOf(Code::BadHeader), InvalidParameter);
    EXPECT_EQ(engine::StatusOf(Code::TooLarge), OutOfMemory);
    EXPECT_EQ(engine::StatusOf(Code::Unsupported), UnknownImageFormat);
    EXPECT_EQ(engine::StatusOf(Code::NoMemory), OutOfMemory);
    EXPECT_EQ(engine::StatusOf(Result::IoError(0)), Win32Error);
}

}  // namespace lumetta::test
