// The engine's property items: metadata blocks listed, read, set on a new
// bitmap and removed whole; malformed values are refused, never half-kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "gdiplus_engine.h"
#include "jpeg_metadata.h"
#include "jpeg_write.h"
#include "support/engine_session.h"
#include "support/files.h"
#include "support/fixture_files.h"
#include "unit/codec_test_util.h"
#include "unit/metadata_blocks.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

// Takes property items through the flat API in two tests, one on bitmaps made in memory and one on
// a JPEG in a temporary folder. The helpers pair a count or size query with the read that needs
// it, so the tests compare plain id lists and byte vectors. The first test copies blocks between
// two bitmaps, removes one, then sets malformed values and checks that the blocks already held are
// untouched. The second loads, turns and saves a file and inspects the written bytes. Each test
// declares its engine session first, so it outlives the images.
std::vector<PROPID> Ids(GpImage *image) {
    UINT n = 0;
    EXPECT_EQ(GdipGetPropertyCount(image, &n), Ok);
    std::vector<PROPID> ids(n);
    if (n) {
        EXPECT_EQ(GdipGetPropertyIdList(image, n, ids.data()), Ok);
    }
    return ids;
}

// The size covers the PropertyItem header and the bytes behind it, which share one buffer, so the
// value is copied out before that buffer goes. An id the image lacks gives an empty vector, the
// same as an item with no bytes.
std::vector<uint8_t> Value(GpImage *image, PROPID id) {
    UINT size = 0;
    if (GdipGetPropertyItemSize(image, id, &size) != Ok) return {};
    std::vector<uint8_t> buffer(size);
    auto *item = reinterpret_cast<PropertyItem *>(buffer.data());
    EXPECT_EQ(GdipGetPropertyItem(image, id, size, item), Ok);
    const uint8_t *v = static_cast<const uint8_t *>(item->value);
    return std::vector<uint8_t>(v, v + item->length);
}

// The item only borrows the vector's bytes. The status is returned, not expected to be Ok, so that
// refusals can be tested too.
Status Set(GpImage *image, PROPID id, const std::vector<uint8_t> &value) {
    PropertyItem item{id, ULONG(value.size()), PropertyTagTypeUndefined, const_cast<uint8_t *>(value.data())};
    return GdipSetPropertyItem(image, &item);
}

// Each string is its length in four bytes, lowest first, then its characters with no terminator:
// "one" becomes 3, 0, 0, 0, 'o', 'n', 'e'.
std::vector<uint8_t> Strings(const std::vector<std::string> &strings) {
    std::vector<uint8_t> out;
    for (const std::string &s : strings) {
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(s.size() >> (8 * b)));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(PropertyItems, BlocksAreSetListedCopiedAndRemovedWholeAndBadValuesRefused) {
    lumetta::testing::EngineSession session;
    GpBitmap *a = nullptr, *b = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, nullptr, &a), Ok);
    ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, nullptr, &b), Ok);
    EXPECT_TRUE(Ids(a).empty());  // a new bitmap holds nothing

    const std::vector<uint8_t> exif = lumetta::test::CameraExif(true, true);
    // The explicit length keeps the zero byte and the 'o' after it; a plain literal would end at
    // the zero.
    const std::vector<uint8_t> comments = Strings({"one", std::string("t\0o", 3)});
    EXPECT_EQ(Set(a, PropertyTagEngineExif, exif), Ok);
    EXPECT_EQ(Set(a, PropertyTagEngineComments, comments), Ok);
    EXPECT_EQ(Set(a, PropertyTagICCProfile, {1, 2, 3}), Ok);
    // The profile was set last but is listed first, so the listing doesn't follow the order of
    // setting.
    EXPECT_EQ(Ids(a), (std::vector<PROPID>{PropertyTagICCProfile, PropertyTagEngineExif, PropertyTagEngineComments}));
    EXPECT_EQ(Value(a, PropertyTagEngineComments), comments);

    // All items at once, set on another bitmap: the same blocks.
    UINT total = 0, count = 0;
    ASSERT_EQ(GdipGetPropertySize(a, &total, &count), Ok);
    ASSERT_EQ(count, 3u);
    std::vector<uint8_t> all(total);
    auto *items = reinterpret_cast<PropertyItem *>(all.data());
    // The items' value pointers lead into this same buffer, so it must stay alive while they are
    // set on the other bitmap.
    ASSERT_EQ(GdipGetAllPropertyItems(a, total, count, items), Ok);
    for (UINT i = 0; i < count; ++i) EXPECT_EQ(GdipSetPropertyItem(b, &items[i]), Ok);
    for (PROPID id : Ids(a)) EXPECT_EQ(Value(b, id), Value(a, id));
    // One byte less than the stated total is refused.
    EXPECT_EQ(GdipGetAllPropertyItems(a, total - 1, count, items), InvalidParameter);

    EXPECT_EQ(GdipRemovePropertyItem(b, PropertyTagEngineExif), Ok);
    EXPECT_EQ(GdipRemovePropertyItem(b, PropertyTagEngineExif), PropertyNotFound);
    EXPECT_EQ(Ids(b), (std::vector<PROPID>{PropertyTagICCProfile, PropertyTagEngineComments}));

    // Malformed values change nothing but what they name.
    struct Case {
        const char *name;
        PROPID id;
        std::vector<uint8_t> value;
        Status expected;
    };
    // Without its last byte, the second string still claims three characters but has two. The
    // first is whole, so a reader that stored strings as it went would keep half the value.
    const std::vector<uint8_t> cut(comments.begin(), comments.end() - 1);
    const Case cases[] = {
        {"a comment cut short", PropertyTagEngineComments, cut, InvalidParameter},
        {"a length past the end", PropertyTagEngineTexts, {0xFF, 0xFF, 0xFF, 0xFF}, InvalidParameter},
        {"EXIF without a TIFF header", PropertyTagEngineExif, {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, InvalidParameter},
        {"an item the engine doesn't keep", 0x010F, {'x'}, PropertyNotSupported},
    };
    // The comments are checked after each refusal, the one aimed at them included. In the second
    // case a length of 0xFFFFFFFF plus its own 4 bytes would wrap to 3 in 32-bit arithmetic and
    // seem to fit.
    for (const Case &c : cases) {
        EXPECT_EQ(Set(a, c.id, c.value), c.expected) << c.name;
        EXPECT_EQ(Value(a, PropertyTagEngineComments), comments) << c.name;
    }
    EXPECT_EQ(Value(a, PropertyTagEngineExif), exif);
    GdipDisposeImage(a);
    GdipDisposeImage(b);
}

