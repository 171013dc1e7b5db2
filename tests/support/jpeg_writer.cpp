/*
 * Compresses caller-supplied rows into a JPEG in memory, one scanline per callback. A fatal
 * libjpeg error jumps back into the writer, which cleans up and returns an empty vector.
 */
#include "support/jpeg_writer.h"

#include <csetjmp>
#include <cstdlib>

namespace lumetta::test {

namespace {

struct JumpError {
    // Must stay the first member: JumpOut casts libjpeg's pointer to it back to the whole
    // JumpError.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr c) { std::longjmp(reinterpret_cast<JumpError *>(c->err)->jump, 1); }

}  // namespace

std::vector<uint8_t> WriteJpegRows(int w, int h, int components, const std::function<const uint8_t *(int)> &row,
                                   const JpegWriteOptions &o) {
    jpeg_compress_struct c;
    JumpError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JumpOut;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = o.in;
    jpeg_set_defaults(&c);
    // Resets sampling factors and the Adobe flag, so the overrides below must follow it.
    jpeg_set_colorspace(&c, o.file);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.fullChroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    // Wins over fullChroma: 2 and 1 give 4:2:2, chroma at half width and full height.
    if (o.lumaH > 0 && o.lumaV > 0) {
        for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        c.comp_info[0].h_samp_factor = o.lumaH;
        c.comp_info[0].v_samp_factor = o.lumaV;
    }
    c.write_Adobe_marker = o.adobe;
    if (o.progressive) jpeg_simple_progression(&c);
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    // Comes after the progressive script, so a script given here replaces it.
    if (o.scans) {
        c.scan_info = o.scans->data();
        c.num_scans = int(o.scans->size());
    }
    c.restart_interval = unsigned(o.restartInterval);
    jpeg_start_compress(&c, TRUE);
    // libjpeg takes markers only between the start and the first scanline.
    if (o.icc) jpeg_write_icc_profile(&c, o.icc->data(), unsigned(o.icc->size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = const_cast<JSAMPROW>(row(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The size is final only after finishing; destroying the compressor leaves this malloc'd
    // buffer to be freed here.
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace lumetta::test
