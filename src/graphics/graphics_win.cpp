// Where the system's GDI+ differs from what hosts of this library expect,
// the difference is made good here, for the Windows build only.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "graphics/graphics.h"

namespace lumetta::gfx {

namespace {

constexpr PROPID kOrientationTag = 0x0112;

// EXIF orientation 1..8 of a loaded image, 1 when it has none.
int Orientation(GpImage *image) {
    UINT size = 0;
    if (GdipGetPropertyItemSize(image, kOrientationTag, &size) != Ok || size < sizeof(PropertyItem)) return 1;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) return 1;
    auto *item = reinterpret_cast<PropertyItem *>(buffer.get());
    if (GdipGetPropertyItem(image, kOrientationTag, size, item) != Ok || !item->value || item->length < 2) return 1;
    unsigned short value;
    std::memcpy(&value, item->value, sizeof value);
    return (value >= 1 && value <= 8) ? value : 1;
}

// The turn that brings a stored image with this orientation upright.
RotateFlipType UprightTurn(int orientation) {
    static const RotateFlipType turns[9] = {RotateNoneFlipNone, RotateNoneFlipNone, RotateNoneFlipX,
                                            Rotate180FlipNone,  Rotate180FlipX,     Rotate90FlipX,
                                            Rotate90FlipNone,   Rotate270FlipX,     Rotate270FlipNone};
    return turns[orientation];
}

// The system's built-in encoders that saving treats apart.
const CLSID kBmpEncoder = {0x557CF400, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const CLSID kJpegEncoder = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const CLSID kTiffEncoder = {0x557CF405, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// The encoders whose files keep no alpha: JPEG, and BMP, whose alpha the
// system does not read back (a 32-bit BMP loads opaque).
bool StoresNoAlpha(const CLSID &encoder) {
    return IsEqualGUID(encoder, kBmpEncoder) || IsEqualGUID(encoder, kJpegEncoder);
}

// Whether an image may hold pixels that are not opaque: a pixel format with
// alpha, or a palette with a translucent entry (a GIF's transparent colour
// comes as one; the pixel format of such an image has no alpha flag).
bool MayBeTranslucent(GpImage *image) {
    PixelFormat format = 0;
    GdipGetImagePixelFormat(image, &format);
    if (format & PixelFormatAlpha) return true;
    UINT flags = 0;
    if (GdipGetImageFlags(image, &flags) == Ok && (flags & ImageFlagsHasAlpha)) return true;
    if (!(format & PixelFormatIndexed)) return false;
    INT size = 0;
    if (GdipGetImagePaletteSize(image, &size) != Ok || size < INT(sizeof(ColorPalette))) return false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size_t(size)]);
    // Not knowing is taken as maybe: laying opaque pixels onto white changes none of them.
    if (!buffer) return true;
    auto *palette = reinterpret_cast<ColorPalette *>(buffer.get());
    if (GdipGetImagePalette(image, palette, size) != Ok) return true;
    if (palette->Flags & PaletteFlagsHasAlpha) return true;
    const UINT entries = (UINT(size) - offsetof(ColorPalette, Entries)) / sizeof(ARGB);
    for (UINT i = 0; i < palette->Count && i < entries; ++i)
        if ((palette->Entries[i] >> 24) != 0xFF) return true;
    return false;
}

// JPEG files hold whole dots per inch. The system's encoder may drop the
// fraction (a PNG's 300 dpi, stored per metre, reads 299.9994 and would be
// written as 299); the nearest whole value is set first instead.
void RoundResolution(GpImage *image) {
    REAL x = 0, y = 0;
    if (GdipGetImageHorizontalResolution(image, &x) != Ok || GdipGetImageVerticalResolution(image, &y) != Ok) return;
    const REAL roundX = std::floor(x + 0.5f), roundY = std::floor(y + 0.5f);
    if ((roundX != x || roundY != y) && roundX >= 1 && roundY >= 1 && roundX <= 65535 && roundY <= 65535)
        GdipBitmapSetResolution(reinterpret_cast<GpBitmap *>(image), roundX, roundY);
}

// The system's JPEG encoder turns or mirrors a JPEG file's coded blocks,
// without decoding them, when a save passes the transformation parameter
// (EncoderTransformation, one of EncoderValueTransformRotate90, Rotate180,
// Rotate270, FlipHorizontal and FlipVertical) and the image saved was
// loaded from a JPEG file whose width and height are both multiples of 16.
// Otherwise the encoder does what it can and the save still succeeds, so a
// successful save says nothing of what was lost: the conditions are tested
// here before the encoder is asked. An encoder that does not list the
// parameter among those it takes is not asked at all (Wine's lists none and
// writes the picture unturned).

// The encoder's transformations that give each RotateFlipType code, in the
// order they are applied. There is no transpose or transverse: codes 5 and
// 7, a quarter turn and then a mirror, take two saves, each one exact; so
// does code 0, two mirrors, so that rewriting a photograph unturned loses
// nothing either.
struct LosslessSteps {
    ULONG first, second;
    int count;
};
const LosslessSteps kLosslessSteps[8] = {
    {EncoderValueTransformFlipHorizontal, EncoderValueTransformFlipHorizontal, 2},
    {EncoderValueTransformRotate90, 0, 1},
    {EncoderValueTransformRotate180, 0, 1},
    {EncoderValueTransformRotate270, 0, 1},
    {EncoderValueTransformFlipHorizontal, 0, 1},
    {EncoderValueTransformRotate90, EncoderValueTransformFlipHorizontal, 2},
    {EncoderValueTransformFlipVertical, 0, 1},
    {EncoderValueTransformRotate270, EncoderValueTransformFlipHorizontal, 2},
};

// Whether the encoder turns this loaded image exactly: a JPEG file stored
// upright (an orientation to fold in is left to the decoding path), both
// sides multiples of 16.
bool TurnsExactly(GpImage *image) {
    GUID format{};
    if (GdipGetImageRawFormat(image, &format) != Ok || !IsEqualGUID(format, ImageFormatJPEG)) return false;
    const UINT width = ImageWidth(image), height = ImageHeight(image);
    return width && height && width % 16 == 0 && height % 16 == 0 && Orientation(image) == 1;
}

// Whether the encoder lists the transformation parameter among those it
// takes for this image.
bool EncoderTakesTransformation(GpImage *image, const CLSID &encoder) {
    UINT size = 0;
    if (GdipGetEncoderParameterListSize(image, &encoder, &size) != Ok || size < sizeof(EncoderParameters))
        return false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) return false;
    auto *list = reinterpret_cast<EncoderParameters *>(buffer.get());
    if (GdipGetEncoderParameterList(image, &encoder, size, list) != Ok) return false;
    const size_t fit = (size - offsetof(EncoderParameters, Parameter)) / sizeof(EncoderParameter);
    for (size_t i = 0; i < list->Count && i < fit; ++i)
        if (IsEqualGUID(list->Parameter[i].Guid, EncoderTransformation)) return true;
    return false;
}

