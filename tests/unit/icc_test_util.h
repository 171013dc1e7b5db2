// ICC profiles made with lcms2 for the colour-management tests.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace lumetta::test {

// sRGB's primaries and white point with linear tone curves: a stored mid
// grey of 128 is about 188 once converted to sRGB.
inline std::vector<uint8_t> LinearSrgbProfile() {
    cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve *curves[3] = {linear, linear, linear};
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(profile, nullptr, &n);
    std::vector<uint8_t> icc(n);
    cmsSaveProfileToMem(profile, icc.data(), &n);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
    return icc;
}

}  // namespace lumetta::test
