// The engine's objects behind the handles of the flat interface.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "engine.h"

namespace lumetta::engine {

// Where a save writes: a stream the caller gave, or else a file by its name.
struct Destination {
    std::string path;
    IStream *stream = nullptr;
};

struct ImageObject;

// A drawing made on an image whose pixels are still only in its file: kept
// until the pixels are needed, then applied to its rows as they pass on
// their way to an encoder (a save that streams), or to the whole decoded
// image on any other use. Only drawings that give the same pixels either
// way are kept: solid fills and unscaled images at whole-pixel positions,
// clipped to the image.
struct PendingDraw {
    int x = 0, y = 0, width = 0, height = 0;  // where it lands
    uint32_t color = 0;                       // a fill's straight ARGB colour
    std::shared_ptr<ImageObject> image;       // or the part of an image drawn there
};

// What `pixels` of an image hold: the whole image at `shrink` (upright,
// width x height), or only a part of it (a call that needed no more): its
// top rows, or at full size a rectangle whose top left corner is (x, y).
struct DecodedPart {
    int shrink = 0;  // 0: nothing decoded
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool part = false;
};

// What an image holds, and so what each use of it does.
enum class Held : uint8_t {
    // Only what the header read: nothing decoded. A turn may wait
    // (pendingTurn), so that a save in the file's own format can turn its
    // coded blocks or samples instead; the first use of the pixels applies it.
    HeaderOnly,
    // Drawings wait for the file's rows (pendingDraws): a save that streams
    // makes them on each strip as it passes, any other use on the whole
    // decoded image. A copy decoded before (`decoded`) may be in `pixels`.
    RowsPending,
    // `pixels` hold a decode of the file at a shrink or of a part of it
    // (`decoded`); the file is still the image, and a use that needs more
    // decodes again.
    PartDecoded,
    // `pixels` are the whole image at full size, upright: decoded, made in
    // memory, a frame or page selected. From now on they are the image,
    // drawn on or turned in place.
    Whole,
    // The file gave no usable pixels and is let go; a copy decoded before
    // still serves the uses it covers.
    Failed,
};

// An image: either loaded from a file (header read at load, pixels decoded
// on first use) or a bitmap made in memory.
struct ImageObject final : Gdiplus::GpBitmap {
    Held held = Held::Whole;
    // The file's decoder (nullptr for in-memory bitmaps); it keeps the file
    // until the pixels are decoded at full size.
    std::unique_ptr<Decoder> decoder;
    Surface pixels;
    DecodedPart decoded;  // what `pixels` hold of the image
    int pendingTurn = -1;                   // HeaderOnly: a RotateFlipType code, -1 for none
    std::vector<PendingDraw> pendingDraws;  // RowsPending: in the order they were made
    float dpiX = 96.0f;
    float dpiY = 96.0f;
    GUID rawFormat{};
    // Pixels of lossy data (see LossyOrigin) were drawn onto it: a save to a
    // format that writes either kind writes it lossy.
    bool lossyDrawn = false;
    // Colours. The pixels (or the rows a save streams) of an image that is
    // saved or drawn on keep the file's own values where its profile
    // describes RGB pixels, so that a save writes them with the profile
    // unchanged; one drawn into another picture gives sRGB. `profile` is
    // the profile the present pixels are in (empty: sRGB); keepColours
    // says whether decodes other than a drawing's source keep them (a save
    // to a format that carries no profile turns it off); the file's own
    // profile is read once, from its metadata, when a decode first keeps.
    std::vector<uint8_t> profile;
    bool keepColours = true;
    bool fileProfileRead = false;
    std::vector<uint8_t> fileProfile;  // its RGB profile, or empty
    // What the file holds beside its pixels (EXIF, XMP, IPTC, the colour
    // profile, comments, text), read on first need: by a save of this image,
    // or before the file is let go. A bitmap made in memory holds none.
    bool metadataRead = false;
    bool metadataChanged = false;  // a block set or removed as a property item
    codec::Metadata metadata;

