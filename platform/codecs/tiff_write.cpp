// The TIFF writers: a file of one image, from a surface or from rows as
// they come, in LZW with a horizontal predictor, RGB for opaque images and
// RGB with unassociated alpha otherwise; and a document of pages, a
// directory a page. All write their lines through WriteRows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs.h"
#include "tiff.h"

namespace lumetta::codec::tiff {

using enum Code;

namespace {

// Encoding, into a growable buffer or a sink that places the bytes
// where libtiff asks (its directory goes after the strips, and the header
// is written again to point at it).
struct Writer {
    std::vector<uint8_t> *buf = nullptr;
    ByteSink *sink = nullptr;
    uint64_t pos = 0;
    uint64_t size = 0;  // of what the sink holds
};

tmsize_t WriteProc(thandle_t h, void *data, tmsize_t n) {
    Writer *w = static_cast<Writer *>(h);
    if (n < 0) return -1;
    const uint64_t end = w->pos + uint64_t(n);
    if (end > 0xFFFFFFFFu) return -1;  // classic TIFF offsets are 32-bit
    if (w->sink) {
        if (n > 0 && !w->sink->WriteAt(w->pos, static_cast<const uint8_t *>(data), size_t(n))) return -1;
        w->pos = end;
        w->size = std::max(w->size, end);
        return n;
    }
    if (end > w->buf->size()) {
        try {
            w->buf->resize(size_t(end));
        } catch (...) {
            return -1;
        }
    }
    std::memcpy(w->buf->data() + w->pos, data, size_t(n));
    w->pos = end;
    return n;
}

// What a sink holds is not read back; a new file's write needs none of it.
tmsize_t WriterReadProc(thandle_t h, void *data, tmsize_t n) {
    Writer *w = static_cast<Writer *>(h);
    if (w->sink || n <= 0 || w->pos >= w->buf->size()) return 0;
    const size_t count = std::min<uint64_t>(uint64_t(n), w->buf->size() - w->pos);
    std::memcpy(data, w->buf->data() + w->pos, count);
    w->pos += count;
    return tmsize_t(count);
}

toff_t WriterSizeProc(thandle_t h) {
    const Writer *w = static_cast<Writer *>(h);
    return w->sink ? w->size : w->buf->size();
}

toff_t WriterSeekProc(thandle_t h, toff_t off, int whence) {
    Writer *w = static_cast<Writer *>(h);
    return SeekTo(&w->pos, WriterSizeProc(h), off, whence);
}

// The fields of a directory of 8-bit RGB (RGBA with unassociated alpha when
// `alpha`) in strips, in `compression` (with the horizontal predictor where
// it takes one), at the resolution given (96 dpi when it is none).
void SetRgbFields(TIFF *t, int width, int height, bool alpha, float dpiX, float dpiY, uint16_t compression) {
    Api().SetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    Api().SetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
    Api().SetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    Api().SetField(t, TIFFTAG_SAMPLESPERPIXEL, alpha ? 4 : 3);
    Api().SetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    Api().SetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    Api().SetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    Api().SetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS)
        Api().SetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        Api().SetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    auto sane = [](float dpi) { return std::isfinite(dpi) && dpi > 0.0f ? dpi : 96.0f; };
    Api().SetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    Api().SetField(t, TIFFTAG_XRESOLUTION, double(sane(dpiX)));
    Api().SetField(t, TIFFTAG_YRESOLUTION, double(sane(dpiY)));
    Api().SetField(t, TIFFTAG_ROWSPERSTRIP, Api().DefaultStripSize(t, 0));
}

// The metadata's fields in the directory `t` is at, and its EXIF and GPS
// directories written at the end of what the writer holds so far (libtiff
// puts the strips and its own directory after whatever the file holds),
// with the directory pointing to them.
void PutMetadata(TIFF *t, Writer *w, const Metadata &m, bool bigEndian) {
    SetTiffMetadata(t, m);
    const uint64_t size = WriterSizeProc(w);
    const PlacedDirectories placed = PlaceExifDirectories(m, size + (size & 1), bigEndian);
    if (placed.bytes.empty()) return;
    static uint8_t pad = 0;
    w->pos = size;
    if ((size & 1) && WriteProc(w, &pad, 1) != 1) return;
    if (WriteProc(w, const_cast<uint8_t *>(placed.bytes.data()), tmsize_t(placed.bytes.size())) !=
        tmsize_t(placed.bytes.size()))
        return;
    if (placed.exif) Api().SetField(t, TIFFTAG_EXIFIFD, uint64_t(placed.exif));
    if (placed.gps) Api().SetField(t, TIFFTAG_GPSIFD, uint64_t(placed.gps));
}

// The mode a file is opened in: in the byte order of the EXIF block it
// will hold, whose directories are copied as they are.
const char *WriteMode(const Metadata *m) { return m && ExifIsBigEndian(*m) ? "wb" : "wl"; }

// A row of pixels as R, G, B (and A) bytes, alpha straight.
void PackRgbRow(const uint32_t *src, int width, bool alpha, bool premultiplied, uint8_t *dst) {
    const int samples = alpha ? 4 : 3;
    for (int x = 0; x < width; ++x, dst += samples) {
        const uint32_t v = alpha && premultiplied ? UnpremultiplyPixel(src[x]) : src[x];
        dst[0] = uint8_t(v >> 16);
        dst[1] = uint8_t(v >> 8);
        dst[2] = uint8_t(v);
        if (alpha) dst[3] = uint8_t(v >> 24);
    }
}

// The one row writer: writes the rows `next(y)` hands out (each a row of
// the image, in `format`) into the directory `t` is at, whose fields are
// set; a failed line write fails with `failed`. With `alpha` unset, stops
// at the first translucent pixel of a row that may have one and sets
// *translucent.
template <class NextRow>
Result WriteRows(TIFF *t, int width, int height, PixelLayout format, bool alpha, NextRow next, bool *translucent,
                 Result failed) {
    const bool premultiplied = format == PixelLayout::Premultiplied;
    const bool opaque = LayoutOpaque(format);
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[size_t(width) * (alpha ? 4 : 3)]);
    if (!line) return NoMemory;
    for (int y = 0; y < height; ++y) {
        const uint32_t *src = nullptr;
        Result s = next(y, &src);
        if (s != Ok) return s;
        if (!alpha && !opaque) {
            uint32_t all = 0xFF000000u;
            for (int x = 0; x < width; ++x) all &= src[x];
            if (all != 0xFF000000u) {
                *translucent = true;
                return Ok;
            }
        }
        PackRgbRow(src, width, alpha, premultiplied, line.get());
        if (Api().WriteScanline(t, line.get(), uint32_t(y), 0) < 0) return failed;
    }
    return Ok;
}

