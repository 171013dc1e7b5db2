// What a row reader promises whoever pulls its rows, checked in one place
// rather than by each consumer: every call hands out at least one row
// while rows remain and none after the last, in a strip of the reader's
// width that holds them, never more than remain.
#pragma once

#include "codec/pixels.h"

namespace lumetta::codec {

// The next rows of `rows`, `handed` of which are out already: what
// RowSource::Next gives, or BadHeader where the reader breaks its promise
// (a strip of another width, more rows than it holds or than remain, none
// while rows remain, some after the last).
inline Result NextRows(RowSource &rows, int handed, const Surface **strip, int *got) {
    *strip = nullptr;
    *got = 0;
    const Result status = rows.Next(strip, got);
    if (status != Code::Ok) return status;
    const int remaining = rows.Height() - handed;
    if (remaining <= 0) return *got == 0 ? Result(Code::Ok) : Result(Code::BadHeader);
    if (*got <= 0 || !*strip || (*strip)->width != rows.Width() || *got > (*strip)->height || *got > remaining)
        return Code::BadHeader;
    return Code::Ok;
}

}  // namespace lumetta::codec