    // Frames, for formats that may hold several: counted on first asking.
    bool framesRead = false;
    Status framesStatus = Gdiplus::Ok;
    FrameTable frames;
    int activeFrame = 0;
    std::unique_ptr<FrameCursor> cursor;  // frames past the first, decoded in order
    // A document's page other than the first, once selected: what its
    // directory says (Info() then gives it), and the first page's
    // resolution, kept while dpiX and dpiY are the selected page's.
    bool pageSelected = false;
    ImageInfo pageInfo;
    float firstDpiX = 96.0f, firstDpiY = 96.0f;
    // A multi-frame save under way (started with the save flag).
    struct AnimationSave {
        AnimationSave() = default;
        AnimationSave(const AnimationSave &) = delete;
        AnimationSave &operator=(const AnimationSave &) = delete;
        ~AnimationSave() {
            if (to.stream) to.stream->Release();
        }
        Destination to;  // a stream here is held until the save is done
        std::unique_ptr<AnimationWriter> writer;
        std::unique_ptr<PageWriter> pages;  // a document's pages instead of an animation's frames
    };
    std::unique_ptr<AnimationSave> animationSave;

    // What the file says of the image (the selected page's directory, or
    // the header read), as stored; only for an image loaded from a file.
    const ImageInfo &Info() const { return pageSelected ? pageInfo : decoder->Info(); }
    // Whether the file is still at hand.
    bool HoldsFile() const { return decoder && decoder->HoldsFile(); }
    // The whole image at full size is in `pixels`, and they are the image.
    bool IsWhole() const { return held == Held::Whole; }
    // Takes `surface` as the whole image (a bitmap, a frame, a page).
    void TakeWhole(Surface surface);

    // Displayed size (orientation applied); for bitmaps the bitmap's size.
    int Width() const;
    int Height() const;
    bool HasAlpha() const;
};

// The pixels of an image, decoded on first use. A caller that will draw the
// image at targetWidth x targetHeight (the whole image's size on the
// destination) passes it so the codec may shrink on load, keeping at least
// 2x for the resampler; 0 x 0 asks for full size. The surface returned may
// therefore be smaller than Width() x Height() (decoded.width x
// decoded.height is the whole image at that scale); it stays valid until
// the image is released or decoded again.
//
// A caller that reads only the top rowsNeeded rows (displayed pixels at full
// size) passes them: an image whose stored rows are its displayed rows is
// then decoded only that far, and the surface may hold just those rows
// (at least the ones asked for). 0 asks for every row.
//
// A caller that reads only a rectangle of the image (displayed pixels at
// full size, its bottom at most rowsNeeded) may pass it too: decoded at
// full size with nothing to turn, the surface may then hold just that
// rectangle, or more of the image, at (decoded.x, decoded.y).
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};
//
// `colours` says what the pixels are for: the image's own uses keep the
// file's colour values where its profile allows (see ImageObject's
// profile); a drawing into another picture takes them to sRGB (pixels kept
// earlier are converted then, in place).
enum class Colours { Own, Srgb };
Status ImagePixels(ImageObject *image, int targetWidth, int targetHeight, Surface **out, int rowsNeeded = 0,
                   const PixelRect *region = nullptr, Colours colours = Colours::Own);

// colours.cpp. The file's RGB profile, read from its metadata the first
// time (empty when it has none, or one that can't describe RGB pixels).
const std::vector<uint8_t> &FileProfile(ImageObject *image);
// Sets the decoder to keep the file's colours or not for what it decodes
// next, and then (TakeChosenColours) notes the profile those pixels are in.
void ChooseColours(ImageObject *image, Colours colours);
void TakeChosenColours(ImageObject *image);
// Decoded pixels in the file's colours taken to sRGB, in place (a drawing
// into another picture, a save to a format that carries no profile).
void PixelsToSrgb(ImageObject *image);

// Full-size pixels, for operations that change the image itself
// (rotate-flip, set pixel) or save it.
inline Status ImagePixelsFull(ImageObject *image, Surface **out) {
    return ImagePixels(image, 0, 0, out);
}

// The image's rows straight from its file, for a save that needs each row
// once, top to bottom: offered while the pixels have not been decoded at
// full size (so nothing was drawn on them), the stored rows are the
// displayed ones (no orientation, no turn waiting) and the codec reads rows
// of this file. Not Ok otherwise (NotImplemented, or the codec's refusal):
// the caller then uses ImagePixelsFull. The source reads the image's file, and is to be used
// before anything else is done with the image.
Status ImageRows(ImageObject *image, std::unique_ptr<RowSource> *out);

// Rows of the image's own pixels (*rows, from its file) with the drawings
// that wait for them made on each strip as it passes; *rows unchanged when
// none wait.
Status WithPendingDraws(const ImageObject &image, std::unique_ptr<RowSource> *rows);