// Puts a stream's position back at its start.
bool ToStart(IStream *stream) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return stream->Seek(zero, STREAM_SEEK_SET, nullptr) == S_OK;
}

// Whether the file in the stream is a JPEG of width x height stored upright.
bool IsJpegOfSize(IStream *file, UINT width, UINT height) {
    if (!ToStart(file)) return false;
    ImageRef image;
    if (GdipLoadImageFromStream(file, image.out()) != Ok || !image) return false;
    return TurnsExactly(image.get()) && ImageWidth(image.get()) == width && ImageHeight(image.get()) == height;
}

// Writes the image, transformed by the encoder, as the whole of the stream.
GpStatus SaveTransformed(GpImage *image, ULONG transformation, IStream *file, const CLSID &encoder) {
    if (!StartOver(file)) return Win32Error;
    const LongParameter parameter(EncoderTransformation, transformation);
    return GdipSaveImageToStream(image, file, &encoder, parameter.get());
}

// Releases a COM object on leaving a scope.
struct StreamRef {
    IStream *stream = nullptr;
    ~StreamRef() {
        if (stream) stream->Release();
    }
};

}  // namespace

bool EncoderKeepsAnimation(const CLSID &) { return false; }

GpStatus LoadImage(const WCHAR *path, ImageRef *out) {
    if (!path) return InvalidParameter;
    GpStatus status = GdipLoadImageFromFile(path, out->out());
    if (status != Ok || !out->get()) return status;
    int orientation = Orientation(out->get());
    if (orientation != 1) {
        RotateFlip(out->get(), UprightTurn(orientation));
        // The pixels are upright now: the tag must not turn them again.
        GdipRemovePropertyItem(out->get(), kOrientationTag);
    }
    return Ok;
}

void DisplayedSize(GpImage *image, UINT *width, UINT *height) {
    *width = ImageWidth(image);
    *height = *width ? ImageHeight(image) : 0;
    if (*width && Orientation(image) >= 5) std::swap(*width, *height);
}

