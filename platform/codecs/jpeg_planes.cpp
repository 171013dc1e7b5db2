// JPEG to JPEG through the Y, Cb and Cr planes (see jpeg_planes.h).
//
// libjpeg hands out raw samples an iMCU row at a time (the rows of each
// component that one row of MCUs holds, padded to whole blocks) and takes
// them the same way. Each sample the encoder is given is picked from the
// source planes through two tables, one for each of its axes: for every
// target row or column, the one or two source samples it covers along the
// matching source axis (a turn swaps the axes and may run either of them
// backwards). Two samples are averaged where the target's chroma is
// coarser than the source's (4:4:4 or 4:2:2 written as 4:2:0), and where a
// mirrored side of odd length puts a target chroma sample across two
// source ones: the pixel path, which upsamples chroma by interpolation and
// averages it down again, gives the same there.
//
// Turns that move rows need the source whole; the others (none, a mirror
// left to right) pull the source a band at a time. Each libjpeg call
// sequence has its own function and jump point; what must survive a jump
// is kept in plain structs.
#include "codec/jpeg_planes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "declared_size.h"
#include "jpeg_libjpeg.h"
#include "jpeg_progressive.h"
#include "missing_rows.h"

namespace lumetta::codec {

namespace {

using enum Code;
using namespace libjpeg;

// The sample value rows missing from the data get in every plane: with
// Cb and Cr at their middle it is the mid-grey of the pixel path.
constexpr uint8_t kMissingSample = uint8_t(kMissingPixel & 0xFF);

// How a component is stored: image pixels per sample across and down (1 or
// 2), its samples that hold pixels, and the rows libjpeg hands over at a
// time (padded to whole blocks, as each row is).
struct Component {
    int ratioX = 1, ratioY = 1;
    int h = 1, v = 1;  // sampling factors, as the file states them
    int width = 0, height = 0;
    int stride = 0;    // samples a row holds: whole blocks
    int bandRows = 0;  // rows in one iMCU row
};

struct Layout {
    int width = 0, height = 0;
    int components = 0;  // 1 (grey) or 3 (Y, Cb, Cr)
    Component comp[3];
    int bands = 0;       // iMCU rows
    int bandHeight = 0;  // image rows in one iMCU row
};

// ---- Decoding the planes.

// libjpeg's decode of the planes, or, where the file goes by bands, only
// its header.
struct PlaneDecodeState : Decompressor {
    bool banded;  // decoded by bands by the codec's own progressive decoder, not by libjpeg
};

// The first iMCU row with no data behind it (total_iMCU_rows: none).
int FirstMissingBand(PlaneDecodeState *st) {
    jpeg_decompress_struct &c = st->cinfo;
    const JDIMENSION row = FirstMissingRow(&c, st->source, c.buffered_image ? &st->reach : nullptr);
    const JDIMENSION band = JDIMENSION(c.max_v_samp_factor * DCTSIZE);
    return row >= c.output_height ? int(c.total_iMCU_rows) : int(row / band);
}

// Whether the file's colour profile, if it has one, describes RGB pixels:
// the planes keep the file's values, and a save of them writes the
// profile with them as the pixel road's saves do, which keep only RGB
// profiles (the profile's colour space is in the first chunk's header).
bool ProfileKeptWithPlanes(j_decompress_ptr c) {
    static const char kTag[] = "ICC_PROFILE";
    constexpr size_t kSpace = sizeof kTag + 2 + 16;  // past the tag, the chunk's number and count
    for (jpeg_saved_marker_ptr m = c->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 2 && m->data_length >= sizeof kTag &&
            std::memcmp(m->data, kTag, sizeof kTag) == 0)
            return m->data_length >= kSpace + 4 && m->data[sizeof kTag] == 1 &&
                   std::memcmp(m->data + kSpace, "RGB ", 4) == 0;
    return true;
}

// Reads the header and starts a raw decode when the file is one this path
// takes: grey, or YCbCr with full-resolution luma and both chroma
// components stored alike, each at most halved either way; no colour
// profile but an RGB one. Unsupported (libjpeg's state destroyed) otherwise.
Result StartPlaneDecodeWithLibjpeg(PlaneDecodeState *st, ByteSource &src, Layout *layout) {
    Budget budget;
    Result status = StartDecompress(st, src, &budget);
    // A file every road refuses is not one for this path either.
    if (status != Ok) return status == NoMemory || status == BadHeader ? status : Result(Unsupported);
    jpeg_decompress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) return FailedDecompress(&c, st->err, &st->live);
    bool suits = ProfileKeptWithPlanes(&c) && ((c.jpeg_color_space == JCS_YCbCr && c.num_components == 3) ||
                                           (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1));
    for (int i = 0; suits && i < c.num_components; ++i) {
        const jpeg_component_info &k = c.comp_info[i];
        suits = c.max_h_samp_factor % k.h_samp_factor == 0 && c.max_v_samp_factor % k.v_samp_factor == 0;
        if (!suits) break;
        Component &out = layout->comp[i];
        out.ratioX = c.max_h_samp_factor / k.h_samp_factor;
        out.ratioY = c.max_v_samp_factor / k.v_samp_factor;
        out.h = k.h_samp_factor;
        out.v = k.v_samp_factor;
        suits = out.ratioX <= 2 && out.ratioY <= 2 && (i == 0 ? out.ratioX == 1 && out.ratioY == 1 : true);
    }
    if (suits && c.num_components == 3)
        suits = layout->comp[1].ratioX == layout->comp[2].ratioX && layout->comp[1].ratioY == layout->comp[2].ratioY;
    if (!suits) {
        jpeg_destroy_decompress(&c);
        st->live = false;
        return Unsupported;
    }
    layout->width = int(c.image_width);
    layout->height = int(c.image_height);
    layout->components = c.num_components;
    layout->bands = int(c.total_iMCU_rows);
    layout->bandHeight = c.max_v_samp_factor * DCTSIZE;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info &k = c.comp_info[i];
        Component &out = layout->comp[i];
        out.width = int(k.downsampled_width);
        out.height = int(k.downsampled_height);
        out.stride = int(k.width_in_blocks) * DCTSIZE;
        out.bandRows = k.v_samp_factor * DCTSIZE;
    }
    if (budget.banded) {
        // Coefficients libjpeg is given no room for: the planes come by
        // bands from the codec's own decoder.
        jpeg_destroy_decompress(&c);
        st->live = false;
        st->banded = true;
        return Ok;
    }
    c.raw_data_out = TRUE;
    c.dct_method = JDCT_ISLOW;
    c.buffered_image = jpeg_has_multiple_scans(&c);
    jpeg_start_decompress(&c);
    // A multi-scan file is read scan by scan within its budget, as the
    // pixel path reads it: the planes are those of the last scan read.
    if (c.buffered_image) jpeg_start_output(&c, ReadScansWithinBudget(&c, st->source, budget, false, &st->reach));
    return Ok;
}

