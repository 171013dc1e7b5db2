// Pixels as the codecs and the engine above them hold them: surfaces, the
// file reader codecs parse from, sources of rows and sinks of bytes, and
// the result every codec call answers with.
//
// Nothing here throws. Allocation goes through Surface::Allocate / checked
// helpers, which test limits and size arithmetic before any memory is
// requested.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumetta::codec {

// ---- Results -----------------------------------------------------------------

// Why a codec call did not deliver, or that it did.
enum class Code : uint8_t {
    Ok,           // done
    Incomplete,   // the file ended or broke inside the pixel data: a surface of the full size came
                  // out, rows() of its rows decoded (the top ones, or for a format that stores its
                  // rows bottom up the bottom ones) and the rest painted as missing
                  // (missing_rows.h) or, where the decoder library pads, its grey
    BadHeader,    // the file's structure is not one the format allows (or a header that lies)
    TooLarge,     // beyond the engine's limits, or (Result::Overstated) more than the file's bytes
                  // can hold
    Unsupported,  // a variant of the format this codec does not read or write, or a path not offered
    NoMemory,     // memory could not be had
    Io,           // the file could not be opened, read or written
    BadCall,      // the call itself is wrong, whatever the file: no output, an empty surface or one
                  // no file of the format can hold, an option out of its range, a writer used out of
                  // turn
};

// A result must be looked at: one dropped is a failure gone unnoticed.
class [[nodiscard]] Result {
  public:
    constexpr Result(Code code = Code::Ok) : code_(code) {}
    // A decode that delivered `rows` rows (output rows) of the data and
    // painted the rest as missing.
    static constexpr Result Incomplete(int rows) { return Result(Code::Incomplete, rows < 0 ? 0 : rows); }
    // An input or output failure, with the system's error number when
    // there is one (0 when not).
    static constexpr Result IoError(int error) { return Result(Code::Io, error); }
    // A header that declares more than the file's bytes can make: TooLarge,
    // told apart from a size past the engine's limits.
    static constexpr Result Overstated() { return Result(Code::TooLarge, 1); }

    constexpr Code code() const { return code_; }
    // Incomplete: the rows decoded; else 0.
    constexpr int rows() const { return code_ == Code::Incomplete ? detail_ : 0; }
    // Io: the system's error number (0 when unknown); else 0.
    constexpr int error() const { return code_ == Code::Io ? detail_ : 0; }
    // TooLarge because the file can't hold what it declares (not the limits).
    constexpr bool overstated() const { return code_ == Code::TooLarge && detail_ == 1; }
    constexpr bool ok() const { return code_ == Code::Ok; }
    // Ok or Incomplete: the pixels asked for were delivered.
    constexpr bool delivered() const { return code_ == Code::Ok || code_ == Code::Incomplete; }

    friend constexpr bool operator==(const Result &a, Code c) { return a.code_ == c; }
    friend constexpr bool operator==(const Result &a, const Result &b) {
        return a.code_ == b.code_ && a.detail_ == b.detail_;
    }

  private:
    constexpr Result(Code code, int detail) : code_(code), detail_(detail) {}
    Code code_;
    int detail_ = 0;
};

// "ok", "incomplete", "bad header", ... for messages and tests.
const char *CodeName(Code code);

// ---- Sizes -------------------------------------------------------------------

// Largest image decoded or allocated: 16383 x 16383 pixels.
inline constexpr uint64_t kMaxPixels = 268402689ull;
inline constexpr int kMaxSide = 1 << 20;  // any one side, before the pixel limit

// True when width x height is a size that is accepted (both sides >= 1,
// product within kMaxPixels).
bool SizeAllowed(int64_t width, int64_t height);

// a * b with overflow detection; false on overflow.
bool CheckedMul(size_t a, size_t b, size_t *out);
bool CheckedAdd(size_t a, size_t b, size_t *out);

// ---- Surfaces ----------------------------------------------------------------

