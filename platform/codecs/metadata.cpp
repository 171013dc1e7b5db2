// Editing EXIF and XMP to match the picture a save writes.
//
// EXIF is edited in place rather than rebuilt: maker notes often address
// their data from the start of the block, so moving anything would break
// them. Only the entries named below are rewritten (each entry's 4-byte
// value field holds a SHORT or LONG of count 1), the preview directory is
// unlinked, and its bytes are cut off when nothing kept lies after them.
#include "codec/metadata.h"

#include <algorithm>
#include <cstring>

#include "exif.h"

namespace lumetta::codec {

namespace {

using namespace exif_tag;
using namespace exif_type;

struct Range {
    size_t begin, end;
};

class Block {
  public:
    Block(std::vector<uint8_t> *bytes, bool little) : b_(*bytes), little_(little) {}

    bool Has(uint64_t offset, uint64_t bytes) const { return View().Has(offset, bytes); }
    uint16_t U16(size_t o) const { return View().U16(o); }
    uint32_t U32(size_t o) const { return View().U32(o); }
    void Put16(size_t o, uint16_t v) {
        b_[o] = uint8_t(little_ ? v : v >> 8);
        b_[o + 1] = uint8_t(little_ ? v >> 8 : v);
    }
    void Put32(size_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_[o + i] = uint8_t(v >> (little_ ? 8 * i : 24 - 8 * i));
    }
    void Clear(Range r) { std::fill(b_.begin() + r.begin, b_.begin() + r.end, uint8_t(0)); }
    void Cut(size_t at) { b_.resize(at); }

    // A directory whose entry table and next-directory link lie inside the block.
    bool Directory(size_t at, unsigned *entries) const {
        if (!Has(at, 2)) return false;
        *entries = U16(at);
        return Has(at + 2, uint64_t(*entries) * 12 + 4);
    }
    // An entry's single SHORT or LONG value.
    bool Integer(size_t entry, uint32_t *v) const {
        if (U32(entry + 4) != 1) return false;
        const uint16_t type = U16(entry + 2);
        if (type == kShort) *v = U16(entry + 8);
        else if (type == kLong) *v = U32(entry + 8);
        else return false;
        return true;
    }
    // Rewrites an entry to hold one unsigned value: a LONG where the entry
    // was one or the value needs it, else a SHORT.
    void SetInteger(size_t entry, uint32_t v) {
        const bool asShort = U16(entry + 2) != kLong && v <= 0xFFFF;
        Put16(entry + 2, asShort ? kShort : kLong);
        Put32(entry + 4, 1);
        Put32(entry + 8, 0);
        if (asShort) Put16(entry + 8, uint16_t(v));
        else Put32(entry + 8, v);
    }
    // The bytes an entry's values occupy outside the entry; false when
    // they fit in the entry, lie outside the block or have a type of
    // unknown size (*known is then false).
    bool Values(size_t entry, Range *r, bool *known) const {
        const size_t unit = ExifTypeSize(U16(entry + 2));
        *known = unit != 0;
        if (!unit) return false;
        const uint64_t bytes = uint64_t(unit) * U32(entry + 4);
        if (bytes <= 4) return false;
        const uint32_t at = U32(entry + 8);
        if (!Has(at, bytes)) return false;
        *r = {at, size_t(at + bytes)};
        return true;
    }

