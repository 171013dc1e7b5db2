// Reads a ByteSource from front to back through a small buffer, for decoding
// libraries that pull their input in many small pieces (giflib asks for one
// sub-block length byte at a time). Nothing of the file is kept beyond the
// buffer.
#pragma once

#include <cstring>

#include "codec/codec.h"

namespace lumetta::codec {

class SequentialReader {
  public:
    explicit SequentialReader(ByteSource &src, uint64_t start = 0) : src_(src), pos_(start) {}

    // Copies up to n bytes; returns how many (fewer at the end of the file
    // or after a read error).
    size_t Read(uint8_t *out, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (at_ == have_ && n - done >= sizeof buffer_) {
                // Large pieces go straight into the caller's memory.
                size_t got = 0;
                if (!src_.ReadAt(pos_, n - done, out + done, &got) || got == 0) break;
                pos_ += got;
                done += got;
                continue;
            }
            if (at_ == have_) {
                size_t got = 0;
                if (!src_.ReadAt(pos_, sizeof buffer_, buffer_, &got) || got == 0) break;
                pos_ += got;
                have_ = got;
                at_ = 0;
            }
            const size_t take = n - done < have_ - at_ ? n - done : have_ - at_;
            std::memcpy(out + done, buffer_ + at_, take);
            at_ += take;
            done += take;
        }
        return done;
    }

    // Moves n bytes ahead without reading them where they are not buffered.
    void Skip(uint64_t n) {
        const size_t buffered = have_ - at_;
        if (n <= buffered) {
            at_ += size_t(n);
            return;
        }
        pos_ += n - buffered;
        have_ = at_ = 0;
    }

  private:
    ByteSource &src_;
    uint64_t pos_;  // file offset of the end of the buffered bytes
    size_t have_ = 0, at_ = 0;
    uint8_t buffer_[32768];
};

}  // namespace lumetta::codec
