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
//
// At full size it decodes the files whose coefficients libjpeg would not be
// given room for (see jpeg_libjpeg.h), every coefficient kept but only for
// a band of iMCU rows at a time: each band walks the file's markers again
// and takes each scan up where the band before left it (its position, the
// bits read ahead, the DC predictions, the end-of-band run and the restart
// count), so the entropy-coded data is decoded once in all. A band's last
// iMCU row is decoded again as the next band's first, and the transformed
// sample rows of the band above stay in the row cache, so each row made
// has the rows above and below it that upsampling reads. The rows are then
// libjpeg's full-size decode of the file to the bit where libjpeg does not
// smooth blocks (a file whose every scan arrived); where coefficients are
// missing libjpeg guesses at them by smoothing, this decoder leaves them
// zero.
#pragma once

#include <memory>

#include "codec/codec.h"

namespace lumetta::codec {

// A rectangle of the picture.
struct JpegRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Decodes a progressive JPEG at 1/shrink (shrink 2, 4 or 8), as the JPEG
// codec's decode does: rows past maxRows (when above 0) are left out,
// colour profiles and CMYK are converted, a file cut short gives what its
// scans give and Incomplete. Unsupported: not a file this decoder reads
// (baseline, arithmetic-coded, a colour space it does not convert, a
// sampling libjpeg refuses); the caller decodes it with libjpeg.
//
// At shrink 1 it takes only the files whose coefficients libjpeg would not
// be given room for (see jpeg_libjpeg.h), and decodes them by bands of
// block rows; a rectangle within the picture, when given, is all that is
// kept of the rows (those below it are not decoded).
// With `keep`, pixels an RGB profile describes stay as stored (see
// Decoder::KeepColours).
Result DecodeProgressiveJpeg(ByteSource &src, int shrink, int maxRows, Surface *out,
                             const JpegRect *rect = nullptr, bool keep = false);

// The same rows handed out a strip at a time (at shrink 1 by bands, for
// the files Decode takes at that size).
Result OpenProgressiveJpegRows(ByteSource &src, int shrink, bool keep, std::unique_ptr<RowSource> *out);

// The samples of each component of a full-size decode by bands, before
// upsampling and colour conversion, an iMCU row at a time as libjpeg's raw
// decode hands them out (for the files Decode takes at full size).
class ProgressivePlanes {
  public:
    virtual ~ProgressivePlanes() = default;
    // iMCU row `band` (the rows in order from the first): component i's
    // rows (8 for each of its vertical sampling factor) into rows[i][...],
    // widths[i] samples of each.
    virtual Result Read(int band, uint8_t **const *rows, const int *widths) = 0;
    // The first iMCU row with no data behind it (the count of iMCU rows:
    // none), as far as the rows read so far tell.
    virtual int FirstMissingBand() const = 0;
};

Result OpenProgressiveJpegPlanes(ByteSource &src, std::unique_ptr<ProgressivePlanes> *out);

}  // namespace lumetta::codec
