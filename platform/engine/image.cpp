// Image objects of the flat interface: loading (header only), bitmaps in
// memory, pixels decoded on first use, pixel access and rotate-flip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "composite.h"
#include "objects.h"
#include "orientation.h"

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

int ShrunkSide(int side, int shrink) { return int((int64_t(side) + shrink - 1) / shrink); }

}  // namespace

// The largest shrink the codec offers that keeps the stored size at least
// twice the target (in stored orientation) in both directions: averaged
// boxes of pixels then leave the resampler a reduction of 2 or more.
// A JPEG's scaled transforms keep each block's lower frequencies, a better
// reduction than a box: its decoded size need only pass the target, so
// that the resampler still smooths the blocks' edges (a decode that lands
// on the target exactly is the blocks alone, markedly softer). On the
// 20-megapixel photograph resized to 1280 x 720, 1/4 against 1/2 moves
// the PSNR against a Lanczos reduction of the full decode from 48.5 to
// 44.3 dB, after the quality-75 save from 38.85 to 38.70 dB, and takes a
// sixth less time.
int DecodeShrink(const ImageObject &image, int targetWidth, int targetHeight) {
    if (!image.decoder || targetWidth <= 0 || targetHeight <= 0) return 1;
    const ImageInfo &info = image.Info();
    int tw = targetWidth, th = targetHeight;
    if (SwapsSides(info.orientation)) std::swap(tw, th);
    // Twice the target, or for scaled transforms one pixel more than the target.
    const bool scaled = image.decoder->Can().scaledTransforms;
    const int64_t needW = scaled ? int64_t(tw) + 1 : 2 * int64_t(tw), needH = scaled ? int64_t(th) + 1 : 2 * int64_t(th);
    int best = 1;
    for (int k = 1; k < 16; ++k) {
        if (!(image.decoder->Can().shrinks & (1u << k))) continue;
        const int s = 1 << k;
        if (ShrunkSide(info.width, s) >= needW && ShrunkSide(info.height, s) >= needH) best = s;
    }
    return best;
}

namespace {

// A decoder's output is used only when it has the promised shape: the
// whole image, or, when only maxRows were asked for, at least those rows of
// it.
bool Plausible(const Surface &s, const ImageInfo &info, int shrink, int maxRows) {
    if (s.empty() || !LayoutSupported(s.format) || s.stride < size_t(s.width) * 4) return false;
    const int w = ShrunkSide(info.width, shrink), h = ShrunkSide(info.height, shrink);
    const int slack = shrink == 1 ? 0 : 1;
    if (s.width < 1 || std::abs(s.width - w) > slack) return false;
    if (maxRows > 0 && maxRows < h && s.height >= maxRows && s.height < h) return true;
    return s.height >= 1 && std::abs(s.height - h) <= slack;
}

}  // namespace

ImageObject *AsImage(GpImage *image) { return image ? dynamic_cast<ImageObject *>(image) : nullptr; }

void ImageObject::TakeWhole(Surface surface) {
    pixels = std::move(surface);
    decoded = DecodedPart{1, pixels.width, pixels.height, 0, 0, false};
    held = Held::Whole;
    pendingTurn = -1;
    pendingDraws.clear();
}

int ImageObject::Width() const {
    if (!decoder || IsWhole()) return pixels.width;
    const ImageInfo &info = Info();
    return SwapsSides(info.orientation) != (pendingTurn > 0 && (pendingTurn & 1)) ? info.height : info.width;
}

int ImageObject::Height() const {
    if (!decoder || IsWhole()) return pixels.height;
    const ImageInfo &info = Info();
    return SwapsSides(info.orientation) != (pendingTurn > 0 && (pendingTurn & 1)) ? info.width : info.height;
}

bool ImageObject::HasAlpha() const {
    if (!decoder || !pixels.empty()) return !pixels.opaque_format();
    return Info().hasAlpha;
}

void ReadMetadata(ImageObject *image) {
    if (image->metadataRead || !image->HoldsFile()) return;
    image->metadataRead = true;
    codec::Metadata read;
    if (image->decoder->ReadMetadata(&read).ok()) image->metadata = std::move(read);
}