// The rows of a surface in memory, for WriteRows.
auto RowsOf(const Surface &pixels) {
    return [&pixels](int y, const uint32_t **row) {
        *row = pixels.row(y);
        return Result(Ok);
    };
}

// A file of one LZW strip directory, its rows from `next` (see WriteRows).
template <class NextRow>
Result WriteTiff(Writer *writer, int width, int height, PixelLayout format, bool alpha, float dpiX, float dpiY,
                 const Metadata *metadata, NextRow next, bool *translucent) {
    auto opts = QuietOptions();
    if (!opts) return LoadLibtiff() ? NoMemory : BadHeader;
    TiffPtr tif(Api().ClientOpenExt("tiff", WriteMode(metadata), writer, WriterReadProc, WriteProc, WriterSeekProc,
                                    CloseProc, WriterSizeProc, NoMapProc, UnmapProc, opts.get()));
    if (!tif) return writer->sink ? Unsupported : BadHeader;
    TIFF *t = tif.get();
    SetRgbFields(t, width, height, alpha, dpiX, dpiY, COMPRESSION_LZW);
    if (metadata) PutMetadata(t, writer, *metadata, ExifIsBigEndian(*metadata));
    const Result failed = writer->sink ? Io : BadHeader;
    bool stopped = false;
    Result s = WriteRows(t, width, height, format, alpha, next, &stopped, failed);
    if (stopped) *translucent = true;
    if (s != Ok || stopped) return s;
    if (!Api().Flush(t)) return failed;
    return Ok;
}

}  // namespace

