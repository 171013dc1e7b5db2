// Shrink-on-load for decoders that must hold the whole image anyway (a
// run-length bitmap whose top rows may come last, layouts only libtiff's
// RGBA reader takes): the decoded surface is averaged as the row shrinker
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

}  // namespace lumetta::codec
