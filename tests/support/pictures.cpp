/*
 * Decodes PNG, JPEG, GIF, TIFF and BMP files into one Picture form of 0xAARRGGBB words,
 * independently of the library under test, and makes, writes and compares such pictures.
 * ReadPicture loads the file, picks a decoder by its leading bytes and returns nullopt when none
 * accepts it. Noise and Blocks give inputs, RotateFlip computes an expected result, and
 * MaxDifference measures how far an actual picture is from it. The decoders also fill in format
 * and, where the file states a resolution in real units, dpi.
 */
#include "support/pictures.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "support/files.h"

namespace lumetta::test {

namespace {

// Goes through uint8_t because a plain char may be negative and would sign-extend into the upper
// bits. Nothing here checks bounds; callers test the size first.
uint32_t Le16(const std::string &b, size_t at) { return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t Le32(const std::string &b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
uint32_t Be32(const std::string &b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// ---- PNG: libpng's simplified interface; the resolution from pHYs.
std::optional<Picture> ReadPng(const std::string &bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
    Picture p(int(image.width), int(image.height));
    // A row stride of 0 means tightly packed rows, which is how argb is laid out.
    if (!png_image_finish_read(&image, nullptr, p.argb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    p.format = "png";
    // Walks the chunks after the 8-byte signature. Each is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, hence the step of 12 plus length.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        uint32_t length = Be32(bytes, at);
        // The pHYs data is X density, Y density and a unit byte; unit 1 means pixels per metre.
        // 3780 per metre gives 3780 * 0.0254 = 96.012 dpi.
        if (bytes.compare(at + 4, 4, "pHYs") == 0 && length == 9 && at + 17 <= bytes.size() &&
            uint8_t(bytes[at + 16]) == 1)
            p.dpi = Be32(bytes, at + 8) * 0.0254;
        if (length > bytes.size()) break;
        at += 12 + size_t(length);
    }
    return p;
}

// ---- JPEG: libjpeg, errors brought back with longjmp inside this function.
struct JpegError {
    // Must stay first, since JpegFail casts libjpeg's pointer to this member back to the whole
    // struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
[[noreturn]] void JpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
// Swallows warnings and trace messages, so a damaged but decodable file still yields a picture
// without noise on stderr.
void JpegQuiet(j_common_ptr, int) {}

std::optional<Picture> ReadJpeg(const std::string &bytes) {
    // The picture and the row buffer are declared ahead of setjmp, because longjmp must not skip
    // the destructors of objects created after it.
    Picture p;
    std::vector<unsigned char> row;
    jpeg_decompress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = JpegFail;
    error.mgr.emit_message = JpegQuiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()), (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Has to be set between reading the header and starting; libjpeg then converts to RGB, and the
    // rows have 3 bytes per pixel.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    p.width = int(cinfo.output_width);
    p.height = int(cinfo.output_height);
    p.argb.resize(size_t(p.width) * size_t(p.height));
    row.resize(size_t(p.width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char *rows[1] = {row.data()};
        int y = int(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < p.width; ++x)
            p.at(x, y) = Argb(255, row[size_t(x) * 3], row[size_t(x) * 3 + 1], row[size_t(x) * 3 + 2]);
    }
    // Unit 1 is dots per inch and unit 2 dots per centimetre: 38 per centimetre gives 96.52 dpi.
    // Otherwise the density is only an aspect ratio and dpi keeps its initial value.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 1) p.dpi = cinfo.X_density;
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 2) p.dpi = cinfo.X_density * 2.54;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    p.format = "jpeg";
    return p;
}

// ---- GIF: giflib; the first frame drawn on the logical screen.
struct GifInput {
    const std::string *bytes;
    size_t at;
};
int GifRead(GifFileType *gif, GifByteType *out, int n) {
    auto *in = static_cast<GifInput *>(gif->UserData);
    // Hands out no more than what is left; a short count tells giflib that the data has ended.
    size_t take = std::min(size_t(n), in->bytes->size() - in->at);
    std::memcpy(out, in->bytes->data() + in->at, take);
    in->at += take;
    return int(take);
}

std::optional<Picture> ReadGif(const std::string &bytes) {
    GifInput input{&bytes, 0};
    int error = 0;
    GifFileType *gif = DGifOpen(&input, GifRead, &error);
    if (!gif) return std::nullopt;
    std::optional<Picture> result;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
        const SavedImage &frame = gif->SavedImages[0];
        // A frame's own colour table takes precedence over the global one. With neither, the loop
        // below draws nothing.
        const ColorMapObject *map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        GraphicsControlBlock gcb;
        // Set beforehand because the next call leaves gcb alone when the frame has no graphics
        // control block; the constant is -1, which no index equals.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, 0, &gcb);
        Picture p(gif->SWidth, gif->SHeight, 0);
        const GifImageDesc &d = frame.ImageDesc;
        for (int y = 0; map && y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                int px = d.Left + x, py = d.Top + y;
                int index = frame.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
                // Frames may reach past the logical screen and indices past the colour table. Such
                // pixels, like transparent ones, leave the canvas as it was.
                if (px >= p.width || py >= p.height || index == gcb.TransparentColor || index >= map->ColorCount)
                    continue;
                const GifColorType &c = map->Colors[index];
                p.at(px, py) = Argb(255, c.Red, c.Green, c.Blue);
            }
        p.format = "gif";
        result = std::move(p);
    }
    DGifCloseFile(gif, &error);
    return result;
}

// ---- TIFF: libtiff's RGBA interface (it hands back premultiplied alpha).
std::optional<Picture> ReadTiff(const std::string &path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return std::nullopt;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::optional<Picture> result;
    // Caps the raster at 2^28 pixels, such as 16384 x 16384, so a bad header cannot ask for a huge
    // allocation. The product is taken in 64 bits to avoid overflow.
    if (w > 0 && h > 0 && uint64_t(w) * h <= (uint64_t(1) << 28)) {
        std::vector<uint32_t> raster(size_t(w) * h);
        if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            Picture p{int(w), int(h)};
            for (size_t i = 0; i < raster.size(); ++i) {
                uint32_t v = raster[i], a = TIFFGetA(v), r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
                if (a == 0) r = g = b = 0;
                // Undoes the premultiplication, rounding to nearest: red 64 at alpha 128 becomes
                // (64 * 255 + 64) / 128 = 128. The min covers colours larger than their alpha.
                if (a > 0 && a < 255) {
                    r = std::min(255u, (r * 255 + a / 2) / a);
                    g = std::min(255u, (g * 255 + a / 2) / a);
                    b = std::min(255u, (b * 255 + a / 2) / a);
                }
                p.argb[i] = Argb(a, r, g, b);
            }
            float xres = 0;
            uint16_t unit = RESUNIT_INCH;
            // The defaulted call supplies inches when the tag is absent; a file that declares no
            // absolute unit gets dpi 0.
            TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
            if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres))
                p.dpi = unit == RESUNIT_CENTIMETER ? xres * 2.54 : unit == RESUNIT_INCH ? xres : 0;
            p.format = "tiff";
            result = std::move(p);
        }
    }
    TIFFClose(tif);
    return result;
}

// ---- BMP: uncompressed 24- and 32-bit files, masks for 32-bit bitfields.
int Shift(uint32_t mask) {
    // Counts the zero bits below the mask: 0xFF00 gives 8. The test for a zero mask keeps the loop
    // from running forever.
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}
uint32_t Channel(uint32_t v, uint32_t mask) {
    if (!mask) return 0;
    // Scales a field to 0..255 by its own maximum: the mask 0x7C00 has maximum 31, so a field
    // value of 16 becomes 16 * 255 / 31 = 131.
    uint32_t max = mask >> Shift(mask);
    return ((v & mask) >> Shift(mask)) * 255 / max;
}

std::optional<Picture> ReadBmp(const std::string &b) {
    if (b.size() < 54) return std::nullopt;
    uint32_t offset = Le32(b, 10), header = Le32(b, 14);
    if (header < 40) return std::nullopt;
    int32_t w = int32_t(Le32(b, 18)), h = int32_t(Le32(b, 22));
    uint32_t bpp = Le16(b, 28), compression = Le32(b, 30);
    // A negative height marks rows stored from the top down; otherwise the bottom row comes first.
    bool topDown = h < 0;
    if (topDown) h = -h;
    if (w <= 0 || h <= 0 || (bpp != 24 && bpp != 32) || w > 65535 || h > 65535) return std::nullopt;
    uint32_t rm = 0xFF0000, gm = 0xFF00, bm = 0xFF, am = 0;
    if (compression == 3 || compression == 6) {
        if (b.size() < 70) return std::nullopt;
        // Offset 54 is 14 bytes of file header plus 40 of info header. The masks sit there whether
        // they follow a 40-byte header or belong to a longer one.
        rm = Le32(b, 54), gm = Le32(b, 58), bm = Le32(b, 62);
        // A plain 40-byte header with compression 3 has just three masks; the bytes at 66 would
        // already be something else.
        if (header >= 56 || compression == 6) am = Le32(b, 66);
    } else if (compression != 0) {
        return std::nullopt;
    }
    // Rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes and occupy 16.
    size_t stride = (size_t(w) * bpp / 8 + 3) & ~size_t(3);
    if (offset + stride * size_t(h) > b.size()) return std::nullopt;
    Picture p(w, h);
    for (int y = 0; y < h; ++y) {
        size_t row = offset + stride * size_t(topDown ? y : h - 1 - y);
        for (int x = 0; x < w; ++x) {
            size_t at = row + size_t(x) * (bpp / 8);
            uint32_t v = bpp == 32 ? Le32(b, at) : Le16(b, at) | uint32_t(uint8_t(b[at + 2])) << 16;
            // Without an alpha mask the fourth byte is ignored and the pixel counts as opaque.
            uint32_t a = am ? Channel(v, am) : 255;
            p.at(x, y) = Argb(a, Channel(v, rm), Channel(v, gm), Channel(v, bm));
        }
    }
    int32_t ppm = int32_t(Le32(b, 38));
    if (ppm > 0) p.dpi = ppm * 0.0254;
    p.format = "bmp";
    return p;
}

}  // namespace

std::optional<Picture> ReadPicture(const std::string &path) {
    std::optional<std::string> bytes = FileContents(path);
    // Eight bytes cover the longest signature compared below.
    if (!bytes || bytes->size() < 8) return std::nullopt;
    const std::string &b = *bytes;
    if (b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return ReadPng(b);
    if (uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8) return ReadJpeg(b);
    if (b.compare(0, 4, "GIF8") == 0) return ReadGif(b);
    // The explicit length keeps the zero byte, at which a plain literal would end. These two
    // signatures are the little- and big-endian forms.
    if (b.compare(0, 4, std::string("II*\0", 4)) == 0 || b.compare(0, 4, std::string("MM\0*", 4)) == 0)
        return ReadTiff(path);
    if (b.compare(0, 2, "BM") == 0) return ReadBmp(b);
    return std::nullopt;
}

bool WritePng(const std::string &path, const Picture &picture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(picture.width);
    image.height = png_uint_32(picture.height);
    image.format = PNG_FORMAT_BGRA;
    return png_image_write_to_file(&image, path.c_str(), 0, picture.argb.data(), 0, nullptr) != 0;
}

bool WriteJpeg(const std::string &path, const Picture &picture, int quality) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // Allocated before setjmp, so an error jump does not bypass its destructor.
    std::vector<unsigned char> row(size_t(picture.width) * 3);
    jpeg_compress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = JpegFail;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = JDIMENSION(picture.width);
    cinfo.image_height = JDIMENSION(picture.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = int(cinfo.next_scanline);
        for (int x = 0; x < picture.width; ++x) {
            uint32_t v = picture.at(x, y);
            row[size_t(x) * 3] = uint8_t(v >> 16);
            row[size_t(x) * 3 + 1] = uint8_t(v >> 8);
            row[size_t(x) * 3 + 2] = uint8_t(v);
        }
        unsigned char *rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Buffered data may only reach the disk on closing, so a failed fclose counts as a failed
    // write.
    return std::fclose(file) == 0;
}

Picture Noise(int width, int height, uint32_t seed) {
    Picture p(width, height);
    uint32_t state = seed;
    for (uint32_t &v : p.argb) {
        state = state * 1664525u + 1013904223u;
        // Drops the low 8 bits, the least random ones of such a generator, and forces alpha to
        // 255. The same seed always gives the same picture.
        v = 0xFF000000u | (state >> 8);
    }
    return p;
}

Picture Blocks(int width, int height) {
    Picture p(width, height);
    static const uint32_t colours[4] = {0xFFE02020, 0xFF20C040, 0xFF2040E0, 0xFFF0E040};
    // Off-centre splits make the blocks unequal: at 9 x 9 the left column is 3 wide and the top
    // row 6 high, so a wrong turn or flip shows.
    int splitX = width / 3, splitY = height * 2 / 3;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.at(x, y) = colours[(x >= splitX ? 1 : 0) + (y >= splitY ? 2 : 0)];
    return p;
}

Picture RotateFlip(const Picture &src, int code) {
    // Odd codes are quarter turns, which swap width and height.
    bool quarter = code % 2 == 1;
    Picture out(quarter ? src.height : src.width, quarter ? src.width : src.height);
    out.format = src.format;
    out.dpi = src.dpi;
    int turns = code % 4;  // clockwise quarter turns
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            int ox = x, oy = y;
            switch (turns) {
                case 1: ox = src.height - 1 - y, oy = x; break;
                case 2: ox = src.width - 1 - x, oy = src.height - 1 - y; break;
                case 3: ox = y, oy = src.width - 1 - x; break;
                default: break;
            }
            // The mirroring follows the turn, in output coordinates. For a 3 x 2 source, code 1
            // sends (0,0) to (1,0), and code 5 then moves it to (0,0).
            if (code >= 4) ox = out.width - 1 - ox;
            out.at(ox, oy) = src.at(x, y);
        }
    return out;
}

namespace {
bool Uniform(const Picture &p, int cx, int cy, int radius) {
    uint32_t c = p.at(cx, cy);
    // The window is clipped at the borders, so edge pixels are judged by the neighbours they have.
    for (int y = std::max(0, cy - radius); y <= std::min(p.height - 1, cy + radius); ++y)
        for (int x = std::max(0, cx - radius); x <= std::min(p.width - 1, cx + radius); ++x)
            if (p.at(x, y) != c) return false;
    return true;
}
}  // namespace

int MaxDifference(const Picture &actual, const Picture &expected, int margin) {
    const Picture &a = actual, &b = expected;
    if (a.width != b.width || a.height != b.height || a.argb.size() != b.argb.size()) return INT_MAX;
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            uint32_t u = a.at(x, y), v = b.at(x, y);
            // Colour under zero alpha is invisible, so pixels transparent in both pictures are not
            // compared.
            if ((u >> 24) == 0 && (v >> 24) == 0) continue;
            // With a margin, only flat areas of the expected picture count, which leaves out edges
            // blurred by lossy coding or scaling. If no pixel qualifies, the result is 0.
            if (margin > 0 && !Uniform(b, x, y, margin)) continue;
            // Covers all four channels, alpha included: 0xFF102030 against 0xFF10202A gives 6.
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((u >> shift) & 255) - int((v >> shift) & 255)));
        }
    return worst;
}

}  // namespace lumetta::test
