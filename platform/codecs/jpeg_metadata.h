// The metadata a JPEG file holds in its marker segments before the first
// scan: APP1 EXIF and XMP (with its extension segments), APP2 ICC profile
// chunks, APP13 IPTC records (inside Photoshop's resource block) and COM
// comments. Read without libjpeg; written back in the same order.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"

namespace lumetta::codec {

struct JpegSegment {
    uint8_t marker;                // 0xE1 APP1 ... 0xFE COM
    std::vector<uint8_t> payload;  // what follows the length field
};

// The blocks of the file's segments before its first scan. Parts that don't
// hold together (an ICC profile missing a chunk, an XMP extension with a
// gap) are left out; any bytes are safe. Io on a read error, NoMemory.
Result ReadJpegMetadata(ByteSource &src, Metadata *out);
// The same from bytes in memory (the whole file or its start).
void CollectJpegMetadata(const uint8_t *data, size_t size, Metadata *out);

// The segments that carry `metadata`, in the order cameras and editors
// write them (EXIF, XMP, its extension, ICC, IPTC, comments), each within a
// segment's 65,533 bytes: an EXIF block too large loses its preview, and
// what still doesn't fit is left out. PNG-style text entries have no place
// in a JPEG file and are not written. NoMemory when they can't be made.
Result JpegMetadataSegments(const Metadata &metadata, std::vector<JpegSegment> *out);

// After a lossless turn: every APPn and COM segment of the source file put
// into the turned file (after its own JFIF header), EXIF and XMP edited as
// `edit` says. Left out: the source's APP0 (JFIF and its preview, which the
// turned file states anew), APP14 (colour transform, likewise) and APP2
// multi-picture indexes (their offsets address images the turned file
// doesn't hold). NoMemory when the file can't grow.
Result CarryJpegSegments(const uint8_t *source, size_t size, const MetadataEdit &edit, std::vector<uint8_t> *turned);

}  // namespace lumetta::codec
