// lcms2 transforms with a context of their own per call, so conversions on
// different threads share nothing.
#include "color.h"

#include <lcms2.h>

#include <cmath>
#include <cstring>

namespace lumetta::codec {

using enum Code;

namespace {

// Profiles larger than this are not read (real ones are a few kilobytes to
// a few megabytes for large CMYK tables).
constexpr size_t kMaxProfileBytes = 16u << 20;

// Owns a context and the profiles and transform made in it.
class Session {
  public:
    Session() : context_(cmsCreateContext(nullptr, nullptr)) {}
    ~Session() {
        if (transform_) cmsDeleteTransform(transform_);
        if (input_) cmsCloseProfile(input_);
        if (srgb_) cmsCloseProfile(srgb_);
        if (context_) cmsDeleteContext(context_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool Open(const uint8_t *icc, size_t size) {
        if (!context_ || !icc || size < 128 || size > kMaxProfileBytes) return false;
        input_ = cmsOpenProfileFromMemTHR(context_, icc, cmsUInt32Number(size));
        if (input_) srgb_ = cmsCreate_sRGBProfileTHR(context_);
        return input_ && srgb_;
    }
    cmsHPROFILE input() const { return input_; }
    cmsHPROFILE srgb() const { return srgb_; }

    cmsHTRANSFORM Transform(cmsUInt32Number inFormat, cmsUInt32Number outFormat, cmsUInt32Number flags) {
        transform_ = cmsCreateTransformTHR(context_, input_, inFormat, srgb_, outFormat, INTENT_PERCEPTUAL,
                                           flags);
        return transform_;
    }

  private:
    cmsContext context_ = nullptr;
    cmsHPROFILE input_ = nullptr;
    cmsHPROFILE srgb_ = nullptr;
    cmsHTRANSFORM transform_ = nullptr;
};

bool SameXYZ(const cmsCIEXYZ *a, const cmsCIEXYZ *b) {
    constexpr double kTolerance = 0.003;
    return a && b && std::fabs(a->X - b->X) < kTolerance && std::fabs(a->Y - b->Y) < kTolerance &&
           std::fabs(a->Z - b->Z) < kTolerance;
}

bool SameCurve(const cmsToneCurve *a, const cmsToneCurve *b) {
    if (!a || !b) return false;
    for (int i = 0; i <= 32; ++i) {
        const float v = float(i) / 32.0f;
        if (std::fabs(cmsEvalToneCurveFloat(a, v) - cmsEvalToneCurveFloat(b, v)) > 1.0f / 255.0f) return false;
    }
    return true;
}

// A matrix-shaper RGB profile with sRGB's primaries and tone curves: the
// conversion would change nothing.
bool IsSrgb(cmsHPROFILE profile, cmsHPROFILE srgb) {
    if (!cmsIsMatrixShaper(profile)) return false;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int i = 0; i < 3; ++i) {
        if (!SameXYZ(static_cast<const cmsCIEXYZ *>(cmsReadTag(profile, colorants[i])),
                     static_cast<const cmsCIEXYZ *>(cmsReadTag(srgb, colorants[i]))))
            return false;
        if (!SameCurve(static_cast<const cmsToneCurve *>(cmsReadTag(profile, curves[i])),
                       static_cast<const cmsToneCurve *>(cmsReadTag(srgb, curves[i]))))
            return false;
    }
    return true;
}

int RowCount(const Surface &surface, int rows) {
    return rows < 0 || rows > surface.height ? surface.height : rows;
}

void SetOpaque(Surface &surface, int rows) {
    for (int y = 0; y < rows; ++y) {
        uint32_t *row = surface.row(y);
        for (int x = 0; x < surface.width; ++x) row[x] |= 0xFF000000u;
    }
}

void TransformSurface(cmsHTRANSFORM transform, Surface &surface, int rows) {
    cmsDoTransformLineStride(transform, surface.data(), surface.data(), cmsUInt32Number(surface.width),
                             cmsUInt32Number(rows), cmsUInt32Number(surface.stride),
                             cmsUInt32Number(surface.stride), 0, 0);
}

}  // namespace

bool ConvertToSrgb(Surface &surface, const uint8_t *icc, size_t iccSize, int rows) {
    rows = RowCount(surface, rows);
    if (surface.empty() || rows == 0 || surface.format == PixelLayout::Premultiplied) return false;
    Session session;
    if (!session.Open(icc, iccSize)) return false;
    const cmsColorSpaceSignature space = cmsGetColorSpace(session.input());

    if (space == cmsSigGrayData) {
        // Grey pixels arrive with B = G = R: one table of 256 entries does
        // it. Each channel goes through its own column, so that a colour
        // image mislabelled with a grey profile keeps its colours.
        uint8_t grey[256], rgb[256 * 3];
        for (int i = 0; i < 256; ++i) grey[i] = uint8_t(i);
        cmsHTRANSFORM t = session.Transform(TYPE_GRAY_8, TYPE_RGB_8, 0);
        if (!t) return false;
        cmsDoTransform(t, grey, rgb, 256);
        for (int y = 0; y < rows; ++y) {
            uint8_t *p = reinterpret_cast<uint8_t *>(surface.row(y));
            for (int x = 0; x < surface.width; ++x, p += 4) {
                p[0] = rgb[3 * p[0] + 2];
                p[1] = rgb[3 * p[1] + 1];
                p[2] = rgb[3 * p[2]];
            }
        }
        return true;
    }
    if (space != cmsSigRgbData || IsSrgb(session.input(), session.srgb())) return false;
    // In place, the fourth byte (alpha) is left as it is.
    cmsHTRANSFORM t = session.Transform(TYPE_BGRA_8, TYPE_BGRA_8, 0);
    if (!t) return false;
    TransformSurface(t, surface, rows);
    return true;
}

bool DescribesRgb(const uint8_t *icc, size_t iccSize) {
    return icc && iccSize >= 128 && std::memcmp(icc + 16, "RGB ", 4) == 0;
}

bool ConvertToSrgbUnlessKept(bool keep, Surface &surface, const uint8_t *icc, size_t iccSize, int rows) {
    if (keep && DescribesRgb(icc, iccSize)) return true;
    ConvertToSrgb(surface, icc, iccSize, rows);
    return false;
}

void CmykRowToBgra(uint8_t *row, int width, bool inverted) {
    // With x = 255 - ink (what inverted files store): channel = x * xK / 255,
    // rounded, computed as (t + 128 + ((t + 128) >> 8)) >> 8.
    const uint32_t flip = inverted ? 0u : 255u;
    for (int i = 0; i < width; ++i, row += 4) {
        const uint32_t c = row[0] ^ flip, m = row[1] ^ flip, y = row[2] ^ flip, k = row[3] ^ flip;
        auto mul = [k](uint32_t v) {
            const uint32_t t = v * k + 128;
            return uint8_t((t + (t >> 8)) >> 8);
        };
        row[0] = mul(y);
        row[1] = mul(m);
        row[2] = mul(c);
        row[3] = 255;
    }
}

void ConvertCmykToSrgb(Surface &surface, bool inverted, const uint8_t *icc, size_t iccSize, int rows) {
    rows = RowCount(surface, rows);
    if (surface.empty() || rows == 0) return;
    if (icc) {
        Session session;
        if (session.Open(icc, iccSize) && cmsGetColorSpace(session.input()) == cmsSigCmykData) {
            if (cmsHTRANSFORM t = session.Transform(inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_BGRA_8, 0)) {
                // The fourth byte still holds K after the transform.
                TransformSurface(t, surface, rows);
                SetOpaque(surface, rows);
                return;
            }
        }
    }
    for (int y = 0; y < rows; ++y)
        CmykRowToBgra(reinterpret_cast<uint8_t *>(surface.row(y)), surface.width, inverted);
}

}  // namespace lumetta::codec