namespace {

// Decodes at 1/shrink, turns the pixels upright and then by `thenCode`
// (one pass for both), and keeps them in the image: the whole image, or a
// copy of a part or at a shrink. maxRows above 0 (only with nothing to
// turn) lets the decoder stop after that many rows. Drawings that wait are
// left for the caller to make.
Status Decode(ImageObject *image, int shrink, int thenCode, int maxRows = 0, const PixelRect *crop = nullptr,
              Colours colours = Colours::Own) {
    if (image->held == Held::Failed || !image->HoldsFile()) return GenericError;
    const ImageInfo &info = image->Info();
    DecodeOptions options;
    options.shrink = shrink;
    const bool turns = UprightCode(info.orientation) != 0 || thenCode != 0;
    options.maxRows = turns ? 0 : maxRows;
    if (crop && !turns && shrink == 1) {
        options.cropX = crop->x;
        options.cropY = crop->y;
        options.cropWidth = crop->width;
        options.cropHeight = crop->height;
        options.maxRows = crop->y + crop->height;
    }
    Surface decoded;
    ChooseColours(image, colours);
    const codec::Result result = image->decoder->Decode(options, &decoded);
    // A decoder that honoured the rectangle gives a surface of its size
    // (taller than the rows asked for unless it starts at the top).
    const bool cropped = options.cropWidth > 0 && !decoded.empty() && LayoutSupported(decoded.format) &&
                         decoded.stride >= size_t(decoded.width) * 4 && decoded.width == options.cropWidth &&
                         decoded.height == options.cropHeight &&
                         (options.cropWidth < info.width || options.cropY > 0);
    if (!result.delivered() || (!cropped && !Plausible(decoded, info, shrink, options.maxRows))) {
        // Nothing usable came out: the data is bad, and decoding it again
        // would only fail again.
        image->held = Held::Failed;
        image->pendingTurn = -1;
        image->pendingDraws.clear();
        image->decoder->ReleaseFile();
        return result.delivered() ? GenericError : StatusOf(result);
    }
    // A decoder that stopped early (truncated data, Incomplete) still
    // delivered defined pixels of the right size; they are used.
    const int code = ComposeRotateFlip(UprightCode(info.orientation), thenCode);
    Status turned = RotateFlipSurface(decoded, code);
    if (turned != Ok) return turned;
    const int fullHeight = ShrunkSide(info.height, shrink);
    DecodedPart &d = image->decoded;
    d.part = cropped || (options.maxRows > 0 && decoded.height < fullHeight);
    d.x = cropped ? options.cropX : 0;
    d.y = cropped ? options.cropY : 0;
    d.width = cropped ? info.width : decoded.width;
    d.height = d.part ? fullHeight : decoded.height;
    d.shrink = shrink;
    image->pixels = std::move(decoded);
    const bool whole = shrink == 1 && !d.part;
    if (image->held != Held::RowsPending) image->held = whole ? Held::Whole : Held::PartDecoded;
    if (whole) image->pendingTurn = -1;
    TakeChosenColours(image);
    // The file is no longer needed, unless it holds further frames; what it
    // holds beside the pixels is kept for a save first.
    if (whole && !image->decoder->Can().frames) {
        ReadMetadata(image);
        image->decoder->ReleaseFile();
    }
    return Ok;
}

// Rows of the decode at `shrink` that hold the top `rowsNeeded` displayed
// rows (0: all of them).
int DecodedRows(const ImageObject &image, int shrink, int rowsNeeded) {
    if (rowsNeeded <= 0) return 0;
    const int stored = image.Info().height, height = ShrunkSide(stored, shrink);
    // One row more than the scale gives covers rounding at a shrink.
    const int64_t rows = (int64_t(rowsNeeded) * height + stored - 1) / stored + 1;
    return rows >= height ? 0 : int(rows);
}

Status PixelsFor(ImageObject *image, int targetWidth, int targetHeight, Surface **out, int rowsNeeded,
                 const PixelRect *region, Colours colours) {
    if (!image->decoder) {
        if (image->pixels.empty()) return GenericError;
        *out = &image->pixels;
        return Ok;
    }
    if (image->held == Held::RowsPending) {
        // Drawings that waited for the rows: the image is decoded whole
        // and they are made on it now.
        Status status = Decode(image, 1, 0, 0, nullptr, colours);
        if (status != Ok) return status;
        const std::vector<PendingDraw> draws = std::move(image->pendingDraws);
        image->pendingDraws.clear();
        image->held = Held::Whole;
        status = ApplyDraws(draws, image->pixels, 0, image->pixels.height);
        if (status != Ok) return status;
        *out = &image->pixels;
        return Ok;
    }
    if (image->held == Held::HeaderOnly && image->pendingTurn >= 0) {
        // A turn still to be applied: the pixels are decoded whole and turned.
        const int code = image->pendingTurn;
        image->pendingTurn = -1;
        Status status = Decode(image, 1, code, 0, nullptr, colours);
        if (status != Ok) return status;
        *out = &image->pixels;
        return Ok;
    }
    const int shrink = DecodeShrink(*image, targetWidth, targetHeight);
    // The rectangle, clipped to the image; of use only at full size. Of an
    // image whose stored pixels are not the displayed ones (orientation)
    // the whole is decoded.
    PixelRect crop;
    const ImageInfo &info = image->Info();
    const bool cropping = region && shrink == 1 && info.orientation == 1;
    if (cropping) {
        const int64_t x0 = std::max(region->x, 0), y0 = std::max(region->y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(region->x) + region->width, info.width);
        const int64_t y1 = std::min<int64_t>(int64_t(region->y) + region->height, info.height);
        if (x0 < x1 && y0 < y1) crop = PixelRect{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    }
    // A copy decoded at this shrink or finer serves, if it has the part
    // needed.
    const DecodedPart &d = image->decoded;
    bool serves = d.shrink != 0 && d.shrink <= shrink && !image->pixels.empty();
    if (serves && d.part && (d.x > 0 || d.y > 0 || image->pixels.width < d.width)) {
        serves = crop.width > 0 && crop.x >= d.x && crop.y >= d.y &&
                 int64_t(crop.x) + crop.width <= int64_t(d.x) + image->pixels.width &&
                 int64_t(crop.y) + crop.height <= int64_t(d.y) + image->pixels.height;
    } else if (serves && d.part) {
        const int rows = DecodedRows(*image, d.shrink, rowsNeeded);
        serves = rows > 0 && rows <= image->pixels.height;
    }
    if (!serves) {
        Status status = Decode(image, shrink, 0, DecodedRows(*image, shrink, rowsNeeded),
                               crop.width > 0 ? &crop : nullptr, colours);
        if (status != Ok) return status;
    }
    *out = &image->pixels;
    return Ok;
}

}  // namespace

Status ImagePixels(ImageObject *image, int targetWidth, int targetHeight, Surface **out, int rowsNeeded,
                   const PixelRect *region, Colours colours) {
    if (out) *out = nullptr;
    if (!image || !out) return InvalidParameter;
    const Status status = PixelsFor(image, targetWidth, targetHeight, out, rowsNeeded, region, colours);
    if (status == Ok && colours == Colours::Srgb) PixelsToSrgb(image);
    return status;
}

bool FileHoldsPixels(const ImageObject &image) {
    return (image.held == Held::HeaderOnly || image.held == Held::PartDecoded) && image.HoldsFile() &&
           image.activeFrame == 0;
}

bool DrawingsCanWait(const ImageObject &image) {
    const bool waitsForNothing = (image.held == Held::HeaderOnly && image.pendingTurn < 0) ||
                                 image.held == Held::RowsPending || image.held == Held::PartDecoded;
    return waitsForNothing && image.HoldsFile() && image.decoder->Can().rows && image.Info().orientation == 1 &&
           image.activeFrame == 0;
}

Status AddPendingDraw(ImageObject &image, PendingDraw draw) {
    try {
        image.pendingDraws.push_back(std::move(draw));
    } catch (...) {
        return OutOfMemory;
    }
    image.held = Held::RowsPending;
    return Ok;
}

Status ApplyDraws(const std::vector<PendingDraw> &draws, Surface &strip, int top, int rows) {
    for (const PendingDraw &d : draws) {
        const int y0 = std::max(d.y, top), y1 = std::min(d.y + d.height, top + rows);
        if (y0 >= y1) continue;
        if (d.image) {
            const Status status = DrawImageOnto(strip, d.image.get(), d.x, double(d.y) - top, d.width, d.height, 0,
                                                0, d.width, d.height);
            if (status != Ok) return status;
        } else {
            for (int y = y0; y < y1; ++y) CompositeColor(strip, d.x, y - top, d.width, d.color);
        }
    }
    return Ok;
}

namespace {

// A decoder's rows with the drawings that waited for them made on each
// strip as it passes.
class DrawnRows final : public RowSource {
  public:
    DrawnRows(std::unique_ptr<RowSource> rows, std::vector<PendingDraw> draws)
        : rows_(std::move(rows)), draws_(std::move(draws)) {
        width_ = rows_->Width();
        height_ = rows_->Height();
        format_ = rows_->Format();
    }
    bool Streams() const override { return rows_->Streams(); }

