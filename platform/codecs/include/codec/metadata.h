// What a file holds beside its pixels, in a form no container owns: read by
// a format's reader, handed back to a writer when a loaded image is saved.
// A writer puts what its format can carry and leaves the rest out.
//
// Before a save the blocks are edited to match the picture written
// (PrepareForSave): the orientation is upright, the pixel sizes are the
// written ones, and an embedded preview, which would show the picture as it
// was, is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumetta::codec {

// A keyword/text pair as PNG's text chunks hold them; language and
// translated keyword are empty unless the source stated them (UTF-8 text).
struct TextEntry {
    std::string keyword;
    std::string text;
    std::string language;
    std::string translatedKeyword;
};

struct Metadata {
    // The TIFF-structured EXIF block, starting with its header ("II*\0" or
    // "MM\0*"), without the "Exif\0\0" identifier JPEG puts before it.
    std::vector<uint8_t> exif;
    // The XMP packet (UTF-8 XML), without any container's identifier.
    std::vector<uint8_t> xmp;
    // The part of an XMP packet too large for one JPEG segment, as JPEG
    // stores it beside the main packet (empty elsewhere).
    std::vector<uint8_t> xmpExtended;
    // IPTC records (the IIM datasets, each starting with 0x1C).
    std::vector<uint8_t> iptc;
    // The ICC colour profile, whole.
    std::vector<uint8_t> icc;
    // Free-text comments (JPEG COM, GIF comment extensions), as stored.
    std::vector<std::string> comments;
    std::vector<TextEntry> texts;

    bool empty() const {
        return exif.empty() && xmp.empty() && xmpExtended.empty() && iptc.empty() && icc.empty() &&
               comments.empty() && texts.empty();
    }
};

// A reader keeps at most this many comments: a real file holds a few,
// and a small hostile one could hold millions of empty ones.
inline constexpr size_t kMaxComments = 1024;

// How the written picture differs from the one the blocks describe.
struct MetadataEdit {
    uint32_t width = 0;   // the written size (0, 0: sizes left as they are)
    uint32_t height = 0;
    bool upright = true;       // the pixels are written as they show: orientation 1
    bool dropPreview = true;   // remove EXIF's embedded preview (its second directory and image)
};

// An EXIF block from a container's bytes: the optional "Exif\0\0" identifier
// is taken off. Empty when what remains doesn't start with a TIFF header.
std::vector<uint8_t> ExifFromContainer(const uint8_t *data, size_t size);

// The EXIF block edited as MetadataEdit says, in place: Orientation 1,
// ImageWidth/ImageLength and PixelXDimension/PixelYDimension set to the
// written size where the block has them, the preview's directory unlinked
// and its bytes cut off (or, where other data follows them, cleared). Every
// other byte is kept where it was, so offsets inside maker notes stay
// right. Any bytes are safe to pass: a block whose directories can't be
// walked comes back empty (dropped rather than written half-edited).
// Accepts the block with or without the "Exif\0\0" identifier; returns it
// without.
std::vector<uint8_t> EditExif(const uint8_t *data, size_t size, const MetadataEdit &edit);

// The XMP packet with tiff:Orientation set to 1 (when upright) and
// tiff:ImageWidth/ImageLength, exif:PixelXDimension/PixelYDimension set to
// the written size, wherever the packet states them as attributes or as
// simple elements (under whatever prefix the packet binds to those
// namespaces). Everything else is kept byte for byte.
std::vector<uint8_t> EditXmp(const uint8_t *data, size_t size, const MetadataEdit &edit);

// The metadata of a loaded image as a save writes it: EXIF and XMP edited
// as above (an EXIF block that can't be walked is left out), the rest kept.
Metadata PrepareForSave(const Metadata &kept, const MetadataEdit &edit);

}  // namespace lumetta::codec
