// JPEG marker segments <-> the metadata model.
#include "jpeg_metadata.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "jpeg_segments.h"

namespace lumetta::codec {

using enum Code;

namespace {

constexpr uint8_t kApp0 = 0xE0, kApp1 = 0xE1, kApp2 = 0xE2, kApp13 = 0xED, kApp14 = 0xEE, kCom = 0xFE;
// The field's largest value is 65535, which leaves 65533 after its own two bytes.
constexpr size_t kMaxPayload = 65533;  // a segment's length field counts itself

constexpr char kExifId[] = "Exif\0";                                 // 6 bytes with the final NUL
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";             // 29 with the NUL
constexpr char kXmpExtId[] = "http://ns.adobe.com/xmp/extension/";    // 35 with the NUL
constexpr char kIccId[] = "ICC_PROFILE";                             // 12 with the NUL
constexpr char kPhotoshopId[] = "Photoshop 3.0";                     // 14 with the NUL
constexpr char kMpfId[] = "MPF";                                     // 4 with the NUL
constexpr size_t kGuidBytes = 32;          // an XMP extension's GUID: the MD5 of its packet, in hex
// Comes to 35 + 32 + 8 = 75 bytes, so each extension segment has room for 65458 bytes of the
// packet.
constexpr size_t kExtHeader = sizeof kXmpExtId + kGuidBytes + 8;  // + full length + offset
constexpr size_t kIccHeader = sizeof kIccId + 2;                  // + chunk number + chunk count
constexpr uint16_t kIptcResource = 0x0404;

// N counts the literal's closing NUL, so the terminator has to match too and a longer name that
// merely begins with the id is refused. The length test comes first so that memcmp stays within
// the payload.
template <size_t N>
bool Starts(const uint8_t *p, size_t n, const char (&id)[N]) {
    return n >= N && std::memcmp(p, id, N) == 0;
}

// Each byte is widened to unsigned before its shift: as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t ReadBe32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Keeps just the low 16 bits of x. PutBe32 relies on that when it passes its whole value for the
// lower half.
void PutBe16(std::vector<uint8_t> *v, uint32_t x) {
    v->push_back(uint8_t(x >> 8));
    v->push_back(uint8_t(x));
}
void PutBe32(std::vector<uint8_t> *v, uint32_t x) {
    PutBe16(v, x >> 16);
    PutBe16(v, x);
}
template <size_t N>
void PutId(std::vector<uint8_t> *v, const char (&id)[N]) {
    v->insert(v->end(), id, id + N);
}

// The GUID the main XMP packet names for its extension, "" when none.
std::string ExtensionGuid(const std::vector<uint8_t> &xmp) {
    const std::string x(xmp.begin(), xmp.end());
    const size_t p = x.find("HasExtendedXMP");
    if (p == std::string::npos) return "";
    // 14 is the length of "HasExtendedXMP". Skipping spaces, quotes, '=' and '>' lets both the
    // attribute form (name="GUID") and the element form (<name>GUID) lead to the first digit.
    size_t q = p + 14;
    while (q < x.size() && (x[q] == ' ' || x[q] == '=' || x[q] == '"' || x[q] == '\'' || x[q] == '>')) ++q;
    if (q + kGuidBytes > x.size()) return "";
    const std::string guid = x.substr(q, kGuidBytes);
    for (char c : guid)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    return guid;
}

// IPTC records from Photoshop's image resources ("8BIM", id, padded
// Pascal name, size, data padded to even).
std::vector<uint8_t> IptcOf(const std::vector<uint8_t> &res) {
    size_t at = 0;
    // 12 bytes is the smallest resource header: signature 4, id 2, empty name with its padding 2,
    // size 4.
    while (at + 12 <= res.size() && std::memcmp(&res[at], "8BIM", 4) == 0) {
        const uint16_t id = ReadBe16(&res[at + 4]);
        // The length byte counts towards the padding: an empty name gives 1, rounded up to 2,
        // while a three-letter name gives 4 and needs none.
        size_t name = 1 + res[at + 6];
        name += name & 1;
        if (at + 6 + name + 4 > res.size()) break;
        const size_t sizeAt = at + 6 + name;
        const uint32_t size = ReadBe32(&res[sizeAt]);
        // The check above guarantees sizeAt + 4 <= res.size(), so this subtraction can't wrap,
        // whereas adding an arbitrary 32-bit size to an offset could where size_t is 32 bits.
        if (size > res.size() - sizeAt - 4) break;
        if (id == kIptcResource) return std::vector<uint8_t>(res.begin() + sizeAt + 4, res.begin() + sizeAt + 4 + size);
        at = sizeAt + 4 + size + (size & 1);
    }
    return {};
}

void Append(std::vector<JpegSegment> *out, uint8_t marker, std::vector<uint8_t> payload) {
    out->push_back({marker, std::move(payload)});
}

// Writes a whole segment: marker, length, payload. n may be at most kMaxPayload, because n + 2
// goes into a 16-bit field and higher bits would be dropped.
void AppendBytes(std::vector<uint8_t> *file, uint8_t marker, const uint8_t *payload, size_t n) {
    file->push_back(0xFF);
    file->push_back(marker);
    PutBe16(file, uint32_t(n + 2));
    file->insert(file->end(), payload, payload + n);
}

// One pass takes the single-segment blocks and gathers the pieces of the split ones; ICC, extended
// XMP and IPTC are assembled only after the walk, when all their pieces are known. An allocation
// failure leaves by exception with `out` possibly half filled, so the callers reset it.
void Collect(const uint8_t *data, size_t size, Metadata *out) {
    *out = Metadata{};
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return;
    std::map<int, std::vector<uint8_t>> icc;  // chunk number -> bytes
    int iccCount = 0;
    bool iccBroken = false;
    struct Piece {
        uint32_t offset;
        const uint8_t *p;
        size_t n;
    };
    // The pieces point into `data` instead of copying it, so they are usable only during this
    // call.
    std::map<std::string, std::pair<uint32_t, std::vector<Piece>>> extensions;  // GUID -> full length, pieces
    std::vector<uint8_t> photoshop;
    WalkSegments(data, size, [&](uint8_t marker, size_t at, size_t length) {
        // Returning false ends the walk: at the first scan, or at a segment whose end lies past
        // the bytes at hand. `length` includes its own two bytes, hence the payload at + 4 and its
        // size of length - 2.
        if (marker == 0xDA || at + 2 + length > size) return false;
        const uint8_t *p = data + at + 4;
        const size_t n = length - 2;
        if (marker == kApp1 && Starts(p, n, kExifId) && out->exif.empty()) {
            out->exif = ExifFromContainer(p, n);
        } else if (marker == kApp1 && Starts(p, n, kXmpId) && out->xmp.empty()) {
            out->xmp.assign(p + sizeof kXmpId, p + n);
        } else if (marker == kApp1 && Starts(p, n, kXmpExtId) && n > kExtHeader) {
            const std::string guid(reinterpret_cast<const char *>(p + sizeof kXmpExtId), kGuidBytes);
            const uint32_t full = ReadBe32(p + sizeof kXmpExtId + kGuidBytes);
            const uint32_t offset = ReadBe32(p + sizeof kXmpExtId + kGuidBytes + 4);
            auto &e = extensions[guid];
            // The first piece fixes the full length for its GUID; later pieces that state another
            // length are ignored.
            if (e.second.empty()) e.first = full;
            if (e.first == full) e.second.push_back({offset, p + kExtHeader, n - kExtHeader});
        } else if (marker == kApp2 && Starts(p, n, kIccId) && n > kIccHeader) {
            const int number = p[sizeof kIccId], count = p[sizeof kIccId + 1];
            if (iccCount == 0) iccCount = count;
            // A number out of range, a differing count or a repeated number condemns the whole
            // profile, not just that chunk. A count of 0 ends here too, since no number fits it.
            if (number < 1 || number > count || count != iccCount || icc.count(number)) iccBroken = true;
            else icc[number].assign(p + kIccHeader, p + n);
        } else if (marker == kApp13 && Starts(p, n, kPhotoshopId)) {
            // The payloads are joined without their ids, so a resource that runs on from one APP13
            // segment into the next can be parsed in one piece.
            photoshop.insert(photoshop.end(), p + sizeof kPhotoshopId, p + n);
        } else if (marker == kCom && out->comments.size() < kMaxComments) {
            out->comments.emplace_back(reinterpret_cast<const char *>(p), n);
        }
        return true;
    });

    // The numbers are distinct and lie within 1..count, so as many entries as the count means none
    // is missing. The map iterates by number, which puts chunks stored as 3, 1, 2 back in order.
    if (!iccBroken && iccCount > 0 && int(icc.size()) == iccCount)
        for (auto &[number, bytes] : icc) out->icc.insert(out->icc.end(), bytes.begin(), bytes.end());

    // The extension the main packet names, when its pieces tile it exactly.
    const auto ext = extensions.find(ExtensionGuid(out->xmp));
    if (ext != extensions.end()) {
        auto &[full, pieces] = ext->second;
        std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.offset < b.offset; });
        uint64_t reached = 0;
        // Pieces of 100 bytes at 0 and 50 at 100 take `reached` from 0 to 100 to 150. A gap,
        // overlap or duplicate sets it to UINT64_MAX, which no 32-bit offset or full length can
        // equal, so the failure sticks.
        for (const Piece &piece : pieces) reached = piece.offset == reached ? reached + piece.n : UINT64_MAX;
        if (reached == full)
            for (const Piece &piece : pieces) out->xmpExtended.insert(out->xmpExtended.end(), piece.p, piece.p + piece.n);
    }
    out->iptc = IptcOf(photoshop);
}

}  // namespace

