// JPEG codec over libjpeg-turbo.
//
// Header reads pull the file in growing chunks until libjpeg reaches the
// first scan; decoding pulls it through one small buffer with positional
// reads (the file is never held whole) and writes libjpeg's output rows
// straight into the surface. libjpeg reports fatal errors through a longjmp:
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

#include "codecs.h"
#include "declared_size.h"
#include "missing_rows.h"
#include "color.h"
#include "exif.h"

namespace lumetta::codec {

using enum Code;

namespace {


// A hostile file can make libjpeg warn without end: it is cut off. Real
// files warn a handful of times at most.
constexpr int kMaxWarnings = 1000;

// What a file may cost, in proportion to its size (see declared_size.h):
//  - pixels: a baseline scan spends at least 2 bits on each 8x8 block of
//    each component (a DC difference and an end of block), so a whole file
//    gives at most 256 pixels a byte; more is refused at the header.
//  - memory: a progressive (or other multi-scan) image keeps all its
//    coefficients, 128 bytes a block, until its last scan. They may take
//    128 bytes for each byte of the file (a block a byte, far less than
//    real pictures spend), or kFreeCoefficientBytes whatever its size;
//    more is refused at the header. libjpeg's allocator is held to that
//    plus the file's size (for saved markers) and kLibjpegSlack, and fails
//    cleanly past it.
//  - time: each scan works through the blocks of its components. A decode
//    works through at most 32 blocks for each byte of the file, or
//    kFreeScanBlocks whatever its size; the scans past that are not read,
//    and the picture is what the scans before them give (a progressive
//    image is whole after its first scan, only coarser). Where only DC
//    coefficients count (1/8 scale without subsampling), the AC scans after
//    a whole DC are not read.
constexpr uint64_t kPixelsPerByte = 256;
constexpr uint64_t kCoefficientBytesPerBlock = 128;
constexpr uint64_t kCoefficientBytesPerByte = 128;
constexpr uint64_t kFreeCoefficientBytes = uint64_t(64) << 20;
constexpr uint64_t kLibjpegSlack = uint64_t(16) << 20;
constexpr uint64_t kScanBlocksPerByte = 32;
constexpr uint64_t kFreeScanBlocks = uint64_t(1) << 24;

// Rows handed to libjpeg per call.
constexpr int kRowBatch = 16;

// First chunk a header read asks for; it doubles up to kMaxHeaderChunk.
constexpr size_t kFirstHeaderChunk = 4096;
constexpr size_t kMaxHeaderChunk = size_t(1) << 20;

// Bytes decoding reads from the file at a time.
constexpr size_t kDecodeChunk = size_t(64) << 10;

// ---- Errors and warnings.

struct ErrorState {
    jpeg_error_mgr pub;  // first: libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    int warnings;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorState *>(cinfo->err)->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    // Warnings (level -1) are not fatal: libjpeg pads what is missing.
    if (level >= 0) return;
    ErrorState *err = reinterpret_cast<ErrorState *>(cinfo->err);
    ++err->pub.num_warnings;
    if (++err->warnings > kMaxWarnings) std::longjmp(err->jump, 1);
}

void OutputMessage(j_common_ptr) {}

jpeg_error_mgr *InitErrors(ErrorState *err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = EmitMessage;
    err->pub.output_message = OutputMessage;
    err->warnings = 0;
    return &err->pub;
}

bool OutOfMemoryError(const ErrorState &err) {
    return err.pub.msg_code == JERR_OUT_OF_MEMORY || err.pub.msg_code == JERR_NO_BACKING_STORE;
}

// What decoding a file may spend, from its header; false when the file
// can't hold what it declares (see the limits above).
struct Budget {
    uint64_t libjpegMemory = 0;
    uint64_t scanBlocks = 0;
};

bool BudgetFor(j_decompress_ptr c, uint64_t fileSize, Budget *out) {
    const uint64_t pixels = uint64_t(c->image_width) * c->image_height;
    if (!PixelsFitBytes(pixels, fileSize, kPixelsPerByte)) return false;
    uint64_t coefficients = 0;
    if (jpeg_has_multiple_scans(c)) {
        for (int i = 0; i < c->num_components; ++i)
            coefficients += uint64_t(c->comp_info[i].width_in_blocks) * c->comp_info[i].height_in_blocks *
                            kCoefficientBytesPerBlock;
        const uint64_t allowed = std::max(kFreeCoefficientBytes, fileSize * kCoefficientBytesPerByte);
        if (coefficients > allowed) return false;
    }
    // Saved markers (a colour profile) take at most the file's size.
    out->libjpegMemory = coefficients + kLibjpegSlack + fileSize;
    out->scanBlocks = std::max(kFreeScanBlocks, fileSize * kScanBlocksPerByte);
    return true;
}

// libjpeg's memory limit is a long.
long MemoryLimit(uint64_t bytes) {
    return bytes > uint64_t(std::numeric_limits<long>::max()) ? std::numeric_limits<long>::max() : long(bytes);
}

// Blocks the scan whose header was just read works through.
uint64_t ScanBlocks(j_decompress_ptr c) {
    uint64_t blocks = 0;
    for (int i = 0; i < c->comps_in_scan; ++i)
        blocks += uint64_t(c->cur_comp_info[i]->width_in_blocks) * c->cur_comp_info[i]->height_in_blocks;
    return blocks;
}

// ---- Source: bytes from a ByteSource, fetched as libjpeg asks for them.
//
// Two ways: a header read lets the ByteSource keep the (few) bytes it
// fetches, in chunks that grow from kFirstHeaderChunk; decoding copies
// fixed chunks into its own buffer with ReadAt, so nothing of the file
// stays behind it.

struct Source {
    jpeg_source_mgr pub;  // first
    ByteSource *bytes;
    size_t end;       // file offset just past the bytes handed to libjpeg
    size_t chunk;     // how far past `end` the next fetch reaches
    JOCTET *buffer;   // decoding's chunk buffer (in libjpeg's pool), or null
    bool ended;       // the data ran out (the rest decodes as grey)
    JDIMENSION rowsAtEnd;  // output rows made before it did
};

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

// Fetches the bytes from s->end on; *got 0 at the end of the data or on a
// read error.
const JOCTET *Fetch(Source *s, size_t *got) {
    *got = 0;
    if (s->end >= s->bytes->FileSize()) return nullptr;
    if (s->buffer) return s->bytes->ReadAt(s->end, s->chunk, s->buffer, got) ? s->buffer : nullptr;
    size_t want = SIZE_MAX, have = 0;
    if (!CheckedAdd(s->end, s->chunk, &want)) want = SIZE_MAX;
    const uint8_t *base = s->bytes->Ensure(want, &have);
    if (!base || have <= s->end) return nullptr;
    *got = have - s->end;
    if (s->chunk < kMaxHeaderChunk) s->chunk *= 2;
    return base + s->end;
}

boolean FillInput(j_decompress_ptr cinfo) {
    Source *s = reinterpret_cast<Source *>(cinfo->src);
    size_t got = 0;
    const JOCTET *bytes = Fetch(s, &got);
    if (!bytes || got == 0) {
        // Out of data: an end-of-image marker lets libjpeg finish with what
        // it has (the rest of the image decodes as grey).
        WARNMS(cinfo, JWRN_JPEG_EOF);
        if (!s->ended) s->rowsAtEnd = cinfo->output_scanline;
        s->ended = true;
        s->pub.next_input_byte = kFakeEoi;
        s->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    s->pub.next_input_byte = bytes;
    s->pub.bytes_in_buffer = got;
    s->end += got;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    Source *s = reinterpret_cast<Source *>(cinfo->src);
    size_t n = size_t(count);
    if (n <= s->pub.bytes_in_buffer) {
        s->pub.next_input_byte += n;
        s->pub.bytes_in_buffer -= n;
        return;
    }
    n -= s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
    if (!CheckedAdd(s->end, n, &s->end)) s->end = SIZE_MAX;
}

void TermSource(j_decompress_ptr) {}

void InitSourceManager(Source *s, ByteSource *bytes, size_t chunk, JOCTET *buffer) {
    s->pub.init_source = InitSource;
    s->pub.fill_input_buffer = FillInput;
    s->pub.skip_input_data = SkipInput;
    s->pub.resync_to_restart = jpeg_resync_to_restart;
    s->pub.term_source = TermSource;
    s->pub.next_input_byte = nullptr;
    s->pub.bytes_in_buffer = 0;
    s->bytes = bytes;
    s->end = 0;
    s->chunk = chunk;
    s->buffer = buffer;
    s->ended = false;
    s->rowsAtEnd = 0;
}

// ---- Header.

struct HeaderState {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    Source source;
};

// Plain data only in *st (it is cleared with memset); the facts go to *out.
Result ReadHeaderWithLibjpeg(HeaderState *st, ByteSource &src, ImageInfo *out) {
    jpeg_decompress_struct &c = st->cinfo;
    c.err = InitErrors(&st->err);
    if (setjmp(st->err.jump)) {
        const bool oom = OutOfMemoryError(st->err);
        jpeg_destroy_decompress(&c);
        return oom ? NoMemory : BadHeader;
    }
    jpeg_create_decompress(&c);
    InitSourceManager(&st->source, &src, kFirstHeaderChunk, nullptr);
    c.src = &st->source.pub;
    jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&c);
        return BadHeader;
    }
    // A size past the limits, or one the file's bytes can't make.
    Budget budget;
    if (!SizeAllowed(c.image_width, c.image_height) || !BudgetFor(&c, src.FileSize(), &budget)) {
        jpeg_destroy_decompress(&c);
        return TooLarge;
    }
    ImageInfo &info = *out;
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
    jpeg_destroy_decompress(&c);
    return Ok;
}

bool Probe(const uint8_t *head, size_t n) { return n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF; }

Result ReadHeader(ByteSource &src, ImageInfo *info) {
    if (!info) return BadHeader;
    HeaderState st;
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    ImageInfo read;
    Result status = ReadHeaderWithLibjpeg(&st, src, &read);
    if (status == Ok) *info = read;
    return status;
}

// ---- Decoding.
//
// Three steps, each in its own function with its own jump point: start
// (header, scaling, the scans of a multi-scan file within its budget),
// rows (a batch at a time) and finish. A whole decode runs them over a
// surface; a row reader runs them as its rows are asked for.

struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    Source source;
    bool live;       // libjpeg's state exists (not destroyed yet)
    int rowsDone;    // output rows delivered
    bool cmyk;       // rows hold C, M, Y, K (converted after decoding)
    bool inverted;   // ... stored as 255 - ink
    JOCTET *icc;     // embedded profile (malloc'd by libjpeg), or null
    unsigned iccSize;
};

