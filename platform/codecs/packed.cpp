// Pictures held at their own sample depth, and their rows turned and
// expanded to 32-bit pixels a strip at a time.
#include <algorithm>
#include <new>

#include "codec/codec.h"
#include "missing_rows.h"

namespace lumetta::codec {

using enum Code;

namespace {

// Adam7's passes: first column and row, steps across and down.
constexpr int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The pass of pixel (x, y) of an Adam7 picture.
int Adam7Pass(int x, int y) {
    static const uint8_t kPass[8][8] = {
        {0, 5, 3, 5, 1, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 4, 5, 4, 5, 4, 5}, {6, 6, 6, 6, 6, 6, 6, 6},
        {2, 5, 3, 5, 2, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 4, 5, 4, 5, 4, 5}, {6, 6, 6, 6, 6, 6, 6, 6}};
    return kPass[y & 7][x & 7];
}

}  // namespace

Result PackedPicture::Allocate(int width, int height, int bits, PackedPicture *out) {
    if (!out || (bits != 1 && bits != 2 && bits != 4 && bits != 8)) return Unsupported;
    if (!SizeAllowed(width, height)) return TooLarge;
    // Both sides are within the limits: the sizes below can't overflow.
    const size_t stride = (size_t(width) * size_t(bits) + 7) / 8;
    size_t bytes = 0;
    if (!CheckedMul(stride, size_t(height), &bytes)) return TooLarge;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]());
    if (!storage) return NoMemory;
    *out = PackedPicture();
    out->width = width;
    out->height = height;
    out->bits = bits;
    out->stride = stride;
    out->storage = std::move(storage);
    return Ok;
}

bool PackedPicture::Reached(int x, int y) const {
    if (!adam7) return passesDone >= 1 || y < rowsDone;
    if (passesDone >= 7) return true;
    const int pass = Adam7Pass(x, y);
    if (pass != passesDone) return pass < passesDone;
    return (y - kAdam7[pass][1]) / kAdam7[pass][3] < rowsDone;
}

namespace {

// Where output pixel (x, y) of the turned picture comes from: the source
// column and row as a x + b y + c and d x + e y + f.
struct SourceMap {
    int64_t a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
};

// Code k turns clockwise by k & 3 quarters, then mirrors left-right when
// k & 4; the map is built backwards from the output.
SourceMap MapOf(int code, int width, int height, int *outWidth, int *outHeight) {
    const int quarters = code & 3;
    int w = (quarters & 1) ? height : width, h = (quarters & 1) ? width : height;
    *outWidth = w;
    *outHeight = h;
    // Coordinates as affine functions of the output's (x, y).
    SourceMap m;
    if (code & 4) {  // undo the mirror: x -> w - 1 - x
        m.a = -1, m.c = w - 1;
    }
    for (int k = 0; k < quarters; ++k) {
        // Undo one clockwise quarter turn of a picture that was h x w (its
        // size before the turn is (h, w) of the current (w, h)): a pixel at
        // (x, y) came from (y, w - 1 - x).
        SourceMap n;
        n.a = m.d, n.b = m.e, n.c = m.f;
        n.d = -m.a, n.e = -m.b, n.f = (w - 1) - m.c;
        m = n;
        std::swap(w, h);
    }
    return m;
}

class PackedRows final : public RowSource {
  public:
    PackedRows(const PackedPicture &picture, int code) : picture_(picture) {
        map_ = MapOf(code, picture.width, picture.height, &width_, &height_);
        format_ = picture.format;
    }

    Result Start() { return Surface::Allocate(width_, std::min(height_, kStripRows), format_, &strip_); }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        const PackedPicture &p = picture_;
        const bool whole = p.adam7 ? p.passesDone >= 7 : p.passesDone >= 1;
        // Column by column across the strip's rows: a turned picture's
        // strip then reads a few neighbouring source pixels at a time.
        for (int x = 0; x < width_; ++x) {
            for (int i = 0; i < n; ++i) {
                const int y = handed_ + i;
                const int sx = int(map_.a * x + map_.b * y + map_.c), sy = int(map_.d * x + map_.e * y + map_.f);
                strip_.row(i)[x] = whole || p.Reached(sx, sy) ? p.palette[p.At(sx, sy)] : kMissingPixel;
            }
        }
        handed_ += n;
        *got = n;
        return Ok;
    }

    Result RewindRows() override {
        handed_ = 0;
        return Ok;
    }

  private:
    static constexpr int kStripRows = 16;
    const PackedPicture &picture_;
    SourceMap map_;
    Surface strip_;
    int handed_ = 0;
};

}  // namespace

Result OpenPackedRows(const PackedPicture &picture, int rotateFlipType, std::unique_ptr<RowSource> *out) {
    out->reset();
    if (picture.empty() || rotateFlipType < 0 || rotateFlipType > 7) return BadHeader;
    std::unique_ptr<PackedRows> rows(new (std::nothrow) PackedRows(picture, rotateFlipType));
    if (!rows) return NoMemory;
    Result s = rows->Start();
    if (s != Ok) return s;
    *out = std::move(rows);
    return Ok;
}

}  // namespace lumetta::codec
