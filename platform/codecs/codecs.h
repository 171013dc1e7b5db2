// What the codecs share among themselves (not seen above this layer).
#pragma once

#include <memory>
#include <new>

#include "codec/codec.h"

namespace lumetta::codec {

// openRows for a codec whose row reader is a Rows: a RowSource with
// Result Open(ByteSource &, args...) that reads what it needs to begin.
template <class Rows, class... Args>
Result OpenRowsOf(ByteSource &src, std::unique_ptr<RowSource> *out, const Args &...args) {
    if (!out) return Code::Unsupported;
    std::unique_ptr<Rows> rows(new (std::nothrow) Rows);
    if (!rows) return Code::NoMemory;
    const Result r = rows->Open(src, args...);
    if (!r.ok()) return r;
    *out = std::move(rows);
    return Code::Ok;
}

}  // namespace lumetta::codec