GpStatus SaveImage(GpImage *image, IStream *file, const CLSID &encoder, const EncoderParameters *parameters) {
    if (!StartOver(file)) return Win32Error;
    if (IsEqualGUID(encoder, kJpegEncoder)) RoundResolution(image);
    // Translucent pixels go onto white for the encoders that keep no alpha,
    // rather than showing the colours stored under them. A TIFF encoder may
    // write a palette image's colours without its transparent entry, so such
    // an image goes to it as 32-bit ARGB.
    PixelFormat format = 0;
    GdipGetImagePixelFormat(image, &format);
    const bool onWhite = StoresNoAlpha(encoder);
    const bool toArgb = IsEqualGUID(encoder, kTiffEncoder) && (format & PixelFormatIndexed);
    if (!(onWhite || toArgb) || !MayBeTranslucent(image))
        return GdipSaveImageToStream(image, file, &encoder, parameters);
    UINT width = ImageWidth(image), height = ImageHeight(image);
    Canvas canvas(INT(width), INT(height), onWhite ? PixelFormat24bppRGB : PixelFormat32bppARGB);
    if (!canvas.ok()) return canvas.status;
    if (onWhite) FillSolid(canvas.graphics.get(), 0xFFFFFFFFu, 0, 0, INT(width), INT(height));
    GdipDrawImageRectI(canvas.graphics.get(), image, 0, 0, INT(width), INT(height));
    REAL dpiX = 96, dpiY = 96;
    GdipGetImageHorizontalResolution(image, &dpiX);
    GdipGetImageVerticalResolution(image, &dpiY);
    GdipBitmapSetResolution(reinterpret_cast<GpBitmap *>(canvas.bitmap.get()), dpiX, dpiY);
    // The canvas stands in for the image: a save of it keeps what the image
    // held beside its pixels, as the image's own save would.
    CopyProperties(image, canvas.bitmap.get());
    return GdipSaveImageToStream(canvas.bitmap.get(), file, &encoder, parameters);
}

GpStatus RotateFlip(GpImage *image, RotateFlipType type) {
    REAL dpiX = 0, dpiY = 0;
    GdipGetImageHorizontalResolution(image, &dpiX);
    GdipGetImageVerticalResolution(image, &dpiY);
    GpStatus status = GdipImageRotateFlip(image, type);
    if (status != Ok) return status;
    if (type & 1) std::swap(dpiX, dpiY);
    if (dpiX > 0 && dpiY > 0) GdipBitmapSetResolution(reinterpret_cast<GpBitmap *>(image), dpiX, dpiY);
    return Ok;
}

GpStatus TurnFileLosslessly(const WCHAR *source, RotateFlipType type, IStream *file, const CLSID &encoder) {
    const int code = int(type);
    if (!source || !file || code < 0 || code > 7) return InvalidParameter;
    if (!IsEqualGUID(encoder, kJpegEncoder)) return NotImplemented;
    // A load of its own: the image the caller loaded has been turned upright
    // already where the file has an orientation.
    ImageRef image;
    GpStatus status = GdipLoadImageFromFile(source, image.out());
    if (status != Ok || !image) return status != Ok ? status : GenericError;
    if (!TurnsExactly(image.get()) || !EncoderTakesTransformation(image.get(), encoder)) return NotImplemented;
    const UINT width = ImageWidth(image.get()), height = ImageHeight(image.get());
    const LosslessSteps &steps = kLosslessSteps[code];
    if (steps.count == 1) {
        status = SaveTransformed(image.get(), steps.first, file, encoder);
    } else {
        // The first step goes to a stream in memory: the second must be
        // loaded from a JPEG file's bytes, and the system saves no image
        // into the stream it was loaded from.
        StreamRef scratch;
        if (CreateStreamOnHGlobal(nullptr, TRUE, &scratch.stream) != S_OK || !scratch.stream) return OutOfMemory;
        status = SaveTransformed(image.get(), steps.first, scratch.stream, encoder);
        if (status == Ok) status = ToStart(scratch.stream) ? Ok : Win32Error;
        if (status == Ok) {
            ImageRef half;
            status = GdipLoadImageFromStream(scratch.stream, half.out());
            if (status == Ok)
                status = half && TurnsExactly(half.get()) ? SaveTransformed(half.get(), steps.second, file, encoder)
                                                          : NotImplemented;
        }  // the half-turned image is released before its stream
    }
    // The new file must hold the whole picture, its sides swapped by a
    // quarter turn: a transformation that trimmed part blocks away, or a
    // quarter turn not done, shows here.
    const bool quarter = code & 1;
    if (status == Ok && !IsJpegOfSize(file, quarter ? height : width, quarter ? width : height)) status = GenericError;
    return status;
}

}  // namespace lumetta::gfx
