// Colour reduction for palette formats: exact palettes, an adaptive palette
// by variance-minimising splits of a colour histogram, and serpentine
// Floyd–Steinberg error diffusion with a nearest-colour cache.
#include "quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "codec/pixels.h"

namespace lumetta::codec {

using enum Code;

namespace {

// Weights of the squared channel differences: the eye tells greens apart
// best and blues worst, so distances are measured as 3 dR^2 + 4 dG^2 + 2 dB^2.
constexpr int kWeight[3] = {3, 4, 2};

// Samples the histogram takes at most; larger images are read on a grid.
constexpr size_t kMaxSamples = size_t(1) << 20;
constexpr int kRefinements = 2;

constexpr uint32_t kTransparentKey = 0xFF000000u;  // never an opaque RGB key
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

inline bool Transparent(uint32_t argb) { return (argb >> 24) < uint32_t(kTransparentThreshold); }
inline uint32_t KeyOf(uint32_t argb) { return Transparent(argb) ? kTransparentKey : (argb & 0xFFFFFFu); }
inline uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }  // 10 bits: 1024 slots

inline int WeightedDistance(int dr, int dg, int db) {
    return kWeight[0] * dr * dr + kWeight[1] * dg * dg + kWeight[2] * db * db;
}

inline uint8_t ClampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

bool HasTransparent(const Surface &s) {
    if (s.opaque_format()) return false;
    for (int y = 0; y < s.height; ++y) {
        const uint32_t *row = s.row(y);
        for (int x = 0; x < s.width; ++x)
            if (Transparent(row[x])) return true;
    }
    return false;
}

// One occupied histogram cell: its pixel count and mean colour.
struct Entry {
    float c[3];
    float n;
};

// Count, sums and sums of squares of a set of entries: enough for the
// weighted sum of squared deviations from their mean.
struct Moments {
    double n = 0, s1[3] = {}, s2[3] = {};

    void Add(const Entry &e) {
        n += e.n;
        for (int k = 0; k < 3; ++k) {
            s1[k] += double(e.n) * e.c[k];
            s2[k] += double(e.n) * e.c[k] * e.c[k];
        }
    }
    Moments Minus(const Moments &o) const {
        Moments r;
        r.n = n - o.n;
        for (int k = 0; k < 3; ++k) {
            r.s1[k] = s1[k] - o.s1[k];
            r.s2[k] = s2[k] - o.s2[k];
        }
        return r;
    }
    double Error() const {
        double err = 0;
        if (n > 0)
            for (int k = 0; k < 3; ++k) err += kWeight[k] * (s2[k] - s1[k] * s1[k] / n);
        return err;
    }
};

// Weighted sum of squared deviations of entries [begin, end) from their
// mean; *mean receives the mean.
double BoxError(const Entry *begin, const Entry *end, float mean[3]) {
    Moments m;
    for (const Entry *e = begin; e != end; ++e) m.Add(*e);
    for (int k = 0; k < 3; ++k) mean[k] = m.n > 0 ? float(m.s1[k] / m.n) : 0.0f;
    return m.Error();
}

struct Box {
    size_t begin, end;
    double error;
    float mean[3];
};

// Finds the cut of a box, along the axis and at the place that leaves the
// smallest total error of the two halves. Leaves the entries sorted along the
// chosen axis and returns the cut position (begin < cut < end).
size_t BestCut(std::vector<Entry> &entries, const Box &box) {
    Entry *first = entries.data() + box.begin, *last = entries.data() + box.end;
    const size_t n = box.end - box.begin;
    int bestAxis = 0;
    size_t bestCut = 1;
    double bestError = -1;
    for (int axis = 0; axis < 3; ++axis) {
        std::sort(first, last, [axis](const Entry &a, const Entry &b) { return a.c[axis] < b.c[axis]; });
        Moments total, left;
        for (const Entry *e = first; e != last; ++e) total.Add(*e);
        for (size_t i = 0; i + 1 < n; ++i) {
            left.Add(first[i]);
            // Cuts fall only between different values on the axis.
            if (first[i + 1].c[axis] == first[i].c[axis]) continue;
            const double err = left.Error() + total.Minus(left).Error();
            if (bestError < 0 || err < bestError) {
                bestError = err;
                bestAxis = axis;
                bestCut = i + 1;
            }
        }
    }
    if (bestError < 0) return 0;  // all entries alike: no cut
    if (bestAxis != 2)
        std::sort(first, last, [bestAxis](const Entry &a, const Entry &b) { return a.c[bestAxis] < b.c[bestAxis]; });
    return box.begin + bestCut;
}

int NearestOf(const Palette &p, const uint8_t *order, int count, int r, int g, int b) {
    int best = order[0], bestDistance = 1 << 30;
    for (int i = 0; i < count; ++i) {
        const uint8_t *c = p.rgb[order[i]];
        const int d = WeightedDistance(r - c[0], g - c[1], b - c[2]);
        if (d < bestDistance) {
            bestDistance = d;
            best = order[i];
        }
    }
    return best;
}

}  // namespace

