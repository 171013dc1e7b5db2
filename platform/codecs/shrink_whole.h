// Shrink-on-load for decoders that must hold the whole image anyway
// (layouts only libtiff's RGBA reader takes): the decoded surface is averaged as the row shrinker
// averages rows as they come, so every path of a codec gives the same
// pixels.
#pragma once

#include "codec/codec.h"
#include "row_shrink.h"

namespace lumetta::codec {

inline Result ShrinkWhole(const Surface &whole, int shrink, Surface *out) {
    RowShrinker shrinker;
    const Result status = shrinker.Start(whole.width, whole.height, shrink, whole.format, out);
    if (status != Code::Ok) return status;
    for (int y = 0; y < whole.height; ++y) shrinker.Add(whole.row(y));
    shrinker.Finish();
    return Code::Ok;
}

// The same for a source of rows, fed to the shrinker as they come: only
// the smaller image and a strip are held.
inline Result ShrinkRows(RowSource &rows, int shrink, Surface *out) {
    RowShrinker shrinker;
    Result status = shrinker.Start(rows.Width(), rows.Height(), shrink, rows.Format(), out);
    for (int y = 0; status.ok() && y < rows.Height();) {
        const Surface *strip = nullptr;
        int got = 0;
        status = rows.Next(&strip, &got);
        if (!status.ok()) break;
        for (int i = 0; i < got; ++i) shrinker.Add(strip->row(i));
        y += got;
    }
    if (status.ok()) shrinker.Finish();
    return status;
}

}  // namespace lumetta::codec
