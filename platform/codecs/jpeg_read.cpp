// JPEG reading over libjpeg-turbo: the header read, the row reader and
// the whole decode that is its rows in one strip, and the codec's objects
// (the encoder is in jpeg_write.cpp).
//
// Header reads pull the file in growing chunks until libjpeg reaches the
// first scan; decoding pulls it through one small buffer with positional
// reads (the file is never held whole) and writes libjpeg's output rows
// straight into the strip. libjpeg reports fatal errors through a longjmp:
// each function that calls it sets its own jump point and keeps every piece
// of state that must survive the jump in a plain struct owned by its caller,
// so no object with a destructor lives across the jump.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codec/jpeg_planes.h"
#include "codecs.h"
#include "declared_size.h"
#include "jpeg_libjpeg.h"
#include "jpeg_metadata.h"
#include "jpeg_progressive.h"
#include "jpeg_write.h"
#include "missing_rows.h"
#include "color.h"
#include "exif.h"

namespace lumetta::codec {

using enum Code;

namespace {

using namespace libjpeg;

// ---- Header.

// The facts of a header libjpeg has read into *out (an ImageInfo).
Result TakeHeader(j_decompress_ptr cinfo, const Budget &, void *out) {
    const jpeg_decompress_struct &c = *cinfo;
    ImageInfo &info = *static_cast<ImageInfo *>(out);
    info.width = int(c.image_width);
    info.height = int(c.image_height);
    info.hasAlpha = false;
    
    ExifInfo exif;
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && ParseExif(m->data, m->data_length, &exif)) break;
    info.orientation = exif.orientation;

    // Resolution: JFIF's density when it has a unit (1 dots per inch,
    // 2 dots per centimetre), else EXIF's, else 96.
    if (c.saw_JFIF_marker && (c.density_unit == 1 || c.density_unit == 2) && c.X_density > 0 && c.Y_density > 0) {
        const float perInch = c.density_unit == 2 ? 2.54f : 1.0f;
        info.dpiX = float(c.X_density) * perInch;
        info.dpiY = float(c.Y_density) * perInch;
    } else if (exif.hasResolution) {
        info.dpiX = exif.dpiX;
        info.dpiY = exif.dpiY;
    } else {
        info.dpiX = info.dpiY = 96.0f;
    }
    return Ok;
}

bool Probe(const uint8_t *head, size_t n) { return n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF; }

Result ReadHeader(ByteSource &src, ImageInfo *info) {
    if (!info) return BadHeader;
    HeaderState st;
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    ImageInfo read;
    Result status = ReadHeaderWith(&st, src, JPEG_APP0 + 1, TakeHeader, &read);
    if (status == Ok) *info = read;
    return status;
}

// ---- Decoding.
//
// Three steps, each in its own function with its own jump point: start
// (header, scaling, the scans of a multi-scan file within its budget),
// rows (a batch at a time) and finish, after the start-up every decoding
// road shares (StartDecompress). The row reader runs them as its rows are
// asked for; a whole decode is the row reader's rows in one strip.

struct DecodeState : Decompressor {
    int rowsDone;    // output rows delivered
    bool cmyk;       // rows hold C, M, Y, K (converted after decoding)
    bool inverted;   // ... stored as 255 - ink
    JOCTET *icc;     // embedded profile (malloc'd by libjpeg), or null
    unsigned iccSize;
};

// The first output row with no data behind it (output_height: none).
int FirstMissingRow(const DecodeState &st) {
    j_decompress_ptr c = const_cast<j_decompress_ptr>(&st.cinfo);
    return int(FirstMissingRow(c, st.source, st.cinfo.buffered_image ? &st.reach : nullptr));
}

Result StartWithLibjpeg(DecodeState *st, ByteSource &src, int shrink) {
    Budget budget;
    const Result status = StartDecompress(st, src, &budget);
    if (status != Ok) return status;
    jpeg_decompress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) return FailedDecompress(&c, st->err, &st->live);
    if (!Decodable(&c)) {
        jpeg_destroy_decompress(&c);
        st->live = false;
        return Unsupported;
    }

