// The engine's property items: metadata blocks listed, read, set on a new
// bitmap and removed whole; malformed values are refused, never half-kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gdiplus_engine.h"
#include "support/engine_session.h"
#include "unit/metadata_blocks.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

std::vector<PROPID> Ids(GpImage *image) {
    UINT n = 0;
    EXPECT_EQ(GdipGetPropertyCount(image, &n), Ok);
    std::vector<PROPID> ids(n);
    if (n) {
        EXPECT_EQ(GdipGetPropertyIdList(image, n, ids.data()), Ok);
    }
    return ids;
}

std::vector<uint8_t> Value(GpImage *image, PROPID id) {
    UINT size = 0;
    if (GdipGetPropertyItemSize(image, id, &size) != Ok) return {};
    std::vector<uint8_t> buffer(size);
    auto *item = reinterpret_cast<PropertyItem *>(buffer.data());
    EXPECT_EQ(GdipGetPropertyItem(image, id, size, item), Ok);
    const uint8_t *v = static_cast<const uint8_t *>(item->value);
    return std::vector<uint8_t>(v, v + item->length);
}

Status Set(GpImage *image, PROPID id, const std::vector<uint8_t> &value) {
    PropertyItem item{id, ULONG(value.size()), PropertyTagTypeUndefined, const_cast<uint8_t *>(value.data())};
    return GdipSetPropertyItem(image, &item);
}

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
    const std::vector<uint8_t> comments = Strings({"one", std::string("t\0o", 3)});
    EXPECT_EQ(Set(a, PropertyTagEngineExif, exif), Ok);
    EXPECT_EQ(Set(a, PropertyTagEngineComments, comments), Ok);
    EXPECT_EQ(Set(a, PropertyTagICCProfile, {1, 2, 3}), Ok);
    EXPECT_EQ(Ids(a), (std::vector<PROPID>{PropertyTagICCProfile, PropertyTagEngineExif, PropertyTagEngineComments}));
    EXPECT_EQ(Value(a, PropertyTagEngineComments), comments);

    // All items at once, set on another bitmap: the same blocks.
    UINT total = 0, count = 0;
    ASSERT_EQ(GdipGetPropertySize(a, &total, &count), Ok);
    ASSERT_EQ(count, 3u);
    std::vector<uint8_t> all(total);
    auto *items = reinterpret_cast<PropertyItem *>(all.data());
    ASSERT_EQ(GdipGetAllPropertyItems(a, total, count, items), Ok);
    for (UINT i = 0; i < count; ++i) EXPECT_EQ(GdipSetPropertyItem(b, &items[i]), Ok);
    for (PROPID id : Ids(a)) EXPECT_EQ(Value(b, id), Value(a, id));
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
    const std::vector<uint8_t> cut(comments.begin(), comments.end() - 1);
    const Case cases[] = {
        {"a comment cut short", PropertyTagEngineComments, cut, InvalidParameter},
        {"a length past the end", PropertyTagEngineTexts, {0xFF, 0xFF, 0xFF, 0xFF}, InvalidParameter},
        {"EXIF without a TIFF header", PropertyTagEngineExif, {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, InvalidParameter},
        {"an item the engine doesn't keep", 0x010F, {'x'}, PropertyNotSupported},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Set(a, c.id, c.value), c.expected) << c.name;
        EXPECT_EQ(Value(a, PropertyTagEngineComments), comments) << c.name;
    }
    EXPECT_EQ(Value(a, PropertyTagEngineExif), exif);
    GdipDisposeImage(a);
    GdipDisposeImage(b);
}

}  // namespace