  private:
    ExifBytes View() const { return {b_.data(), b_.size(), little_}; }
    std::vector<uint8_t> &b_;
    bool little_;
};

bool Overlaps(const Range &a, const std::vector<Range> &ranges) {
    for (const Range &r : ranges)
        if (a.begin < r.end && r.begin < a.end) return true;
    return false;
}

// Notes every byte a directory and its values take, into *ranges; false if
// some entry's values can't be measured (then nothing may be cut).
bool Extent(const Block &b, size_t at, std::vector<Range> *ranges) {
    unsigned n = 0;
    if (!b.Directory(at, &n)) return false;
    ranges->push_back({at, at + 2 + size_t(n) * 12 + 4});
    bool measurable = true;
    for (unsigned i = 0; i < n; ++i) {
        Range r{};
        bool known = false;
        if (b.Values(at + 2 + size_t(i) * 12, &r, &known)) ranges->push_back(r);
        else if (!known) measurable = false;
    }
    return measurable;
}

// The directory an entry points at, if the entry is a pointer.
bool Pointer(const Block &b, size_t entry, uint32_t *at) {
    const uint16_t type = b.U16(entry + 2);
    if ((type != kLong && type != kIfd) || b.U32(entry + 4) != 1) return false;
    *at = b.U32(entry + 8);
    return true;
}

// Rewrites the tags of one directory that MetadataEdit names; records the
// sub-directories it points at.
void EditDirectory(Block &b, size_t at, unsigned n, const MetadataEdit &edit, uint32_t *exifIfd, uint32_t *gpsIfd,
                   uint32_t *interopIfd) {
    const bool sized = edit.width != 0 || edit.height != 0;
    for (unsigned i = 0; i < n; ++i) {
        const size_t e = at + 2 + size_t(i) * 12;
        switch (b.U16(e)) {
            case kOrientation:
                if (edit.upright) b.SetInteger(e, 1);
                break;
            case kImageWidth:
            case kPixelXDimension:
                if (sized) b.SetInteger(e, edit.width);
                break;
            case kImageLength:
            case kPixelYDimension:
                if (sized) b.SetInteger(e, edit.height);
                break;
            case kExifIfd:
                if (exifIfd) Pointer(b, e, exifIfd);
                break;
            case kGpsIfd:
                if (gpsIfd) Pointer(b, e, gpsIfd);
                break;
            case kInteropIfd:
                if (interopIfd) Pointer(b, e, interopIfd);
                break;
            default: break;
        }
    }
}

// The preview's bytes: its directory, that directory's values, and the
// image its offset/length (or strip) entries point at. False when they
// can't all be measured.
bool PreviewExtent(const Block &b, size_t at, std::vector<Range> *ranges) {
    if (!Extent(b, at, ranges)) return false;
    unsigned n = 0;
    b.Directory(at, &n);
    uint32_t offset = 0, length = 0;
    bool haveOffset = false, haveLength = false;
    for (unsigned i = 0; i < n; ++i) {
        const size_t e = at + 2 + size_t(i) * 12;
        const uint16_t tag = b.U16(e);
        if (tag == kPreviewOffset || tag == kStripOffsets) haveOffset = b.Integer(e, &offset);
        if (tag == kPreviewLength || tag == kStripByteCounts) haveLength = b.Integer(e, &length);
    }
    if (haveOffset && haveLength && b.Has(offset, length)) ranges->push_back({offset, size_t(offset) + length});
    return true;
}

// What lies between two offsets, as text.
std::string Text(const uint8_t *data, size_t size) { return std::string(reinterpret_cast<const char *>(data), size); }

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The prefixes a packet binds to a namespace ("xmlns:tiff=\"...\"").
std::vector<std::string> Prefixes(const std::string &x, const std::string &uri) {
    std::vector<std::string> out;
    for (size_t p = x.find("xmlns:"); p != std::string::npos; p = x.find("xmlns:", p + 1)) {
        size_t q = p + 6;
        while (q < x.size() && NameChar(x[q])) ++q;
        const std::string prefix = x.substr(p + 6, q - p - 6);
        while (q < x.size() && Space(x[q])) ++q;
        if (q >= x.size() || x[q] != '=') continue;
        ++q;
        while (q < x.size() && Space(x[q])) ++q;
        if (q >= x.size() || (x[q] != '"' && x[q] != '\'')) continue;
        const char quote = x[q];
        const size_t end = x.find(quote, q + 1);
        if (end == std::string::npos) continue;
        if (!prefix.empty() && x.compare(q + 1, end - q - 1, uri) == 0 &&
            std::find(out.begin(), out.end(), prefix) == out.end())
            out.push_back(prefix);
    }
    return out;
}

// Sets every statement of one property: an attribute (name="value") or a
// simple element (<name>value</name>).
void SetProperty(std::string *x, const std::string &name, const std::string &value) {
    std::string &s = *x;
    for (size_t p = s.find(name); p != std::string::npos; p = s.find(name, p + 1)) {
        const size_t after = p + name.size();
        if (after < s.size() && NameChar(s[after])) continue;  // a longer name
        if (p > 0 && s[p - 1] == '<') {
            // An element: its start tag must end without "/>", and its
            // content run up to its own end tag.
            const size_t close = s.find('>', after);
            if (close == std::string::npos || s[close - 1] == '/') continue;
            const size_t content = close + 1;
            const size_t endTag = s.find('<', content);
            if (endTag == std::string::npos || s.compare(endTag, 2 + name.size(), "</" + name) != 0) continue;
            s.replace(content, endTag - content, value);
            p = content;
        } else if (p > 0 && Space(s[p - 1])) {
            size_t q = after;
            while (q < s.size() && Space(s[q])) ++q;
            if (q >= s.size() || s[q] != '=') continue;
            ++q;
            while (q < s.size() && Space(s[q])) ++q;
            if (q >= s.size() || (s[q] != '"' && s[q] != '\'')) continue;
            const size_t end = s.find(s[q], q + 1);
            if (end == std::string::npos) continue;
            s.replace(q + 1, end - q - 1, value);
            p = q;
        }
    }
}

}  // namespace

std::vector<uint8_t> ExifFromContainer(const uint8_t *data, size_t size) {
    if (!data) return {};
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8) return {};
    const bool little = std::memcmp(data, "II*\0", 4) == 0;
    if (!little && std::memcmp(data, "MM\0*", 4) != 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

std::vector<uint8_t> EditExif(const uint8_t *data, size_t size, const MetadataEdit &edit) {
    std::vector<uint8_t> out = ExifFromContainer(data, size);
    if (out.empty() || out.size() > 0xFFFFFFFFu) return {};
    Block b(&out, out[0] == 'I');

    const size_t ifd0 = b.U32(4);
    unsigned n0 = 0;
    if (!b.Directory(ifd0, &n0)) return {};
    uint32_t exifIfd = 0, gpsIfd = 0, interopIfd = 0;
    EditDirectory(b, ifd0, n0, edit, &exifIfd, &gpsIfd, nullptr);
    unsigned n = 0;
    if (exifIfd) {
        if (!b.Directory(exifIfd, &n)) return {};
        EditDirectory(b, exifIfd, n, edit, nullptr, nullptr, &interopIfd);
    }

    const size_t link = ifd0 + 2 + size_t(n0) * 12;
    const uint32_t ifd1 = b.U32(link);
    if (!edit.dropPreview || ifd1 == 0) return out;
    b.Put32(link, 0);

    // What stays: the header, the directories still linked and their values.
    std::vector<Range> kept{{0, 8}};
    bool measured = Extent(b, ifd0, &kept);
    if (exifIfd) measured = Extent(b, exifIfd, &kept) && measured;
    if (gpsIfd) measured = Extent(b, gpsIfd, &kept) && measured;
    if (interopIfd) measured = Extent(b, interopIfd, &kept) && measured;
    std::vector<Range> preview;
    if (!PreviewExtent(b, ifd1, &preview)) return out;  // unlinked; its bytes can't be told apart

    // The preview is cut off when it is the block's last part: nothing kept
    // after its start, and only padding after its end.
    size_t keptEnd = 0, previewBegin = out.size(), previewEnd = 0;
    for (const Range &r : kept) keptEnd = std::max(keptEnd, r.end);
    for (const Range &r : preview) {
        previewBegin = std::min(previewBegin, r.begin);
        previewEnd = std::max(previewEnd, r.end);
    }
    const bool last = std::all_of(out.begin() + previewEnd, out.end(), [](uint8_t v) { return v == 0; });
    if (measured && previewBegin >= keptEnd && last) {
        b.Cut(previewBegin);
        return out;
    }
    for (const Range &r : preview)
        if (!Overlaps(r, kept)) b.Clear(r);
    return out;
}

std::vector<uint8_t> EditXmp(const uint8_t *data, size_t size, const MetadataEdit &edit) {
    if (!data || size == 0) return {};
    std::string x = Text(data, size);
    const bool sized = edit.width != 0 || edit.height != 0;
    for (const std::string &tiff : Prefixes(x, "http://ns.adobe.com/tiff/1.0/")) {
        if (edit.upright) SetProperty(&x, tiff + ":Orientation", "1");
        if (sized) {
            SetProperty(&x, tiff + ":ImageWidth", std::to_string(edit.width));
            SetProperty(&x, tiff + ":ImageLength", std::to_string(edit.height));
        }
    }
    if (sized) {
        for (const std::string &exif : Prefixes(x, "http://ns.adobe.com/exif/1.0/")) {
            SetProperty(&x, exif + ":PixelXDimension", std::to_string(edit.width));
            SetProperty(&x, exif + ":PixelYDimension", std::to_string(edit.height));
        }
    }
    return std::vector<uint8_t>(x.begin(), x.end());
}

Metadata PrepareForSave(const Metadata &kept, const MetadataEdit &edit) {
    Metadata out = kept;
    if (!kept.exif.empty()) out.exif = EditExif(kept.exif.data(), kept.exif.size(), edit);
    if (!kept.xmp.empty()) out.xmp = EditXmp(kept.xmp.data(), kept.xmp.size(), edit);
    return out;
}

}  // namespace lumetta::codec
