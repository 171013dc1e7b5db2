// EXIF: the TIFF header, then IFD0's entries (12 bytes each: tag, type,
// count, value or offset), read with the block's byte order.
#include "exif.h"

#include <cmath>
#include <cstring>

namespace lumetta::codec {

namespace {

using namespace exif_tag;
using namespace exif_type;
using Reader = ExifBytes;

// Entries beyond this are not looked at: IFD0 of a real file holds a few dozen.
constexpr unsigned kMaxEntries = 1024;

// A SHORT or LONG value held in the entry itself (count 1).
bool InlineInteger(const Reader &r, size_t entry, uint32_t *value) {
    const uint16_t type = r.U16(entry + 2);
    if (r.U32(entry + 4) != 1) return false;
    if (type == kShort) {
        *value = r.U16(entry + 8);
        return true;
    }
    if (type == kLong) {
        *value = r.U32(entry + 8);
        return true;
    }
    return false;
}

// An unsigned RATIONAL, stored at the offset the entry names.
bool Rational(const Reader &r, size_t entry, double *value) {
    if (r.U16(entry + 2) != kRational || r.U32(entry + 4) < 1) return false;
    const size_t at = r.U32(entry + 8);
    if (!r.Has(at, 8)) return false;
    const uint32_t num = r.U32(at), den = r.U32(at + 4);
    if (den == 0) return false;
    *value = double(num) / double(den);
    return true;
}

}  // namespace

size_t ExifTypeSize(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;    // BYTE ASCII SBYTE UNDEFINED
        case 3: case 8: return 2;                    // SHORT SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
        case 5: case 10: case 12: return 8;          // RATIONAL SRATIONAL DOUBLE
        default: return 0;
    }
}

bool ParseExif(const uint8_t *data, size_t size, ExifInfo *out) {
    if (!out) return false;
    *out = ExifInfo{};
    if (!data) return false;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8) return false;
    Reader r{data, size, false};
    if (data[0] == 'I' && data[1] == 'I')
        r.little = true;
    else if (!(data[0] == 'M' && data[1] == 'M'))
        return false;
    if (r.U16(2) != 42) return false;

    const size_t ifd = r.U32(4);
    if (!r.Has(ifd, 2)) return true;  // a valid header without a directory: nothing to learn
    unsigned count = r.U16(ifd);
    if (count > kMaxEntries) count = kMaxEntries;

    double xres = 0, yres = 0;
    bool haveX = false, haveY = false;
    uint32_t unit = 2;  // inches unless the block says otherwise
    for (unsigned i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (!r.Has(entry, 12)) break;
        uint32_t v = 0;
        switch (r.U16(entry)) {
            case kOrientation:
                if (InlineInteger(r, entry, &v) && v >= 1 && v <= 8) out->orientation = int(v);
                break;
            case kXResolution: haveX = Rational(r, entry, &xres); break;
            case kYResolution: haveY = Rational(r, entry, &yres); break;
            case kResolutionUnit:
                if (InlineInteger(r, entry, &v)) unit = v;
                break;
            default: break;
        }
    }

    // Unit 1 means "no absolute unit": the values give only the aspect ratio.
    if (haveX && (unit == 2 || unit == 3)) {
        if (!haveY) yres = xres;
        const double perInch = unit == 3 ? 2.54 : 1.0;
        const double dx = xres * perInch, dy = yres * perInch;
        if (std::isfinite(dx) && std::isfinite(dy) && dx > 0 && dy > 0 && dx < 1e6 && dy < 1e6) {
            out->hasResolution = true;
            out->dpiX = float(dx);
            out->dpiY = float(dy);
        }
    }
    return true;
}

}  // namespace lumetta::codec
