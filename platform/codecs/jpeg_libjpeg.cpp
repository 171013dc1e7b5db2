// libjpeg's error, source and destination managers, decode budget, the
// start-up every decode shares and the encoder settings: what the JPEG
// reader, writer and plane transcoder share.
#include "jpeg_libjpeg.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <limits>

// clang-format off
#include <jerror.h>
// clang-format on

#include "declared_size.h"

namespace lumetta::codec::libjpeg {

using enum Code;

namespace {

constexpr int kMaxWarnings = 1000;

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorState *>(cinfo->err)->jump, 1);
}

// A decompressor's source (every decompressor reads through a Source), or
// null.
Source *SourceOf(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return nullptr;
    jpeg_source_mgr *src = reinterpret_cast<j_decompress_ptr>(cinfo)->src;
    return src ? reinterpret_cast<Source *>(src) : nullptr;
}

void EmitMessage(j_common_ptr cinfo, int level) {
    // Warnings (level -1) are not fatal: libjpeg pads what is missing.
    if (level >= 0) return;
    ErrorState *err = reinterpret_cast<ErrorState *>(cinfo->err);
    ++err->pub.num_warnings;
    Source *s = SourceOf(cinfo);
    if (s && !s->cut && err->pub.msg_code == JWRN_HIT_MARKER) {
        // The coded data met a marker where it needed more bits. A restart
        // marker ends only a damaged interval (decoding resumes after it);
        // any other ends the scan.
        j_decompress_ptr c = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (c->unread_marker < JPEG_RST0 || c->unread_marker > JPEG_RST0 + 7) {
            s->cut = true;
            s->cutScan = c->input_scan_number;
            s->cutRow = c->input_iMCU_row;
        }
    }
    if (err->pub.msg_code == JWRN_BOGUS_PROGRESSION || (s && s->cut)) return;
    if (++err->warnings > kMaxWarnings) std::longjmp(err->jump, 1);
}

void OutputMessage(j_common_ptr) {}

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
        s->ended = true;
        // Out of data while the scans are read: libjpeg is told to wait for
        // more, so that the reader can see where it stopped.
        if (s->suspendAtEnd) return FALSE;
        // Else an end-of-image marker lets libjpeg finish with what it has
        // (the rest of the image decodes as grey).
        WARNMS(cinfo, JWRN_JPEG_EOF);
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

// Bytes of coefficients libjpeg keeps for two-pass coding of this image.
uint64_t CoefficientBytes(int width, int height, int quality) {
    const uint64_t blocks = ((uint64_t(width) + 15) / 16 * 2) * ((uint64_t(height) + 15) / 16 * 2);
    // Full-resolution chroma, else a quarter of the blocks each.
    return (FullChroma(quality) ? blocks * 3 : blocks * 3 / 2) * kCoefficientBytesPerBlock;
}

struct FrameState {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    Source source;
};

