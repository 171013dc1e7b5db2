// Property items carried to a new picture or taken from one, through the
// graphics library's item calls (the same on both systems).
#include <memory>
#include <new>
#include <vector>

#include "graphics/graphics.h"

namespace lumetta::gfx {

namespace {

constexpr PROPID kProfileTag = 0x8773, kFrameDelayTag = 0x5100, kLoopCountTag = 0x5101;

// Shared by both functions below with opposite effect: CopyProperties leaves these items behind,
// RemovePhotoProperties leaves them in place.
bool Timing(PROPID id) { return id == kFrameDelayTag || id == kLoopCountTag; }

}  // namespace

void CopyProperties(GpImage *from, GpImage *to) {
    UINT total = 0, count = 0;
    if (!from || !to || GdipGetPropertySize(from, &total, &count) != Ok || count == 0 || total == 0) return;
    // The total covers the item records and the data their value pointers refer to, so this one
    // block must outlive the loop.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[total]);
    if (!buffer) return;
    auto *items = reinterpret_cast<PropertyItem *>(buffer.get());
    if (GdipGetAllPropertyItems(from, total, count, items) != Ok) return;
    // Results are ignored, so an item that can't be set doesn't stop the rest.
    for (UINT i = 0; i < count; ++i)
        if (!Timing(items[i].id)) GdipSetPropertyItem(to, &items[i]);
}

void RemovePhotoProperties(GpImage *image) {
    UINT count = 0;
    if (!image || GdipGetPropertyCount(image, &count) != Ok || count == 0) return;
    std::vector<PROPID> ids;
    try {
        // Out of memory here leaves the image with all its items.
        ids.resize(count);
    } catch (...) {
        return;
    }
    if (GdipGetPropertyIdList(image, count, ids.data()) != Ok) return;
    // Walks a copy of the ids, since each removal changes the image's own list.
    for (PROPID id : ids)
        if (id != kProfileTag && !Timing(id)) GdipRemovePropertyItem(image, id);
}

}  // namespace lumetta::gfx
