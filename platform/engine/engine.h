// Internal model of the image engine: pixel surfaces, the file reader that
// codecs parse from, the codec interface and the registry of codecs.
//
// Nothing here throws: failures are Status codes. Allocation goes through
// Surface::Allocate / checked helpers, which test limits and size arithmetic
// before any memory is requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gdiplus_engine.h"

namespace lumetta::engine {

using Gdiplus::PixelFormat;
using Gdiplus::Status;

// Largest image the engine decodes or allocates: 16383 x 16383 pixels.
inline constexpr uint64_t kMaxPixels = 268402689ull;
inline constexpr int kMaxSide = 1 << 20;  // any one side, before the pixel limit

// True when width x height is a size the engine accepts (both sides >= 1,
// product within kMaxPixels).
bool SizeAllowed(int64_t width, int64_t height);

// a * b with overflow detection; false on overflow.
bool CheckedMul(size_t a, size_t b, size_t *out);
bool CheckedAdd(size_t a, size_t b, size_t *out);

// Pixels in memory: always 4 bytes a pixel, in the byte order B, G, R, A
// (little-endian 0xAARRGGBB words, as GDI+ lays out its 32-bit formats).
//   PixelFormat32bppARGB  straight alpha
//   PixelFormat32bppPARGB premultiplied alpha
//   PixelFormat24bppRGB   opaque; the fourth byte is kept at 255
//   PixelFormat32bppRGB   opaque; as 24bppRGB
struct Surface {
    int width = 0;
    int height = 0;
    size_t stride = 0;  // bytes per row, a multiple of 4
    PixelFormat format = Gdiplus::PixelFormat32bppARGB;
    std::unique_ptr<uint8_t[]> storage;

    // Allocates width x height in the given format, zero-filled (a new
    // bitmap is fully transparent black). Refuses sizes outside SizeAllowed
    // and reports OutOfMemory when memory can't be had.
    static Status Allocate(int width, int height, PixelFormat format, Surface *out);