Result EncodeTiff(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
                  std::vector<uint8_t> *out) {
    if (!out || pixels.empty() || !SizeAllowed(pixels.width, pixels.height)) return BadCall;
    std::vector<uint8_t> file;
    Writer writer;
    writer.buf = &file;
    bool translucent = false;
    Result s = WriteTiff(&writer, pixels.width, pixels.height, pixels.format, SurfaceHasTranslucency(pixels), dpiX,
                         dpiY, options.metadata, RowsOf(pixels), &translucent);
    if (s != Ok) return s;
    *out = std::move(file);
    return Ok;
}

// The rows as they come, through a sink that places bytes: written as RGB
// until a translucent pixel shows, then again from the top with alpha (the
// file a whole encode writes).
Result EncodeTiffRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out) {
    if (!SizeAllowed(rows.Width(), rows.Height())) return BadCall;
    const int width = rows.Width(), height = rows.Height();
    auto once = [&](bool alpha, bool *translucent) {
        Writer writer;
        writer.sink = &out;
        const Surface *strip = nullptr;
        int got = 0, at = 0;
        return WriteTiff(&writer, width, height, rows.Format(), alpha, dpiX, dpiY, options.metadata,
                         [&](int, const uint32_t **row) {
                             if (at == got) {
                                 Result s = rows.Next(&strip, &got);
                                 if (s != Ok) return s;
                                 at = 0;
                             }
                             *row = strip->row(at++);
                             return Result(Ok);
                         },
                         translucent);
    };
    bool translucent = false;
    Result s = once(false, &translucent);
    if (s != Ok || !translucent) return s;
    s = rows.Rewind();
    if (s != Ok) return s;
    if (!out.Rewind()) return Io;
    return once(true, &translucent);
}

namespace {


// The compressions a page is written in as it was: those that keep every
// pixel and that this libtiff writes; any other page is written with LZW.
uint16_t WritableCompression(int compression) {
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_LZMA:
        case COMPRESSION_ZSTD:
            if (Api().IsCODECConfigured(uint16_t(compression))) return uint16_t(compression);
            return COMPRESSION_LZW;
        default:
            return COMPRESSION_LZW;
    }
}

// A document of pages as one TIFF: a directory a page, RGB, or RGB with
// unassociated alpha for a page with a translucent pixel.
class TiffPages final : public PageWriter {
  public:
    Result SetMetadata(const Metadata &metadata) override {
        try {
            metadata_ = metadata;
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
        return Ok;
    }

    Result Add(const Surface &page, float dpiX, float dpiY, int compression) override {
        if (page.empty() || !SizeAllowed(page.width, page.height)) return BadCall;
        if (!tif_) {
            auto opts = QuietOptions();
            if (!opts) return LoadLibtiff() ? NoMemory : BadHeader;
            writer_.buf = &file_;
            tif_.reset(Api().ClientOpenExt("tiff", WriteMode(&metadata_), &writer_, WriterReadProc, WriteProc,
                                           WriterSeekProc, CloseProc, WriterSizeProc, NoMapProc, UnmapProc,
                                           opts.get()));
            if (!tif_) return BadHeader;
        }
        TIFF *t = tif_.get();
        const bool alpha = SurfaceHasTranslucency(page);
        SetRgbFields(t, page.width, page.height, alpha, dpiX, dpiY, WritableCompression(compression));
        PutMetadata(t, &writer_, metadata_, ExifIsBigEndian(metadata_));
        bool translucent = false;
        Result s = WriteRows(t, page.width, page.height, page.format, alpha, RowsOf(page), &translucent, BadHeader);
        if (s != Ok) return s;
        return Api().WriteDirectory(t) ? Result(Ok) : Result(BadHeader);
    }

    Result Finish(std::vector<uint8_t> *out) override {
        if (!tif_) return BadCall;  // no page added
        tif_.reset();  // closes the file
        if (file_.empty()) return BadHeader;
        *out = std::move(file_);
        return Ok;
    }

  private:
    Metadata metadata_;  // written into every page's directory
    std::vector<uint8_t> file_;
    Writer writer_;
    TiffPtr tif_;
};

}  // namespace

Result StartTiffPages(std::unique_ptr<PageWriter> *out) {
    out->reset(new (std::nothrow) TiffPages);
    return *out ? Result(Ok) : Result(NoMemory);
}

}  // namespace lumetta::codec::tiff