    if (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
        // Four bytes of C, M, Y, K fill exactly one pixel of the surface.
        c.out_color_space = JCS_CMYK;
        st->cmyk = true;
        st->inverted = c.saw_Adobe_marker;
    } else {
        c.out_color_space = JCS_EXT_BGRA;  // the fourth byte is set to 255
    }
    c.scale_num = 1;
    c.scale_denom = unsigned(shrink);
    // The accurate integer transform: with libjpeg-turbo's SIMD code it is
    // about as fast as the fast one, and at 1/2 to 1/8 scale the scaled
    // transforms are used whichever is asked for.
    c.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&c);

    if (!jpeg_read_icc_profile(&c, &st->icc, &st->iccSize)) {
        st->icc = nullptr;
        st->iccSize = 0;
    }
    // A multi-scan file is read scan by scan within its budget, before the
    // surface is allocated; the picture is that of the last scan read.
    c.buffered_image = jpeg_has_multiple_scans(&c);
    jpeg_start_decompress(&c);
    if (c.buffered_image) {
        // At one pixel a block for every component (1/8 of a file without
        // subsampled components) only DC coefficients are used.
        bool dcOnly = c.progressive_mode;
        for (int i = 0; i < c.num_components; ++i) dcOnly = dcOnly && c.comp_info[i].DCT_scaled_size == 1;
        jpeg_start_output(&c, ReadScansWithinBudget(&c, st->source, budget, dcOnly, &st->reach));
    }
    return Ok;
}

// Narrows the decode to the columns [x, x + width) and moves past the rows
// above row y, less a margin: the pixels near the edges of a cropped
// decode are not those of the whole one, as a subsampled colour is
// upsampled from one side only there and the smoothing of blocks whose
// coefficients the file left out reads two blocks on each side. So two
// blocks of the largest component (and a pixel) more on each side are
// asked for. libjpeg widens the columns to whole blocks: *left receives
// the first column of the rows it will deliver, *columns how many, *top
// the first row. A fatal error destroys libjpeg's state.
Result CropWithLibjpeg(DecodeState *st, int x, int y, int width, int *left, int *columns, int *top) {
    if (!st->live) return BadHeader;
    jpeg_decompress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) {
        const bool oom = OutOfMemoryError(st->err);
        // Rows the decode moved past count as delivered, as reading them would.
        st->rowsDone = int(c.output_scanline) / kRowBatch * kRowBatch;
        jpeg_destroy_decompress(&c);
        st->live = false;
        return oom ? NoMemory : BadHeader;
    }
    const int marginX = 2 * DCTSIZE * c.max_h_samp_factor + 1, marginY = 2 * DCTSIZE * c.max_v_samp_factor + 1;
    const int from = std::max(x - marginX, 0);
    const int to = int(std::min<int64_t>(int64_t(x) + width + marginX, int64_t(c.output_width)));
    JDIMENSION offset = JDIMENSION(from), span = JDIMENSION(to - from);
    jpeg_crop_scanline(&c, &offset, &span);
    *left = int(offset);
    *columns = int(span);
    *top = std::max(y - marginY, 0);
    if (*top > 0) st->rowsDone += int(jpeg_skip_scanlines(&c, JDIMENSION(*top)));
    *top = int(c.output_scanline);
    return Ok;
}