    bool empty() const { return !storage; }
    uint8_t *data() { return storage.get(); }
    const uint8_t *data() const { return storage.get(); }
    uint32_t *row(int y) { return reinterpret_cast<uint32_t *>(storage.get() + size_t(y) * stride); }
    const uint32_t *row(int y) const {
        return reinterpret_cast<const uint32_t *>(storage.get() + size_t(y) * stride);
    }
    bool opaque_format() const {
        return format == Gdiplus::PixelFormat24bppRGB || format == Gdiplus::PixelFormat32bppRGB;
    }
};

// True when the format is one the engine stores (the four above).
bool FormatSupported(PixelFormat format);

// Reads a file incrementally: header parsers ask for the bytes they need;
// the whole file is read only when a decoder asks for it. Only regular files
// are opened. Thread-compatible (one object per image).
class ByteSource {
  public:
    ByteSource() = default;
    ~ByteSource();
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    // Opens a file by its name's bytes (see Utf16ToPathBytes). FileNotFound /
    // InvalidParameter (not a regular file).
    Status Open(const std::string &utf8Path);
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

// What a header read tells, before any pixel is decoded.
struct ImageInfo {
    int width = 0;  // as stored in the file (before orientation)
    int height = 0;
    float dpiX = 96.0f;  // 96 when the file carries none
    float dpiY = 96.0f;
    int orientation = 1;  // EXIF orientation 1..8, 1 when absent
    bool hasAlpha = false;
    GUID rawFormat{};
};

// Shrink-on-load: decode at 1/shrink of the stored size (rounded up), for a
// shrink the codec offers (see Codec::shrinks).
struct DecodeOptions {
    int shrink = 1;
    // Above 0: only the first maxRows rows (stored orientation, decoded
    // size) are needed. A decoder may stop after them and return a surface
    // of just those rows; one that ignores this decodes everything.
    int maxRows = 0;
    // With shrink 1 and cropWidth above 0: only the rectangle at (cropX,
    // cropY) of cropWidth x cropHeight (stored orientation, inside the
    // image) is needed. A decoder may return a surface of just that
    // rectangle; one that ignores this decodes as the other options say.
    // maxRows is then at least cropY + cropHeight.
    int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
};

struct EncodeOptions {
    bool hasQuality = false;
    int quality = 75;  // JPEG: 0..100
};

// Limits on images of several frames or pages, checked before any frame
// beyond the first is decoded: frames counted, canvas pixels summed over
// the frames (what turning every frame of an animation costs in time, some
// 20 ns a pixel), and the canvas of one (rewriting an animation holds about
// nine canvases at once).
inline constexpr int kMaxFrames = 1024;
inline constexpr uint64_t kMaxFramePixels = 1ull << 28;
inline constexpr uint64_t kMaxFrameCanvas = 1ull << 24;

// What a walk over a file's frames tells without decoding them.
struct FrameTable {
    int count = 1;
    int loopCount = -1;        // an animation's repeat count (0: forever), -1 when the file states none
    std::vector<int> delays;   // per frame, in hundredths of a second (animations)
};

// Decodes the frames of an animation one after the other, each as it shows
// (composed with those before it): a 32bppARGB surface of the canvas size.
class FrameCursor {
  public:
    virtual ~FrameCursor() = default;
    // The frame decoded last, -1 before the first.
    virtual int Index() const = 0;
    virtual Status Next(Surface *out) = 0;
};

// Writes an animation from the frames as they show, all of one size.
class AnimationWriter {
  public:
    virtual ~AnimationWriter() = default;
    virtual Status Add(const Surface &frame, int delay) = 0;
    virtual Status Finish(std::vector<uint8_t> *out) = 0;
};

// An image's rows, handed out top to bottom a strip at a time, so that a
// whole image never has to be held: a decoder reading its file as the rows
// are asked for, or a surface already in memory.
class RowSource {
  public:
    virtual ~RowSource() = default;
    int Width() const { return width_; }
    int Height() const { return height_; }
    // 24bppRGB (opaque), 32bppARGB or 32bppPARGB, as in a Surface.
    PixelFormat Format() const { return format_; }
    // The next rows: *strip holds them from its first row on, *got of them
    // (at least one while rows remain, 0 after the last); it stays valid
    // until the next call. Rows the file lacks come out as they would from
    // a whole decode. A failure ends the rows.
    virtual Status Next(const Surface **strip, int *got) = 0;
    // Starts the rows over from the top, for an encoder that learns only
    // from the rows what its file's header must say. NotImplemented when
    // this source can't.
    virtual Status Rewind() { return Gdiplus::NotImplemented; }

  protected:
    int width_ = 0, height_ = 0;
    PixelFormat format_ = Gdiplus::PixelFormat24bppRGB;
};

// A surface in memory as a source of rows: all of them at once.
class SurfaceRows final : public RowSource {
  public:
    explicit SurfaceRows(const Surface &surface) : surface_(surface) {
        width_ = surface.width;
        height_ = surface.height;
        format_ = surface.format;
    }
    Status Next(const Surface **strip, int *got) override {
        *strip = &surface_;
        *got = handed_ ? 0 : surface_.height;
        handed_ = true;
        return Gdiplus::Ok;
    }
    Status Rewind() override {
        handed_ = false;
        return Gdiplus::Ok;
    }

  private:
    const Surface &surface_;
    bool handed_ = false;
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
};

struct Codec {
    const char *name;
    GUID format;  // GDI+ image format identifier (or our own for extra formats)
    // Bit mask of the shrink factors the decoder offers: bit k set means
    // 1/(1<<k) is available. 1 means full size only.
    unsigned shrinks;