// Decodes the next iMCU row into planes[c][0 .. bandRows). A fatal error
// destroys libjpeg's state and says why.
Result ReadPlaneRowsWithLibjpeg(PlaneDecodeState *st, JSAMPIMAGE planes) {
    if (!st->live) return BadHeader;
    jpeg_decompress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) return FailedDecompress(&c, st->err, &st->live);
    const JDIMENSION lines = JDIMENSION(c.max_v_samp_factor * DCTSIZE);
    if (jpeg_read_raw_data(&c, planes, lines) != lines) ERREXIT(&c, JERR_BAD_STATE);
    return Ok;
}

// ---- Encoding the planes.

Result WritePlaneRowsWithLibjpeg(EncodeState *st, JSAMPIMAGE planes) {
    if (!st->live) return BadHeader;
    jpeg_compress_struct &c = st->cinfo;
    if (setjmp(st->err.jump)) return FailedCompress(st);
    const JDIMENSION lines = JDIMENSION(c.max_v_samp_factor * DCTSIZE);
    if (jpeg_write_raw_data(&c, planes, lines) != lines) ERREXIT(&c, JERR_BAD_STATE);
    return Ok;
}

// The layout the encoder writes for `settings` (see StartCompressWithLibjpeg):
// luma at full resolution, chroma halved both ways below FullChroma.
Layout TargetLayout(const CompressSettings &settings) {
    Layout t;
    t.width = settings.width;
    t.height = settings.height;
    t.components = 3;
    const int sub = FullChroma(settings.quality) ? 1 : 2;
    for (int i = 0; i < 3; ++i) {
        Component &k = t.comp[i];
        k.ratioX = k.ratioY = i == 0 ? 1 : sub;
        k.h = k.v = i == 0 ? sub : 1;
        k.width = (t.width + k.ratioX - 1) / k.ratioX;
        k.height = (t.height + k.ratioY - 1) / k.ratioY;
        k.stride = (k.width + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
        k.bandRows = k.v * DCTSIZE;
    }
    t.bandHeight = sub * DCTSIZE;
    t.bands = (t.height + t.bandHeight - 1) / t.bandHeight;
    return t;
}

// ---- Picking samples.

// The source samples each target sample covers along one axis: a[i] and
// b[i] (equal where it covers one).
struct Axis {
    std::vector<int> a, b;
    bool single = true;  // a == b everywhere
    int straight = 0;    // a[i] == b[i] == i for i below this
};

// Target samples 0..count-1 at `outRatio` pixels a sample, along an axis
// `extent` pixels long (samples past it repeat the last pixel, as the
// encoder pads an edge), taken from source samples at `inRatio` pixels a
// sample along the matching source axis, run backwards when `reversed`;
// source sample k covers pixels from k * inRatio - phase on.
bool BuildAxis(int count, int outRatio, int extent, bool reversed, int inRatio, int phase, int inSamples,
               Axis *axis) {
    try {
        axis->a.resize(size_t(count));
        axis->b.resize(size_t(count));
    } catch (...) {
        return false;
    }
    axis->single = true;
    for (int i = 0; i < count; ++i) {
        int p0 = int(std::min(int64_t(i) * outRatio, int64_t(extent) - 1));
        int p1 = int(std::min(int64_t(i) * outRatio + outRatio - 1, int64_t(extent) - 1));
        if (reversed) {
            p0 = extent - 1 - p0;
            p1 = extent - 1 - p1;
        }
        axis->a[size_t(i)] = std::min((p0 + phase) / inRatio, inSamples - 1);
        axis->b[size_t(i)] = std::min((p1 + phase) / inRatio, inSamples - 1);
        if (axis->a[size_t(i)] != axis->b[size_t(i)]) axis->single = false;
    }
    while (axis->straight < count && axis->a[size_t(axis->straight)] == axis->straight &&
           axis->b[size_t(axis->straight)] == axis->straight)
        ++axis->straight;
    return true;
}

// Rows of one component's samples: a whole plane, or a band of its rows.
struct Plane {
    std::unique_ptr<uint8_t[]> data;
    size_t stride = 0;
    int first = 0;  // plane row held in the first row of data
    int rows = 0;   // rows held
    uint8_t *row(int y) { return data.get() + size_t(y - first) * stride; }
    const uint8_t *row(int y) const { return data.get() + size_t(y - first) * stride; }
};

Result AllocatePlane(int stride, int rows, Plane *plane) {
    size_t bytes = 0;
    if (stride <= 0 || rows <= 0 || !CheckedMul(size_t(stride), size_t(rows), &bytes)) return NoMemory;
    plane->data.reset(new (std::nothrow) uint8_t[bytes]);
    if (!plane->data) return NoMemory;
    plane->stride = size_t(stride);
    plane->rows = rows;
    plane->first = 0;
    return Ok;
}

// A chroma plane held whole at the resolution it is written at, where the
// file's is finer: each sample the average of the two (or four) it
// covers, so that a turn of a 4:2:2 or 4:4:4 file holds 4:2:0's worth.
// Sample k along a halved axis covers stored samples 2k - phase and
// 2k + 1 - phase (the phase puts the pairs where the turn needs them).
struct Reduction {
    bool on = false;
    int halveX = 1, halveY = 1;  // 2 where that axis is halved
    int phaseX = 0, phaseY = 0;
    int width = 0, height = 0;   // stored samples that hold pixels
    Plane band;                  // an iMCU row as decoded
    std::unique_ptr<uint16_t[]> sums, pending;

    int ReducedWidth() const { return halveX == 2 ? (width + phaseX + 1) / 2 : width; }
    int ReducedHeight() const { return halveY == 2 ? (height + phaseY + 1) / 2 : height; }

    // Takes stored row y (rows come in order) into `out`.
    void Feed(int y, const uint8_t *row, Plane &out) {
        const int w = ReducedWidth();
        uint16_t *sum = sums.get();
        if (halveX == 2) {
            for (int k = 0; k < w; ++k) {
                const int x0 = std::max(2 * k - phaseX, 0), x1 = std::min(2 * k + 1 - phaseX, width - 1);
                sum[k] = uint16_t(row[x0] + row[x1]);
            }
        } else {
            for (int k = 0; k < w; ++k) sum[k] = uint16_t(2 * row[k]);
        }
        if (halveY == 1) {
            uint8_t *o = out.row(y);
            for (int k = 0; k < w; ++k) o[k] = uint8_t((sum[k] + 1) >> 1);
            return;
        }
        const int r = (y + phaseY) / 2;
        const bool firstOfPair = (y + phaseY) % 2 == 0;
        uint8_t *o = out.row(r);
        if (firstOfPair && y + 1 < height) {
            std::memcpy(pending.get(), sum, size_t(w) * sizeof(uint16_t));
        } else if (firstOfPair || y == 0) {
            // Its pair lies past the edge: the edge row counts twice.
            for (int k = 0; k < w; ++k) o[k] = uint8_t((sum[k] + 1) >> 1);
        } else {
            const uint16_t *p = pending.get();
            for (int k = 0; k < w; ++k) o[k] = uint8_t((p[k] + sum[k] + 2) >> 2);
        }
    }
};

// Target rows [first, first + n) of one component, `width` samples each,
// into out[0 .. n). `across` gives, for each target column, the source
// columns (or, transposed, the source rows) it takes; `down` for each
// target row the source rows (or columns).
void Pick(const Plane &in, const Axis &across, const Axis &down, bool transposed, int first, int n, int width,
          uint8_t *const *out) {
    const int *ax = across.a.data(), *bx = across.b.data();
    if (!transposed) {
        for (int i = 0; i < n; ++i) {
            const int r = first + i;
            const uint8_t *s = in.row(down.a[size_t(r)]), *t = in.row(down.b[size_t(r)]);
            uint8_t *o = out[i];
            // Columns in place (no mirror, the same sampling across) are
            // copied or averaged down as they stand.
            int x = std::min(across.straight, width);
            if (s == t) {
                std::memcpy(o, s, size_t(x));
            } else {
                for (int k = 0; k < x; ++k) o[k] = uint8_t((s[k] + t[k] + 1) >> 1);
            }
            if (across.single && s == t) {
                for (; x < width; ++x) o[x] = s[ax[x]];
            } else {
                for (; x < width; ++x) o[x] = uint8_t((s[ax[x]] + s[bx[x]] + t[ax[x]] + t[bx[x]] + 2) >> 2);
            }
        }
        return;
    }
    const int *ay = down.a.data() + first, *by = down.b.data() + first;
    if (across.single && down.single) {
        for (int x = 0; x < width; ++x) {
            const uint8_t *s = in.row(ax[x]);
            for (int i = 0; i < n; ++i) out[i][x] = s[ay[i]];
        }
        return;
    }
    for (int x = 0; x < width; ++x) {
        const uint8_t *s = in.row(ax[x]), *t = in.row(bx[x]);
        for (int i = 0; i < n; ++i) out[i][x] = uint8_t((s[ay[i]] + s[by[i]] + t[ay[i]] + t[by[i]] + 2) >> 2);
    }
}

// RotateFlipType code k as what a target pixel (x', y') reads: the source
// pixel at (y', x') when transposed, else (x', y'), each axis of the
// source run backwards where said.
struct Turn {
    bool transposed, reverseX, reverseY;
};

Turn TurnOf(int code) {
    static const Turn kTurns[8] = {
        {false, false, false}, {true, false, true},  {false, true, true}, {true, true, false},
        {false, true, false},  {true, false, false}, {false, false, true}, {true, true, true},
    };
    return kTurns[code & 7];
}

class PlaneTranscode final : public JpegPlanes {
  public:
    ~PlaneTranscode() override {
        if (dec_ && dec_->live) jpeg_destroy_decompress(&dec_->cinfo);
        if (enc_ && enc_->live) jpeg_destroy_compress(&enc_->cinfo);
    }

    Result Open(ByteSource &src, int code, float dpiX, float dpiY, const EncodeOptions &options) {
        if (code < 0 || code > 7) return Unsupported;
        if (options.hasQuality && (options.quality < 0 || options.quality > 100)) return Unsupported;
        dec_.reset(new (std::nothrow) PlaneDecodeState);
        enc_.reset(new (std::nothrow) EncodeState);
        if (!dec_ || !enc_) return NoMemory;
        std::memset(static_cast<void *>(dec_.get()), 0, sizeof *dec_);
        std::memset(static_cast<void *>(enc_.get()), 0, sizeof *enc_);
        Result status = StartPlaneDecodeWithLibjpeg(dec_.get(), src, &in_);
        if (status != Ok) return status;
        if (dec_->banded) {
            status = OpenProgressiveJpegPlanes(src, &banded_);
            if (status != Ok) return status;
        }

        turn_ = TurnOf(code);
        settings_.width = turn_.transposed ? in_.height : in_.width;
        settings_.height = turn_.transposed ? in_.width : in_.height;
        settings_.quality = options.hasQuality ? options.quality : kDefaultQuality;
        DensityFor(dpiX, dpiY, settings_.density);
        // Standard tables where optimal ones would keep every coefficient.
        settings_.optimize = OptimizeStreamed(settings_.width, settings_.height, settings_.quality);
        settings_.planes = true;
        if (options.metadata) {
            status = JpegMetadataSegments(*options.metadata, &segments_);
            if (status != Ok) return status;
            settings_.segments = &segments_;
        }
        out_ = TargetLayout(settings_);

        // Rows are pulled in bands where the turn keeps them in order and a
        // band of the target covers whole iMCU rows of the source.
        whole_ = turn_.transposed || turn_.reverseY || out_.bandHeight % in_.bandHeight != 0;
        // A copy holds no more than a band: the pixel rows stream where the
        // planes can't (iMCU rows taller than the target's).
        if (whole_ && code == 0) return Unsupported;
        // The same sampling and no turn: the decoder's rows go to the
        // encoder as they are.
        direct_ = code == 0 && in_.components == 3 && in_.bandHeight == out_.bandHeight;
        for (int i = 0; direct_ && i < 3; ++i)
            direct_ = in_.comp[i].h == out_.comp[i].h && in_.comp[i].v == out_.comp[i].v;

        for (int i = 0; i < 3; ++i) {
            const Component &t = out_.comp[i];
            const Component &s = in_.comp[i < in_.components ? i : 0];
            if (i >= in_.components) continue;  // grey: no chroma to pick
            // Along the target's X axis: the source's Y axis when transposed.
            const int inRatioX = turn_.transposed ? s.ratioY : s.ratioX;
            const int inRatioY = turn_.transposed ? s.ratioX : s.ratioY;
            const int inCountX = turn_.transposed ? s.height : s.width;
            const int inCountY = turn_.transposed ? s.width : s.height;
            // Chroma finer in the target than in the source would have to
            // be interpolated: the pixel path does that better.
            if (t.ratioX < inRatioX || t.ratioY < inRatioY) return Unsupported;
            const bool reverseAcross = turn_.transposed ? turn_.reverseY : turn_.reverseX;
            const bool reverseDown = turn_.transposed ? turn_.reverseX : turn_.reverseY;
            // Planes held whole keep chroma at the resolution written: an
            // axis the target halves is halved as it is decoded, the pairs
            // taken from the end a mirror starts at.
            int ratioAcross = inRatioX, ratioDown = inRatioY, phaseAcross = 0, phaseDown = 0;
            int countAcross = inCountX, countDown = inCountY;
            Reduction &r = reduce_[i];
            r.width = s.width;
            r.height = s.height;
            // Halves the source axis (its Y axis when `down`) that a target
            // axis `extent` pixels long reads, run backwards when `reversed`.
            auto halve = [&](bool down, bool reversed, int extent, int *ratio, int *phase, int *count) {
                *phase = reversed ? extent % 2 : 0;
                (down ? r.halveY : r.halveX) = 2;
                (down ? r.phaseY : r.phaseX) = *phase;
                *ratio = 2;
                *count = (*count + *phase + 1) / 2;
            };
            if (whole_ && i > 0 && t.ratioX == 2 && inRatioX == 1)
                halve(turn_.transposed, reverseAcross, settings_.width, &ratioAcross, &phaseAcross, &countAcross);
            if (whole_ && i > 0 && t.ratioY == 2 && inRatioY == 1)
                halve(!turn_.transposed, reverseDown, settings_.height, &ratioDown, &phaseDown, &countDown);
            r.on = r.halveX == 2 || r.halveY == 2;
            if (!BuildAxis(t.stride, t.ratioX, settings_.width, reverseAcross, ratioAcross, phaseAcross, countAcross,
                           &across_[i]) ||
                !BuildAxis(out_.bands * t.bandRows, t.ratioY, settings_.height, reverseDown, ratioDown, phaseDown,
                           countDown, &down_[i]))
                return NoMemory;
        }

        // The source: whole planes, or one band of the target's worth.
        const int sourceBands = whole_ ? in_.bands : out_.bandHeight / in_.bandHeight;
        for (int i = 0; i < in_.components; ++i) {
            Reduction &r = reduce_[i];
            if (!r.on) {
                status = AllocatePlane(in_.comp[i].stride, in_.comp[i].bandRows * sourceBands, &planes_[i]);
                if (status != Ok) return status;
                continue;
            }
            status = AllocatePlane(r.ReducedWidth(), r.ReducedHeight(), &planes_[i]);
            if (status == Ok) status = AllocatePlane(in_.comp[i].stride, in_.comp[i].bandRows, &r.band);
            if (status != Ok) return status;
            r.sums.reset(new (std::nothrow) uint16_t[size_t(r.ReducedWidth())]);
            r.pending.reset(new (std::nothrow) uint16_t[size_t(r.ReducedWidth())]);
            if (!r.sums || !r.pending) return NoMemory;
        }
        for (int i = 0; i < 3 && !direct_; ++i) {
            status = AllocatePlane(out_.comp[i].stride, out_.comp[i].bandRows, &band_[i]);
            if (status != Ok) return status;
            if (i >= in_.components) std::memset(band_[i].data.get(), 128, band_[i].stride * size_t(band_[i].rows));
        }
        return Ok;
    }

    Result Write(ByteSink &sink) override {
        Result status = StartCompressWithLibjpeg(enc_.get(), settings_, &sink);
        if (status != Ok) return status;
        const jpeg_compress_struct &c = enc_->cinfo;
        for (int i = 0; i < 3; ++i)
            if (c.comp_info[i].h_samp_factor != out_.comp[i].h || c.comp_info[i].v_samp_factor != out_.comp[i].v)
                return BadHeader;
        if (whole_) {
            for (int b = 0; b < in_.bands && status == Ok; ++b) status = Decode(b, planes_);
            for (int b = 0; b < out_.bands && status == Ok; ++b) status = EncodeBand(b, planes_);
        } else {
            for (int b = 0; b < out_.bands && status == Ok; ++b) {
                status = DecodeBand(b, planes_);
                if (status == Ok) status = EncodeBand(b, planes_);
            }
        }
        if (status == Ok) status = FinishCompressWithLibjpeg(enc_.get());
        return status;
    }

  private:
    // Source iMCU row `band` into its rows of `planes`. From the iMCU row
    // in which the data ran out, or once decoding broke off after a first
    // row, the rows are mid-grey; a break before any row fails the whole.
    Result Decode(int band, Plane *planes) {
        JSAMPROW rows[3][2 * DCTSIZE];
        JSAMPARRAY image[3] = {rows[0], rows[1], rows[2]};
        for (int i = 0; i < in_.components; ++i)
            for (int y = 0; y < in_.comp[i].bandRows; ++y)
                rows[i][y] = reduce_[i].on ? reduce_[i].band.row(y) : planes[i].row(band * in_.comp[i].bandRows + y);
        bool read = false;
        if (!ended_) {
            int widths[3] = {};
            for (int i = 0; i < in_.components; ++i) widths[i] = in_.comp[i].stride;
            const Result status =
                banded_ ? banded_->Read(band, image, widths) : ReadPlaneRowsWithLibjpeg(dec_.get(), image);
            read = status == Ok;
            if (read) {
                ++decoded_;
                // Where the data ran out the rows are grey, as the pixel
                // path paints them.
                read = band < (banded_ ? banded_->FirstMissingBand() : FirstMissingBand(dec_.get()));
            } else if (decoded_ == 0) {
                return status;
            } else {
                ended_ = true;
            }
        }
        for (int i = 0; i < in_.components; ++i) {
            const Component &k = in_.comp[i];
            if (!read)
                for (int y = 0; y < k.bandRows; ++y) std::memset(rows[i][y], kMissingSample, size_t(k.stride));
            if (!reduce_[i].on) continue;
            for (int y = 0; y < k.bandRows && band * k.bandRows + y < k.height; ++y)
                reduce_[i].Feed(band * k.bandRows + y, rows[i][y], planes[i]);
        }
        return Ok;
    }

    // The source rows target band `band` takes, into `planes` (a band's worth).
    Result DecodeBand(int band, Plane *planes) {
        const int perBand = out_.bandHeight / in_.bandHeight;
        const int from = band * perBand, to = std::min(from + perBand, in_.bands);
        for (int i = 0; i < in_.components; ++i) planes[i].first = from * in_.comp[i].bandRows;
        Result status = Ok;
        for (int s = from; s < to && status == Ok; ++s) status = Decode(s, planes);
        return status;
    }

    // Target band `band` from the source rows in `planes`, to the encoder.
    Result EncodeBand(int band, const Plane *planes) {
        JSAMPROW rows[3][2 * DCTSIZE];
        JSAMPARRAY image[3] = {rows[0], rows[1], rows[2]};
        for (int i = 0; i < 3; ++i) {
            const Component &t = out_.comp[i];
            for (int y = 0; y < t.bandRows; ++y)
                rows[i][y] = direct_ ? const_cast<uint8_t *>(planes[i].row(planes[i].first + y)) : band_[i].row(y);
            if (!direct_ && i < in_.components)
                Pick(planes[i], across_[i], down_[i], turn_.transposed, band * t.bandRows, t.bandRows, t.stride,
                     rows[i]);
        }
        return WritePlaneRowsWithLibjpeg(enc_.get(), image);
    }

    std::unique_ptr<PlaneDecodeState> dec_;
    std::unique_ptr<EncodeState> enc_;
    std::unique_ptr<ProgressivePlanes> banded_;  // the source by bands, where libjpeg is not given it
    Layout in_, out_;
    Turn turn_{};
    CompressSettings settings_;
    std::vector<JpegSegment> segments_;  // what settings_ writes beside the pixels
    bool whole_ = false, direct_ = false, ended_ = false;
    int decoded_ = 0;
    Axis across_[3], down_[3];
    Reduction reduce_[3];
    Plane planes_[3];  // source samples
    Plane band_[3];    // one band of the target's samples
};

}  // namespace

Result OpenJpegPlanes(ByteSource &src, int code, float dpiX, float dpiY, const EncodeOptions &options,
                      std::unique_ptr<JpegPlanes> *out) {
    if (!out) return Unsupported;
    out->reset();
    std::unique_ptr<PlaneTranscode> planes(new (std::nothrow) PlaneTranscode);
    if (!planes) return NoMemory;
    const Result status = planes->Open(src, code, dpiX, dpiY, options);
    if (status != Ok) return status;
    *out = std::move(planes);
    return Ok;
}

}  // namespace lumetta::codec
