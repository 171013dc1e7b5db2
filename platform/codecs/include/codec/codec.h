// The codec layer: one codec a file format, each an object. A Codec knows
// its format's first bytes and opens a file into a Decoder, which owns the
// file and what its header read learned and answers what it can do for this
// file; an Encoder writes the format (rows, and animations or pages where
// the format has them). Every call answers with a Result that says why it
// did not deliver. The engine above picks a codec from its table of
// formats, keeps the decoder, and turns results into the graphics
// interface's status codes; it asks a decoder what it can do, never which
// codec it is.
//
// Codecs need nothing from the engine; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/pixels.h"

namespace lumetta::codec {

// What a header read tells, before any pixel is decoded.
struct ImageInfo {
    int width = 0;  // as stored in the file (before orientation)
    int height = 0;
    float dpiX = 96.0f;  // 96 when the file carries none
    float dpiY = 96.0f;
    int orientation = 1;  // EXIF orientation 1..8, 1 when absent
    bool hasAlpha = false;
};

// Shrink-on-load: decode at 1/shrink of the stored size (rounded up), for a
// shrink the decoder offers (see Capabilities::shrinks).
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
    // Set by the decoder from Decoder::KeepColours, not by its caller.
    bool keepColours = false;
};

struct Metadata;  // codec/metadata.h

struct EncodeOptions {
    bool hasQuality = false;
    int quality = 75;  // JPEG: 0..100
    // The resolution written into the file where the format has a place
    // for it.
    float dpiX = 96.0f, dpiY = 96.0f;
    // What to write beside the pixels, already edited for this picture
    // (PrepareForSave); null: none. A writer puts what its format carries.
    const Metadata *metadata = nullptr;
    // The picture came from lossy data (see Capabilities::lossy): formats
    // that write either kind write it lossy unless a quality is asked for.
    bool lossyOrigin = false;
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
// (composed with those before it): a straight-alpha surface of the canvas size.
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
    // What the file holds beside its frames, set before the first frame is
    // added; each format writes what it carries (the default: nothing).
    virtual Result SetMetadata(const Metadata &) { return Code::Ok; }
    virtual Result Add(const Surface &frame, int delay) = 0;
    virtual Result Finish(std::vector<uint8_t> *out) = 0;
};

// Writes a document of pages, each of its own size and resolution, in the
// compression given (a TIFF compression code) where the format can write it.
class PageWriter {
  public:
    virtual ~PageWriter() = default;
    // What the document holds beside its pages, set before the first page
    // is added and written with every page where the format carries it
    // (the default: nothing).
    virtual Result SetMetadata(const Metadata &) { return Code::Ok; }
    virtual Result Add(const Surface &page, float dpiX, float dpiY, int compression) = 0;
    virtual Result Finish(std::vector<uint8_t> *out) = 0;
};

class Codec;
class JpegPlanes;

// What a decoder can do for its file, asked before anything is decoded.
struct Capabilities {
    // Bit mask of the shrink factors Decode offers: bit k set means
    // 1/(1<<k) is available. 1 means full size only.
    unsigned shrinks = 1;
    // Its shrinks are scaled transforms, each block keeping its lower
    // frequencies (a better reduction than a box average).
    bool scaledTransforms = false;
    // OpenRows reads the stored rows from the file as they are asked for
    // (at a shrink averaged from the full-size rows unless shrunkRows).
    bool rows = false;
    // Scales its rows as it decodes them (OpenRows at any shrink offered).
    bool shrunkRows = false;
    // A rectangle at full size decodes alone, faster than its rows stream
    // (DecodeOptions' crop skips what lies outside it).
    bool regions = false;
    // DecodePacked: the picture at its own sample depth.
    bool packed = false;
    // ReadFrames: the file may hold several frames or pages.
    bool frames = false;
    // OpenFrames: its frames are an animation's, shown one after the other.
    bool animation = false;
    // DecodePage: its frames are a document's pages.
    bool pages = false;
    // TurnLosslessly: its coded blocks turn without decoding them.
    bool losslessTurn = false;
    // OpenPlanes: its coded samples re-encode in its own format without
    // colour conversion.
    bool planes = false;
    // Its pixels come from lossy coding (a JPEG, a lossy WebP, AVIF or
    // JPEG XL).
    bool lossy = false;
};

// A file opened by its codec: the file, what the header read learned, and
// the decodes it offers. Each entry point checks its call once: BadCall for
// a call no file could answer (no output, an index or code out of range),
// Unsupported for what this decoder does not offer (see Can()) or once the
// file was released. Thread-compatible: one decoder per image.
class Decoder {
  public:
    virtual ~Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // What the header read learned: the orientation 1..8, resolutions
    // positive and finite (96 otherwise).
    const ImageInfo &Info() const { return info_; }
    const Capabilities &Can() const { return can_; }
    const Codec &Of() const { return *codec_; }

