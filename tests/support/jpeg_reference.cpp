/*
 * Gives tests libjpeg's own answers to compare with. LibjpegScaled decodes a JPEG in memory at a
 * reduced size to BGRA and notes what the decoder met on the way; KeptCoefficientsOnly rewrites a
 * JPEG without the coefficients such a reduced decode ignores. Both route libjpeg's errors through
 * Errors: a fatal one jumps back into the function that made the call, while warnings are tallied
 * in the ScaledReading, if there is one.
 */
#include "support/jpeg_reference.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace lumetta::test {

namespace {

// pub must stay the first member: libjpeg hands back only a pointer to it, which the callbacks
// cast to the whole struct.
struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    ScaledReading *reading;
};

// libjpeg requires error_exit not to return, so setjmp must have filled the jump buffer before a
// call that can fail.
[[noreturn]] void JumpOut(j_common_ptr c) { std::longjmp(reinterpret_cast<Errors *>(c->err)->jump, 1); }

void Note(j_common_ptr c, int level) {
    // Negative levels are warnings; the rest are trace messages.
    if (level >= 0) return;
    Errors *e = reinterpret_cast<Errors *>(c->err);
    ++e->pub.num_warnings;
    ScaledReading *r = e->reading;
    if (!r) return;
    ++r->warnings;
    if (e->pub.msg_code == JWRN_JPEG_EOF) r->ended = true;
    // Data that stops early at a restart marker leaves the reading uncut. Stopping at another
    // marker sets cut, and neither that warning nor later ones enter countedWarnings, though
    // warnings still includes them.
    if (e->pub.msg_code == JWRN_HIT_MARKER && !r->cut) {
        const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(c);
        if (d->unread_marker < JPEG_RST0 || d->unread_marker > JPEG_RST0 + 7) r->cut = true;
        if (r->cut) return;
    }
    if (e->pub.msg_code != JWRN_BOGUS_PROGRESSION && !r->cut) ++r->countedWarnings;
}

void Quiet(j_common_ptr) {}

void Init(Errors *e, ScaledReading *r) {
    // Fills in every handler, so the replacements have to follow it.
    jpeg_std_error(&e->pub);
    e->pub.error_exit = JumpOut;
    e->pub.emit_message = Note;
    e->pub.output_message = Quiet;
    e->reading = r;
}

// The profile-less CMYK conversion: each channel (255 - ink) x (255 - K) / 255,
// rounded; `inverted` files store 255 - ink.
void CmykToBgra(uint8_t *row, int width, bool inverted) {
    for (int i = 0; i < width; ++i, row += 4) {
        auto clear = [&](uint8_t v) { return uint32_t(inverted ? v : 255 - v); };
        const uint32_t k = clear(row[3]);
        const uint32_t c = clear(row[0]), m = clear(row[1]), y = clear(row[2]);
        // Rounds y * k / 255 to nearest in integers: 200 and 200 give 80255 / 510 = 157, for
        // 156.86. The inks were read first because the pixel is overwritten in place.
        row[0] = uint8_t((2 * y * k + 255) / 510);
        row[1] = uint8_t((2 * m * k + 255) / 510);
        row[2] = uint8_t((2 * c * k + 255) / 510);
        row[3] = 255;
    }
}

// The size libjpeg transforms component ci at for a decode at 1/shrink.
int TransformSize(const jpeg_decompress_struct &c, int ci, int shrink) {
    // Expects a shrink of 1, 2, 4 or 8; above 8 this is 0 and the loop would divide by zero.
    const int min = 8 / shrink;
    int size = min;
    const jpeg_component_info &k = c.comp_info[ci];
    // Doubles while the sampling ratio allows it in both directions. At shrink 2 with 2x2 luma and
    // 1x1 chroma, luma stays at 4 (8 % 16 is not 0) and chroma grows to 8 (8 % 8 is 0), which
    // spares it upsampling.
    while (size < 8 && (c.max_h_samp_factor * min) % (k.h_samp_factor * size * 2) == 0 &&
           (c.max_v_samp_factor * min) % (k.v_samp_factor * size * 2) == 0)
        size *= 2;
    return size;
}

}  // namespace

