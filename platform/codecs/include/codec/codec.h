// The codec layer: one codec a file format, each behind probe / read header
// / decode / encode (and rows, frames where the format has them), answering
// with a Result that says why a call did not deliver. The engine above picks
// a codec from its table of formats, keeps what the header read returned,
// and turns results into the graphics interface's status codes.
//
// Codecs need nothing from the engine; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/pixels.h"

namespace lumetta::codec {

// What a codec's header read learned beyond the facts below (chunks,
// palettes, profiles), kept for the decode of the same file so that it need
// not read them again. Each codec derives its own.
class HeaderNotes {
  public:
    virtual ~HeaderNotes() = default;
};

// What a header read tells, before any pixel is decoded.
struct ImageInfo {
    int width = 0;  // as stored in the file (before orientation)
    int height = 0;
    float dpiX = 96.0f;  // 96 when the file carries none
    float dpiY = 96.0f;
    int orientation = 1;  // EXIF orientation 1..8, 1 when absent
    bool hasAlpha = false;
    // The header read's own notes for the decode (may be null: the decode
    // then reads what it needs itself). Valid only with the source the
    // header was read from.
    std::shared_ptr<const HeaderNotes> notes;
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

struct Metadata;  // codec/metadata.h

struct EncodeOptions {
    bool hasQuality = false;
    int quality = 75;  // JPEG: 0..100
    // What to write beside the pixels, already edited for this picture
    // (PrepareForSave); null: none. A writer puts what its format carries.
    const Metadata *metadata = nullptr;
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
    virtual Result Next(Surface *out) = 0;
};

// Writes an animation from the frames as they show, all of one size.
class AnimationWriter {
  public:
    virtual ~AnimationWriter() = default;
    // The resolution of the frames added after it, for formats that state
    // one (the first frame's is the file's).
    virtual void SetResolution(float dpiX, float dpiY) {}
    virtual Result Add(const Surface &frame, int delay) = 0;
    virtual Result Finish(std::vector<uint8_t> *out) = 0;
};

// Writes a document of pages, each of its own size and resolution, in the
// compression given (a TIFF compression code) where the format can write it.
class PageWriter {
  public:
    virtual ~PageWriter() = default;
    virtual Result Add(const Surface &page, float dpiX, float dpiY, int compression) = 0;
    virtual Result Finish(std::vector<uint8_t> *out) = 0;
};

// Bytes a header probe gets at the least (or the whole file when shorter).
inline constexpr size_t kProbeBytes = 64;

struct Codec {
    const char *name;
    // Bit mask of the shrink factors the decoder offers: bit k set means
    // 1/(1<<k) is available. 1 means full size only.
    unsigned shrinks;

    // Recognises the format from the first bytes of the file (n may be small).
    bool (*probe)(const uint8_t *head, size_t n);
    // Reads only what the header needs.
    Result (*readHeader)(ByteSource &src, ImageInfo *info);
    // Decodes the pixels (stored orientation) into a 32-bit ARGB surface
    // (24bppRGB when opaque). A file cut short or damaged inside its pixel
    // data yields Incomplete with a surface of the full size.
    Result (*decode)(ByteSource &src, const ImageInfo &info, const DecodeOptions &options, Surface *out);
    // Encodes a surface (nullptr for decode-only formats). The resolution is
    // written into the file where the format has a place for it.
    Result (*encode)(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                     std::vector<uint8_t> *out);

    // Formats of several frames or pages (nullptr: always one). Counts them
    // without decoding; TooLarge past kMaxFrames or kMaxFramePixels.
    Result (*readFrames)(ByteSource &src, const ImageInfo &info, FrameTable *out) = nullptr;
    // Frames beyond the first, one after the other (nullptr: not offered).
    Result (*openFrames)(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) = nullptr;
    // An animation writer (nullptr: the format stores one frame).
    Result (*startAnimation)(int loopCount, std::unique_ptr<AnimationWriter> *out) = nullptr;