// Reads up to n output rows (n <= kRowBatch) into `rows`, converting CMYK
// without a profile as they come; *got receives how many (0: no more).
// A fatal error destroys libjpeg's state and reports why.
Result ReadRowsWithLibjpeg(DecodeState *st, JSAMPROW *rows, JDIMENSION n, JDIMENSION *got) {
    *got = 0;
    if (!st->live) return BadHeader;
    jpeg_decompress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) {
        const bool oom = OutOfMemoryError(st->err);
        jpeg_destroy_decompress(&c);
        st->live = false;
        return oom ? NoMemory : BadHeader;
    }
    const JDIMENSION read = jpeg_read_scanlines(&c, rows, n);
    if (st->cmyk && !st->icc)
        for (JDIMENSION i = 0; i < read; ++i) CmykRowToBgra(rows[i], int(c.output_width), st->inverted);
    st->rowsDone += int(read);
    *got = read;
    return Ok;
}

// The rest of the file (markers up to the end) is of no interest.
void FinishWithLibjpeg(DecodeState *st) {
    if (st->live) jpeg_destroy_decompress(&st->cinfo);
    st->live = false;
}

// Reads rows [first, first + n) of `out` (n > 0) from the decoder, as far as
// the file goes. False when the decode failed before any row, with *status
// saying why; rows past a later failure or the end of the data are left
// for the caller to fill.
bool ReadInto(DecodeState *st, Surface &out, int first, int n, int *done, Result *status) {
    *done = 0;
    while (*done < n) {
        JSAMPROW rows[kRowBatch];
        // Batches end at the same rows wherever the reading started, so
        // that a decode failing part way loses the same rows.
        const int batch = std::min(n - *done, kRowBatch - int(st->cinfo.output_scanline % kRowBatch));
        for (int i = 0; i < batch; ++i) rows[i] = reinterpret_cast<JSAMPROW>(out.row(first + *done + i));
        JDIMENSION got = 0;
        const Result s = ReadRowsWithLibjpeg(st, rows, JDIMENSION(batch), &got);
        if (s != Ok) {
            *status = s;
            return st->rowsDone > 0;
        }
        if (got == 0) break;
        *done += int(got);
    }
    return true;
}

// The scale libjpeg decodes at for a shrink asked for: 1, 2, 4 or 8.
int LibjpegShrink(int asked) {
    int shrink = 1;
    while (shrink < 8 && shrink * 2 <= asked) shrink *= 2;
    return shrink;
}

// Rows a strip holds; more for files with a colour profile, whose
// conversion is set up again for each strip.
constexpr int kStripRows = kRowBatch;
constexpr int kProfileStripRows = 64;

// The rows of a decode by libjpeg, top to bottom a strip at a time, with
// what every decode does to them (CMYK and colour profiles converted, rows
// past the end of the data filled). Opened for a whole decode it reads the
// rows asked for (at most maxRows of them, or a rectangle: the rows above
// it skipped, its columns widened to whole blocks and the widening cut
// off) in one strip, the surface a whole decode returns.
class JpegRows final : public RowSource {
  public:
    ~JpegRows() override {
        if (st_) {
            FinishWithLibjpeg(st_.get());
            std::free(st_->icc);
        }
    }