// Any exception, running out of memory included, comes out as empty metadata, which the caller
// can't tell from a file without any. ReadJpegMetadata calls Collect itself so that it can report
// NoMemory.
void CollectJpegMetadata(const uint8_t *data, size_t size, Metadata *out) {
    try {
        Collect(data, size, out);
    } catch (...) {
        *out = Metadata{};
    }
}

Result ReadJpegMetadata(ByteSource &src, Metadata *out) {
    *out = Metadata{};
    if (src.FileSize() == 0) return Ok;
    // The segments before the first scan: read as far as they run.
    for (size_t want = size_t(64) << 10;; want *= 2) {
        size_t got = 0;
        const uint8_t *data = src.Ensure(want, &got);
        if (!data) return Result::IoError(0);
        // More is read only while the segments run on past what is at hand.
        bool more = got < src.FileSize();
        if (more) {
            // `end` is where the last segment seen stops, starting after the two bytes of SOI.
            size_t end = 2;
            bool scan = false;
            WalkSegments(data, got, [&](uint8_t marker, size_t at, size_t length) {
                end = at + 2 + length;
                scan = marker == 0xDA;
                return !scan && end <= got;
            });
            // Four bytes are the next segment's marker and length. With 65536 bytes at hand, a
            // segment at 65000 of length 2000 ends at 67002, so the window doubles; a scan, or a
            // walk that stops well inside the window, ends the reading.
            more = !scan && end + 4 > got;
        }
        if (!more) {
            try {
                Collect(data, got, out);
            } catch (const std::bad_alloc &) {
                *out = Metadata{};
                return NoMemory;
            }
            return Ok;
        }
    }
}

