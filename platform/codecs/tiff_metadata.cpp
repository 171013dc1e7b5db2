// TIFF metadata: what a page's directory holds besides its picture, and
// the same fields written into the directories the writers make.
//
// A TIFF directory carries its metadata as fields of its own: the colour
// profile (34675), the XMP packet (700), IPTC records (33723), the text
// fields ImageDescription, Make, Model, Software, DateTime, Artist and
// Copyright, and pointers to an EXIF and a GPS directory. Other formats
// carry the text fields and the two directories as an EXIF block, so they
// are read into one: a TIFF structure of its own whose first directory
// holds the text fields and the pointers, with the EXIF and GPS
// directories copied after it (the interoperability directory an EXIF
// directory may point to is left out). The fields are read by a walk over
// the file's directories, every count and offset checked against the file;
// the pixels are not touched.
//
// Written, the profile, XMP, IPTC and text fields go into every page's
// directory (the text fields from the EXIF block's first directory, or
// else from the PNG-style text entries of the same meaning), and the EXIF
// and GPS directories are copied into the file, laid out where it places
// them, with its directory pointing to them.
#include <algorithm>
#include <cstring>
#include <string>

#include "color.h"
#include "exif.h"
#include "file_metadata.h"
#include "tiff.h"

namespace lumetta::codec::tiff {

using enum Code;

namespace {

constexpr uint16_t kXmpTag = 700, kIptcTag = 33723, kIccTag = 34675, kExifTag = exif_tag::kExifIfd,
                   kGpsTag = exif_tag::kGpsIfd, kInteropTag = exif_tag::kInteropIfd;
// The text fields kept, and the PNG keyword of the same meaning (empty:
// none).
struct TextField {
    uint16_t tag;
    const char *keyword;
};
constexpr TextField kTextFields[] = {{270, "Description"}, {271, ""},       {272, ""},         {305, "Software"},
                                     {306, ""},            {315, "Author"}, {33432, "Copyright"}};
// More entries than this in one directory are not read (real ones have a
// few dozen).
constexpr uint32_t kMaxEntries = 4096;

constexpr uint16_t kAscii = 2;
using exif_type::kIfd;
using exif_type::kLong;

struct Entry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // count * ExifTypeSize(type) bytes, in the file's byte order
};

// A TIFF structure's byte order and its reads.
struct Order {
    bool big = false;
    uint16_t U16(const uint8_t *p) const { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
    uint32_t U32(const uint8_t *p) const {
        return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    void Put16(std::vector<uint8_t> *v, uint16_t x) const {
        const uint8_t b[2] = {uint8_t(big ? x >> 8 : x), uint8_t(big ? x : x >> 8)};
        v->insert(v->end(), b, b + 2);
    }
    void Put32(std::vector<uint8_t> *v, uint32_t x) const {
        for (int i = 0; i < 4; ++i) v->push_back(uint8_t(x >> (big ? 24 - 8 * i : 8 * i)));
    }
};

// Reads the header of a classic TIFF structure: its byte order and the
// offset of its first directory. False for anything else (BigTIFF too).
bool ReadTiffHeader(ByteSource &src, Order *order, uint32_t *first) {
    uint8_t h[8];
    size_t got = 0;
    if (!src.ReadAt(0, 8, h, &got) || got != 8) return false;
    if (std::memcmp(h, "II*\0", 4) == 0) {
        order->big = false;
    } else if (std::memcmp(h, "MM\0*", 4) == 0) {
        order->big = true;
    } else {
        return false;
    }
    *first = order->U32(h + 4);
    return true;
}

// The entries of the directory at `offset` whose tags `want` takes, their
// values read from wherever they lie, within *budget bytes; and the
// offset of the next directory. False when the directory itself can't be
// read; an entry whose value lies outside the file is left out.
template <class Want>
bool ReadDirectory(ByteSource &src, const Order &order, uint64_t offset, Want want, std::vector<Entry> *out,
                   uint32_t *next, size_t *budget) {
    const uint64_t size = src.FileSize();
    uint8_t b[12];
    size_t got = 0;
    if (offset < 8 || offset + 2 > size || !src.ReadAt(offset, 2, b, &got) || got != 2) return false;
    const uint32_t count = order.U16(b);
    if (count > kMaxEntries || offset + 2 + 12ull * count + 4 > size) return false;
    std::vector<uint8_t> entries(12 * size_t(count) + 4);
    if (!src.ReadAt(offset + 2, entries.size(), entries.data(), &got) || got != entries.size()) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = entries.data() + 12 * size_t(i);
        Entry entry;
        entry.tag = order.U16(e);
        entry.type = order.U16(e + 2);
        entry.count = order.U32(e + 4);
        const uint64_t bytes = uint64_t(ExifTypeSize(entry.type)) * entry.count;
        if (!want(entry.tag) || bytes == 0 || bytes > *budget) continue;
        entry.value.resize(size_t(bytes));
        if (bytes <= 4) {
            std::memcpy(entry.value.data(), e + 8, size_t(bytes));
        } else {
            const uint64_t at = order.U32(e + 8);
            if (at > size || bytes > size - at || !src.ReadAt(at, size_t(bytes), entry.value.data(), &got) ||
                got != bytes)
                continue;
        }
        *budget -= size_t(bytes);
        out->push_back(std::move(entry));
    }
    *next = order.U32(entries.data() + 12 * size_t(count));
    return true;
}

// The offset a pointer entry (one LONG or IFD) holds, 0 when none.
uint32_t PointerOf(const std::vector<Entry> &entries, uint16_t tag, const Order &order) {
    for (const Entry &e : entries)
        if (e.tag == tag && (e.type == kLong || e.type == kIfd) && e.count == 1) return order.U32(e.value.data());
    return 0;
}

const Entry *Find(const std::vector<Entry> &entries, uint16_t tag) {
    for (const Entry &e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

// Writes the directory of `entries` (sorted by tag, as TIFF asks) at the
// end of *out, its values after it, for *out to stand at offset `base` of
// its file. Returns where the directory starts in *out; `slots`, when
// given, receives where each entry's value field is, for pointers the
// caller fills in.
size_t AppendDirectory(const Order &order, std::vector<Entry> entries, uint64_t base, std::vector<uint8_t> *out,
                       std::vector<std::pair<uint16_t, size_t>> *slots) {
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    const size_t start = out->size();
    order.Put16(out, uint16_t(entries.size()));
    const uint64_t valuesAt = base + start + 2 + 12 * entries.size() + 4;
    std::vector<uint8_t> values;
    for (const Entry &e : entries) {
        order.Put16(out, e.tag);
        order.Put16(out, e.type);
        order.Put32(out, e.count);
        if (slots) slots->push_back({e.tag, out->size()});
        if (e.value.size() <= 4) {
            out->insert(out->end(), e.value.begin(), e.value.end());
            out->insert(out->end(), 4 - e.value.size(), 0);
        } else {
            order.Put32(out, uint32_t(valuesAt + values.size()));
            values.insert(values.end(), e.value.begin(), e.value.end());
            if (values.size() & 1) values.push_back(0);  // values start on a word boundary
        }
    }
    order.Put32(out, 0);  // no next directory
    out->insert(out->end(), values.begin(), values.end());
    return start;
}

void PatchPointer(const Order &order, std::vector<uint8_t> *out, size_t at, uint32_t value) {
    std::vector<uint8_t> v;
    order.Put32(&v, value);
    std::memcpy(out->data() + at, v.data(), 4);
}

// An EXIF block of the text fields, EXIF and GPS directories of one TIFF
// directory, in its byte order.
std::vector<uint8_t> ExifBlockOf(ByteSource &src, const Order &order, const std::vector<Entry> &fields,
                                 size_t *budget) {
    std::vector<Entry> first;
    for (const Entry &e : fields)
        for (const TextField &t : kTextFields)
            if (e.tag == t.tag && e.type == kAscii) first.push_back(e);
    std::vector<Entry> sub[2];
    const uint16_t pointerTags[2] = {kExifTag, kGpsTag};
    for (int i = 0; i < 2; ++i) {
        const uint32_t at = PointerOf(fields, pointerTags[i], order);
        uint32_t next = 0;
        if (at && ReadDirectory(src, order, at, [](uint16_t tag) { return tag != kInteropTag; }, &sub[i], &next,
                                budget) &&
            !sub[i].empty()) {
            Entry pointer;
            pointer.tag = pointerTags[i];
            pointer.type = kLong;
            pointer.count = 1;
            pointer.value.assign(4, 0);
            first.push_back(std::move(pointer));
        }
    }
    if (first.empty()) return {};
    std::vector<uint8_t> block;
    block.insert(block.end(), order.big ? "MM" : "II", (order.big ? "MM" : "II") + 2);
    order.Put16(&block, 42);
    order.Put32(&block, 8);
    std::vector<std::pair<uint16_t, size_t>> slots;
    AppendDirectory(order, first, 0, &block, &slots);
    for (int i = 0; i < 2; ++i) {
        if (sub[i].empty()) continue;
        if (block.size() & 1) block.push_back(0);
        const size_t at = AppendDirectory(order, sub[i], 0, &block, nullptr);
        for (const auto &slot : slots)
            if (slot.first == pointerTags[i]) PatchPointer(order, &block, slot.second, uint32_t(at));
    }
    return block;
}

bool IsKept(uint16_t tag) {
    if (tag == kXmpTag || tag == kIptcTag || tag == kIccTag || tag == kExifTag || tag == kGpsTag) return true;
    for (const TextField &t : kTextFields)
        if (tag == t.tag) return true;
    return false;
}

// The directories the EXIF block's first directory points to (EXIF and
// GPS), each read whole; false when the block can't be walked.
bool SubDirectoriesOf(const Metadata &m, Order *order, std::vector<Entry> sub[2]) {
    if (m.exif.empty()) return false;
    ByteSource block;
    block.OpenMemory(m.exif.data(), m.exif.size());
    uint32_t at = 0, next = 0;
    size_t budget = m.exif.size() * 2;  // values may be shared; none is read twice past this
    std::vector<Entry> first;
    if (!ReadTiffHeader(block, order, &at) ||
        !ReadDirectory(block, *order, at, [](uint16_t tag) { return tag == kExifTag || tag == kGpsTag; }, &first,
                       &next, &budget))
        return false;
    const uint16_t pointerTags[2] = {kExifTag, kGpsTag};
    for (int i = 0; i < 2; ++i)
        if (const uint32_t dir = PointerOf(first, pointerTags[i], *order))
            ReadDirectory(block, *order, dir, [](uint16_t tag) { return tag != kInteropTag; }, &sub[i], &next,
                          &budget);
    return !sub[0].empty() || !sub[1].empty();
}

}  // namespace

bool ExifIsBigEndian(const Metadata &m) {
    return m.exif.size() >= 2 && m.exif[0] == 'M' && m.exif[1] == 'M';
}

PlacedDirectories PlaceExifDirectories(const Metadata &m, uint64_t base, bool bigEndian) {
    PlacedDirectories placed;
    Order order;
    std::vector<Entry> sub[2];
    try {
        if (base % 2 != 0 || !SubDirectoriesOf(m, &order, sub) || order.big != bigEndian) return placed;
        uint32_t *offsets[2] = {&placed.exif, &placed.gps};
        for (int i = 0; i < 2; ++i) {
            if (sub[i].empty()) continue;
            if (placed.bytes.size() & 1) placed.bytes.push_back(0);
            const size_t at = AppendDirectory(order, sub[i], base, &placed.bytes, nullptr);
            *offsets[i] = uint32_t(base + at);
        }
        if (base + placed.bytes.size() > 0xFFFFFFFFu) placed = PlacedDirectories();
    } catch (const std::bad_alloc &) {
        placed = PlacedDirectories();
    }
    return placed;
}

Result ReadTiffMetadata(ByteSource &src, int page, Metadata *out) {
    if (!out) return BadHeader;
    *out = Metadata();
    Order order;
    uint32_t at = 0;
    if (!ReadTiffHeader(src, &order, &at)) return BadHeader;
    size_t budget = kMaxKeptMetadataBytes;
    std::vector<Entry> fields;
    try {
        for (int i = 0;; ++i) {
            if (i > page || i >= kMaxFrames) return BadHeader;
            // Only the page's own values are read; the directories before
            // it give their next offsets.
            uint32_t next = 0;
            if (!ReadDirectory(src, order, at, [&](uint16_t tag) { return i == page && IsKept(tag); }, &fields,
                               &next, &budget))
                return BadHeader;
            if (i == page) break;
            at = next;
        }
        if (const Entry *e = Find(fields, kIccTag); e && e->value.size() >= 128) out->icc = e->value;
        if (const Entry *e = Find(fields, kXmpTag)) out->xmp = e->value;
        // IPTC records are a byte stream, though often stored as LONGs.
        if (const Entry *e = Find(fields, kIptcTag)) out->iptc = e->value;
        out->exif = ExifBlockOf(src, order, fields, &budget);
    } catch (const std::bad_alloc &) {
        *out = Metadata();
        return NoMemory;
    }
    return Ok;
}

void SetTiffMetadata(TIFF *t, const Metadata &m) {
    // The directory's pixels are RGB: a grey or CMYK profile can't describe them.
    if (DescribesRgb(m.icc.data(), m.icc.size()) && m.icc.size() <= kMaxKeptMetadataBytes)
        Api().SetField(t, TIFFTAG_ICCPROFILE, uint32_t(m.icc.size()), m.icc.data());
    if (!m.xmp.empty() && m.xmp.size() <= kMaxKeptMetadataBytes)
        Api().SetField(t, TIFFTAG_XMLPACKET, uint32_t(m.xmp.size()), m.xmp.data());
    // This libtiff takes IPTC records as bytes (UNDEFINED), its count in bytes.
    if (!m.iptc.empty() && m.iptc.size() <= kMaxKeptMetadataBytes)
        Api().SetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(m.iptc.size()), m.iptc.data());
    // The text fields: the EXIF block's, else the text entries of the same meaning.
    std::vector<Entry> first;
    if (!m.exif.empty()) {
        ByteSource block;
        block.OpenMemory(m.exif.data(), m.exif.size());
        Order order;
        uint32_t at = 0, next = 0;
        size_t budget = m.exif.size();
        if (ReadTiffHeader(block, &order, &at))
            ReadDirectory(block, order, at, [](uint16_t tag) { return IsKept(tag); }, &first, &next, &budget);
    }
    for (const TextField &field : kTextFields) {
        std::string text;
        if (const Entry *e = Find(first, field.tag); e && e->type == kAscii) {
            text.assign(e->value.begin(), e->value.end());
        } else if (*field.keyword) {
            for (const TextEntry &entry : m.texts)
                if (entry.keyword == field.keyword) {
                    text = entry.text;
                    break;
                }
        }
        text.resize(std::strlen(text.c_str()));  // up to the first NUL
        if (!text.empty()) Api().SetField(t, field.tag, text.c_str());
    }
}

}  // namespace lumetta::codec::tiff