// False when the header does not parse or the file can't hold what it
// declares.
bool ReadFrameWithLibjpeg(FrameState *st, ByteSource &src, Frame *out) {
    jpeg_decompress_struct &c = st->cinfo;
    c.err = InitErrors(&st->err);
    if (setjmp(st->err.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    InitSourceManager(&st->source, &src, kFirstHeaderChunk, nullptr);
    c.src = &st->source.pub;
    bool ok = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && BudgetFor(&c, src.FileSize(), &out->budget);
    if (ok) {
        out->multiScan = jpeg_has_multiple_scans(&c);
        out->components = std::min(c.num_components, int(MAX_COMPONENTS));
        for (int i = 0; i < out->components; ++i) {
            out->ids[i] = c.comp_info[i].component_id;
            out->blocks[i] = uint64_t(c.comp_info[i].width_in_blocks) * c.comp_info[i].height_in_blocks;
        }
    }
    jpeg_destroy_decompress(&c);
    return ok;
}

// Coefficients a streamed encode may keep to optimise its tables.
constexpr uint64_t kStreamOptimizeBytes = uint64_t(8) << 20;

}  // namespace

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

Result FailedDecompress(j_decompress_ptr c, const ErrorState &err, bool *live) {
    const bool oom = OutOfMemoryError(err);
    jpeg_destroy_decompress(c);
    *live = false;
    return oom ? NoMemory : BadHeader;
}

namespace {
std::atomic<uint64_t> gLibjpegCoefficientBytes{0}, gBandCoefficientBytes{0};
}  // namespace

void SetBandThresholdsForTesting(uint64_t libjpegCoefficientBytes, uint64_t bandCoefficientBytes) {
    gLibjpegCoefficientBytes.store(libjpegCoefficientBytes, std::memory_order_relaxed);
    gBandCoefficientBytes.store(bandCoefficientBytes, std::memory_order_relaxed);
}

bool OwnProgressiveDecoderReads(j_decompress_ptr c) {
    const int n = c->num_components;
    const J_COLOR_SPACE cs = c->jpeg_color_space;
    const bool coding = c->progressive_mode && !c->arith_code && c->data_precision == 8 && !c->CCIR601_sampling;
    return coding && ((cs == JCS_GRAYSCALE && n == 1) || ((cs == JCS_YCbCr || cs == JCS_RGB) && n == 3) ||
                      ((cs == JCS_CMYK || cs == JCS_YCCK) && n == 4));
}

bool BudgetFor(j_decompress_ptr c, uint64_t fileSize, Budget *out) {
    uint64_t blocks = 0;
    for (int i = 0; i < c->num_components; ++i)
        blocks += uint64_t(c->comp_info[i].width_in_blocks) * c->comp_info[i].height_in_blocks;
    // Huffman coding spends whole bits on each block; arithmetic coding
    // has no such floor.
    if (!c->arith_code) {
        const uint64_t pixels = uint64_t(c->image_width) * c->image_height;
        const uint64_t leastBits = c->progressive_mode ? kLeastProgressiveBitsPerBlock : kLeastSequentialBitsPerBlock;
        if (pixels > kPixelsWithoutProof && blocks > fileSize * 8 / leastBits) return false;
    }
    uint64_t coefficients = 0;
    out->banded = false;
    out->bandRows = 0;
    if (jpeg_has_multiple_scans(c)) {
        coefficients = blocks * kCoefficientBytesPerBlock;
        const uint64_t forLibjpeg = gLibjpegCoefficientBytes.load(std::memory_order_relaxed);
        if (coefficients > (forLibjpeg ? forLibjpeg : kLibjpegCoefficientBytes) && OwnProgressiveDecoderReads(c)) {
            // As many iMCU rows a band as its share of coefficients holds,
            // two at least; each band after the first starts on the last
            // row of the one before.
            const uint64_t share = gBandCoefficientBytes.load(std::memory_order_relaxed);
            const uint64_t imcuRows = c->total_iMCU_rows;
            const uint64_t mcusWide = (uint64_t(c->image_width) + 8 * c->max_h_samp_factor - 1) /
                                      (8 * uint64_t(c->max_h_samp_factor));
            uint64_t perRow = 0;
            for (int i = 0; i < c->num_components; ++i)
                perRow += mcusWide * uint64_t(c->comp_info[i].h_samp_factor) * uint64_t(c->comp_info[i].v_samp_factor) *
                          kCoefficientBytesPerBlock;
            const uint64_t rows =
                std::clamp<uint64_t>((share ? share : kBandCoefficientBytes) / std::max<uint64_t>(perRow, 1), 2,
                                     std::max<uint64_t>(imcuRows, 2));
            const uint64_t bands = imcuRows <= rows ? 1 : (imcuRows - 2) / (rows - 1) + 1;
            if (fileSize > 0 && bands > kBandWorkBytes / fileSize) return false;
            out->banded = true;
            out->bandRows = int(rows);
        } else if (coefficients > std::max(kFreeCoefficientBytes, fileSize * kCoefficientBytesPerByte)) {
            return false;
        }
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

uint64_t ScanBlocks(j_decompress_ptr c) {
    uint64_t blocks = 0;
    for (int i = 0; i < c->comps_in_scan; ++i)
        blocks += uint64_t(c->cur_comp_info[i]->width_in_blocks) * c->cur_comp_info[i]->height_in_blocks;
    return blocks;
}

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
    s->suspendAtEnd = false;
    s->cut = false;
    s->cutScan = 0;
    s->cutRow = 0;
}

bool Decodable(j_decompress_ptr c) {
    int components = 0;
    switch (c->jpeg_color_space) {
        case JCS_GRAYSCALE: components = 1; break;
        case JCS_YCbCr:
        case JCS_RGB: components = 3; break;
        case JCS_CMYK:
        case JCS_YCCK: components = 4; break;
        default: return false;
    }
    if (c->num_components != components) return false;
    for (int i = 0; i < c->num_components; ++i) {
        const jpeg_component_info &k = c->comp_info[i];
        if (k.h_samp_factor <= 0 || k.v_samp_factor <= 0 || c->max_h_samp_factor % k.h_samp_factor != 0 ||
            c->max_v_samp_factor % k.v_samp_factor != 0)
            return false;
    }
    if (c->comps_in_scan > 1) {
        int blocks = 0;
        for (int i = 0; i < c->comps_in_scan; ++i)
            blocks += c->cur_comp_info[i]->h_samp_factor * c->cur_comp_info[i]->v_samp_factor;
        if (blocks > D_MAX_BLOCKS_IN_MCU) return false;
    }
    return true;
}

int ReadScansWithinBudget(j_decompress_ptr c, Source &s, const Budget &budget, bool dcOnly, Reach *reach) {
    for (JDIMENSION &rows : reach->rows) rows = 0;
    bool dcWhole[MAX_COMPONENTS] = {};
    int inScan[MAX_COMPONENTS] = {}, count = 0;  // the components of the scan being read
    // A scan about to be read.
    auto enter = [&] {
        count = std::min(c->comps_in_scan, int(MAX_COMPONENTS));
        for (int i = 0; i < count; ++i) {
            inScan[i] = c->cur_comp_info[i]->component_index;
            if (c->Ss == 0 && c->Al == 0) dcWhole[inScan[i]] = true;
        }
    };
    // Scan `number`, read to its end or to where the data ran out.
    auto done = [&](int number) {
        const JDIMENSION rows =
            s.cut && s.cutScan == number ? std::min(s.cutRow, c->total_iMCU_rows) : c->total_iMCU_rows;
        for (int i = 0; i < count; ++i) reach->rows[inScan[i]] = std::max(reach->rows[inScan[i]], rows);
    };
    auto allDcWhole = [&] {
        for (int i = 0; i < c->num_components && i < MAX_COMPONENTS; ++i)
            if (!dcWhole[i]) return false;
        return true;
    };
    enter();  // the first scan, whose header the header read reached
    uint64_t spent = 0;
    s.suspendAtEnd = true;
    for (;;) {
        const int got = jpeg_consume_input(c);
        if (got == JPEG_SUSPENDED && c->input_iMCU_row < c->total_iMCU_rows) {
            // The data ran out inside a scan's coded data: from here on an
            // end-of-image marker lets libjpeg finish the scan (its blocks
            // past the cut hold nothing).
            s.suspendAtEnd = false;
            continue;
        }
        if (got == JPEG_SUSPENDED) {
            // The data ran out between scans or inside a scan's header
            // (libjpeg would read the end-of-image marker given in its
            // place as the header's values): the scans read so far are the
            // picture. Smoothing would read on to keep ahead of the rows
            // it makes; without it the output needs no more input (and
            // should it ask, it is told to wait, which ends its rows).
            c->do_block_smoothing = FALSE;
            done(c->input_scan_number);
            return c->input_scan_number;
        }
        if (got == JPEG_REACHED_EOI) {
            s.suspendAtEnd = false;
            done(c->input_scan_number);
            return c->input_scan_number;
        }
        if (got != JPEG_REACHED_SOS) continue;
        done(c->input_scan_number - 1);
        spent += ScanBlocks(c);
        if (dcOnly && c->Ss > 0 && allDcWhole()) {
            // What follows changes nothing at this scale: no smoothing
            // guesses at the missing AC, so the pixels are those of the
            // whole file.
            c->do_block_smoothing = FALSE;
            s.suspendAtEnd = false;
            return c->input_scan_number - 1;
        }
        if (spent > budget.scanBlocks && c->input_scan_number > 1) {
            s.suspendAtEnd = false;
            return c->input_scan_number - 1;  // not read
        }
        enter();
    }
}

JDIMENSION FirstMissingRow(j_decompress_ptr c, const Source &s, const Reach *multiScan) {
    if (!s.cut) return c->output_height;
    JDIMENSION rows = std::min(s.cutRow, c->total_iMCU_rows);
    if (multiScan) {
        rows = c->total_iMCU_rows;
        for (int i = 0; i < c->num_components && i < MAX_COMPONENTS; ++i) rows = std::min(rows, multiScan->rows[i]);
    }
    const uint64_t first = uint64_t(rows) * unsigned(c->max_v_samp_factor) * unsigned(c->min_DCT_scaled_size);
    return first >= c->output_height ? c->output_height : JDIMENSION(first);
}

bool ReadFrame(ByteSource &src, Frame *out) {
    FrameState st;
    std::memset(static_cast<void *>(&st), 0, sizeof st);
    return ReadFrameWithLibjpeg(&st, src, out);
}

Result ReadHeaderWith(HeaderState *st, ByteSource &src, int saved,
                      Result (*use)(j_decompress_ptr c, const Budget &budget, void *arg), void *arg) {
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
    jpeg_save_markers(&c, saved, 0xFFFF);
    Result status = Ok;
    Budget budget;
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK)
        status = BadHeader;
    else if (!SizeAllowed(c.image_width, c.image_height))
        status = TooLarge;
    else if (!BudgetFor(&c, src.FileSize(), &budget))
        status = Result::Overstated();
    else if (!Decodable(&c))
        status = Unsupported;
    else
        status = use(&c, budget, arg);
    jpeg_destroy_decompress(&c);
    return status;
}

Result StartDecompress(Decompressor *st, ByteSource &src, Budget *budget) {
    jpeg_decompress_struct &c = st->cinfo;
    c.err = InitErrors(&st->err);
    if (setjmp(st->err.jump)) return FailedDecompress(&c, st->err, &st->live);
    jpeg_create_decompress(&c);
    st->live = true;
    // Until the header tells the image's budget: room for the markers it saves.
    c.mem->max_memory_to_use = MemoryLimit(kLibjpegSlack + src.FileSize());
    JOCTET *chunk = static_cast<JOCTET *>(
        (*c.mem->alloc_large)(reinterpret_cast<j_common_ptr>(&c), JPOOL_PERMANENT, kDecodeChunk));
    InitSourceManager(&st->source, &src, kDecodeChunk, chunk);
    c.src = &st->source.pub;
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    const bool header = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
    const Result status = !header                                     ? Result(BadHeader)
                          : !SizeAllowed(c.image_width, c.image_height) ? Result(TooLarge)
                          : !BudgetFor(&c, src.FileSize(), budget)     ? Result::Overstated()
                                                                       : Result(Ok);
    if (status != Ok) {
        jpeg_destroy_decompress(&c);
        st->live = false;
        return status;
    }
    c.mem->max_memory_to_use = MemoryLimit(budget->libjpegMemory);
    return Ok;
}

void DensityFor(float dpiX, float dpiY, int density[2]) {
    const float dpi[2] = {dpiX, dpiY};
    for (int i = 0; i < 2; ++i) density[i] = dpi[i] >= 0.5f && dpi[i] < 65535.5f ? int(dpi[i] + 0.5f) : 96;
}

bool OptimizeStreamed(int width, int height, int quality) {
    return CoefficientBytes(width, height, quality) <= kStreamOptimizeBytes;
}

Result FailedCompress(EncodeState *st) {
    // The sink refused the bytes (the destination manager's own error),
    // memory ran out, or libjpeg would not write what it was given.
    const int code = st->err.pub.msg_code;
    const Result why = code == JERR_FILE_WRITE        ? Result::IoError(0)
                       : OutOfMemoryError(st->err) ? Result(NoMemory)
                                                     : Result(Unsupported);
    jpeg_destroy_compress(&st->cinfo);
    st->live = false;
    return why;
}

Result StartCompressWithLibjpeg(EncodeState *st, const CompressSettings &settings, ByteSink *sink) {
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

    c.image_width = JDIMENSION(settings.width);
    c.image_height = JDIMENSION(settings.height);
    if (settings.planes) {
        c.input_components = 3;
        c.in_color_space = JCS_YCbCr;
    } else {
        c.input_components = 4;
        c.in_color_space = JCS_EXT_BGRX;  // the fourth byte is ignored
    }
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, settings.quality, TRUE);  // TRUE: tables limited to baseline's 8 bits
    // jpeg_set_defaults subsamples chroma 2x2 (4:2:0).
    if (FullChroma(settings.quality)) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    c.raw_data_in = settings.planes ? TRUE : FALSE;
    c.optimize_coding = settings.optimize ? TRUE : FALSE;
    c.dct_method = JDCT_ISLOW;
    c.write_JFIF_header = TRUE;
    c.density_unit = 1;
    c.X_density = UINT16(settings.density[0]);
    c.Y_density = UINT16(settings.density[1]);
    jpeg_start_compress(&c, TRUE);
    if (settings.segments)
        for (const JpegSegment &s : *settings.segments)
            jpeg_write_marker(&c, s.marker, s.payload.data(), unsigned(s.payload.size()));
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

}  // namespace lumetta::codec::libjpeg
