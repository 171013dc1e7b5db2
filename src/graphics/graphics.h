// The seam to the graphics library. On Windows this is the system's GDI+;
// elsewhere it is our engine, which offers the same names and signatures.
// The exported functions and the operations include this header and nothing below it.
#pragma once

#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#  include <objidl.h>
#  include <gdiplus.h>
#else
#  include "gdiplus_engine.h"
#  include "kernel_engine.h"
#endif

#include <utility>

namespace lumetta::gfx {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

// Owns one handle of the flat interface and releases it with Release.
template <typename T, GpStatus(WINGDIPAPI *Release)(T *)>
class Owned {
  public:
    Owned() = default;
    explicit Owned(T *handle) : handle_(handle) {}
    ~Owned() { reset(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Owned &operator=(Owned &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    void reset(T *handle = nullptr) {
        if (handle_) Release(handle_);
        handle_ = handle;
    }
    T *get() const { return handle_; }
    T **out() {
        reset();
        return &handle_;
    }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    T *handle_ = nullptr;
};

using ImageRef = Owned<GpImage, GdipDisposeImage>;
using GraphicsRef = Owned<GpGraphics, GdipDeleteGraphics>;
using BrushRef = Owned<GpBrush, GdipDeleteBrush>;
using FontRef = Owned<GpFont, GdipDeleteFont>;
using FontFamilyRef = Owned<GpFontFamily, GdipDeleteFontFamily>;
using MatrixRef = Owned<GpMatrix, GdipDeleteMatrix>;

// Width and height of an image (0 without one).
inline UINT ImageWidth(GpImage *image) {
    UINT v = 0;
    if (image) GdipGetImageWidth(image, &v);
    return v;
}
inline UINT ImageHeight(GpImage *image) {
    UINT v = 0;
    if (image) GdipGetImageHeight(image, &v);
    return v;
}

// The frames of an image: the dimension they lie in (time for an
// animation, page for a document or any other image) and how many there
// are. False when the count can't be had (beyond what the graphics library
// will count): such an image is not rewritten.
inline bool ImageFrames(GpImage *image, GUID *dimension, UINT *count) {
    UINT dimensions = 0;
    if (!image || GdipImageGetFrameDimensionsCount(image, &dimensions) != Ok) return false;
    if (dimensions == 0) {
        *count = 1;
        return true;
    }
    // Images of one dimension only are rewritten (a second one, such as
    // resolutions, is not ours to keep).
    if (dimensions != 1 || GdipImageGetFrameDimensionsList(image, dimension, 1) != Ok) return false;
    return GdipImageGetFrameCount(image, dimension, count) == Ok && *count >= 1;
}

// True when saving with this encoder keeps an animation's frames with
// their timing. The system's GIF encoder writes no frame delays or loop
// count, so on Windows an animation is not rewritten.
bool EncoderKeepsAnimation(const CLSID &encoder);

// One encoder parameter holding one 32-bit value (a quality, a save flag,
// a transformation), for a save's parameter list.
class LongParameter {
  public:
    LongParameter(const GUID &category, ULONG value) : value_(value) {
        parameters_.Count = 1;
        parameters_.Parameter[0].Guid = category;
        parameters_.Parameter[0].NumberOfValues = 1;
        parameters_.Parameter[0].Type = EncoderParameterValueTypeLong;
        parameters_.Parameter[0].Value = &value_;
    }
    LongParameter(const LongParameter &) = delete;
    LongParameter &operator=(const LongParameter &) = delete;
    // The list with the value set to v.
    const EncoderParameters *Set(ULONG v) {
        value_ = v;
        return &parameters_;
    }
    const EncoderParameters *get() const { return &parameters_; }

  private:
    EncoderParameters parameters_;
    ULONG value_;
};

// Loads an image for an operation, upright: on Windows the system leaves the
// EXIF orientation to the caller, so it is applied here; our engine applies
// it at decode. An undecodable file leaves *out empty.
GpStatus LoadImage(const WCHAR *path, ImageRef *out);

// Displayed width and height of a loaded image (orientation applied)
// without decoding its pixels.
void DisplayedSize(GpImage *image, UINT *width, UINT *height);

// Saves an image with an encoder. A JPEG has no alpha: translucent pixels
// are composited onto white (our engine's JPEG encoder does this itself).
// On Windows a BMP is composited onto white too, since the system reads no
// alpha back from one; our engine writes a 32-bit BMP with alpha.
// The stream is written from its start, whatever it held before.
GpStatus SaveImage(GpImage *image, IStream *file, const CLSID &encoder, const EncoderParameters *parameters);

// Empties a stream and puts its position at its start.
inline bool StartOver(IStream *stream) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER none;
    none.QuadPart = 0;
    return stream && stream->Seek(zero, STREAM_SEEK_SET, nullptr) == S_OK && stream->SetSize(none) == S_OK;
}

// Turns or mirrors an image in memory with a RotateFlipType code. The
// image keeps its resolution, horizontal and vertical swapped by a quarter
// turn (the system's own turn gives it the screen's).
GpStatus RotateFlip(GpImage *image, RotateFlipType type);

// Writes the image file at `source`, turned or mirrored by a RotateFlipType
// code, to `file` with the encoder without decoding its pixels, where the
// graphics library can turn the file's coded blocks as they are (a JPEG
// whose size and layout allow it), so that nothing is lost. Ok only when
// `file` then holds the whole turned file; any other answer leaves the turn
// to RotateFlip and SaveImage.
GpStatus TurnFileLosslessly(const WCHAR *source, RotateFlipType type, IStream *file, const CLSID &encoder);

// Copies the property items of `from` (what its file held beside its
// pixels: EXIF with the GPS position, XMP, the colour profile...) to `to`, a
// new picture drawn from it, so that a save of `to` keeps them as a save of
// `from` would. An animation's timing is left out.
void CopyProperties(GpImage *from, GpImage *to);

// Removes the items that tell of the photograph, for a new picture written
// from a loaded image: all but the colour profile (which says how the
// pixels show) and an animation's timing.
void RemovePhotoProperties(GpImage *image);

#if !defined(_WIN32)
inline bool EncoderKeepsAnimation(const CLSID &) { return true; }
inline GpStatus LoadImage(const WCHAR *path, ImageRef *out) {
    if (!path) return InvalidParameter;
    return GdipLoadImageFromFile(path, out->out());
}
inline void DisplayedSize(GpImage *image, UINT *width, UINT *height) {
    *width = ImageWidth(image);
    *height = *width ? ImageHeight(image) : 0;
}
inline GpStatus SaveImage(GpImage *image, IStream *file, const CLSID &encoder,
                          const EncoderParameters *parameters) {
    if (!StartOver(file)) return Win32Error;
    return GdipSaveImageToStream(image, file, &encoder, parameters);
}
inline GpStatus RotateFlip(GpImage *image, RotateFlipType type) { return GdipImageRotateFlip(image, type); }
// Our engine turns a JPEG's coded blocks itself when an image turned but
// not decoded yet is saved as JPEG, so RotateFlip and SaveImage do it.
inline GpStatus TurnFileLosslessly(const WCHAR *, RotateFlipType, IStream *, const CLSID &) {
    return NotImplemented;
}
#endif

// Sets a context up for drawing images scaled: high-quality bicubic
// filtering with pixel centres at half pixels, so that a strong reduction
// averages every source pixel instead of sampling a few, and an edge has no
// half-pixel shift. Blending stays in the stored values (no gamma step), as
// for every other drawing.
inline void UseSmoothScaling(GpGraphics *graphics) {
    GdipSetInterpolationMode(graphics, InterpolationModeHighQualityBicubic);
    GdipSetPixelOffsetMode(graphics, PixelOffsetModeHalf);
    GdipSetSmoothingMode(graphics, SmoothingModeHighQuality);
    GdipSetCompositingQuality(graphics, CompositingQualityAssumeLinear);
}

// A new bitmap of width x height in the given pixel format with a drawing
// context on it.
struct Canvas {
    ImageRef bitmap;
    GraphicsRef graphics;
    GpStatus status = GenericError;

    Canvas(INT width, INT height, PixelFormat format) {
        GpBitmap *b = nullptr;
        status = GdipCreateBitmapFromScan0(width, height, 0, format, nullptr, &b);
        bitmap.reset(b);
        if (status == Ok && b) status = GdipGetImageGraphicsContext(b, graphics.out());
    }
    bool ok() const { return status == Ok && bitmap && graphics; }
    // Release the context before the bitmap it draws on.
    ~Canvas() { graphics.reset(); }
};

// Fills (x, y, w, h) of a context with one opaque colour.
inline GpStatus FillSolid(GpGraphics *graphics, ARGB color, INT x, INT y, INT w, INT h) {
    GpSolidFill *brush = nullptr;
    GpStatus s = GdipCreateSolidFill(color, &brush);
    BrushRef owner(brush);
    if (s != Ok) return s;
    return GdipFillRectangleI(graphics, brush, x, y, w, h);
}

}  // namespace lumetta::gfx
