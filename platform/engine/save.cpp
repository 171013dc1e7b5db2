// Saving an image with one of the listed encoders.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/jpeg_planes.h"
#include "codec/jpeg_xl.h"
#include "codec/metadata.h"
#include "objects.h"
#include "orientation.h"

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

// Reads the quality parameter, which the encoders of lossy formats take
// (JPEG; WebP, AVIF and JPEG XL, which are written lossy at it).
Status ParseParameters(const EncoderParameters *params, bool takesQuality, EncodeOptions *options) {
    if (!params || !takesQuality) return Ok;
    for (UINT i = 0; i < params->Count; ++i) {
        const EncoderParameter &p = params->Parameter[i];
        if (p.Guid != EncoderQuality) continue;
        if (p.Type != EncoderParameterValueTypeLong || p.NumberOfValues < 1 || !p.Value) return InvalidParameter;
        const ULONG quality = *static_cast<const ULONG *>(p.Value);
        if (quality > 100) return InvalidParameter;
        options->hasQuality = true;
        options->quality = int(quality);
    }
    return Ok;
}

// The EncoderSaveFlag value among the parameters; false when none is given.
bool SaveFlagOf(const EncoderParameters *params, ULONG *value) {
    if (!params) return false;
    for (UINT i = 0; i < params->Count; ++i) {
        const EncoderParameter &p = params->Parameter[i];
        if (p.Guid != EncoderSaveFlag || p.Type != EncoderParameterValueTypeLong || p.NumberOfValues < 1 ||
            !p.Value)
            continue;
        *value = *static_cast<const ULONG *>(p.Value);
        return true;
    }
    return false;
}

// Adds an image's active frame, at full size, to a multi-frame save.
// The writers of animations and documents carry no profile: their frames
// and pages are written in sRGB.
void FramesInSrgb(ImageObject *image) {
    image->keepColours = false;
    PixelsToSrgb(image);
}

Status AddFrame(ImageObject::AnimationSave &save, ImageObject *frame) {
    FramesInSrgb(frame);
    Surface *pixels = nullptr;
    Status status = ImagePixelsFull(frame, &pixels);
    if (status != Ok) return status;
    try {
        save.writer->SetResolution(frame->dpiX, frame->dpiY);
        return StatusOf(save.writer->Add(*pixels, ActiveFrameDelay(*frame)));
    } catch (...) {
        return OutOfMemory;
    }
}

// Adds an image's selected page, at full size, to a save of pages, in the
// compression its file gave it.
Status AddPage(ImageObject::AnimationSave &save, ImageObject *page) {
    FramesInSrgb(page);
    Surface *pixels = nullptr;
    Status status = ImagePixelsFull(page, &pixels);
    if (status != Ok) return status;
    try {
        int compression = 0;
        ImageInfo info;
        if (!page->decoder || !page->decoder->DecodePage(page->activeFrame, &info, &compression, nullptr).ok())
            compression = 0;
        return StatusOf(save.pages->Add(*pixels, page->dpiX, page->dpiY, compression));
    } catch (...) {
        return OutOfMemory;
    }
}

// Writes a file as its bytes come, through a buffer. A file that is not
// complete when the sink is closed or destroyed is removed: a partial file
// is no file.
class FileSink final : public ByteSink {
  public:
    FileSink() = default;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;
    ~FileSink() override { Abandon(); }

