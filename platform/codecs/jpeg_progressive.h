// Progressive JPEG at a reduced size, decoded by a progressive decoder of
// the codec's own rather than libjpeg's.
//
// libjpeg keeps every coefficient of a progressive picture until its last
// scan, 128 bytes a block, whatever the size asked for. A decode at 1/2,
// 1/4 or 1/8 needs far fewer: each component is transformed at 1, 2, 4 or
// 8 samples a block side (the sizes libjpeg's scaled decode picks), and
// only the lowest frequencies up to that size are kept, one coefficient a
// block at 1/8. Scans that carry none of them are not decoded at all. The
// blocks go through scaled inverse transforms of the same arithmetic as
// libjpeg's, its upsampling and its colour conversion, so the rows are
// libjpeg's scaled rows wherever the higher frequencies left out contribute
// nothing to them, and near them elsewhere.
//
// The frame header is read by libjpeg (so the header refuses what libjpeg
// refuses); the scans are parsed and decoded here, within the same scan
// budget as libjpeg's decode keeps.
#pragma once

#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

// Decodes a progressive JPEG at 1/shrink (shrink 2, 4 or 8), as the JPEG
// codec's decode does: rows past maxRows (when above 0) are left out,
// colour profiles and CMYK are converted, a file cut short gives what its
// scans give and Incomplete. Unsupported: not a file this decoder reads
// (baseline, arithmetic-coded, a colour space it does not convert, a
// sampling libjpeg refuses); the caller decodes it with libjpeg.
Result DecodeProgressiveJpeg(ByteSource &src, int shrink, int maxRows, Surface *out);

// The same rows handed out a strip at a time.
Result OpenProgressiveJpegRows(ByteSource &src, int shrink, std::unique_ptr<RowSource> *out);

}  // namespace lumetta::codec