    // With `keep`, pixels an RGB profile describes stay as stored (see
    // Decoder::KeepColours): the profile is not applied.
    Result Open(ByteSource &src, int shrink = 1, const DecodeOptions *whole = nullptr, bool keep = false) {
        st_.reset(new (std::nothrow) DecodeState);
        if (!st_) return NoMemory;
        std::memset(static_cast<void *>(st_.get()), 0, sizeof *st_);
        Result s = StartWithLibjpeg(st_.get(), src, shrink);
        if (s != Ok) return s;
        if (keep && !st_->cmyk && DescribesRgb(st_->icc, st_->iccSize)) {
            std::free(st_->icc);
            st_->icc = nullptr;
            st_->iccSize = 0;
        }
        const jpeg_decompress_struct &c = st_->cinfo;
        width_ = int(c.output_width);
        height_ = int(c.output_height);
        format_ = PixelLayout::Opaque24;
        if (!whole) {
            strip_rows_ = std::min(height_, st_->icc ? kProfileStripRows : kStripRows);
            return Surface::Allocate(width_, strip_rows_, format_, &strip_);
        }

        const DecodeOptions &o = *whole;
        if (o.maxRows > 0 && o.maxRows < height_) height_ = o.maxRows;
        int columns = width_;
        if (shrink == 1 && o.cropWidth > 0 && o.cropHeight > 0 && o.cropX >= 0 && o.cropY >= 0 &&
            int64_t(o.cropX) + o.cropWidth <= c.output_width && int64_t(o.cropY) + o.cropHeight <= c.output_height) {
            int left = 0, top = 0;
            s = CropWithLibjpeg(st_.get(), o.cropX, o.cropY, o.cropWidth, &left, &columns, &top);
            width_ = o.cropWidth;
            height_ = o.cropHeight;
            if (s != Ok) {
                // Broken off after rows were moved past: the rectangle is
                // all missing rows.
                if (st_->rowsDone == 0) return s;
                ended_ = true;
                columns = width_;
            } else if (top > o.cropY || left > o.cropX || left + columns < o.cropX + o.cropWidth) {
                FinishWithLibjpeg(st_.get());
                return BadHeader;
            } else {
                lead_ = o.cropY - top;
                shift_ = o.cropX - left;
            }
        }
        strip_rows_ = height_;
        return Surface::Allocate(columns, lead_ + height_, format_, &strip_);
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        const int n = std::min(strip_rows_, height_ - handed_);
        *got = 0;
        if (n <= 0) return Ok;
        int done = 0;
        if (!ended_) {
            Result status = Ok;
            const int first = int(st_->cinfo.output_scanline), want = lead_ + n;
            if (!ReadInto(st_.get(), strip_, 0, want, &done, &status)) return status;
            ended_ = done < want;
            // Rows with no data behind them, as every decode paints them.
            int decoded = std::min(done, std::max(FirstMissingRow(*st_) - first, 0));
            if (lead_ > 0 || shift_ > 0 || strip_.width != width_) {
                // The rectangle moves to the strip's top left corner.
                done = std::max(done - lead_, 0);
                decoded = std::max(decoded - lead_, 0);
                for (int y = 0; y < done; ++y)
                    std::memmove(strip_.row(y), strip_.row(lead_ + y) + shift_, size_t(width_) * 4);
                strip_.width = width_;
                strip_.height = n;
                lead_ = shift_ = 0;
            }
            done = decoded;
            // The rest of the file is of no interest once the rows are in.
            if (ended_ || handed_ + n >= height_) FinishWithLibjpeg(st_.get());
            if (st_->cmyk && st_->icc)
                ConvertCmykToSrgb(strip_, st_->inverted, st_->icc, st_->iccSize, done);
            else if (st_->icc)
                ConvertToSrgb(strip_, st_->icc, st_->iccSize, done);
        }
        // Past the end of the data: the fill every decode gives. libjpeg's
        // rows there are grey too, but the block where it ran out holds
        // what zero bits decode to: they are painted as missing.
        FillMissingRows(strip_, done);
        decoded_ += done;
        CountDecoded(decoded_);
        handed_ += n;
        *got = n;
        return Ok;
    }

    // After a whole decode's rows: its surface, and whether every row came
    // from data. A file cut short says so even where every row has data (a
    // progressive file cut in a later scan).
    Result TakeWhole(Surface *out) {
        *out = std::move(strip_);
        const Result painted = RowsDecoded(*out, decoded_);
        return painted == Ok && st_->source.ended ? Result::Incomplete(decoded_) : painted;
    }

  private:
    std::unique_ptr<DecodeState> st_;
    Surface strip_;
    int strip_rows_ = 0;    // rows a strip hands out
    int lead_ = 0;          // rows above a rectangle, read and dropped
    int shift_ = 0;         // columns left of a rectangle, dropped
    int handed_ = 0;
    int decoded_ = 0;       // rows handed out that came from data
    bool ended_ = false;
};

