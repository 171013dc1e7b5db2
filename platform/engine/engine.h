// Internal model of the image engine: what it takes from the codec layer
// below it, the one place where codec results become the graphics
// interface's status codes, and the table of formats.
//
// Nothing here throws: failures are Status codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "gdiplus_engine.h"
#include "kernel_engine.h"

namespace lumetta::engine {

using Gdiplus::PixelFormat;
using Gdiplus::Status;

// The codec layer's pixels and codecs, as the engine uses them.
using codec::AnimationWriter;
using codec::ByteSink;
using codec::ByteSource;
using codec::CheckedAdd;
using codec::CheckedMul;
using codec::Codec;
using codec::DecodeOptions;
using codec::Decoder;
using codec::EncodeOptions;
using codec::FrameCursor;
using codec::FrameTable;
using codec::ImageInfo;
using codec::kMaxFrameCanvas;
using codec::kMaxFramePixels;
using codec::kMaxFrames;
using codec::kMaxPixels;
using codec::kMaxSide;
using codec::PageWriter;
using codec::kProbeBytes;
using codec::LayoutOpaque;
using codec::LayoutSupported;
using codec::PixelLayout;
using codec::PremultiplyPixel;
using codec::RowSource;
using codec::SizeAllowed;
using codec::Surface;
using codec::SurfaceHasTranslucency;
using codec::SurfaceRows;
using codec::UnpremultiplyPixel;

// The status a codec's result stands for: the one mapping from the codec
// layer's reasons to the graphics interface's codes. A result that
// delivered pixels (Ok, or Incomplete: the rows missing are painted) is Ok.
Status StatusOf(codec::Result result);

// The graphics interface's pixel format of a surface's layout: the one
// mapping between the two, used where the interface's bitmaps meet surfaces.
constexpr PixelFormat PixelFormatOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Straight: return Gdiplus::PixelFormat32bppARGB;
        case PixelLayout::Premultiplied: return Gdiplus::PixelFormat32bppPARGB;
        case PixelLayout::Opaque24: return Gdiplus::PixelFormat24bppRGB;
        case PixelLayout::Opaque32: return Gdiplus::PixelFormat32bppRGB;
    }
    return Gdiplus::PixelFormat32bppARGB;
}

// The layout a surface holds pixels of the interface's `format` in; false
// for a format no surface holds.
constexpr bool LayoutOf(PixelFormat format, PixelLayout *layout) {
    for (PixelLayout l : {PixelLayout::Straight, PixelLayout::Premultiplied, PixelLayout::Opaque24,
                          PixelLayout::Opaque32})
        if (PixelFormatOf(l) == format) {
            *layout = l;
            return true;
        }
    return false;
}

// ---- Formats -----------------------------------------------------------------

// Everything the engine knows of one file format: the identifiers the
// graphics interface uses for it, what its encoder and decoder lists say,
// and the codec that reads (and maybe writes) it.
struct Format {
    GUID id;                  // the image format identifier (GetImageRawFormat)
    CLSID clsid;              // the class identifier of its encoder and decoder
    const char *codecName;    // "Built-in PNG Codec"
    const char *description;  // "PNG"
    const char *extensions;   // "*.PNG", several separated by ';'
    const char *mime;         // "image/png"
    int sigCount, sigSize;
    const uint8_t *signatures;  // sigCount patterns of sigSize bytes; the mask is all ones
    bool listed;                // in the encoder list (the graphics interface's own formats)
    const Codec *codec;
};

// Every format, in probe order.
const Format *Formats(size_t *count);
// The format whose probe accepts these bytes and that decodes, or nullptr.
const Format *FindDecoder(const uint8_t *head, size_t n);
// The listed format that encodes this format identifier, or nullptr.
const Format *FindEncoder(const GUID &format);
// The format of a listed encoder's class identifier, or nullptr.
const Format *FindEncoderClsid(const CLSID &clsid);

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
// Formats written by encoders of our own, listed under the MIME types
// image/avif and image/jxl (encoder class identifiers 557CF4F2 and 557CF4F3
// of our own family, beside WebP's 557CF4F0).
inline constexpr GUID kFormatAVIF = LUMETTA_FORMAT_ID(0x4C554D03);
inline constexpr GUID kFormatJXL = LUMETTA_FORMAT_ID(0x4C554D04);
#undef LUMETTA_FORMAT_ID

// Text and file names in UTF-16 come to the engine through the kernel
// layer's conversion.
using kernel::Utf16ToPathBytes;
using kernel::Utf16ToUtf8;

// Turns / mirrors a surface as RotateFlipType code 0..7 does.
Status RotateFlipSurface(Surface &surface, int rotateFlipType);
// Applies an EXIF orientation (1..8) so the pixels come out upright.
Status ApplyOrientation(Surface &surface, int orientation);

}  // namespace lumetta::engine