Result StartWithLibjpeg(DecodeState *st, ByteSource &src, int shrink) {
    jpeg_decompress_struct &c = st->cinfo;
    c.err = InitErrors(&st->err);
    if (setjmp(st->err.jump)) {
        const bool oom = OutOfMemoryError(st->err);
        jpeg_destroy_decompress(&c);
        st->live = false;
        return oom ? NoMemory : BadHeader;
    }
    jpeg_create_decompress(&c);
    st->live = true;
    // Until the header tells the image's budget: room for the markers it saves.
    c.mem->max_memory_to_use = MemoryLimit(kLibjpegSlack + src.FileSize());
    JOCTET *chunk = static_cast<JOCTET *>(
        (*c.mem->alloc_large)(reinterpret_cast<j_common_ptr>(&c), JPOOL_PERMANENT, kDecodeChunk));
    InitSourceManager(&st->source, &src, kDecodeChunk, chunk);
    c.src = &st->source.pub;
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    Budget budget;
    const bool header = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
    if (!header || !SizeAllowed(c.image_width, c.image_height) || !BudgetFor(&c, src.FileSize(), &budget)) {
        jpeg_destroy_decompress(&c);
        st->live = false;
        return header ? TooLarge : BadHeader;
    }
    c.mem->max_memory_to_use = MemoryLimit(budget.libjpegMemory);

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
        // When every component is scaled to one pixel a block (1/8 of a
        // file without subsampled components) only the DC coefficients are
        // used: a progressive file is read up to its first AC scan once
        // every component's DC is whole. (Subsampled components are scaled
        // less and use their AC coefficients.)
        bool dcOnly = c.progressive_mode;
        for (int i = 0; i < c.num_components; ++i) dcOnly = dcOnly && c.comp_info[i].DCT_scaled_size == 1;
        bool dcWhole[MAX_COMPONENTS] = {};
        auto noteScan = [&] {
            if (c.Ss == 0 && c.Al == 0)
                for (int i = 0; i < c.comps_in_scan; ++i) dcWhole[c.cur_comp_info[i]->component_index] = true;
        };
        auto allDcWhole = [&] {
            for (int i = 0; i < c.num_components && i < MAX_COMPONENTS; ++i)
                if (!dcWhole[i]) return false;
            return true;
        };
        noteScan();  // the first scan, whose header the header read reached
        uint64_t spent = 0;
        int show = 0;
        for (;;) {
            const int got = jpeg_consume_input(&c);
            if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED) {
                show = c.input_scan_number;
                break;
            }
            if (got != JPEG_REACHED_SOS) continue;
            spent += ScanBlocks(&c);
            if (dcOnly && c.Ss > 0 && allDcWhole()) {
                // What follows changes nothing at this scale: no smoothing
                // guesses at the missing AC, so the pixels are those of the
                // whole file.
                c.do_block_smoothing = FALSE;
                show = c.input_scan_number - 1;
                break;
            }
            if (spent > budget.scanBlocks && c.input_scan_number > 1) {
                show = c.input_scan_number - 1;  // this scan is not read
                break;
            }
            noteScan();
        }
        jpeg_start_output(&c, show);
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