    codec::Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        const Surface *in = nullptr;
        codec::Result result = rows_->Next(&in, got);
        if (!result.ok() || *got <= 0) return result;
        if (strip_.height < *got) {
            result = Surface::Allocate(width_, in->height, format_, &strip_);
            if (!result.ok()) return result;
        }
        for (int y = 0; y < *got; ++y) std::memcpy(strip_.row(y), in->row(y), size_t(width_) * 4);
        // A drawing fails only for want of memory (its pixels are decoded already).
        const Status drawn = ApplyDraws(draws_, strip_, top_, *got);
        top_ += *got;
        return drawn == Ok ? codec::Code::Ok : codec::Code::NoMemory;
    }

  private:
    std::unique_ptr<RowSource> rows_;
    std::vector<PendingDraw> draws_;
    Surface strip_;
    int top_ = 0;
};

}  // namespace

bool DecodesPartsAlone(const ImageObject &image) {
    return image.decoder && image.decoder->Can().regions && image.Info().orientation == 1;
}

Status ImageRowsAt(ImageObject *image, int shrink, std::unique_ptr<RowSource> *out) {
    if (!image || !out) return InvalidParameter;
    if (image->held != Held::HeaderOnly || image->pendingTurn >= 0 || !image->HoldsFile() || image->activeFrame != 0)
        return NotImplemented;
    // Not Ok (Unsupported among others): read whole. The rows go into
    // another picture: sRGB.
    image->decoder->KeepColours(false);
    Status status = StatusOf(image->decoder->OpenRows(shrink, out));
    const ImageInfo &info = image->Info();
    if (status == Ok && (!*out || (*out)->Width() != ShrunkSide(info.width, shrink) ||
                         (*out)->Height() != ShrunkSide(info.height, shrink)))
        status = GenericError;
    if (status != Ok) out->reset();
    return status;
}