ScaledReading LibjpegScaled(const std::vector<uint8_t> &file, int shrink) {
    ScaledReading r;
    jpeg_decompress_struct c;
    Errors err;
    Init(&err, &r);
    c.err = &err.pub;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        r.ok = false;
        return r;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
    // Must precede jpeg_read_header, which reads these segments. Only APP2 is saved, so any entry
    // in marker_list sets profile.
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    r.progressive = c.progressive_mode;
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) r.profile = true;
    for (int i = 0; i < c.num_components; ++i)
        r.blocks += uint64_t(c.comp_info[i].width_in_blocks) * c.comp_info[i].height_in_blocks;
    const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    // libjpeg turns YCCK into CMYK but not CMYK into RGB, so CmykToBgra does that step. Both
    // formats take 4 bytes a pixel, so one buffer serves.
    c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    c.scale_num = 1;
    c.scale_denom = unsigned(shrink);
    c.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&c);
    // Valid only after jpeg_start_decompress, which applies the scale and rounds up: 17 pixels at
    // 1/8 give 3.
    r.width = int(c.output_width);
    r.height = int(c.output_height);
    r.bgra.resize(size_t(r.width) * r.height * 4);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = r.bgra.data() + size_t(c.output_scanline) * r.width * 4;
        jpeg_read_scanlines(&c, &row, 1);
        if (cmyk) CmykToBgra(row, r.width, c.saw_Adobe_marker);
    }
    r.scans = c.input_scan_number;
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    r.ok = true;
    return r;
}

std::vector<uint8_t> KeptCoefficientsOnly(const std::vector<uint8_t> &file, int shrink, bool *real) {
    // The kept coefficients of a block, dequantised, add up to at most four
    // times its largest sample (about the centre): within 2000 the
    // transform's samples stay inside the range where libjpeg's C table
    // clamps as its SIMD code saturates (beyond, the table wraps).
    constexpr long kLargestReal = 2000;
    // Set before anything is read, so it means nothing when the result is empty.
    if (real) *real = true;
    jpeg_decompress_struct d;
    jpeg_compress_struct c;
    Errors err;
    Init(&err, nullptr);
    d.err = &err.pub;
    c.err = &err.pub;
    unsigned char *out = nullptr;
    unsigned long size = 0;
    volatile bool compressing = false;  // read after a jump: kept in memory
    if (setjmp(err.jump)) {
        if (compressing) jpeg_destroy_compress(&c);
        jpeg_destroy_decompress(&d);
        std::free(out);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr *coefs = jpeg_read_coefficients(&d);
    for (int ci = 0; ci < d.num_components; ++ci) {
        const jpeg_component_info &k = d.comp_info[ci];
        const int keep = TransformSize(d, ci, shrink);
        for (JDIMENSION by = 0; by < k.height_in_blocks; ++by) {
            // The last argument asks for writable access, so the zeros reach the stored array.
            JBLOCKARRAY rows = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), coefs[ci], by, 1, TRUE);
            for (JDIMENSION bx = 0; bx < k.width_in_blocks; ++bx) {
                long sum = 0;
                for (int i = 0; i < 64; ++i) {
                    // Keeps the top left keep x keep corner: with keep 4, index 27 (row 3, column
                    // 3) stays and 28 (column 4) is cleared.
                    if (i / 8 >= keep || i % 8 >= keep)
                        rows[0][bx][i] = 0;
                    else if (k.quant_table)
                        sum += std::labs(long(rows[0][bx][i]) * long(k.quant_table->quantval[i]));
                }
                if (real && sum > kLargestReal) *real = false;
            }
        }
    }
    jpeg_create_compress(&c);
    compressing = true;
    jpeg_mem_dest(&c, &out, &size);
    jpeg_copy_critical_parameters(&d, &c);
    // Set after the parameter copy, which resets the compressor to its defaults.
    c.optimize_coding = TRUE;
    jpeg_write_coefficients(&c, coefs);
    // The blocks are read only now, from arrays that d owns, so d must not be finished or
    // destroyed earlier.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::vector<uint8_t> result(out, out + size);
    std::free(out);
    return result;
}

}  // namespace lumetta::test