// A photograph turned and saved without one of its blocks: the lossless
// turn, which carries the file's own segments, must not bring it back.
TEST(PropertyItems, ABlockRemovedFromALoadedImageStaysRemovedThroughAnyRoad) {
    lumetta::testing::EngineSession session;
    lumetta::test::TempDir dir;
    lumetta::codec::Metadata m;
    m.exif = lumetta::test::CameraExif(true, true);
    m.comments = {"a comment"};
    lumetta::codec::EncodeOptions options;
    options.metadata = &m;
    std::vector<uint8_t> file;
    // 64 x 48 is 4 by 3 blocks of 16 pixels, so a quarter turn meets no partial blocks at the
    // edges.
    ASSERT_EQ(lumetta::codec::EncodeJpeg(lumetta::test::TestPicture(64, 48, false, 1), 96, 96, options, &file), lumetta::codec::Code::Ok);
    lumetta::test::WriteBytes(dir / "in.jpg", std::string(file.begin(), file.end()));
    const CLSID jpeg = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    // The run without removal is the control: it shows that the comment does survive the turn and
    // the save, without which its absence in the other run would prove nothing.
    for (bool remove : {false, true}) {
        const std::string in = dir / "in.jpg", out = dir / "out.jpg";
        // Each char becomes one UTF-16 unit, which is right for ASCII paths only.
        const std::u16string inPath(in.begin(), in.end()), outPath(out.begin(), out.end());
        GpImage *image = nullptr;
        ASSERT_EQ(GdipLoadImageFromFile(reinterpret_cast<const WCHAR *>(inPath.c_str()), &image), Ok);
        ASSERT_EQ(GdipImageRotateFlip(image, Rotate90FlipNone), Ok);
        if (remove) {
            EXPECT_EQ(GdipRemovePropertyItem(image, PropertyTagEngineComments), Ok);
        }
        ASSERT_EQ(GdipSaveImageToFile(image, reinterpret_cast<const WCHAR *>(outPath.c_str()), &jpeg, nullptr), Ok);
        GdipDisposeImage(image);
        const std::vector<uint8_t> written = lumetta::test::ReadBytes(out);
        lumetta::codec::Metadata back;
        // The saved bytes are parsed directly, so the result doesn't depend on what the engine
        // reports for a loaded image.
        lumetta::codec::CollectJpegMetadata(written.data(), written.size(), &back);
        EXPECT_FALSE(back.exif.empty()) << remove;
        // Comments are gone exactly when they were removed, while the EXIF block stays in both
        // runs.
        EXPECT_EQ(back.comments.empty(), remove);
    }
}

}  // namespace