Status ImageRows(ImageObject *image, std::unique_ptr<RowSource> *out) {
    if (!image || !out) return InvalidParameter;
    if (!DrawingsCanWait(*image)) return NotImplemented;
    // Not Ok (Unsupported among others): read whole. The rows are the
    // image's own, for its save.
    ChooseColours(image, Colours::Own);
    Status status = StatusOf(image->decoder->OpenRows(1, out));
    if (status == Ok) TakeChosenColours(image);
    const ImageInfo &info = image->Info();
    if (status == Ok && (!*out || (*out)->Width() != info.width || (*out)->Height() != info.height))
        status = GenericError;
    if (status == Ok) status = WithPendingDraws(*image, out);
    if (status != Ok) out->reset();
    return status;
}

Status WithPendingDraws(const ImageObject &image, std::unique_ptr<RowSource> *rows) {
    if (image.pendingDraws.empty()) return Ok;
    // The drawings go with the rows; the image itself stays as loaded and
    // would draw them again on any later use.
    try {
        std::unique_ptr<RowSource> drawn(new (std::nothrow) DrawnRows(std::move(*rows), image.pendingDraws));
        if (!drawn) return OutOfMemory;
        *rows = std::move(drawn);
    } catch (...) {
        return OutOfMemory;
    }
    return Ok;
}

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipLoadImageFromFile(GDIPCONST WCHAR *filename, GpImage **image) {
    if (!image) return InvalidParameter;
    *image = nullptr;
    if (!filename) return InvalidParameter;
    if (!EngineStarted()) return GdiplusNotInitialized;
    std::string path;
    if (!Utf16ToPathBytes(filename, &path) || path.empty()) return InvalidParameter;

    std::unique_ptr<ImageObject> object(new (std::nothrow) ImageObject);
    if (!object) return OutOfMemory;
    std::unique_ptr<ByteSource> source(new (std::nothrow) ByteSource);
    if (!source) return OutOfMemory;
    lumetta::codec::Result result = source->Open(path);
    if (!result.ok()) return StatusOf(result);

    size_t got = 0;
    const uint8_t *head = source->Ensure(kProbeBytes, &got);
    if (!head) return StatusOf(lumetta::codec::Result::IoError(0));
    const Format *format = FindDecoder(head, got);
    if (!format) return UnknownImageFormat;
    result = format->codec->Open(&source, &object->decoder);
    if (!result.ok()) return result.delivered() ? GenericError : StatusOf(result);
    object->held = Held::HeaderOnly;
    const ImageInfo &info = object->decoder->Info();
    // Sizes beyond the engine's limit are not decoded at all.
    if (!SizeAllowed(info.width, info.height)) return StatusOf(lumetta::codec::Code::TooLarge);

    // Resolution as displayed: a quarter-turned orientation swaps the axes.
    object->dpiX = SwapsSides(info.orientation) ? info.dpiY : info.dpiX;
    object->dpiY = SwapsSides(info.orientation) ? info.dpiX : info.dpiY;
    object->rawFormat = format->id;
    *image = object.release();
    return Ok;
}