    // Whether the file is still held; ReleaseFile drops it (and what was
    // read of it), after which only Info() and Can() answer.
    bool HoldsFile() const { return source_ != nullptr; }
    void ReleaseFile() { source_.reset(); }

    // Decodes the pixels (stored orientation) into a straight-alpha surface
    // (Opaque24 when opaque). A file cut short or damaged inside its pixel
    // data yields Incomplete with a surface of the full size.
    Result Decode(const DecodeOptions &options, Surface *out);
    // The stored rows at 1/shrink (1, or a shrink Can().shrinks offers),
    // equal to those Decode makes at that shrink: the decoder's own scaled
    // rows where it scales as it decodes, else its full-size rows averaged
    // over blocks of shrink x shrink as its decode averages them (handed
    // out a row at a time). Unsupported where this file's rows can't be
    // read so (the caller decodes it whole instead). The rows read this
    // decoder's file: it must outlive them.
    Result OpenRows(int shrink, std::unique_ptr<RowSource> *out);
    // The whole picture at its own sample depth, for files whose pixels are
    // palette indices or grey levels of up to 8 bits: expanded, its pixels
    // equal those Decode makes at full size. Unsupported for any other file;
    // Incomplete, with the pixels the data reached, for a file cut short.
    Result DecodePacked(PackedPicture *out);
    // Counts the frames or pages without decoding them; TooLarge past
    // kMaxFrames or kMaxFramePixels.
    Result ReadFrames(FrameTable *out);
    // Frames beyond the first, one after the other.
    Result OpenFrames(std::unique_ptr<FrameCursor> *out);
    // Reads what page `index` (0 the first) states, as a header read does,
    // and its compression, and with `out` decodes it whole (stored
    // orientation).
    Result DecodePage(int index, ImageInfo *info, int *compression, Surface *out);
    // The file turned by RotateFlipType code 0..7 without decoding it,
    // stating dpiX x dpiY. Ok only when the turn is exact; any other answer
    // means "take the decoding path".
    Result TurnLosslessly(int rotateFlipType, float dpiX, float dpiY, std::vector<uint8_t> *out);
    // Prepares re-encoding the file in its own format from its coded
    // samples, turned by RotateFlipType `code`, as options say; Unsupported
    // when this file is not one for that path (nothing written).
    Result OpenPlanes(int code, const EncodeOptions &options, std::unique_ptr<JpegPlanes> *out);
    // Whether the file, which gave no pixels, looks cut short rather than
    // damaged (see Codec::LooksCutShort).
    bool LooksCutShort();
    // The whole file as it is, for a save that carries its coded data into
    // another format without decoding it (a JPEG's blocks into JPEG XL);
    // valid while the decoder holds the file. Unsupported once released.
    Result FileBytes(const uint8_t **data, size_t *size);

    // Whether what Decode, OpenRows, DecodePacked and DecodePage make from
    // now on keeps the file's own colour values (a save that writes the
    // file's profile with them), rather than taking them to sRGB (a
    // picture drawn into another, the default). Only pixels an RGB profile
    // describes are kept so: grey and CMYK pixels become sRGB either way,
    // as no RGB picture can carry their profile.
    void KeepColours(bool keep) { keepColours_ = keep; }
    bool KeepsColours() const { return keepColours_; }
    // What the file holds besides its pixels (codec/metadata.h), read
    // from the file on each call: EXIF, XMP, IPTC, the profile, comments
    // and text wherever the format keeps them. Unsupported for formats
    // that hold none.
    Result ReadMetadata(Metadata *out);

  protected:
    Decoder() = default;
    // The file, while it is held.
    ByteSource &File() { return *source_; }

    // Reads only what the header needs into info_ (and what the decodes
    // will want again into the subclass's own members), and sets can_.
    virtual Result ReadHeader() = 0;
    virtual Result OnDecode(const DecodeOptions &options, Surface *out) = 0;
    // Full-size rows, and scaled ones where can_.shrunkRows.
    virtual Result OnOpenRows(std::unique_ptr<RowSource> *) { return Code::Unsupported; }
    virtual Result OnOpenShrunkRows(int, std::unique_ptr<RowSource> *) { return Code::Unsupported; }
    virtual Result OnDecodePacked(PackedPicture *) { return Code::Unsupported; }
    virtual Result OnReadFrames(FrameTable *) { return Code::Unsupported; }
    virtual Result OnOpenFrames(std::unique_ptr<FrameCursor> *) { return Code::Unsupported; }
    virtual Result OnDecodePage(int, ImageInfo *, int *, Surface *) { return Code::Unsupported; }
    virtual Result OnTurnLosslessly(int, float, float, std::vector<uint8_t> *) { return Code::Unsupported; }
    virtual Result OnReadMetadata(Metadata *) { return Code::Unsupported; }
    virtual Result OnOpenPlanes(int, const EncodeOptions &, std::unique_ptr<JpegPlanes> *) {
        return Code::Unsupported;
    }