// How a surface's pixels are to be read. Pixels in memory are always 4
// bytes a pixel, in the byte order B, G, R, A (little-endian 0xAARRGGBB
// words); the layout says what the fourth byte means.
enum class PixelLayout : uint8_t {
    Straight,       // straight alpha
    Premultiplied,  // premultiplied alpha
    Opaque24,       // opaque, of 24-bit colour; the fourth byte is kept at 255
    Opaque32,       // opaque, of 32-bit words whose fourth byte carries nothing; kept at
                    // 255 and read as Opaque24 (the two differ only in what a bitmap reports)
};

// True for the two opaque layouts.
constexpr bool LayoutOpaque(PixelLayout layout) {
    return layout == PixelLayout::Opaque24 || layout == PixelLayout::Opaque32;
}

struct Surface {
    int width = 0;
    int height = 0;
    size_t stride = 0;  // bytes per row, a multiple of 4
    PixelLayout format = PixelLayout::Straight;
    std::unique_ptr<uint8_t[]> storage;

    // Allocates width x height in the given layout, zero-filled (a new
    // bitmap is fully transparent black). TooLarge for sizes outside
    // SizeAllowed (Unsupported for a layout not listed above), NoMemory
    // when memory can't be had.
    static Result Allocate(int width, int height, PixelLayout format, Surface *out);
    // As Allocate, but the pixels are left unset, for a decoder that writes
    // every one of them: a large surface takes memory only as it is
    // written, so a file whose data breaks at once costs none.
    static Result AllocateUnset(int width, int height, PixelLayout format, Surface *out);

    bool empty() const { return !storage; }
    uint8_t *data() { return storage.get(); }
    const uint8_t *data() const { return storage.get(); }
    uint32_t *row(int y) { return reinterpret_cast<uint32_t *>(storage.get() + size_t(y) * stride); }
    const uint32_t *row(int y) const {
        return reinterpret_cast<const uint32_t *>(storage.get() + size_t(y) * stride);
    }
    bool opaque_format() const { return LayoutOpaque(format); }
};

class RowSource;

// A picture held whole at its own sample depth, for what must have every
// pixel at hand before its first row can be written (a quarter turn, an
// interlaced file's passes, a canvas): 1, 2, 4 or 8 bits a pixel, each an
// index into a palette of straight 0xAARRGGBB colours (grey levels are a
// palette too), rows packed from the high bit of their first byte. A
// 16383 x 16383 bilevel picture holds 32 MB where its 32-bit pixels would
// take 1 GB.
//
// Pixels the file's data did not reach show the missing-row grey. The data
// reaches the rows in the order the file stores them: all of them up to
// rowsDone of pass passesDone (interlaced Adam7: seven passes of their own
// rows and columns; else one pass of every row).
struct PackedPicture {
    int width = 0;
    int height = 0;
    int bits = 8;
    size_t stride = 0;  // bytes per row
    // Of the rows the picture expands to: Opaque24 (every entry opaque) or
    // Straight.
    PixelLayout format = PixelLayout::Opaque24;
    uint32_t palette[256] = {};
    bool adam7 = false;
    int passesDone = 0;  // passes complete
    int rowsDone = 0;    // rows of the next pass that are in
    std::unique_ptr<uint8_t[]> storage;

    // Allocates width x height at `bits` (1, 2, 4 or 8), zero-filled, with
    // no pixel reached yet. TooLarge outside SizeAllowed, NoMemory when the
    // memory can't be had.
    static Result Allocate(int width, int height, int bits, PackedPicture *out);

    bool empty() const { return !storage; }
    uint8_t *row(int y) { return storage.get() + size_t(y) * stride; }
    const uint8_t *row(int y) const { return storage.get() + size_t(y) * stride; }
    int At(int x, int y) const {
        const size_t bit = size_t(x) * size_t(bits);
        return (row(y)[bit >> 3] >> (8 - bits - int(bit & 7))) & ((1 << bits) - 1);
    }
    void Set(int x, int y, int index) {
        const size_t bit = size_t(x) * size_t(bits);
        const int shift = 8 - bits - int(bit & 7), mask = ((1 << bits) - 1) << shift;
        uint8_t &b = row(y)[bit >> 3];
        b = uint8_t((b & ~mask) | ((index << shift) & mask));
    }
    // Marks every pixel as reached (a decode that got all of its data).
    void ReachedAll() {
        passesDone = adam7 ? 7 : 1;
        rowsDone = 0;
    }
    // Whether the data reached the pixel at (x, y).
    bool Reached(int x, int y) const;
};