GpStatus WINGDIPAPI GdipDisposeImage(GpImage *image) {
    if (!image) return InvalidParameter;
    delete image;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageWidth(GpImage *image, UINT *width) {
    ImageObject *object = AsImage(image);
    if (!object || !width) return InvalidParameter;
    *width = UINT(object->Width());
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageHeight(GpImage *image, UINT *height) {
    ImageObject *object = AsImage(image);
    if (!object || !height) return InvalidParameter;
    *height = UINT(object->Height());
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageHorizontalResolution(GpImage *image, REAL *resolution) {
    ImageObject *object = AsImage(image);
    if (!object || !resolution) return InvalidParameter;
    *resolution = object->dpiX;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageVerticalResolution(GpImage *image, REAL *resolution) {
    ImageObject *object = AsImage(image);
    if (!object || !resolution) return InvalidParameter;
    *resolution = object->dpiY;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImagePixelFormat(GpImage *image, PixelFormat *format) {
    ImageObject *object = AsImage(image);
    if (!object || !format) return InvalidParameter;
    if (!object->decoder || !object->pixels.empty())
        *format = PixelFormatOf(object->pixels.format);
    else
        *format = object->Info().hasAlpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageRawFormat(GpImage *image, GUID *format) {
    ImageObject *object = AsImage(image);
    if (!object || !format) return InvalidParameter;
    *format = object->rawFormat;
    return Ok;
}

GpStatus WINGDIPAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                              BYTE *scan0, GpBitmap **bitmap) {
    if (!bitmap) return InvalidParameter;
    *bitmap = nullptr;
    PixelLayout layout;
    if (!LayoutOf(format, &layout) || width <= 0 || height <= 0) return InvalidParameter;
    if (!EngineStarted()) return GdiplusNotInitialized;
    const size_t bytesPerPixel = format == PixelFormat24bppRGB ? 3 : 4;
    if (scan0) {
        // The caller's rows: at least one row's bytes apart, 4-byte aligned;
        // a negative stride walks bottom-up from scan0.
        const int64_t magnitude = stride < 0 ? -int64_t(stride) : int64_t(stride);
        if (stride % 4 != 0 || magnitude < int64_t(width) * int64_t(bytesPerPixel)) return InvalidParameter;
    }
    std::unique_ptr<ImageObject> object(new (std::nothrow) ImageObject);
    if (!object) return OutOfMemory;
    // Sizes past the limits are refused as parameters the bitmap can't have.
    if (!SizeAllowed(width, height)) return InvalidParameter;
    Status status = StatusOf(Surface::Allocate(width, height, layout, &object->pixels));
    if (status != Ok) return status;
    if (scan0) {
        Surface &s = object->pixels;
        for (int y = 0; y < height; ++y) {
            const BYTE *in = scan0 + int64_t(y) * stride;
            uint32_t *row = s.row(y);
            if (bytesPerPixel == 3) {
                for (int x = 0; x < width; ++x, in += 3)
                    row[x] = 0xFF000000u | (uint32_t(in[2]) << 16) | (uint32_t(in[1]) << 8) | in[0];
            } else {
                std::memcpy(row, in, size_t(width) * 4);
                if (format == PixelFormat32bppRGB)
                    for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
            }
        }
    }
    object->rawFormat = kFormatMemoryBMP;
    object->decoded = DecodedPart{1, width, height, 0, 0, false};
    *bitmap = object.release();
    return Ok;
}

GpStatus WINGDIPAPI GdipBitmapGetPixel(GpBitmap *bitmap, INT x, INT y, ARGB *color) {
    ImageObject *object = AsImage(bitmap);
    if (!object || !color) return InvalidParameter;
    Surface *s = nullptr;
    Status status = ImagePixelsFull(object, &s);
    if (status != Ok) return status;
    if (x < 0 || y < 0 || x >= s->width || y >= s->height) return InvalidParameter;
    const uint32_t v = s->row(y)[x];
    *color = s->format == PixelLayout::Premultiplied ? UnpremultiplyPixel(v) : v;
    return Ok;
}

GpStatus WINGDIPAPI GdipBitmapSetPixel(GpBitmap *bitmap, INT x, INT y, ARGB color) {
    ImageObject *object = AsImage(bitmap);
    if (!object) return InvalidParameter;
    Surface *s = nullptr;
    Status status = ImagePixelsFull(object, &s);
    if (status != Ok) return status;
    if (x < 0 || y < 0 || x >= s->width || y >= s->height) return InvalidParameter;
    uint32_t v = color;
    if (s->format == PixelLayout::Premultiplied)
        v = PremultiplyPixel(color);
    else if (s->opaque_format())
        v |= 0xFF000000u;
    s->row(y)[x] = v;
    return Ok;
}

// The resolution the image reports and its file is saved with; both must
// be positive (a finite number of dots per inch).
GpStatus WINGDIPAPI GdipBitmapSetResolution(GpBitmap *bitmap, REAL xdpi, REAL ydpi) {
    ImageObject *object = AsImage(bitmap);
    if (!object || !std::isfinite(xdpi) || !std::isfinite(ydpi) || !(xdpi > 0) || !(ydpi > 0))
        return InvalidParameter;
    object->dpiX = xdpi;
    object->dpiY = ydpi;
    return Ok;
}

GpStatus WINGDIPAPI GdipImageRotateFlip(GpImage *image, RotateFlipType rfType) {
    ImageObject *object = AsImage(image);
    const int code = int(rfType);
    if (!object || code < 0 || code > 7) return InvalidParameter;
    Status status;
    // A file whose coded blocks turn losslessly, whose coded samples
    // re-encode as they are, or that is held at its own depth.
    const lumetta::codec::Capabilities *can = object->decoder ? &object->decoder->Can() : nullptr;
    const bool turnWaits = can && (can->losslessTurn || can->planes || can->packed);
    if (turnWaits && object->held == Held::HeaderOnly && object->HoldsFile()) {
        // A photograph not decoded yet: the turn waits, so that saving it as
        // JPEG can turn the coded blocks without decoding them; a palette
        // or grey picture is then turned as it is written, from its samples.
        object->pendingTurn = object->pendingTurn < 0 ? code : ComposeRotateFlip(object->pendingTurn, code);
        status = Ok;
    } else if (object->decoder && object->held != Held::Whole && object->held != Held::RowsPending) {
        // Not decoded yet at full size: the turn joins the one that makes
        // the pixels upright.
        status = Decode(object, 1, code);
    } else {
        Surface *s = nullptr;
        status = ImagePixelsFull(object, &s);
        if (status == Ok) status = RotateFlipSurface(*s, code);
    }
    if (status != Ok) return status;
    if (code & 1) std::swap(object->dpiX, object->dpiY);
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