    // Recognises the format from the first bytes of the file (n may be small).
    bool (*probe)(const uint8_t *head, size_t n);
    // Reads only what the header needs.
    Status (*readHeader)(ByteSource &src, ImageInfo *info);
    // Decodes the pixels (stored orientation) into a 32-bit ARGB surface
    // (24bppRGB when opaque). A truncated file yields defined pixels.
    Status (*decode)(ByteSource &src, const ImageInfo &info, const DecodeOptions &options,
                     Surface *out);
    // Encodes a surface (nullptr for decode-only formats). The resolution is
    // written into the file where the format has a place for it.
    Status (*encode)(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                     std::vector<uint8_t> *out);

    // Formats of several frames or pages (nullptr: always one). Counts them
    // without decoding; ValueOverflow past kMaxFrames or kMaxFramePixels.
    Status (*readFrames)(ByteSource &src, const ImageInfo &info, FrameTable *out) = nullptr;
    // Frames beyond the first, one after the other (nullptr: not offered).
    Status (*openFrames)(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) = nullptr;
    // An animation writer (nullptr: the format stores one frame).
    Status (*startAnimation)(int loopCount, std::unique_ptr<AnimationWriter> *out) = nullptr;

    // Row by row, for formats and files that allow it (nullptr: never).
    // openRows reads what it needs to begin and returns a reader of the
    // stored rows at full size, equal to those decode makes; src must
    // outlive it. NotImplemented when this file can't be read so (the
    // caller decodes it whole instead). encodeRows writes the rows a source
    // hands out, with the pixels encode would write for them, keeping only
    // a few rows at a time; an encoder whose header depends on every pixel
    // may write, rewind source and sink, and write again.
    Status (*openRows)(ByteSource &src, const ImageInfo &info, std::unique_ptr<RowSource> *out) = nullptr;
    Status (*encodeRows)(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options,
                         ByteSink &out) = nullptr;
};

// All codecs, in probe order; ends with nullptr.
const Codec *const *CodecRegistry();
// The decoder whose probe accepts these bytes, or nullptr.
const Codec *FindDecoder(const uint8_t *head, size_t n);
// The codec that encodes this GDI+ format identifier, or nullptr.
const Codec *FindEncoder(const GUID &format);

// Image format identifiers: GDI+'s B96B3Cxx-0728-11D3-9D7B-0000F81EF32E, and
// our own in the same family for formats GDI+ has none for.
#define LUMETTA_FORMAT_ID(d1) {d1, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}
inline constexpr GUID kFormatMemoryBMP = LUMETTA_FORMAT_ID(0xB96B3CAA);
inline constexpr GUID kFormatBMP = LUMETTA_FORMAT_ID(0xB96B3CAB);
inline constexpr GUID kFormatJPEG = LUMETTA_FORMAT_ID(0xB96B3CAE);
inline constexpr GUID kFormatPNG = LUMETTA_FORMAT_ID(0xB96B3CAF);
inline constexpr GUID kFormatGIF = LUMETTA_FORMAT_ID(0xB96B3CB0);
inline constexpr GUID kFormatTIFF = LUMETTA_FORMAT_ID(0xB96B3CB1);
inline constexpr GUID kFormatICO = LUMETTA_FORMAT_ID(0xB96B3CB5);
inline constexpr GUID kFormatWEBP = LUMETTA_FORMAT_ID(0x4C554D01);
inline constexpr GUID kFormatHEIF = LUMETTA_FORMAT_ID(0x4C554D02);
#undef LUMETTA_FORMAT_ID

// Converts NUL-terminated UTF-16 to UTF-8; false for null or ill-formed text.
bool Utf16ToUtf8(const WCHAR *text, std::string *out);
// The same for a file name, which is bytes on this system and need not be
// UTF-8: a lone U+DC80..U+DCFF gives back the byte 0x80..0xFF it escapes.
// Any other lone surrogate still fails.
bool Utf16ToPathBytes(const WCHAR *path, std::string *out);

// Turns / mirrors a surface as RotateFlipType code 0..7 does.
Status RotateFlipSurface(Surface &surface, int rotateFlipType);
// Applies an EXIF orientation (1..8) so the pixels come out upright.
Status ApplyOrientation(Surface &surface, int orientation);

}  // namespace lumetta::engine