Result JpegMetadataSegments(const Metadata &m, std::vector<JpegSegment> *out) {
    try {
        out->clear();
        if (!m.exif.empty()) {
            std::vector<uint8_t> exif = m.exif;
            // Only an oversized block is edited, to drop its preview; the size is tested again
            // below, and a block that is still too large is left out.
            if (exif.size() + sizeof kExifId > kMaxPayload)
                exif = EditExif(exif.data(), exif.size(), MetadataEdit{0, 0, false, true});
            if (!exif.empty() && exif.size() + sizeof kExifId <= kMaxPayload) {
                std::vector<uint8_t> p;
                PutId(&p, kExifId);
                p.insert(p.end(), exif.begin(), exif.end());
                Append(out, kApp1, std::move(p));
            }
        }
        bool xmpWritten = false;
        if (!m.xmp.empty() && m.xmp.size() + sizeof kXmpId <= kMaxPayload) {
            std::vector<uint8_t> p;
            PutId(&p, kXmpId);
            p.insert(p.end(), m.xmp.begin(), m.xmp.end());
            Append(out, kApp1, std::move(p));
            xmpWritten = true;
        }
        // Readers find the extension through the GUID in the main packet, so without that packet,
        // or without a GUID in it, the extension is not written.
        const std::string guid = xmpWritten ? ExtensionGuid(m.xmp) : "";
        if (!guid.empty() && !m.xmpExtended.empty() && m.xmpExtended.size() <= 0xFFFFFFFFu) {
            const size_t room = kMaxPayload - kExtHeader;
            // An extension of 100000 bytes becomes two segments: 65458 bytes at offset 0 and 34542
            // at offset 65458. Each repeats the GUID and the full length, which Collect checks.
            for (size_t at = 0; at < m.xmpExtended.size(); at += room) {
                const size_t n = std::min(room, m.xmpExtended.size() - at);
                std::vector<uint8_t> p;
                PutId(&p, kXmpExtId);
                p.insert(p.end(), guid.begin(), guid.end());
                PutBe32(&p, uint32_t(m.xmpExtended.size()));
                PutBe32(&p, uint32_t(at));
                p.insert(p.end(), m.xmpExtended.begin() + at, m.xmpExtended.begin() + at + n);
                Append(out, kApp1, std::move(p));
            }
        }
        const size_t iccRoom = kMaxPayload - kIccHeader;
        // Rounds up: 65519 bytes fit one chunk, 65520 need two, and an empty profile gives 0 and
        // writes nothing. Number and count are single bytes, so a profile needing more than 255
        // chunks is left out whole.
        const size_t chunks = (m.icc.size() + iccRoom - 1) / iccRoom;
        if (chunks >= 1 && chunks <= 255) {
            for (size_t i = 0; i < chunks; ++i) {
                const size_t at = i * iccRoom, n = std::min(iccRoom, m.icc.size() - at);
                std::vector<uint8_t> p;
                PutId(&p, kIccId);
                p.push_back(uint8_t(i + 1));
                p.push_back(uint8_t(chunks));
                p.insert(p.end(), m.icc.begin() + at, m.icc.begin() + at + n);
                Append(out, kApp2, std::move(p));
            }
        }
        // IPTC in a resource block of one resource (no name).
        if (!m.iptc.empty() && sizeof kPhotoshopId + 12 + m.iptc.size() + 1 <= kMaxPayload) {
            std::vector<uint8_t> p;
            PutId(&p, kPhotoshopId);
            p.insert(p.end(), {'8', 'B', 'I', 'M'});
            PutBe16(&p, kIptcResource);
            PutBe16(&p, 0);  // empty name, padded to even
            PutBe32(&p, uint32_t(m.iptc.size()));
            p.insert(p.end(), m.iptc.begin(), m.iptc.end());
            // The padding byte is not part of the size written above; IptcOf steps over it in the
            // same way.
            if (m.iptc.size() & 1) p.push_back(0);
            Append(out, kApp13, std::move(p));
        }
        for (const std::string &c : m.comments)
            Append(out, kCom, std::vector<uint8_t>(c.begin(), c.begin() + std::min(c.size(), kMaxPayload)));
        return Ok;
    } catch (const std::bad_alloc &) {
        // Drops the segments made so far, so a failure doesn't leave a partial list.
        out->clear();
        return NoMemory;
    }
}

