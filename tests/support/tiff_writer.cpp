/*
 * Opens TIFF files for tests and sets the basic tags of the current directory; the caller adds any
 * others, writes the pixels and closes the handle.
 */
#include "support/tiff_writer.h"

namespace lumetta::test {

TIFF *CreateTiff(const std::string &path) {
    // Handlers are process-wide, so libtiff stays silent for later calls too.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return TIFFOpen(path.c_str(), "w");
}

void SetTiffLayout(TIFF *t, uint32_t w, uint32_t h, uint16_t bits, uint16_t samples, uint16_t photometric,
                   uint16_t compression) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

}  // namespace lumetta::test
