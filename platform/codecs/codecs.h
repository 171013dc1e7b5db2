// Declarations of the codecs in the registry, one file each.
#pragma once

#include <memory>
#include <new>

#include "engine.h"

namespace lumetta::engine {

extern const Codec kJpegCodec;
extern const Codec kPngCodec;
extern const Codec kGifCodec;
extern const Codec kBmpCodec;
extern const Codec kTiffCodec;
extern const Codec kIcoCodec;
extern const Codec kWebpCodec;
extern const Codec kHeifCodec;

// openRows for a codec whose row reader is a Rows: a RowSource with
// Status Open(ByteSource &, args...) that reads what it needs to begin.
template <class Rows, class... Args>
Status OpenRowsOf(ByteSource &src, std::unique_ptr<RowSource> *out, Args... args) {
    if (!out) return Gdiplus::InvalidParameter;
    std::unique_ptr<Rows> rows(new (std::nothrow) Rows);
    if (!rows) return Gdiplus::OutOfMemory;
    const Status s = rows->Open(src, args...);
    if (s != Gdiplus::Ok) return s;
    *out = std::move(rows);
    return Gdiplus::Ok;
}

// Bytes a header probe gets at the least (or the whole file when shorter).
inline constexpr size_t kProbeBytes = 64;

}  // namespace lumetta::engine