Result Decode(ByteSource &src, const ImageInfo &info, const DecodeOptions &options, Surface *out) {
    if (!out) return BadHeader;
    *out = Surface{};
    int shrink = 1;
    while (shrink < 8 && shrink * 2 <= options.shrink) shrink *= 2;

    DecodeState st;
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    Result status = StartWithLibjpeg(&st, src, shrink);
    // Owns the profile from here on.
    std::unique_ptr<JOCTET, decltype(&std::free)> icc(st.icc, &std::free);
    if (status != Ok) return status;
    const jpeg_decompress_struct &c = st.cinfo;
    const bool crop = shrink == 1 && options.cropWidth > 0 && options.cropHeight > 0 && options.cropX >= 0 &&
                      options.cropY >= 0 && int64_t(options.cropX) + options.cropWidth <= c.output_width &&
                      int64_t(options.cropY) + options.cropHeight <= c.output_height;
    int height = options.maxRows > 0 && JDIMENSION(options.maxRows) < c.output_height ? options.maxRows
                                                                                      : int(c.output_height);
    // A rectangle: the rows above it are skipped, its columns (widened to
    // whole blocks) decoded, and the widening cut off at the end.
    int left = 0, width = int(c.output_width), top = 0;
    if (crop) {
        status = CropWithLibjpeg(&st, options.cropX, options.cropY, options.cropWidth, &left, &width, &top);
        if (status != Ok) {
            if (st.rowsDone == 0) return status;
            status = Surface::Allocate(options.cropWidth, options.cropHeight, PixelFormat24bppRGB, out);
            return status == Ok ? RowsDecoded(*out, 0) : status;
        }
        if (top > options.cropY || left > options.cropX || left + width < options.cropX + options.cropWidth) {
            FinishWithLibjpeg(&st);
            return BadHeader;
        }
        height = options.cropY + options.cropHeight - top;
    }
    status = Surface::Allocate(width, height, PixelFormat24bppRGB, out);
    if (status != Ok) {
        FinishWithLibjpeg(&st);
        return status;
    }
    int done = 0;
    const bool any = ReadInto(&st, *out, 0, height, &done, &status);
    FinishWithLibjpeg(&st);
    if (!any) {
        *out = Surface{};
        return status;
    }
    Surface &s = *out;
    // Rows made from data: those before the data ran out (libjpeg makes the
    // rest grey, the colour of the fill), at most those read.
    int decoded = st.source.ended ? std::min(done, int(st.source.rowsAtEnd)) : done;
    if (crop) {
        // The rectangle moves to the surface's top left corner.
        const int shift = options.cropX - left, lead = options.cropY - top;
        done = std::max(done - lead, 0);
        decoded = std::max(decoded - lead, 0);
        for (int y = 0; y < done; ++y)
            std::memmove(s.row(y), s.row(lead + y) + shift, size_t(options.cropWidth) * 4);
        s.width = options.cropWidth;
        s.height = options.cropHeight;
    }
    if (st.cmyk && icc)
        ConvertCmykToSrgb(s, st.inverted, icc.get(), st.iccSize, done);
    else if (icc)
        ConvertToSrgb(s, icc.get(), st.iccSize, done);
    const Result filled = RowsDecoded(s, done);
    return decoded < s.height ? Result::Incomplete(decoded) : filled;
}

