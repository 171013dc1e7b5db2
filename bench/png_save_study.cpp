// How PNG saving spends its time: each row filter (and the adaptive choice
// of one a row) against each compressor and setting, on raw RGB from a PPM
// (`djpeg -ppm photo.jpg > photo.ppm`), one thread. Prints the filter time,
// the compression time and the size of the compressed image data. Not part
// of the build; see bench/README.md for the command line.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Reads a binary PPM into these globals, filters it once for each requested mode and hands that
// same buffer to every compressor, so their times and sizes compare directly. The libspng runs
// come last and start from the raw pixels, because that library filters for itself. The size and
// the pixels must be set before any filtering or libspng call; after loading they are only read.
// The compressors return just a byte count, and their output is thrown away.
int W, H;
std::vector<uint8_t> image;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// PNG's Paeth predictor: whichever of left, above and above-left is nearest to a + b - c, with
// ties going to a, then b. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2
// and 6, and b wins.
int Paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Both input rows must be unfiltered pixels. Neighbours outside the image count as 0: those left
// of the first pixel, and the whole row above when prev is null.
void FilterRow(int f, const uint8_t *row, const uint8_t *prev, uint8_t *out, size_t n, size_t bpp) {
    for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0, c = prev && i >= bpp ? prev[i - bpp] : 0;
        const int p[] = {0, a, b, (a + b) >> 1, Paeth(a, b, c)};
        // The difference wraps modulo 256, which a decoder undoes by adding: 3 - 250 is stored as
        // 9, and 9 + 250 gives 3 again.
        out[i] = uint8_t(row[i] - p[f]);
    }
}

// Filter 0..4 for every row, or 5: the one with the smallest sum of magnitudes.
std::vector<uint8_t> Filtered(int mode) {
    const size_t rb = size_t(W) * 3;
    // Each row gets one extra byte in front for its filter number. A 4 x 2 image has 12-byte rows
    // and needs 26 bytes.
    std::vector<uint8_t> out((rb + 1) * H), tmp(rb);
    for (int y = 0; y < H; ++y) {
        const uint8_t *row = &image[y * rb], *prev = y ? &image[(y - 1) * rb] : nullptr;
        uint8_t *o = &out[y * (rb + 1)];
        if (mode < 5) {
            o[0] = uint8_t(mode);
            FilterRow(mode, row, prev, o + 1, rb, 3);
            continue;
        }
        long best = -1;
        for (int f = 0; f < 5; ++f) {
            FilterRow(f, row, prev, tmp.data(), rb, 3);
            long sum = 0;
            // Residuals count as signed bytes, so 255 is a distance of 1, not 255.
            for (uint8_t v : tmp) sum += std::abs(int(int8_t(v)));
            // The strict comparison keeps the lower-numbered filter on a tie; -1 marks that no
            // filter has been tried yet.
            if (best < 0 || sum < best) {
                best = sum;
                o[0] = uint8_t(f);
                std::memcpy(o + 1, tmp.data(), rb);
            }
        }
    }
    return out;
}

size_t Zlib(const std::vector<uint8_t> &in, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 9, strategy);
    // Sized to zlib's worst case, so the single Z_FINISH call below has room to complete the
    // stream.
    std::vector<uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<uint8_t *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    const size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

// Whole buffer, or independent pieces of `chunk` bytes (sizes added up).
size_t Libdeflate(const std::vector<uint8_t> &in, int level, size_t chunk) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    // One buffer large enough for the biggest piece; each piece overwrites the last, as only the
    // sizes are kept.
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, chunk ? chunk : in.size()));
    size_t total = 0;
    for (size_t at = 0; at < in.size();) {
        // The last piece takes what is left: 2,500,000 bytes in 1 MB pieces make two of 1,048,576
        // and one of 402,848. Each is a full zlib stream with its own header and checksum, and no
        // match reaches into the piece before.
        const size_t n = chunk ? std::min(chunk, in.size() - at) : in.size();
        total += libdeflate_zlib_compress(c, in.data() + at, n, out.data(), out.size());
        at += n;
    }
    libdeflate_free_compressor(c);
    return total;
}

