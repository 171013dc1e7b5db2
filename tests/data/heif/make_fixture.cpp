// Writes gradient.heic: 48 x 32, opaque, red rising left to right, green
// top to bottom, blue 90, HEVC (x265) at quality 90, for the tests that
// read a HEIF file from disk. Built and run by hand:
//   g++ -std=c++20 make_fixture.cpp -lheif -o /tmp/make_heif && /tmp/make_heif gradient.heic
#include <libheif/heif.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const int w = 48, h = 32;
    heif_init(nullptr);
    heif_context *ctx = heif_context_alloc();
    heif_image *image = nullptr;
    if (heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code != heif_error_Ok)
        return 1;
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t *p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *px = p + y * stride + x * 3;
            px[0] = uint8_t(40 + 160 * x / (w - 1));
            px[1] = uint8_t(200 - 150 * y / (h - 1));
            px[2] = 90;
        }
    heif_encoder *encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) return 1;
    heif_encoder_set_lossy_quality(encoder, 90);
    if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code != heif_error_Ok) return 1;
    if (heif_context_write_to_file(ctx, argv[1]).code != heif_error_Ok) return 1;
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(ctx);
    std::puts(argv[1]);
    return 0;
}