// The rows of a packed picture turned by RotateFlipType code 0..7 (as the
// engine turns a surface), a strip at a time, expanded to 32-bit pixels:
// what turning its 32-bit pixels would give, holding one strip besides the
// picture. The picture must outlive the rows.
Result OpenPackedRows(const PackedPicture &picture, int rotateFlipType, std::unique_ptr<RowSource> *out);

// True when the layout is one of the four a surface holds.
bool LayoutSupported(PixelLayout layout);

// Conversions of one 0xAARRGGBB pixel between straight and premultiplied
// alpha.
inline uint32_t PremultiplyPixel(uint32_t argb) {
    const uint32_t a = argb >> 24;
    if (a == 255) return argb;
    if (a == 0) return 0;
    auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (mul((argb >> 16) & 255) << 16) | (mul((argb >> 8) & 255) << 8) | mul(argb & 255);
}

// Inverse of PremultiplyPixel, rounded to nearest; a fully transparent
// pixel comes out as 0 (transparent black).
inline uint32_t UnpremultiplyPixel(uint32_t pargb) {
    const uint32_t a = pargb >> 24;
    if (a == 255) return pargb;
    if (a == 0) return 0;
    auto div = [a](uint32_t c) {
        const uint32_t v = (c * 255 + a / 2) / a;
        return v > 255 ? 255u : v;
    };
    return (a << 24) | (div((pargb >> 16) & 255) << 16) | (div((pargb >> 8) & 255) << 8) | div(pargb & 255);
}

// True when some pixel of the surface is not fully opaque (encoders write
// an alpha channel only then).
inline bool SurfaceHasTranslucency(const Surface &s) {
    if (s.opaque_format()) return false;
    for (int y = 0; y < s.height; ++y) {
        const uint32_t *row = s.row(y);
        for (int x = 0; x < s.width; ++x)
            if ((row[x] >> 24) != 255) return true;
    }
    return false;
}

// ---- Bytes in and out --------------------------------------------------------

// Reads a file incrementally: header parsers ask for the bytes they need;
// the whole file is read only when a decoder asks for it. Only regular files
// are opened. Thread-compatible (one object per image).
class ByteSource {
  public:
    ByteSource() = default;
    ~ByteSource();
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    // Opens a file by its name's bytes. Io with the system's error number
    // when it can't be opened (ENODEV for something that is not a regular
    // file: a directory, a device, a FIFO).
    Result Open(const std::string &path);
    // Serves bytes from memory (tests, fuzzers). The memory must outlive this.
    void OpenMemory(const uint8_t *data, size_t size);

    uint64_t FileSize() const { return size_; }
    // Makes at least min(n, FileSize()) bytes from the start available and
    // returns them; *got receives how many. nullptr on a read error.
    // A larger request may move the bytes: a pointer returned earlier is
    // valid only until the next Ensure or All.
    const uint8_t *Ensure(size_t n, size_t *got);
    // The whole file.
    const uint8_t *All(size_t *size) { return Ensure(SIZE_MAX, size); }
    // Copies up to n bytes from offset into out without keeping them (for
    // formats whose header lies anywhere in the file, such as a TIFF
    // directory written after the pixels); *got receives how many (fewer
    // at the end of the file). False on a read error.
    bool ReadAt(uint64_t offset, size_t n, uint8_t *out, size_t *got);

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
    const uint8_t *memory_ = nullptr;
    std::vector<uint8_t> buffer_;
};