size_t Isal(const std::vector<uint8_t> &in, int level) {
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = uint32_t(level);
    // igzip works in memory the caller supplies at these levels, and the amount depends on the
    // level. The vector must outlive the isal_deflate call.
    std::vector<uint8_t> levelBuffer(level == 1 ? ISAL_DEF_LVL1_DEFAULT
                                     : level == 2 ? ISAL_DEF_LVL2_DEFAULT
                                                  : ISAL_DEF_LVL3_DEFAULT);
    s.level_buf = levelBuffer.data();
    s.level_buf_size = uint32_t(levelBuffer.size());
    // Adds the zlib header and checksum, so the size compares with the other libraries'.
    s.gzip_flag = IGZIP_ZLIB;
    std::vector<uint8_t> out(in.size() + in.size() / 2 + 1024);
    s.next_in = const_cast<uint8_t *>(in.data());
    s.avail_in = uint32_t(in.size());
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    isal_deflate(&s);
    return s.total_out;
}

// libspng's whole encoder (its own filtering included) at a zlib level.
size_t Spng(int level, int filters) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(W);
    ihdr.height = uint32_t(H);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    // SPNG_FMT_PNG means the pixels are already laid out as the header says, here 8-bit RGB;
    // finalizing also writes the closing chunk.
    spng_encode_image(ctx, image.data(), image.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    int error = 0;
    // The buffer now belongs to the caller, hence the free. Its size is that of the whole PNG
    // file, chunk framing included, while the other compressors count image data alone.
    void *png = spng_get_png_buffer(ctx, &size, &error);
    free(png);
    spng_ctx_free(ctx);
    return size;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s photo.ppm [filters 0-5, default 012345]\n", argv[0]);
        return 2;
    }
    FILE *f = std::fopen(argv[1], "rb");
    char magic[3] = {};
    int max = 0;
    if (!f || std::fscanf(f, "%2s %d %d %d", magic, &W, &H, &max) != 4 || std::strcmp(magic, "P6") != 0) return 1;
    // Exactly one whitespace byte separates the header from the pixels; skipping more could
    // swallow pixel values that look like blanks.
    std::fgetc(f);
    image.resize(size_t(W) * H * 3);
    if (std::fread(image.data(), 1, image.size(), f) != image.size()) return 1;
    std::fclose(f);
    const char *names[] = {"none", "sub", "up", "avg", "paeth", "adaptive"};
    const std::string modes = argc > 2 ? argv[2] : "012345";
    // Runs and times one compressor, then prints a line. The filter time is passed in because one
    // filtering serves many lines.
    auto report = [](const char *filter, double filterSeconds, const std::string &name,
                     const std::function<size_t()> &compress) {
        const double t = Now();
        const size_t n = compress();
        std::printf("%-9s %-24s filter %.3f s  compress %.3f s  %.2f MB\n", filter, name.c_str(), filterSeconds,
                    Now() - t, double(n) / 1e6);
        std::fflush(stdout);
    };
    for (char m : modes) {
        const int mode = m - '0';
        // Characters other than 0 to 5 are passed over, so "0,5" runs modes 0 and 5.
        if (mode < 0 || mode > 5) continue;
        const double t = Now();
        const std::vector<uint8_t> data = Filtered(mode);
        const double tf = Now() - t;
        for (int level : {1, 2, 3, 4, 6}) report(names[mode], tf, "zlib " + std::to_string(level), [&] {
                return Zlib(data, level, Z_DEFAULT_STRATEGY);
            });
        for (int level : {1, 4}) report(names[mode], tf, "zlib " + std::to_string(level) + " rle", [&] {
                return Zlib(data, level, Z_RLE);
            });
        report(names[mode], tf, "zlib 4 filtered", [&] { return Zlib(data, 4, Z_FILTERED); });
        for (int level : {1, 2, 4, 6}) report(names[mode], tf, "libdeflate " + std::to_string(level), [&] {
                return Libdeflate(data, level, 0);
            });
        report(names[mode], tf, "libdeflate 2, 1 MB pieces", [&] { return Libdeflate(data, 2, 1 << 20); });
        for (int level : {1, 2, 3}) report(names[mode], tf, "isa-l " + std::to_string(level), [&] {
                return Isal(data, level);
            });
    }
    // The filter column shows 0 because libspng's filtering can't be timed apart; it is part of
    // the compress time.
    for (int level : {1, 3, 6}) report("spng-own", 0, "libspng zlib " + std::to_string(level), [&] {
            return Spng(level, SPNG_FILTER_CHOICE_ALL);
        });
    report("spng-none", 0, "libspng zlib 6", [&] { return Spng(6, SPNG_FILTER_CHOICE_NONE); });
    return 0;
}