    ImageInfo info_;
    Capabilities can_;
    bool keepColours_ = false;

  private:
    friend class Codec;
    const Codec *codec_ = nullptr;
    std::unique_ptr<ByteSource> source_;
};

// What an encoder writes besides a whole image.
struct EncoderCapabilities {
    // WriteRows: a strip of rows at a time, keeping only a few rows.
    bool rows = false;
    bool animation = false;  // StartAnimation
    bool pages = false;      // StartPages
    // Writes the colour profile EncodeOptions::metadata holds with the
    // pixels (without it, pixels are written as sRGB).
    bool profile = false;
};

// The writer of one format. Stateless: one object serves every thread.
class Encoder {
  public:
    constexpr explicit Encoder(EncoderCapabilities can) : can_(can) {}
    const EncoderCapabilities &Can() const { return can_; }

    // Encodes a surface into a file of the format.
    Result Encode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const;
    // Writes the rows a source hands out, with the pixels Encode would
    // write for them, keeping only a few rows at a time (Unsupported,
    // before any byte, for rows it writes only whole); an encoder whose
    // header depends on every pixel may write, rewind source and sink, and
    // write again.
    Result WriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const;
    // An animation writer, and a writer of documents of pages.
    // The options say how the frames are coded, for a format that codes
    // them either way.
    Result StartAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out,
                          const EncodeOptions &options = EncodeOptions()) const;
    Result StartPages(std::unique_ptr<PageWriter> *out) const;

  protected:
    ~Encoder() = default;
    // The whole encode: by default the surface's rows through OnWriteRows.
    virtual Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const;
    virtual Result OnWriteRows(RowSource &, const EncodeOptions &, ByteSink &) const { return Code::Unsupported; }
    virtual Result OnStartAnimation(int, const EncodeOptions &, std::unique_ptr<AnimationWriter> *) const {
        return Code::Unsupported;
    }
    virtual Result OnStartPages(std::unique_ptr<PageWriter> *) const { return Code::Unsupported; }

  private:
    EncoderCapabilities can_;
};

// Bytes a header probe gets at the least (or the whole file when shorter).
inline constexpr size_t kProbeBytes = 64;

// One file format: recognising it, opening its files, and its encoder.
class Codec {
  public:
    constexpr Codec(const char *name, const Encoder *encoder) : name_(name), encoder_(encoder) {}
    const char *Name() const { return name_; }
    // The encoder of the format, nullptr for formats only read.
    const Encoder *Writer() const { return encoder_; }

    // Recognises the format from the first bytes of the file (n may be small).
    virtual bool Probe(const uint8_t *head, size_t n) const = 0;
    // Reads the header of the file in *source. Ok: *out holds a decoder that
    // owns the file. Otherwise the file stays in *source (to be asked
    // LooksCutShort) and the answer says why.
    Result Open(std::unique_ptr<ByteSource> *source, std::unique_ptr<Decoder> *out) const;
    // Whether a file that gave no pixels (its header read failed, or its
    // decode delivered nothing) looks cut short rather than damaged: it
    // lacks what every whole file of the format holds after its header (a
    // JPEG's start of scan or end marker, a PNG's image data or end chunk,
    // a GIF's trailer, the headers, directories or boxes the file says it
    // holds). For messages only: nothing is refused or decoded by it.
    bool LooksCutShort(ByteSource &src) const;

  protected:
    ~Codec() = default;
    // A decoder of the format, its header not read yet; nullptr without memory.
    virtual Decoder *NewDecoder() const = 0;
    virtual bool CutShort(ByteSource &) const { return false; }

  private:
    const char *name_;
    const Encoder *encoder_;
};

extern const Codec &kJpegCodec;
extern const Codec &kPngCodec;
extern const Codec &kGifCodec;
extern const Codec &kBmpCodec;
extern const Codec &kTiffCodec;
extern const Codec &kIcoCodec;
extern const Codec &kWebpCodec;
extern const Codec &kHeifCodec;
extern const Codec &kJxlCodec;
// Writes AVIF; its files are read by the HEIF codec.
extern const Codec &kAvifCodec;

// A file in memory as a source the codecs can own (tests, fuzzers, a
// picture inside another file); nullptr without memory. The bytes must
// outlive it.
std::unique_ptr<ByteSource> MemorySource(const uint8_t *data, size_t size);

}  // namespace lumetta::codec