uint32_t StraightPixel(const Surface &s, int x, int y) {
    const uint32_t p = s.row(y)[x];
    if (s.opaque_format()) return p | 0xFF000000u;
    if (s.format == PixelLayout::Premultiplied) return UnpremultiplyPixel(p);
    return p;
}

ExactCollector::ExactCollector() { std::fill(std::begin(keys_), std::end(keys_), kEmptySlot); }

bool ExactCollector::Add(const Surface &s, int rows) {
    Palette &p = palette_;
    for (int y = 0; y < rows && !full_; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const uint32_t key = KeyOf(StraightPixel(s, x, y));
            uint32_t slot = Hash(key);
            while (keys_[slot] != kEmptySlot && keys_[slot] != key) slot = (slot + 1) & 1023;
            if (keys_[slot] == key) continue;
            if (p.count == 256) {
                full_ = true;
                break;
            }
            keys_[slot] = key;
            if (key == kTransparentKey) {
                p.transparent = p.count;
            } else {
                p.rgb[p.count][0] = uint8_t(key >> 16);
                p.rgb[p.count][1] = uint8_t(key >> 8);
                p.rgb[p.count][2] = uint8_t(key);
            }
            ++p.count;
        }
    }
    return !full_;
}

bool ExactPalette(const Surface &s, Palette *out) {
    ExactCollector colours;
    if (!colours.Add(s, s.height)) return false;
    *out = colours.palette();
    return true;
}