// Rows a strip holds; more for files with a colour profile, whose
// conversion is set up again for each strip.
constexpr int kStripRows = kRowBatch;
constexpr int kProfileStripRows = 64;

// The stored rows of a file at full size, a strip at a time, with what a
// whole decode does to them (CMYK and colour profiles converted, rows past
// the end of the data filled).
class JpegRows final : public RowSource {
  public:
    ~JpegRows() override {
        if (st_) {
            FinishWithLibjpeg(st_.get());
            std::free(st_->icc);
        }
    }

    Result Open(ByteSource &src) {
        st_.reset(new (std::nothrow) DecodeState);
        if (!st_) return NoMemory;
        std::memset(static_cast<void *>(st_.get()), 0, sizeof *st_);
        Result s = StartWithLibjpeg(st_.get(), src, 1);
        if (s != Ok) return s;
        width_ = int(st_->cinfo.output_width);
        height_ = int(st_->cinfo.output_height);
        format_ = PixelFormat24bppRGB;
        return Surface::Allocate(width_, std::min(height_, st_->icc ? kProfileStripRows : kStripRows), format_,
                                 &strip_);
    }

    Result Next(const Surface **strip, int *got) override {
        *strip = &strip_;
        const int n = std::min(strip_.height, height_ - handed_);
        *got = 0;
        if (n <= 0) return Ok;
        int done = 0;
        if (!ended_) {
            Result status = Ok;
            if (!ReadInto(st_.get(), strip_, 0, n, &done, &status)) return status;
            ended_ = done < n;
            if (st_->cmyk && st_->icc)
                ConvertCmykToSrgb(strip_, st_->inverted, st_->icc, st_->iccSize, done);
            else if (st_->icc)
                ConvertToSrgb(strip_, st_->icc, st_->iccSize, done);
        }
        // Past the end of the data: the fill a whole decode gives.
        FillMissingRows(strip_, done);
        handed_ += n;
        *got = n;
        return Ok;
    }