Result CarryJpegSegments(const uint8_t *source, size_t size, const MetadataEdit &edit, std::vector<uint8_t> *turned) {
    if (!turned || turned->size() < 4) return BadHeader;
    try {
        std::vector<uint8_t> carried;
        if (source && size >= 4 && source[0] == 0xFF && source[1] == 0xD8) {
            WalkSegments(source, size, [&](uint8_t marker, size_t at, size_t length) {
                if (marker == 0xDA || at + 2 + length > size) return false;
                const bool app = marker >= kApp0 && marker <= 0xEF;
                // Returning true passes over this segment but keeps the walk going.
                if ((!app && marker != kCom) || marker == kApp0 || marker == kApp14) return true;
                const uint8_t *p = source + at + 4;
                const size_t n = length - 2;
                if (marker == kApp2 && Starts(p, n, kMpfId)) return true;
                if (marker == kApp1 && Starts(p, n, kExifId)) {
                    const std::vector<uint8_t> exif = EditExif(p, n, edit);
                    if (exif.empty()) return true;
                    std::vector<uint8_t> q;
                    PutId(&q, kExifId);
                    q.insert(q.end(), exif.begin(), exif.end());
                    AppendBytes(&carried, marker, q.data(), q.size());
                } else if (marker == kApp1 && Starts(p, n, kXmpId)) {
                    std::vector<uint8_t> q(p, p + sizeof kXmpId);
                    const std::vector<uint8_t> xmp = EditXmp(p + sizeof kXmpId, n - sizeof kXmpId, edit);
                    q.insert(q.end(), xmp.begin(), xmp.end());
                    // An edit can lengthen the packet; one that no longer fits a segment is
                    // dropped, since its length field couldn't state its size.
                    if (q.size() <= kMaxPayload) AppendBytes(&carried, marker, q.data(), q.size());
                } else {
                    // Copied byte for byte and in source order, so ICC chunks and XMP extension
                    // pieces keep their numbers and offsets.
                    AppendBytes(&carried, marker, p, n);
                }
                return true;
            });
        }
        // After the turned file's SOI and the APP0 segments that follow it.
        std::vector<uint8_t> &t = *turned;
        // Skips SOI, then 2 marker bytes plus the stated length for each APP0: one of length 16
        // moves `at` from 2 to 20.
        size_t at = 2;
        while (at + 4 <= t.size() && t[at] == 0xFF && t[at + 1] == kApp0) at += 2 + ReadBe16(&t[at + 2]);
        // The last APP0 may state a length that runs past the end, and inserting there would be
        // out of bounds.
        if (at > t.size()) return BadHeader;
        t.insert(t.begin() + at, carried.begin(), carried.end());
        return Ok;
    } catch (const std::bad_alloc &) {
        return NoMemory;
    }
}

}  // namespace lumetta::codec
