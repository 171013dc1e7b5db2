// The JPEG quality scale (0..100) carried onto another encoder's own scale
// through a table of matching points, linear between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace lumetta::codec {

struct QualityPoint {
    int jpeg, own;
};

// `points` rise in both fields, the first at jpeg 0, the last at jpeg 100.
template <size_t N>
int OnOwnScale(const QualityPoint (&points)[N], int quality) {
    quality = std::clamp(quality, 0, 100);
    for (size_t i = 1; i < N; ++i) {
        const QualityPoint a = points[i - 1], b = points[i];
        if (quality <= b.jpeg) return a.own + (quality - a.jpeg) * (b.own - a.own) / (b.jpeg - a.jpeg);
    }
    return points[N - 1].own;
}

// Pictures up to this many pixels (thumbnails) and larger ones (resizes of
// 1280 pixels) need different points: the same quality costs a small
// picture more of its structure than a large one, and more so than it does
// JPEG.
inline constexpr uint64_t kSmallQualityPixels = 512 * 512;

inline bool SmallForQuality(int width, int height) {
    return uint64_t(width > 0 ? width : 0) * uint64_t(height > 0 ? height : 0) <= kSmallQualityPixels;
}

}  // namespace lumetta::codec