  private:
    std::unique_ptr<DecodeState> st_;
    Surface strip_;
    int handed_ = 0;
    bool ended_ = false;
};

Result OpenRows(ByteSource &src, const ImageInfo &, std::unique_ptr<RowSource> *out) {
    return OpenRowsOf<JpegRows>(src, out);
}

// ---- Encoding.
//
// Rows are pulled from a RowSource and the file goes out through a ByteSink
// in chunks of kEncodeChunk. As with decoding, start, rows and finish each
// have their own function and jump point.

constexpr size_t kEncodeChunk = size_t(64) << 10;

// Optimal Huffman tables need a first pass over every coefficient of the
// image, which libjpeg then holds (two bytes each). A whole-surface encode
// always optimises; one from a stream of rows optimises only when those
// coefficients take at most this, and else writes the standard tables
// (the same pixels, a few percent more bytes) so that its memory stays
// that of a few rows.
constexpr uint64_t kStreamOptimizeBytes = uint64_t(8) << 20;

struct Destination {
    jpeg_destination_mgr pub;  // first
    ByteSink *sink;
    JOCTET *buffer;
};

void InitDestination(j_compress_ptr cinfo) {
    Destination *d = reinterpret_cast<Destination *>(cinfo->dest);
    d->buffer = static_cast<JOCTET *>(
        (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kEncodeChunk));
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kEncodeChunk;
}

