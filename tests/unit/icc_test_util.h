// ICC profiles made with lcms2 for the colour-management tests.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace lumetta::test {

// A profile's bytes; closes the profile.
inline std::vector<uint8_t> SaveProfile(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> out(n);
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// sRGB's primaries and white point with linear tone curves: a stored mid
// grey of 128 is about 188 once converted to sRGB.
inline std::vector<uint8_t> LinearSrgbProfile() {
    cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve *curves[3] = {linear, linear, linear};
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    std::vector<uint8_t> icc = SaveProfile(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(linear);
    return icc;
}

}  // namespace lumetta::test
