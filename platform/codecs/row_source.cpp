// The one check of what a source of rows promises its consumers.
#include "codec/pixels.h"

namespace lumetta::codec {

using enum Code;

Result RowSource::Next(const Surface **strip, int *got) {
    *strip = nullptr;
    *got = 0;
    if (failure_ != Ok) return failure_;
    // Past the last row the source is not asked again: none come after it.
    const int remaining = height_ - given_;
    if (remaining <= 0) return Ok;
    const Surface *made = nullptr;
    int n = 0;
    Result status = ReadRows(&made, &n);
    if (status == Ok) {
        if (n <= 0 || !made || made->width != width_ || made->format != format_ || n > made->height ||
                 n > remaining)
            status = BadHeader;
        // The rows with data behind them are some of those handed out, and
        // never fewer than before.
        else if (counted_ >= 0 && (counted_ > given_ + n || counted_ < (decoded_ < 0 ? 0 : decoded_)))
            status = BadHeader;
    }
    if (status != Ok) {
        failure_ = status;
        return status;
    }
    given_ += n;
    decoded_ = counted_;
    *strip = made;
    *got = n;
    return Ok;
}

Result RowSource::Rewind() {
    const Result status = RewindRows();
    if (status != Ok) return status;
    given_ = 0;
    decoded_ = counted_ = -1;
    failure_ = Ok;
    return Ok;
}

}  // namespace lumetta::codec