Result Decode(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    if (!out) return BadHeader;
    *out = Surface{};
    const int shrink = LibjpegShrink(options.shrink);
    // A progressive file at a reduced size: only the coefficients that size
    // reads are kept (libjpeg would keep them all). At full size, one whose
    // coefficients libjpeg is given no room for: by bands of block rows.
    {
        const JpegRect rect{options.cropX, options.cropY, options.cropWidth, options.cropHeight};
        const Result progressive = DecodeProgressiveJpeg(src, shrink, options.maxRows, out,
                                                         shrink == 1 ? &rect : nullptr, options.keepColours);
        if (!(progressive == Unsupported)) return progressive;
    }
    // Otherwise the rows of libjpeg's decode, held whole.
    JpegRows rows;
    Result status = rows.Open(src, shrink, &options, options.keepColours);
    for (int got = 1; status == Ok && got > 0;) {
        const Surface *strip = nullptr;
        status = rows.Next(&strip, &got);
    }
    return status == Ok ? rows.TakeWhole(out) : status;
}

Result OpenRows(ByteSource &src, const ImageInfo &, bool keep, std::unique_ptr<RowSource> *out) {
    // A progressive file libjpeg is given no room for goes by bands.
    const Result progressive = OpenProgressiveJpegRows(src, 1, keep, out);
    if (!(progressive == Unsupported)) return progressive;
    return OpenRowsOf<JpegRows>(src, out, 1, nullptr, keep);
}

// The rows of a decode at 1/shrink, scaled in the transform as Decode scales.
Result OpenShrunkRows(ByteSource &src, const ImageInfo &, int shrink, bool keep, std::unique_ptr<RowSource> *out) {
    const int scale = LibjpegShrink(shrink);
    const Result progressive = OpenProgressiveJpegRows(src, scale, keep, out);
    if (!(progressive == Unsupported)) return progressive;
    return OpenRowsOf<JpegRows>(src, out, scale, nullptr, keep);
}

// A JPEG file: scaled in the transform at 1/2, 1/4 and 1/8, its rows
// streamed, a rectangle decoded from the blocks of its columns, and its
// coded blocks turned or its planes re-encoded as they are.
class JpegDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        const Result read = lumetta::codec::ReadHeader(File(), &info_);
        can_.shrinks = 0b1111u;
        can_.scaledTransforms = true;
        can_.rows = can_.shrunkRows = true;
        can_.regions = true;
        can_.losslessTurn = can_.planes = true;
        can_.lossy = true;
        return read;
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return lumetta::codec::Decode(File(), info_, options, out);
    }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override {
        return lumetta::codec::OpenRows(File(), info_, keepColours_, out);
    }
    Result OnOpenShrunkRows(int shrink, std::unique_ptr<RowSource> *out) override {
        return OpenShrunkRows(File(), info_, shrink, keepColours_, out);
    }
    Result OnReadMetadata(Metadata *out) override { return ReadJpegMetadata(File(), out); }
    Result OnTurnLosslessly(int code, float dpiX, float dpiY, std::vector<uint8_t> *out) override {
        return TurnJpegLosslessly(File(), code, dpiX, dpiY, out);
    }
    Result OnOpenPlanes(int code, const EncodeOptions &options, std::unique_ptr<JpegPlanes> *out) override {
        return OpenJpegPlanes(File(), code, options.dpiX, options.dpiY, options, out);
    }
};

class JpegEncoder final : public Encoder {
  public:
    constexpr JpegEncoder() : Encoder({.rows = true, .profile = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return EncodeJpeg(pixels, options.dpiX, options.dpiY, options, out);
    }
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return EncodeJpegRows(rows, options.dpiX, options.dpiY, options, out);
    }
};

constexpr JpegEncoder kEncoder;
constexpr CodecOf<JpegDecoder> kCodec("jpeg", &kEncoder, Probe, JpegCutShort);

}  // namespace

const Codec &kJpegCodec = kCodec;

}  // namespace lumetta::codec