// The shrink ImagePixels decodes at for a caller that draws the whole
// image at targetWidth x targetHeight (1 for 0 x 0).
int DecodeShrink(const ImageObject &image, int targetWidth, int targetHeight);

// True when a rectangle of the image at full size decodes alone, faster
// than its rows stream: a JPEG stored upright skips the rows above it and
// decodes only the blocks of its columns.
bool DecodesPartsAlone(const ImageObject &image);

// The image's stored rows (before its orientation is applied) at 1/shrink,
// for a drawing that reads each row once, top to bottom, and keeps only
// what it needs of them: equal to the rows of a whole decode at that
// shrink, scaled by the codec where it scales as it decodes and else
// averaged here from its full-size rows as the codec's decode averages.
// Offered while the image has not been decoded, nothing waits to be drawn
// on it or turned, its first frame is shown and its codec reads rows of
// this file; not Ok otherwise (the caller then uses ImagePixels).
// To be used before anything else is done with the image.
Status ImageRowsAt(ImageObject *image, int shrink, std::unique_ptr<RowSource> *out);

// True while the image's pixels are only its file's: not decoded at full
// size (so nothing was drawn on them), no drawing waiting, the first frame
// active. A save may then re-encode the file's own coded pixels, with the
// orientation and any turn waiting (pendingTurn) applied.
bool FileHoldsPixels(const ImageObject &image);

// Whether the image's pixels came from lossy data: its file's (a JPEG, a
// lossy WebP, AVIF or JPEG XL) or an image drawn onto it.
inline bool LossyOrigin(const ImageObject &image) {
    return image.lossyDrawn || (image.decoder && image.decoder->Can().lossy);
}

// True while drawings on the image can wait for its rows (see PendingDraw):
// its pixels are still only in its file and a save may stream them.
bool DrawingsCanWait(const ImageObject &image);
// Keeps a drawing for the rows (DrawingsCanWait must hold).
Status AddPendingDraw(ImageObject &image, PendingDraw draw);

// Makes drawings on rows [top, top + rows) of an image, held in `strip`
// from its first row on.
Status ApplyDraws(const std::vector<PendingDraw> &draws, Surface &strip, int top, int rows);

ImageObject *AsImage(Gdiplus::GpImage *image);

// Reads the image's metadata while its file is at hand, once; a file that
// holds none, or whose blocks can't be read, leaves it empty.
void ReadMetadata(ImageObject *image);

// A property item's value and type: an animation's frame delays (LONG per
// frame) or loop count (SHORT), or a metadata block the image holds (see
// PropertyTagEngineExif...). False for an item the image doesn't have.
bool FrameProperty(ImageObject *object, Gdiplus::PROPID id, std::vector<uint8_t> *value, WORD *type);
bool MetadataProperty(ImageObject *object, Gdiplus::PROPID id, std::vector<uint8_t> *value, WORD *type);

// The frame table of an image (one frame for formats of one), read on first
// use while the file is still at hand.
Status ImageFrames(ImageObject *image, const FrameTable **out);
// Delay of the image's active frame (hundredths of a second), 0 for none.
int ActiveFrameDelay(const ImageObject &image);

// A 3 x 2 affine matrix: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
struct MatrixObject final : Gdiplus::GpMatrix {
    float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
};

struct SolidBrushObject final : Gdiplus::GpSolidFill {
    Gdiplus::ARGB color = 0xFF000000u;
};

struct HatchBrushObject final : Gdiplus::GpHatch {
    Gdiplus::HatchStyle style = Gdiplus::HatchStyleHorizontal;
    Gdiplus::ARGB foreground = 0xFF000000u;
    Gdiplus::ARGB background = 0xFFFFFFFFu;
};

// Colour of any brush at device pixel (x, y); hatch tiles are anchored at the
// canvas origin.
Gdiplus::ARGB BrushColorAt(const Gdiplus::GpBrush *brush, int x, int y);

// A drawing context on an image's surface.
struct GraphicsObject final : Gdiplus::GpGraphics {
    ImageObject *target = nullptr;  // not owned
    Gdiplus::SmoothingMode smoothing = Gdiplus::SmoothingModeNone;
    Gdiplus::TextRenderingHint textHint = Gdiplus::TextRenderingHintSystemDefault;
    MatrixObject world;  // identity by default
};

GraphicsObject *AsGraphics(Gdiplus::GpGraphics *graphics);

// Start-up state shared by every call of the flat interface.
bool EngineStarted();

}  // namespace lumetta::engine