    Status Open(const Destination &to) {
        buffer_.reset(new (std::nothrow) uint8_t[kBuffer]);
        if (!buffer_) return OutOfMemory;
        if (to.stream) {
            // The caller's stream: written from where it stands.
            ULARGE_INTEGER at{};
            if (to.stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &at) != S_OK) return Win32Error;
            stream_ = to.stream;
            start_ = at.QuadPart;
            return Ok;
        }
        // A file named by the caller is created or emptied, never reached
        // through a symbolic link.
        do {
            fd_ = ::open(to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return errno == EACCES ? AccessDenied : Win32Error;
        path_ = to.path;
        return Ok;
    }

    bool Write(const uint8_t *data, size_t n) override {
        if (!Opened() || failed_) return false;
        if (used_ + n > kBuffer) {
            if (!Flush()) return false;
            if (n >= kBuffer) return WriteAll(data, n);
        }
        std::memcpy(buffer_.get() + used_, data, n);
        used_ += n;
        return true;
    }

    // Completes the file; on any failure it is removed.
    Status Close() {
        if (!Opened()) return Win32Error;
        bool ok = !failed_ && Flush();
        if (stream_) {
            if (ok && placedEnd_ > 0)
                ok = stream_->Seek(LARGE_INTEGER{int64_t(start_ + placedEnd_)}, STREAM_SEEK_SET, nullptr) == S_OK;
            stream_ = nullptr;
            return ok ? Ok : Win32Error;
        }
        if (::close(fd_) != 0 && errno != EINTR) ok = false;
        fd_ = -1;
        if (!ok) {
            ::unlink(path_.c_str());
            return Win32Error;
        }
        return Ok;
    }

    // Empties the file, to be written again from its start.
    bool Rewind() override {
        if (!Opened() || failed_) return false;
        used_ = 0;
        placedEnd_ = 0;
        if (stream_ ? !Truncate() : ::lseek(fd_, 0, SEEK_SET) != 0 || ::ftruncate(fd_, 0) != 0) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // Writes at an offset of the file, past what the buffer holds; a
    // caller's stream is left at the end of what was written.
    bool WriteAt(uint64_t offset, const uint8_t *data, size_t n) override {
        if (!Opened() || failed_ || !Flush() || offset > uint64_t(INT64_MAX) - start_ - n) return false;
        if (stream_) {
            placedEnd_ = std::max(placedEnd_, offset + n);
            if (stream_->Seek(LARGE_INTEGER{int64_t(start_ + offset)}, STREAM_SEEK_SET, nullptr) != S_OK) {
                failed_ = true;
                return false;
            }
            return WriteAll(data, n);
        }
        while (n > 0) {
            const ssize_t w = ::pwrite(fd_, data, n, off_t(offset));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed_ = true;
                return false;
            }
            data += w;
            offset += uint64_t(w);
            n -= size_t(w);
        }
        return true;
    }

    // Drops the file (an encode that failed).
    void Abandon() {
        if (stream_) {
            Truncate();
            stream_ = nullptr;
        }
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }

  private:
    static constexpr size_t kBuffer = size_t(256) << 10;

    bool Opened() const { return fd_ >= 0 || stream_; }

    // Back to where the stream stood when the save began, with nothing after.
    bool Truncate() {
        return stream_->Seek(LARGE_INTEGER{int64_t(start_)}, STREAM_SEEK_SET, nullptr) == S_OK &&
               stream_->SetSize(ULARGE_INTEGER{start_}) == S_OK;
    }

    bool Flush() {
        const bool ok = WriteAll(buffer_.get(), used_);
        used_ = 0;
        return ok;
    }

    bool WriteAll(const uint8_t *p, size_t left) {
        while (stream_ && left > 0) {
            const ULONG n = ULONG(std::min<size_t>(left, size_t(1) << 30));
            ULONG written = 0;
            if (stream_->Write(p, n, &written) != S_OK || written == 0 || written > n) {
                failed_ = true;
                return false;
            }
            p += written;
            left -= written;
        }
        while (left > 0) {
            const ssize_t w = ::write(fd_, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed_ = true;
                return false;
            }
            p += w;
            left -= size_t(w);
        }
        return true;
    }

    int fd_ = -1;
    std::string path_;
    IStream *stream_ = nullptr;
    uint64_t start_ = 0;
    uint64_t placedEnd_ = 0;  // the end of what WriteAt placed, from start_
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    bool failed_ = false;
};

Status WriteFile(const Destination &to, const std::vector<uint8_t> &bytes) {
    FileSink sink;
    const Status status = sink.Open(to);
    if (status != Ok) return status;
    if (!sink.Write(bytes.data(), bytes.size())) return Win32Error;
    return sink.Close();
}

// An image's rows as ImageRows gives them, able to start over: a rewind
// opens them again from the file (an encoder that met a translucent pixel
// late, whose file needs an alpha channel from its header on).
class ImageRowsAgain final : public RowSource {
  public:
    explicit ImageRowsAgain(ImageObject *image) : image_(image) {}