ExactMapper::ExactMapper(const Palette &palette) {
    std::fill(std::begin(keys_), std::end(keys_), kEmptySlot);
    for (int i = 0; i < palette.count; ++i) {
        const uint32_t key = i == palette.transparent ? kTransparentKey
                                                      : (uint32_t(palette.rgb[i][0]) << 16) |
                                                            (uint32_t(palette.rgb[i][1]) << 8) | palette.rgb[i][2];
        uint32_t slot = Hash(key);
        while (keys_[slot] != kEmptySlot && keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
        keys_[slot] = key;
        values_[slot] = uint8_t(i);
    }
}

void ExactMapper::MapRow(const Surface &s, int y, uint8_t *indices) const {
    for (int x = 0; x < s.width; ++x) {
        const uint32_t key = KeyOf(StraightPixel(s, x, y));
        uint32_t slot = Hash(key);
        while (keys_[slot] != key && keys_[slot] != kEmptySlot) slot = (slot + 1) & (kSlots - 1);
        // A colour missing from the palette (not from ExactPalette) maps to 0.
        indices[x] = keys_[slot] == key ? values_[slot] : 0;
    }
}

bool AdaptivePalette(const Surface &s, int colors, Palette *out) {
    colors = std::clamp(colors, 2, 256);
    const bool transparent = HasTransparent(s);
    const int opaqueColours = transparent ? colors - 1 : colors;

    // Histogram of 5 bits a channel, with exact colour sums per cell, over
    // a grid of samples.
    struct Cell {
        uint32_t n, r, g, b;
    };
    std::unique_ptr<Cell[]> cells(new (std::nothrow) Cell[32768]());
    if (!cells) return false;
    const size_t total = size_t(s.width) * size_t(s.height);
    int step = 1;
    while (total / (size_t(step) * step) > kMaxSamples) ++step;
    for (int y = 0; y < s.height; y += step) {
        // The column offset moves from row to row so that no column pattern
        // is favoured.
        for (int x = (y / step * 7) % step; x < s.width; x += step) {
            const uint32_t p = StraightPixel(s, x, y);
            if (Transparent(p)) continue;
            const uint32_t r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            Cell &c = cells[((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)];
            ++c.n;
            c.r += r;
            c.g += g;
            c.b += b;
        }
    }
    std::vector<Entry> entries;
    try {
        entries.reserve(4096);
        for (int i = 0; i < 32768; ++i) {
            const Cell &c = cells[i];
            if (!c.n) continue;
            const float n = float(c.n);
            entries.push_back(Entry{{float(c.r) / n, float(c.g) / n, float(c.b) / n}, n});
        }
    } catch (...) {
        return false;
    }
    cells.reset();

    Palette p;
    if (entries.empty()) {
        // Nothing opaque was sampled: one black entry besides the transparent one.
        p.count = 1;
    } else {
        std::vector<Box> boxes;
        try {
            boxes.reserve(size_t(opaqueColours));
            Box all{0, entries.size(), 0, {}};
            all.error = BoxError(entries.data(), entries.data() + entries.size(), all.mean);
            boxes.push_back(all);
            while (int(boxes.size()) < opaqueColours) {
                size_t worst = boxes.size();
                for (size_t i = 0; i < boxes.size(); ++i)
                    if (boxes[i].end - boxes[i].begin > 1 && boxes[i].error > 0 &&
                        (worst == boxes.size() || boxes[i].error > boxes[worst].error))
                        worst = i;
                if (worst == boxes.size()) break;
                const size_t cut = BestCut(entries, boxes[worst]);
                if (cut == 0) {
                    boxes[worst].error = 0;
                    continue;
                }
                Box right{cut, boxes[worst].end, 0, {}};
                boxes[worst].end = cut;
                boxes[worst].error =
                    BoxError(entries.data() + boxes[worst].begin, entries.data() + cut, boxes[worst].mean);
                right.error = BoxError(entries.data() + cut, entries.data() + right.end, right.mean);
                boxes.push_back(right);
            }
        } catch (...) {
            return false;
        }
        std::vector<float> centres(boxes.size() * 3);
        for (size_t i = 0; i < boxes.size(); ++i)
            for (int k = 0; k < 3; ++k) centres[i * 3 + k] = boxes[i].mean[k];

        // Lloyd refinement: each cell to its nearest centre, centres to the
        // means of their cells.
        std::vector<double> sums(boxes.size() * 4);
        for (int round = 0; round < kRefinements; ++round) {
            std::fill(sums.begin(), sums.end(), 0.0);
            for (const Entry &e : entries) {
                size_t best = 0;
                float bestDistance = 1e30f;
                for (size_t i = 0; i < boxes.size(); ++i) {
                    const float dr = e.c[0] - centres[i * 3], dg = e.c[1] - centres[i * 3 + 1],
                                db = e.c[2] - centres[i * 3 + 2];
                    const float d = kWeight[0] * dr * dr + kWeight[1] * dg * dg + kWeight[2] * db * db;
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = i;
                    }
                }
                sums[best * 4] += e.n;
                for (int k = 0; k < 3; ++k) sums[best * 4 + 1 + k] += double(e.n) * e.c[k];
            }
            for (size_t i = 0; i < boxes.size(); ++i)
                if (sums[i * 4] > 0)
                    for (int k = 0; k < 3; ++k) centres[i * 3 + k] = float(sums[i * 4 + 1 + k] / sums[i * 4]);
        }
        p.count = int(boxes.size());
        for (int i = 0; i < p.count; ++i)
            for (int k = 0; k < 3; ++k) p.rgb[i][k] = ClampByte(int(std::lround(centres[size_t(i) * 3 + k])));
    }
    if (transparent) {
        p.transparent = p.count;
        p.rgb[p.count][0] = p.rgb[p.count][1] = p.rgb[p.count][2] = 0;
        ++p.count;
    }
    *out = p;
    return true;
}

bool Ditherer::Init(const Palette &palette, int width) {
    palette_ = palette;
    width_ = width;
    colours_ = 0;
    for (int i = 0; i < palette.count; ++i)
        if (i != palette.transparent) order_[colours_++] = uint8_t(i);
    if (colours_ == 0) {
        // Only the transparent entry: opaque pixels use it too.
        order_[0] = 0;
        colours_ = 1;
    }
    cache_.reset(new (std::nothrow) int16_t[size_t(1) << 18]);
    size_t errorCount = 0;
    if (!cache_ || !CheckedMul(size_t(width) + 2, 6, &errorCount)) return false;
    errors_.reset(new (std::nothrow) int32_t[errorCount]());
    if (!errors_) return false;
    std::memset(cache_.get(), 0xFF, sizeof(int16_t) << 18);
    return true;
}

int Ditherer::Nearest(int r, int g, int b) {
    const size_t key = (size_t(r >> 2) << 12) | (size_t(g >> 2) << 6) | size_t(b >> 2);
    int16_t &cached = cache_[key];
    if (cached < 0)
        // The cell's centre stands for every colour in it.
        cached = int16_t(NearestOf(palette_, order_, colours_, (r & ~3) | 2, (g & ~3) | 2, (b & ~3) | 2));
    return cached;
}

void Ditherer::MapRow(const Surface &s, int y, uint8_t *indices) {
    const size_t rowErrors = (size_t(width_) + 2) * 3;
    // Even rows run left to right, odd rows back; the error buffers swap
    // roles each row.
    int32_t *cur = errors_.get() + (y & 1) * rowErrors;
    int32_t *next = errors_.get() + ((y + 1) & 1) * rowErrors;
    std::fill(next, next + rowErrors, 0);
    const bool forward = (y & 1) == 0;
    const int dir = forward ? 1 : -1;
    for (int i = 0; i < width_; ++i) {
        const int x = forward ? i : width_ - 1 - i;
        const uint32_t p = StraightPixel(s, x, y);
        int32_t *e = cur + size_t(x + 1) * 3;
        if (Transparent(p)) {
            indices[x] = uint8_t(palette_.transparent >= 0 ? palette_.transparent : 0);
            continue;
        }
        const int want[3] = {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
        int v[3];
        for (int k = 0; k < 3; ++k) v[k] = ClampByte(want[k] + ((e[k] + 8) >> 4));
        const int index = Nearest(v[0], v[1], v[2]);
        indices[x] = uint8_t(index);
        int32_t *ahead = cur + size_t(x + 1 + dir) * 3;
        int32_t *below = next + size_t(x + 1) * 3;
        for (int k = 0; k < 3; ++k) {
            const int err = v[k] - palette_.rgb[index][k];
            ahead[k] += 7 * err;
            below[k - 3 * dir] += 3 * err;
            below[k] += 5 * err;
            below[k + 3 * dir] += err;
        }
    }
}

}  // namespace lumetta::codec
