// The rows of one whole decode behind the row interface, for pictures whose
// rows can't be made in order as the file is read: an interlaced file's
// passes each reach every part of the picture, so its first row is known
// only once the last pass is in. Every consumer of rows then takes the one
// road, and the whole decode is the one road for such a file.
#pragma once

#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

// Rows of one decode of the decoder's file, made when the first of them is
// asked for, in `format` (the one its decodes give). At full size the
// picture is held at its own depth where `packed` (DecodePacked takes it: a
// bilevel picture then holds an eighth of its 32-bit pixels) and expanded a
// strip at a time; otherwise, and at the shrink the source is asked for
// before its first row, Decode makes the surface, which is handed out as
// one strip. Rows the file lacks are the decode's fill, and the rows it
// counts as decoded are the source's. The decoder must outlive the rows.
Result OpenDecodedRows(Decoder &decoder, bool packed, PixelLayout format, std::unique_ptr<RowSource> *out);

}  // namespace lumetta::codec