    Status Open() {
        rows_.reset();
        Status status;
        try {
            status = ImageRows(image_, &rows_);  // copies the drawings that wait
        } catch (...) {
            status = OutOfMemory;
        }
        if (status != Ok) return status;
        width_ = rows_->Width();
        height_ = rows_->Height();
        format_ = rows_->Format();
        return Ok;
    }
    bool Streams() const override { return rows_ && rows_->Streams(); }
    codec::Result ReadRows(const Surface **strip, int *got) override {
        if (!rows_) return codec::Code::BadHeader;
        return rows_->Next(strip, got);
    }
    codec::Result RewindRows() override {
        const int width = width_, height = height_;
        const PixelLayout format = format_;
        const Status status = Open();
        if (status == OutOfMemory) return codec::Code::NoMemory;
        if (status != Ok) return codec::Code::Io;
        return width_ == width && height_ == height && format_ == format ? codec::Code::Ok : codec::Code::BadHeader;
    }

  private:
    ImageObject *image_;
    std::unique_ptr<RowSource> rows_;
};

// Writes the file as `encode` makes it. *unsupported (when given) is set
// when the encoder would not write this way, before any byte: the caller
// then encodes the whole image instead.
template <class Encode>
Status SaveStreamed(const Destination &to, const Encode &encode, bool *unsupported = nullptr) {
    FileSink sink;
    Status status = sink.Open(to);
    if (status != Ok) return status;
    codec::Result result;
    try {
        result = encode(sink);
    } catch (...) {
        result = codec::Code::NoMemory;
    }
    if (unsupported) *unsupported = result == codec::Code::Unsupported;
    if (!result.ok()) return StatusOf(result);  // the sink removes the file
    return sink.Close();
}

// Saves the image from its picture held at its own depth, turned as it
// shows; false (nothing left at the target) when the file's decoder can't
// hold it so or the encoder writes these rows only whole: the caller then
// decodes the pixels.
bool SavePacked(ImageObject *object, const codec::Encoder &encoder, codec::Metadata &written,
                const EncodeOptions &options, const Destination &path, Status *status) {
    std::unique_ptr<codec::PackedPicture> picture(new (std::nothrow) codec::PackedPicture);
    if (!picture) return false;
    ChooseColours(object, Colours::Own);
    const codec::Result decoded = object->decoder->DecodePacked(picture.get());
    TakeChosenColours(object);
    const ImageInfo &info = object->Info();
    if (!decoded.delivered() || picture->empty() || picture->width != info.width || picture->height != info.height)
        return false;
    const int code = ComposeRotateFlip(UprightCode(info.orientation), std::max(object->pendingTurn, 0));
    std::unique_ptr<RowSource> rows;
    if (!codec::OpenPackedRows(*picture, code, &rows).ok() || WithPendingDraws(*object, &rows) != Ok) return false;
    written.icc = object->profile;
    bool wholeOnly = false;
    *status = SaveStreamed(
        path, [&](ByteSink &sink) { return encoder.WriteRows(*rows, options, sink); }, &wholeOnly);
    return !wholeOnly;
}

// The roads a save can take, tried in this order; each but the last may
// decline (before any byte is written) and leave the save to the next.
enum class Road : uint8_t {
    TurnedBlocks,  // the file's coded blocks turned as they are
    Planes,        // the file's coded samples re-encoded in its own format
    FileRows,      // the file's rows from decoder to encoder, drawings made on them
    PackedRows,    // the picture held at its own depth, written out by rows
    Pixels,        // the whole image decoded (or made) and encoded: always
};

struct Roads {
    unsigned mask = 1u << unsigned(Road::Pixels);
    bool Has(Road road) const { return mask & (1u << unsigned(road)); }
    void Add(Road road) { mask |= 1u << unsigned(road); }
};

// The roads open to a save of this image in `format` by `encoder`: what the
// image holds, what its decoder and the encoder can do.
Roads ChooseRoads(const ImageObject &image, const GUID &format, const codec::Encoder &encoder,
                  const EncodeOptions &options) {
    Roads roads;
    const codec::Capabilities *can = image.decoder ? &image.decoder->Can() : nullptr;
    if (!can) return roads;
    const bool ownFormat = format == image.rawFormat;
    const bool fileOnly = FileHoldsPixels(image);
    if (ownFormat && can->losslessTurn && image.held == Held::HeaderOnly && image.pendingTurn >= 0 &&
        !options.hasQuality && image.HoldsFile() && !image.metadataChanged)
        roads.Add(Road::TurnedBlocks);
    if (ownFormat && can->planes && fileOnly) roads.Add(Road::Planes);
    if (encoder.Can().rows && DrawingsCanWait(image)) roads.Add(Road::FileRows);
    if (encoder.Can().rows && can->packed &&
        (fileOnly || (image.held == Held::RowsPending && DrawingsCanWait(image))))
        roads.Add(Road::PackedRows);
    return roads;
}

// One save, to a stream or a named file.
GpStatus Save(ImageObject *object, const Destination &path, const CLSID *clsidEncoder,
              const EncoderParameters *encoderParams) {
    const Format *listed = FindEncoderClsid(*clsidEncoder);
    if (!listed) return FileNotFound;
    const GUID format = listed->id;
    EncodeOptions options;
    Status status = ParseParameters(encoderParams,
                                    format == kFormatJPEG || format == kFormatWEBP || format == kFormatAVIF ||
                                        format == kFormatJXL,
                                    &options);
    if (status != Ok) return status;
    const codec::Encoder *encoder = listed->codec->Writer();
    if (!encoder) return NotImplemented;
    options.dpiX = object->dpiX;
    options.dpiY = object->dpiY;
    options.lossyOrigin = LossyOrigin(*object);
    // Colours: a format that carries a profile gets the file's own values
    // and the profile they are in; any other gets them in sRGB.
    object->keepColours = encoder->Can().profile;
    if (!object->keepColours) PixelsToSrgb(object);
    // A save of an image loaded from a file keeps what the file held beside
    // its pixels, edited for the picture written: upright, at its size, no
    // embedded preview. A bitmap made in memory holds only what was set on
    // it as property items. The profile is the one the pixels written are
    // in, which each road below sets as it takes them.
    codec::Metadata written;
    ReadMetadata(object);
    if (!object->metadata.empty()) {
        try {
            written = codec::PrepareForSave(object->metadata, {uint32_t(object->Width()), uint32_t(object->Height())});
        } catch (...) {
            return OutOfMemory;
        }
        written.icc.clear();
    }
    options.metadata = &written;
    auto withProfile = [&]() -> const EncodeOptions & {
        written.icc = object->profile;
        return options;
    };

    ULONG flag = 0;
    if (SaveFlagOf(encoderParams, &flag) && flag == EncoderValueMultiFrame) {
        // The first frame of a file of several: written when the save is
        // flushed (GdipSaveAdd), once every frame has been added. A
        // document's pages go to a writer of pages, an animation's frames
        // to a writer of animations; neither is made into the other.
        const bool pages = object->decoder && !object->decoder->Can().animation;
        if (pages ? !encoder->Can().pages : !encoder->Can().animation) return NotImplemented;
        object->animationSave.reset();
        const FrameTable *frames = nullptr;
        const int loopCount = ImageFrames(object, &frames) == Ok ? frames->loopCount : -1;
        std::unique_ptr<ImageObject::AnimationSave> save(new (std::nothrow) ImageObject::AnimationSave);
        if (!save) return OutOfMemory;
        try {
            save->to = path;
            if (path.stream) path.stream->AddRef();
            status = StatusOf(pages ? encoder->StartPages(&save->pages) : encoder->StartAnimation(loopCount, &save->writer, options));
        } catch (...) {
            status = OutOfMemory;
        }
        if (status != Ok) return status;
        if (pages ? !save->pages : !save->writer) return OutOfMemory;
        // Frames and pages are written in sRGB (FramesInSrgb): the blocks
        // go with them, the profile does not.
        written.icc.clear();
        status = StatusOf(pages ? save->pages->SetMetadata(written) : save->writer->SetMetadata(written));
        if (status != Ok) return status;
        status = pages ? AddPage(*save, object) : AddFrame(*save, object);
        if (status != Ok) return status;
        object->animationSave = std::move(save);
        return Ok;
    }

    const Roads roads = ChooseRoads(*object, format, *encoder, options);

    // A photograph turned but not decoded, saved in its own format at the
    // default quality: its coded blocks are turned instead, which loses
    // nothing. When the turn can't be done that way the pixels are decoded
    // below. The turn carries the file's own metadata: not once a block was
    // set or removed.
    if (roads.Has(Road::TurnedBlocks)) {
        std::vector<uint8_t> turned;
        const int code = ComposeRotateFlip(UprightCode(object->Info().orientation), object->pendingTurn);
        if (object->decoder->TurnLosslessly(code, object->dpiX, object->dpiY, &turned).ok())
            return WriteFile(path, turned);
    }

    // A JPEG saved as JPEG XL while its pixels are still only in its file
    // and nothing turns them: its coded blocks are recompressed, losing
    // nothing, so that the JPEG file itself can be restored from it
    // (libjxl keeps what it needs of its markers). When libjxl can't carry
    // the file so, its pixels are encoded below.
    if (format == kFormatJXL && object->rawFormat == kFormatJPEG && object->pendingTurn < 0 && !options.hasQuality &&
        FileHoldsPixels(*object)) {
        const uint8_t *file = nullptr;
        size_t size = 0;
        std::vector<uint8_t> recompressed;
        const ImageInfo &info = object->Info();
        if (object->decoder->FileBytes(&file, &size).ok() &&
            codec::RecompressJpegToJxl(file, size, uint64_t(info.width) * uint64_t(info.height), &recompressed).ok())
            return WriteFile(path, recompressed);
    }

    // A photograph saved in its own format while its pixels are still only
    // in its file goes through its coded planes (a JPEG's Y, Cb and Cr)
    // where they suit, turned upright and by the turn asked for on the
    // way: no colour conversion, no chroma resampling, and the memory of a
    // band of rows (of the planes whole for a turn that moves rows).
    if (roads.Has(Road::Planes)) {
        const int code = ComposeRotateFlip(UprightCode(object->Info().orientation), std::max(object->pendingTurn, 0));
        std::unique_ptr<lumetta::codec::JpegPlanes> planes;
        // The planes keep the file's values: its profile goes with them.
        written.icc = FileProfile(object);
        if (object->decoder->OpenPlanes(code, options, &planes).ok())
            return SaveStreamed(path, [&](ByteSink &sink) { return planes->Write(sink); });
    }

    // An image whose pixels are still only in its file goes from decoder
    // to encoder a strip of rows at a time, where both codecs can: memory
    // stays that of a few rows whatever the image's size. Rows that come
    // from one decode of the whole picture (an interlaced file's) gain
    // nothing by it: that picture goes the ways below.
    if (roads.Has(Road::FileRows)) {
        ImageRowsAgain rows(object);
        if (rows.Open() == Ok && rows.Streams()) {
            bool wholeOnly = false;  // this encoder writes these rows only whole
            status = SaveStreamed(
                path, [&](ByteSink &sink) { return encoder->WriteRows(rows, withProfile(), sink); }, &wholeOnly);
            if (!wholeOnly) return status;
        }
    }

    // A picture that must be held whole before its first row can be
    // written (a turn that moves rows, an interlaced file's passes) is held
    // at its own sample depth where its codec can (palette indices and grey
    // levels: a bilevel picture in a 32nd of its 32-bit pixels) and written
    // out by rows from there, turned on the way.
    // Drawings that wait for the rows are made on them as they pass.
    if (roads.Has(Road::PackedRows) && SavePacked(object, *encoder, written, options, path, &status)) return status;

    // Every encoder reads each of the four pixel formats itself (a
    // premultiplied surface is converted a row or a pixel at a time), so
    // the pixels are passed as they are, without a second full-size copy.
    Surface *pixels = nullptr;
    status = ImagePixelsFull(object, &pixels);
    if (status != Ok) return status;
    std::vector<uint8_t> bytes;
    status = StatusOf(encoder->Encode(*pixels, withProfile(), &bytes));
    if (status != Ok) return status;
    if (bytes.empty()) return GenericError;
    return WriteFile(path, bytes);
}

}  // namespace

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipSaveImageToFile(GpImage *image, GDIPCONST WCHAR *filename,
                                        GDIPCONST CLSID *clsidEncoder,
                                        GDIPCONST EncoderParameters *encoderParams) {
    ImageObject *object = AsImage(image);
    if (!object || !filename || !clsidEncoder) return InvalidParameter;
    Destination to;
    if (!Utf16ToPathBytes(filename, &to.path) || to.path.empty()) return InvalidParameter;
    return Save(object, to, clsidEncoder, encoderParams);
}

