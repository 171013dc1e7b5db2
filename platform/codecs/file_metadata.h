// What a file holds besides its pixels (EXIF, XMP, IPTC, the colour profile,
// text), read from each container's own places for it and written back into
// them. Each reader looks at the whole file, wherever the blocks stand
// (PNG's text after the image data, WebP's EXIF after the bitstream), so it
// runs only when a save needs what it finds, never at a header read. Every
// length and offset is checked against the file; a block that can't be
// read is left out, never half-kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"

namespace lumetta::codec {

// Most bytes of metadata kept from one file, all blocks together (inflated
// text counted as inflated): the blocks beyond it are left out.
inline constexpr size_t kMaxKeptMetadataBytes = size_t(64) << 20;

// PNG: eXIf, iCCP, and tEXt / zTXt / iTXt chunks (the iTXt keyed
// "XML:com.adobe.xmp" is the XMP packet) before or after the image data.
// Chunks whose CRC does not match are left out. BadHeader when the bytes
// are not a PNG file.
Result ReadPngMetadata(ByteSource &src, Metadata *out);

// The metadata chunks a PNG file of `out`'s blocks holds, in the order a
// writer puts them before the image data: iCCP, eXIf, the XMP packet, then
// the text entries (tEXt where keyword and text are Latin-1, zTXt for long
// Latin-1 text, iTXt otherwise). `put` writes one chunk; false stops.
// Entries a PNG can't hold (an empty or over-long keyword, a profile that
// does not compress) are left out.
using PutPngChunk = bool (*)(void *context, const char type[4], const uint8_t *data, size_t n);
bool PutPngMetadata(const Metadata &metadata, PutPngChunk put, void *context);

// WebP: the EXIF, ICCP and XMP chunks of an extended file. BadHeader when
// the bytes are not a WebP file.
Result ReadWebpMetadata(ByteSource &src, Metadata *out);

// A WebP file of the same bitstream with `metadata`'s profile, EXIF and XMP
// in their chunks (an extended file); the file unchanged when there are
// none. For the WebP encoder, which writes the simple file first.
Result AddWebpMetadata(const std::vector<uint8_t> &file, const Metadata &metadata, std::vector<uint8_t> *out);

// HEIF: the primary image's EXIF and XMP blocks and its ICC profile.
Result ReadHeifMetadata(ByteSource &src, Metadata *out);

// The embedded profile of a PNG iCCP chunk's data (name, NUL, method, zlib
// stream), inflated and checked, or null (png_read.cpp).
std::unique_ptr<uint8_t[]> InflateProfile(const uint8_t *d, uint32_t length, size_t *outSize);

}  // namespace lumetta::codec