boolean EmptyOutput(j_compress_ptr cinfo) {
    // Called with the whole buffer full.
    Destination *d = reinterpret_cast<Destination *>(cinfo->dest);
    if (!d->sink->Write(d->buffer, kEncodeChunk)) ERREXIT(cinfo, JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kEncodeChunk;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    Destination *d = reinterpret_cast<Destination *>(cinfo->dest);
    const size_t used = kEncodeChunk - d->pub.free_in_buffer;
    if (used > 0 && !d->sink->Write(d->buffer, used)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct EncodeState {
    jpeg_compress_struct cinfo;
    ErrorState err;
    Destination dest;
    bool live;  // libjpeg's state exists
};

// One row onto opaque white, as B, G, R, X bytes.
void FlattenRow(const uint32_t *in, uint32_t *out, int width, bool premultiplied) {
    for (int x = 0; x < width; ++x) {
        const uint32_t p = in[x], a = p >> 24;
        if (a == 255) {
            out[x] = p;
            continue;
        }
        uint32_t r = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t ch = (p >> shift) & 255;
            uint32_t v;
            if (premultiplied) {
                v = ch + 255 - a;
                if (v > 255) v = 255;
            } else {
                // round((ch * a + 255 * (255 - a)) / 255)
                const uint32_t t = ch * a + 255 * (255 - a) + 128;
                v = (t + (t >> 8)) >> 8;
            }
            r |= v << shift;
        }
        out[x] = r;
    }
}

Result FailedCompress(EncodeState *st) {
    const bool oom = OutOfMemoryError(st->err);
    jpeg_destroy_compress(&st->cinfo);
    st->live = false;
    return oom ? NoMemory : BadHeader;
}

Result StartCompressWithLibjpeg(EncodeState *st, int width, int height, const int density[2], int quality,
                                bool optimize, ByteSink *sink) {
    jpeg_compress_struct &c = st->cinfo;
    c.err = InitErrors(&st->err);
    if (setjmp(st->err.jump)) return FailedCompress(st);
    jpeg_create_compress(&c);
    st->live = true;
    st->dest.pub.init_destination = InitDestination;
    st->dest.pub.empty_output_buffer = EmptyOutput;
    st->dest.pub.term_destination = TermDestination;
    st->dest.sink = sink;
    c.dest = &st->dest.pub;

    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;  // the fourth byte is ignored
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);  // TRUE: tables limited to baseline's 8 bits
    // jpeg_set_defaults subsamples chroma 2x2 (4:2:0); from quality 90 on
    // the chroma keeps full resolution.
    if (quality >= 90) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    c.optimize_coding = optimize ? TRUE : FALSE;
    c.dct_method = JDCT_ISLOW;
    c.write_JFIF_header = TRUE;
    c.density_unit = 1;
    c.X_density = UINT16(density[0]);
    c.Y_density = UINT16(density[1]);
    jpeg_start_compress(&c, TRUE);
    return Ok;
}

Result WriteRowsWithLibjpeg(EncodeState *st, JSAMPROW *rows, JDIMENSION n) {
    if (!st->live) return BadHeader;
    if (setjmp(st->err.jump)) return FailedCompress(st);
    if (jpeg_write_scanlines(&st->cinfo, rows, n) != n) ERREXIT(&st->cinfo, JERR_BAD_STATE);
    return Ok;
}

Result FinishCompressWithLibjpeg(EncodeState *st) {
    if (!st->live) return BadHeader;
    if (setjmp(st->err.jump)) return FailedCompress(st);
    jpeg_finish_compress(&st->cinfo);
    jpeg_destroy_compress(&st->cinfo);
    st->live = false;
    return Ok;
}

// Bytes of coefficients libjpeg keeps for two-pass coding of this image.
uint64_t CoefficientBytes(int width, int height, int quality) {
    const uint64_t blocks = ((uint64_t(width) + 15) / 16 * 2) * ((uint64_t(height) + 15) / 16 * 2);
    // Full-resolution chroma from quality 90, else a quarter of the blocks each.
    return (quality >= 90 ? blocks * 3 : blocks * 3 / 2) * kCoefficientBytesPerBlock;
}

Result EncodeFrom(RowSource &source, float dpiX, float dpiY, const EncodeOptions &options, bool whole,
                  ByteSink &sink) {
    const int width = source.Width(), height = source.Height();
    if (!FormatSupported(source.Format()) || !SizeAllowed(width, height) || width > JPEG_MAX_DIMENSION ||
        height > JPEG_MAX_DIMENSION)
        return BadHeader;
    if (options.hasQuality && (options.quality < 0 || options.quality > 100)) return BadHeader;
    const int quality = options.hasQuality ? options.quality : 75;
    // JFIF holds whole dots per inch.
    int density[2] = {96, 96};
    const float dpi[2] = {dpiX, dpiY};
    for (int i = 0; i < 2; ++i)
        if (dpi[i] >= 0.5f && dpi[i] < 65535.5f) density[i] = int(dpi[i] + 0.5f);
    const bool optimize = whole || CoefficientBytes(width, height, quality) <= kStreamOptimizeBytes;

    const bool opaque = source.Format() == PixelFormat24bppRGB ||
                        source.Format() == PixelFormat32bppRGB;
    const bool premultiplied = source.Format() == PixelFormat32bppPARGB;
    std::unique_ptr<uint32_t[]> flat;
    if (!opaque) {
        flat.reset(new (std::nothrow) uint32_t[size_t(width) * kRowBatch]);
        if (!flat) return NoMemory;
    }
    std::unique_ptr<EncodeState> st(new (std::nothrow) EncodeState);
    if (!st) return NoMemory;
    std::memset(static_cast<void *>(st.get()), 0, sizeof *st);
    Result status = StartCompressWithLibjpeg(st.get(), width, height, density, quality, optimize, &sink);
    int written = 0;
    while (status == Ok && written < height) {
        const Surface *strip = nullptr;
        int got = 0;
        status = source.Next(&strip, &got);
        if (status != Ok) break;
        if (got <= 0 || !strip || strip->width != width || got > strip->height || got > height - written) {
            status = BadHeader;
            break;
        }
        for (int first = 0; first < got && status == Ok; first += kRowBatch) {
            JSAMPROW rows[kRowBatch];
            const int n = std::min(got - first, kRowBatch);
            for (int i = 0; i < n; ++i) {
                const uint32_t *row = strip->row(first + i);
                if (opaque) {
                    rows[i] = reinterpret_cast<JSAMPROW>(const_cast<uint32_t *>(row));
                } else {
                    uint32_t *out = flat.get() + size_t(i) * width;
                    FlattenRow(row, out, width, premultiplied);
                    rows[i] = reinterpret_cast<JSAMPROW>(out);
                }
            }
            status = WriteRowsWithLibjpeg(st.get(), rows, JDIMENSION(n));
        }
        written += got;
    }
    if (status == Ok) status = FinishCompressWithLibjpeg(st.get());
    if (st->live) jpeg_destroy_compress(&st->cinfo);
    return status;
}

// Collects a whole-surface encode's bytes.
class VectorSink final : public ByteSink {
  public:
    explicit VectorSink(std::vector<uint8_t> *out) : out_(out) {}
    bool Write(const uint8_t *data, size_t n) override {
        try {
            out_->insert(out_->end(), data, data + n);
            return true;
        } catch (...) {
            return false;
        }
    }

  private:
    std::vector<uint8_t> *out_;
};

Result Encode(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
              std::vector<uint8_t> *out) {
    if (!out || pixels.empty()) return BadHeader;
    out->clear();
    try {
        // About a bit a pixel to start with.
        out->reserve(size_t(pixels.width) * size_t(pixels.height) / 8 + 16384);
    } catch (...) {
        return NoMemory;
    }
    SurfaceRows rows(pixels);
    VectorSink sink(out);
    const Result status = EncodeFrom(rows, dpiX, dpiY, options, true, sink);
    if (status != Ok) out->clear();
    return status;
}

Result EncodeRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out) {
    return EncodeFrom(rows, dpiX, dpiY, options, false, out);
}

}  // namespace

const Codec kJpegCodec = {"jpeg",  0b1111u, Probe,    ReadHeader, Decode,    Encode,
                          nullptr, nullptr,     nullptr, OpenRows, EncodeRows};

}  // namespace lumetta::codec