// An image's rows, handed out top to bottom a strip at a time, so that a
// whole image never has to be held: a decoder reading its file as the rows
// are asked for, or a surface already in memory.
//
// Each kind of source makes its strips in ReadRows; Next, the one way in,
// holds every source to the same promise, so that no consumer has to check
// it: while rows remain, each call hands out at least one and never more
// than remain, in a strip of the source's width and format that holds
// them; after the last, none (ReadRows is not called again); after a
// failure, the same failure. A source that breaks the promise ends its
// rows with BadHeader there.
class RowSource {
  public:
    virtual ~RowSource() = default;
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Opaque24, Straight or Premultiplied, as in a Surface.
    PixelLayout Format() const { return format_; }
    // The next rows: *strip holds them from its first row on, *got of them
    // (at least one while rows remain, 0 after the last); it stays valid
    // until the next call. Rows the file lacks come out as they would from
    // a whole decode. A failure ends the rows.
    Result Next(const Surface **strip, int *got);
    // Starts the rows over from the top, for an encoder that learns only
    // from the rows what its file's header must say. Unsupported when this
    // source can't.
    Result Rewind();
    // Rows handed out so far.
    int Handed() const { return given_; }
    // Of the rows handed out, those the file's data reached, for a source
    // that counts them (a decoder of a file cut short); -1 when it does not.
    int Decoded() const { return decoded_; }
    // Asks a source that has handed out no rows yet for its rows at
    // 1/shrink (each side rounded up), made so by its decoder, which then
    // holds only the smaller picture. False when it can't (the rows are
    // then averaged as they come).
    virtual bool ShrinkAtDecode(int shrink) {
        (void)shrink;
        return false;
    }
    // Whether the rows are made as the file is read (false: they come from
    // one decode of the whole picture, held until the last row is out).
    virtual bool Streams() const { return true; }

  protected:
    // The next strip, under the promise Next checks.
    virtual Result ReadRows(const Surface **strip, int *got) = 0;
    // Prepares ReadRows to start again from the top row.
    virtual Result RewindRows() { return Code::Unsupported; }
    // For a source that counts them: `rows` of the rows handed out so far,
    // this strip's included, had data behind them.
    void CountDecoded(int rows) { counted_ = rows; }

    int width_ = 0, height_ = 0;
    PixelLayout format_ = PixelLayout::Opaque24;

  private:
    int given_ = 0, decoded_ = -1, counted_ = -1;
    Result failure_ = Code::Ok;  // what ended the rows early
};

// A surface in memory as a source of rows: all of them at once.
class SurfaceRows final : public RowSource {
  public:
    explicit SurfaceRows(const Surface &surface) : surface_(surface) {
        width_ = surface.width;
        height_ = surface.height;
        format_ = surface.format;
    }

  protected:
    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &surface_;
        *got = surface_.height;
        return Code::Ok;
    }
    Result RewindRows() override { return Code::Ok; }

  private:
    const Surface &surface_;
};

// Where an encoder writes a file as it makes it.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be written (the encode then fails).
    virtual bool Write(const uint8_t *data, size_t n) = 0;
    // Drops every byte written so far, so that the file can be written
    // again from its start; false when this sink can't.
    virtual bool Rewind() { return false; }
    // Writes n bytes at `offset` from the file's start, over what is there
    // or past its end (a gap reads as zeros): for a format that stores its
    // rows bottom up, written as they come. An encoder that places its
    // bytes so places all of them. False when the bytes could not be
    // written or this sink can't place them.
    virtual bool WriteAt(uint64_t offset, const uint8_t *data, size_t n) {
        (void)offset, (void)data, (void)n;
        return false;
    }
};

// A sink that gathers the bytes in a vector (a whole-image encode's file,
// or what a test looks at).
class VectorSink final : public ByteSink {
  public:
    explicit VectorSink(std::vector<uint8_t> *out) : out_(out) {}
    bool Write(const uint8_t *data, size_t n) override {
        try {
            out_->insert(out_->end(), data, data + n);
            return true;
        } catch (...) {
            return false;
        }
    }
    bool Rewind() override {
        out_->clear();
        return true;
    }
    bool WriteAt(uint64_t offset, const uint8_t *data, size_t n) override {
        try {
            if (offset > out_->max_size() || n > out_->max_size() - offset) return false;
            if (out_->size() < offset + n) out_->resize(size_t(offset + n));
            std::copy(data, data + n, out_->begin() + ptrdiff_t(offset));
            return true;
        } catch (...) {
            return false;
        }
    }

  private:
    std::vector<uint8_t> *out_;
};

}  // namespace lumetta::codec
