// libFuzzer entry point for the metadata a save carries: the input is taken
// as an EXIF block and as an XMP packet to edit, and as a JPEG file whose
// segments are read. Whatever the reader takes from a file must come back
// the same once written as segments and read again; an edited EXIF block is
// empty or starts with a TIFF header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/metadata.h"
#include "jpeg_metadata.h"

namespace {

using namespace lumetta::codec;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "metadata: %s\n", what);
    std::abort();
}

// A JPEG file's start holding just these segments.
std::vector<uint8_t> FileOf(const std::vector<JpegSegment> &segments) {
    std::vector<uint8_t> file = {0xFF, 0xD8};
    for (const JpegSegment &s : segments) {
        const size_t n = s.payload.size() + 2;
        file.insert(file.end(), {0xFF, s.marker, uint8_t(n >> 8), uint8_t(n)});
        file.insert(file.end(), s.payload.begin(), s.payload.end());
    }
    file.insert(file.end(), {0xFF, 0xD9});
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);  // exactly sized, so overreads show
    MetadataEdit edit;
    if (size >= 2) {
        edit.width = bytes[0] * 37u;
        edit.height = bytes[1] * 41u;
        edit.dropPreview = bytes[0] & 1;
    }
    const std::vector<uint8_t> exif = EditExif(bytes.data(), bytes.size(), edit);
    if (!exif.empty() && ExifFromContainer(exif.data(), exif.size()).empty()) Fail("an edited EXIF block lost its header");
    if (EditXmp(bytes.data(), bytes.size(), edit).empty() != bytes.empty()) Fail("an XMP edit lost the packet");

    Metadata read;
    CollectJpegMetadata(bytes.data(), bytes.size(), &read);
    std::vector<JpegSegment> segments;
    if (JpegMetadataSegments(read, &segments) != Code::Ok) Fail("segments not made");
    const std::vector<uint8_t> file = FileOf(segments);
    Metadata again;
    CollectJpegMetadata(file.data(), file.size(), &again);
    if (again.exif != read.exif || again.xmp != read.xmp || again.xmpExtended != read.xmpExtended ||
        again.icc != read.icc || again.comments != read.comments)
        Fail("blocks read from a file differ once written");
    if (read.iptc.size() < 60000 && again.iptc != read.iptc) Fail("IPTC read from a file differs once written");
    std::vector<uint8_t> turned = {0xFF, 0xD8, 0xFF, 0xD9};
    if (CarryJpegSegments(bytes.data(), bytes.size(), edit, &turned) != Code::Ok) Fail("segments not carried");
    return 0;
}
