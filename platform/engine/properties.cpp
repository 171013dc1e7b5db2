// Property items: an animation's timing and the metadata blocks of a loaded
// file, listed, read, set and removed. A block set on a bitmap made in
// memory (a canvas drawn from a loaded image) is written by its save as a
// loaded image's is.
#include <cstring>
#include <string>
#include <vector>

#include "objects.h"

namespace lumetta::engine {

using namespace Gdiplus;
using codec::Metadata;

namespace {

// The items an image may hold, in the order they are listed.
constexpr PROPID kFrameItems[] = {PropertyTagFrameDelay, PropertyTagLoopCount};
// Listing order after the frame items. An id takes part in the count, the id list and the sizes
// only if it stands here and MetadataProperty answers for it, so a new kind of block needs both.
constexpr PROPID kMetadataItems[] = {PropertyTagICCProfile,        PropertyTagEngineExif,  PropertyTagEngineXmp,
                                     PropertyTagEngineXmpExtension, PropertyTagEngineIptc, PropertyTagEngineComments,
                                     PropertyTagEngineTexts};

// Strings as an item holds them: each its length (4 bytes, little-endian), then its bytes.
void PutString(std::vector<uint8_t> *out, const std::string &s) {
    // The length goes out lowest byte first whatever the machine's byte order: 300 bytes (0x12C)
    // give 2C 01 00 00 before the characters.
    const uint32_t n = uint32_t(s.size());
    for (int b = 0; b < 4; ++b) out->push_back(uint8_t(n >> (8 * b)));
    out->insert(out->end(), s.begin(), s.end());
}

// Reads what PutString wrote and moves *p past it. A false return may leave *p after the length,
// so callers give up on the whole value then. An empty string still consumes its four length
// bytes, which keeps the callers' loops moving.
bool TakeString(const uint8_t **p, const uint8_t *end, std::string *out) {
    if (end - *p < 4) return false;
    const uint32_t n = uint32_t((*p)[0]) | uint32_t((*p)[1]) << 8 | uint32_t((*p)[2]) << 16 | uint32_t((*p)[3]) << 24;
    *p += 4;
    // Compared as a count of bytes left, in 64 bits, so a huge length cannot wrap a pointer past
    // the end.
    if (uint64_t(end - *p) < n) return false;
    out->assign(reinterpret_cast<const char *>(*p), n);
    *p += n;
    return true;
}

// Maps an id to the raw byte vector that stores it, inside m. Null means the id is not a plain
// block: comments and texts are lists of strings and take their own branches in the callers, and
// unknown ids fall through to an error.
std::vector<uint8_t> *Block(Metadata &m, PROPID id) {
    switch (id) {
        case PropertyTagICCProfile: return &m.icc;
        case PropertyTagEngineExif: return &m.exif;
        case PropertyTagEngineXmp: return &m.xmp;
        case PropertyTagEngineXmpExtension: return &m.xmpExtended;
        case PropertyTagEngineIptc: return &m.iptc;
        default: return nullptr;
    }
}

// The items the image holds, frame timing first.
std::vector<PROPID> Items(ImageObject *object) {
    // Every getter below builds its answer from this list, so count, order and sizes agree as long
    // as the image does not change between calls. Presence is tested by fetching the value, which
    // is then overwritten by the next one.
    std::vector<PROPID> ids;
    std::vector<uint8_t> value;
    WORD type = 0;
    for (PROPID id : kFrameItems)
        if (FrameProperty(object, id, &value, &type)) ids.push_back(id);
    for (PROPID id : kMetadataItems)
        if (MetadataProperty(object, id, &value, &type)) ids.push_back(id);
    return ids;
}

Status SetItem(ImageObject *object, const PropertyItem &item) {
    ReadMetadata(object);  // a block set on a loaded image replaces the file's
    object->metadataChanged = true;
    Metadata &m = object->metadata;
    const uint8_t *p = static_cast<const uint8_t *>(item.value), *end = p + item.length;
    if (!p && item.length) return InvalidParameter;
    // The bytes are stored as given and item.type is not consulted. A zero length leaves the block
    // empty, and MetadataProperty then reports it as absent.
    if (std::vector<uint8_t> *block = Block(m, item.id)) {
        // The parser's result only decides acceptance; the caller's bytes, container included, are
        // what is stored. Zero length skips the test so that EXIF can be emptied.
        if (item.id == PropertyTagEngineExif && item.length && codec::ExifFromContainer(p, item.length).empty())
            return InvalidParameter;
        block->assign(p, end);
        return Ok;
    }
    if (item.id == PropertyTagEngineComments) {
        std::vector<std::string> comments;
        std::string s;
        // Comments are gathered in a local list first, so a malformed value leaves the old ones in
        // place. Once kMaxComments have been read the remaining bytes are ignored, not rejected.
        while (p < end && comments.size() < codec::kMaxComments) {
            if (!TakeString(&p, end, &s)) return InvalidParameter;
            comments.push_back(s);
        }
        m.comments = std::move(comments);
        return Ok;
    }
    if (item.id == PropertyTagEngineTexts) {
        std::vector<codec::TextEntry> texts;
        // Each entry is four strings in the order MetadataProperty writes them: keyword, text,
        // language, translated keyword. A value that ends inside an entry is refused and the old
        // list stays.
        while (p < end) {
            codec::TextEntry t;
            if (!TakeString(&p, end, &t.keyword) || !TakeString(&p, end, &t.text) ||
                !TakeString(&p, end, &t.language) || !TakeString(&p, end, &t.translatedKeyword))
                return InvalidParameter;
            texts.push_back(std::move(t));
        }
        m.texts = std::move(texts);
        return Ok;
    }
    // Frame delay and loop count end here too: they can be listed and read but not set.
    return PropertyNotSupported;
}

Status RemoveItem(ImageObject *object, PROPID id) {
    ReadMetadata(object);
    Metadata &m = object->metadata;
    std::vector<uint8_t> value;
    WORD type = 0;
    // The value is fetched only to learn whether there is one. An absent item, or a frame timing
    // id, returns here before the metadata is marked as changed.
    if (!MetadataProperty(object, id, &value, &type)) return PropertyNotFound;
    object->metadataChanged = true;
    if (std::vector<uint8_t> *block = Block(m, id)) block->clear();
    if (id == PropertyTagEngineComments) m.comments.clear();
    if (id == PropertyTagEngineTexts) m.texts.clear();
    return Ok;
}

// Common entry for the exported functions: resolves the handle, then runs the call. Exceptions
// must not cross the C interface, so anything thrown, such as a failed vector allocation, comes
// back as OutOfMemory.
template <class Call>
Status Guarded(GpImage *image, Call call) {
    ImageObject *object = AsImage(image);
    if (!object) return InvalidParameter;
    try {
        return call(object);
    } catch (...) {
        return OutOfMemory;
    }
}

}  // namespace

// Serialises one metadata item into *value, replacing what it held. An empty result returns false,
// so an emptied block and one that was never there look the same to callers.
bool MetadataProperty(ImageObject *object, PROPID id, std::vector<uint8_t> *value, WORD *type) {
    ReadMetadata(object);
    Metadata &m = object->metadata;
    value->clear();
    *type = id == PropertyTagICCProfile ? PropertyTagTypeByte : PropertyTagTypeUndefined;
    if (const std::vector<uint8_t> *block = Block(m, id)) {
        *value = *block;
    } else if (id == PropertyTagEngineComments) {
        for (const std::string &c : m.comments) PutString(value, c);
    } else if (id == PropertyTagEngineTexts) {
        // No entry count is stored; SetItem reads entries until the bytes run out, so the order
        // and the four strings per entry must match its loop.
        for (const codec::TextEntry &t : m.texts) {
            PutString(value, t.keyword);
            PutString(value, t.text);
            PutString(value, t.language);
            PutString(value, t.translatedKeyword);
        }
    } else {
        return false;
    }
    return !value->empty();
}

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipGetPropertyCount(GpImage *image, UINT *numOfProperty) {
    if (!numOfProperty) return InvalidParameter;
    return Guarded(image, [&](ImageObject *object) {
        *numOfProperty = UINT(Items(object).size());
        return Ok;
    });
}

GpStatus WINGDIPAPI GdipGetPropertyIdList(GpImage *image, UINT numOfProperty, PROPID *list) {
    if (!list) return InvalidParameter;
    return Guarded(image, [&](ImageObject *object) {
        const std::vector<PROPID> ids = Items(object);
        // The caller must pass exactly the number GdipGetPropertyCount gave; a larger list is
        // refused as well as a smaller one.
        if (numOfProperty != ids.size()) return InvalidParameter;
        std::copy(ids.begin(), ids.end(), list);
        return Ok;
    });
}

GpStatus WINGDIPAPI GdipGetPropertySize(GpImage *image, UINT *totalBufferSize, UINT *numProperties) {
    if (!totalBufferSize || !numProperties) return InvalidParameter;
    return Guarded(image, [&](ImageObject *object) {
        // Summed in 64 bits and checked before narrowing, so a total too large for UINT fails
        // instead of wrapping, and neither output is written then.
        uint64_t total = 0;
        const std::vector<PROPID> ids = Items(object);
        std::vector<uint8_t> value;
        WORD type = 0;
        for (PROPID id : ids) {
            // FrameProperty is asked first, as in Items; ids it does not answer for are metadata.
            // The second result needs no check because Items has just found the id present.
            if (!FrameProperty(object, id, &value, &type)) MetadataProperty(object, id, &value, &type);
            total += sizeof(PropertyItem) + value.size();
        }
        if (total > UINT32_MAX) return OutOfMemory;
        *totalBufferSize = UINT(total);
        *numProperties = UINT(ids.size());
        return Ok;
    });
}

// Expects the two numbers from GdipGetPropertySize. Each item's value pointer points into the
// caller's own buffer, so the items are valid only while that buffer stays where it is.
GpStatus WINGDIPAPI GdipGetAllPropertyItems(GpImage *image, UINT totalBufferSize, UINT numProperties,
                                            PropertyItem *allItems) {
    if (!allItems) return InvalidParameter;
    return Guarded(image, [&](ImageObject *object) {
        const std::vector<PROPID> ids = Items(object);
        if (numProperties != ids.size()) return InvalidParameter;
        // The items first, then their values, as GDI+ lays them out.
        uint64_t at = uint64_t(ids.size()) * sizeof(PropertyItem);
        std::vector<uint8_t> value;
        WORD type = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!FrameProperty(object, ids[i], &value, &type)) MetadataProperty(object, ids[i], &value, &type);
            // Since `at` starts after the whole item array, this check covers the array entry
            // written below as well as the value. A failure at a later item leaves the earlier
            // ones already written.
            if (at + value.size() > totalBufferSize) return InvalidParameter;
            uint8_t *data = reinterpret_cast<uint8_t *>(allItems) + at;
            if (!value.empty()) std::memcpy(data, value.data(), value.size());
            allItems[i] = {ids[i], ULONG(value.size()), type, data};
            at += value.size();
        }
        // The size must match exactly: values are packed without padding, so two items with values
        // of 4 and 10 bytes need 2 * sizeof(PropertyItem) + 14. A larger buffer is filled but
        // still reported as InvalidParameter.
        return at == totalBufferSize ? Ok : InvalidParameter;
    });
}

GpStatus WINGDIPAPI GdipSetPropertyItem(GpImage *image, GDIPCONST PropertyItem *item) {
    if (!item) return InvalidParameter;
    return Guarded(image, [&](ImageObject *object) { return SetItem(object, *item); });
}

GpStatus WINGDIPAPI GdipRemovePropertyItem(GpImage *image, PROPID propId) {
    return Guarded(image, [&](ImageObject *object) { return RemoveItem(object, propId); });
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
