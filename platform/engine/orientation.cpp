// Quarter turns and mirrors of whole surfaces.
//
// RotateFlipType code k: turn clockwise by (k & 3) quarters, then, for
// k >= 4, mirror left-right. Codes without a quarter turn work in place;
// the others write a new surface with the sides swapped, tile by tile so
// that both the rows read and the rows written stay in cache.
#include <algorithm>
#include <utility>

#include "engine.h"
#include "orientation.h"

namespace lumetta::engine {

namespace {

void MirrorRows(Surface &s) {
    for (int y = 0; y < s.height; ++y) std::reverse(s.row(y), s.row(y) + s.width);
}

void SwapRows(Surface &s, bool mirror) {
    for (int top = 0, bottom = s.height - 1; top <= bottom; ++top, --bottom) {
        uint32_t *a = s.row(top);
        uint32_t *b = s.row(bottom);
        if (top == bottom) {
            if (mirror) std::reverse(a, a + s.width);
            break;
        }
        if (mirror) {
            for (int x = 0, w = s.width; x < w; ++x) std::swap(a[x], b[w - 1 - x]);
        } else {
            std::swap_ranges(a, a + s.width, b);
        }
    }
}

// dst(dx, dy) = src(reverseX ? W-1-dy : dy, reverseY ? H-1-dx : dx), where
// W x H is the source size and dst is H x W.
template <bool ReverseX, bool ReverseY>
void Transpose(const Surface &src, Surface &dst) {
    constexpr int kTile = 64;  // 64 x 64 pixels: 16 KiB read, 16 KiB written
    const int W = src.width, H = src.height;
    for (int ty = 0; ty < W; ty += kTile) {
        const int ty1 = std::min(ty + kTile, W);
        for (int tx = 0; tx < H; tx += kTile) {
            const int tx1 = std::min(tx + kTile, H);
            for (int dy = ty; dy < ty1; ++dy) {
                uint32_t *out = dst.row(dy);
                const int sx = ReverseX ? W - 1 - dy : dy;
                for (int dx = tx; dx < tx1; ++dx) {
                    const int sy = ReverseY ? H - 1 - dx : dx;
                    out[dx] = src.row(sy)[sx];
                }
            }
        }
    }
}

}  // namespace

Status RotateFlipSurface(Surface &surface, int rotateFlipType) {
    if (rotateFlipType < 0 || rotateFlipType > 7) return Gdiplus::InvalidParameter;
    if (surface.empty()) return Gdiplus::InvalidParameter;
    switch (rotateFlipType) {
        case 0: return Gdiplus::Ok;
        case 2: SwapRows(surface, true); return Gdiplus::Ok;   // half turn
        case 4: MirrorRows(surface); return Gdiplus::Ok;       // mirror left-right
        case 6: SwapRows(surface, false); return Gdiplus::Ok;  // half turn + mirror = upside down
        default: break;
    }
    Surface turned;
    Status s = StatusOf(Surface::Allocate(surface.height, surface.width, surface.format, &turned));
    if (s != Gdiplus::Ok) return s;
    switch (rotateFlipType) {
        case 1: Transpose<false, true>(surface, turned); break;   // quarter turn clockwise
        case 3: Transpose<true, false>(surface, turned); break;   // three quarters clockwise
        case 5: Transpose<false, false>(surface, turned); break;  // main diagonal
        case 7: Transpose<true, true>(surface, turned); break;    // other diagonal
    }
    surface = std::move(turned);
    return Gdiplus::Ok;
}

int UprightCode(int orientation) {
    // EXIF orientation -> the turn that makes the stored pixels upright.
    static const int kUpright[9] = {0, 0, 4, 2, 6, 5, 1, 7, 3};
    return orientation >= 1 && orientation <= 8 ? kUpright[orientation] : 0;
}

int ComposeRotateFlip(int first, int second) {
    // Code k is R^(k & 3) followed by M^(k >> 2), R a clockwise quarter
    // turn and M the mirror. A mirror reverses the sense of later turns
    // (R M = M R^-1), so after a mirrored first code the second code's
    // turns count backwards.
    const int r1 = first & 3, m1 = (first >> 2) & 1;
    const int r2 = second & 3, m2 = (second >> 2) & 1;
    const int r = m1 ? (r1 - r2 + 4) & 3 : (r1 + r2) & 3;
    return ((m1 ^ m2) << 2) | r;
}

Status ApplyOrientation(Surface &surface, int orientation) {
    if (orientation < 1 || orientation > 8) return Gdiplus::InvalidParameter;
    return RotateFlipSurface(surface, UprightCode(orientation));
}

}  // namespace lumetta::engine