    // Row by row, for formats and files that allow it (nullptr: never).
    // openRows reads what it needs to begin and returns a reader of the
    // stored rows at full size, equal to those decode makes; src must
    // outlive it. Unsupported when this file can't be read so (the caller
    // decodes it whole instead). encodeRows writes the rows a source hands
    // out, with the pixels encode would write for them, keeping only a few
    // rows at a time (Unsupported, before any byte, for rows it writes only
    // whole); an encoder whose header depends on every pixel may write,
    // rewind source and sink, and write again.
    Result (*openRows)(ByteSource &src, const ImageInfo &info, std::unique_ptr<RowSource> *out) = nullptr;
    Result (*encodeRows)(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options,
                         ByteSink &out) = nullptr;
    // Rows at 1/shrink (a shrink the codec offers), equal to those decode
    // makes at that shrink, for codecs that scale as they decode (nullptr:
    // the caller averages openRows' full-size rows as decode does).
    Result (*openShrunkRows)(ByteSource &src, const ImageInfo &info, int shrink,
                             std::unique_ptr<RowSource> *out) = nullptr;
    // The whole picture at its own sample depth, for files whose pixels are
    // palette indices or grey levels of up to 8 bits (nullptr: never):
    // expanded, its pixels equal those decode makes at full size.
    // Unsupported for any other file (the caller decodes it whole instead);
    // Incomplete, with the pixels the data reached, for a file cut short.
    Result (*decodePacked)(ByteSource &src, const ImageInfo &info, PackedPicture *out) = nullptr;

    // Documents of pages (nullptr: not offered). decodePage reads what page
    // `index` (0 the first) states, as a header read does, and its
    // compression, and with `out` decodes it whole (stored orientation).
    // startPages makes a writer of such documents.
    Result (*decodePage)(ByteSource &src, int index, ImageInfo *info, int *compression, Surface *out) = nullptr;
    Result (*startPages)(std::unique_ptr<PageWriter> *out) = nullptr;
};

extern const Codec kJpegCodec;
extern const Codec kPngCodec;
extern const Codec kGifCodec;
extern const Codec kBmpCodec;
extern const Codec kTiffCodec;
extern const Codec kIcoCodec;
extern const Codec kWebpCodec;
extern const Codec kHeifCodec;

// The stored rows of a file at 1/shrink (1, or a shrink codec.shrinks
// offers), equal to those codec.decode makes at that shrink: the codec's own
// scaled rows where it scales as it decodes, else its full-size rows
// averaged over blocks of shrink x shrink as its decode averages them
// (handed out a row at a time). Unsupported where the codec reads no rows
// of this file; src must outlive the rows.
Result OpenRowsAt(const Codec &codec, ByteSource &src, const ImageInfo &info, int shrink,
                  std::unique_ptr<RowSource> *out);

// Whether a file that gave no pixels (its header read failed, or its decode
// delivered nothing) looks cut short rather than damaged: it lacks what
// every whole file of the codec's format holds after its header (a JPEG's
// start of scan or end marker, a PNG's image data or end chunk, a GIF's
// trailer, the headers, directories or boxes the file says it holds). For
// messages only: nothing is refused or decoded by it.
bool LooksCutShort(const Codec &codec, ByteSource &src);

// Turns the JPEG file in `src` by RotateFlipType code 0..7 without decoding
// it and writes the new file into *out, stating dpiX x dpiY. Ok only when
// the turn is exact: every edge block it moves is whole (else the result
// would need trimming or re-encoding), the file is plain YCbCr or grey and
// carries no colour profile (whose colours the decoding path converts).
// Unsupported (or any other answer) means "take the decoding path".
Result TurnJpegLosslessly(ByteSource &src, int rotateFlipType, float dpiX, float dpiY, std::vector<uint8_t> *out);

}  // namespace lumetta::codec
