// Shrink-on-load for decoders that must hold the whole image anyway
// (layouts only libtiff's RGBA reader takes): the decoded surface is averaged as the row shrinker
// averages rows as they come, so every path of a codec gives the same
// pixels.
#pragma once

#include "engine.h"
#include "row_shrink.h"

namespace lumetta::engine {

inline Status ShrinkWhole(const Surface &whole, int shrink, Surface *out) {
    RowShrinker shrinker;
    const Status status = shrinker.Start(whole.width, whole.height, shrink, whole.format, out);
    if (status != Gdiplus::Ok) return status;
    for (int y = 0; y < whole.height; ++y) shrinker.Add(whole.row(y));
    shrinker.Finish();
    return Gdiplus::Ok;
}

// The same for a source of rows, fed to the shrinker as they come: only
// the smaller image and a strip are held.
inline Status ShrinkRows(RowSource &rows, int shrink, Surface *out) {
    RowShrinker shrinker;
    Status status = shrinker.Start(rows.Width(), rows.Height(), shrink, rows.Format(), out);
    for (int y = 0; status == Gdiplus::Ok && y < rows.Height();) {
        const Surface *strip = nullptr;
        int got = 0;
        status = rows.Next(&strip, &got);
        if (status != Gdiplus::Ok) break;
        if (got <= 0 || !strip || strip->width != rows.Width() || got > strip->height) return Gdiplus::GenericError;
        for (int i = 0; i < got; ++i) shrinker.Add(strip->row(i));
        y += got;
    }
    if (status == Gdiplus::Ok) shrinker.Finish();
    return status;
}

}  // namespace lumetta::engine