GpStatus WINGDIPAPI GdipSaveImageToStream(GpImage *image, IStream *stream, GDIPCONST CLSID *clsidEncoder,
                                          GDIPCONST EncoderParameters *encoderParams) {
    ImageObject *object = AsImage(image);
    if (!object || !stream || !clsidEncoder) return InvalidParameter;
    Destination to;
    to.stream = stream;
    return Save(object, to, clsidEncoder, encoderParams);
}

GpStatus WINGDIPAPI GdipSaveAddImage(GpImage *image, GpImage *newImage, GDIPCONST EncoderParameters *encoderParams) {
    ImageObject *object = AsImage(image);
    ImageObject *frame = AsImage(newImage);
    ULONG flag = 0;
    if (!object || !frame || !SaveFlagOf(encoderParams, &flag)) return InvalidParameter;
    if (!object->animationSave) return WrongState;
    const bool pages = object->animationSave->pages != nullptr;
    if (flag != (pages ? EncoderValueFrameDimensionPage : EncoderValueFrameDimensionTime)) return NotImplemented;
    Status status = pages ? AddPage(*object->animationSave, frame) : AddFrame(*object->animationSave, frame);
    if (status != Ok) object->animationSave.reset();
    return status;
}

GpStatus WINGDIPAPI GdipSaveAdd(GpImage *image, GDIPCONST EncoderParameters *encoderParams) {
    ImageObject *object = AsImage(image);
    ULONG flag = 0;
    if (!object || !SaveFlagOf(encoderParams, &flag)) return InvalidParameter;
    if (!object->animationSave) return WrongState;
    if (flag == EncoderValueFrameDimensionTime || flag == EncoderValueFrameDimensionPage)
        return GdipSaveAddImage(image, image, encoderParams);
    if (flag != EncoderValueFlush) return NotImplemented;
    std::unique_ptr<ImageObject::AnimationSave> save = std::move(object->animationSave);
    std::vector<uint8_t> bytes;
    Status status;
    try {
        status = StatusOf(save->pages ? save->pages->Finish(&bytes) : save->writer->Finish(&bytes));
    } catch (...) {
        status = OutOfMemory;
    }
    if (status != Ok) return status;
    if (bytes.empty()) return GenericError;
    return WriteFile(save->to, bytes);
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
