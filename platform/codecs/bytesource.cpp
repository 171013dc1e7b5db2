// The file reader codecs parse from: only regular files, read on demand.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "codec/codec.h"

namespace lumetta::codec {

using enum Code;

namespace {

// The most of a file that is ever read: more than any image within the
// pixel limit needs even uncompressed (16383 x 16383 x 5 channels x 16
// bits is 2.5 GiB). Anything beyond is served as if the file ended there.
constexpr uint64_t kMaxBytes = uint64_t(3) << 30;

}  // namespace

ByteSource::~ByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

Result ByteSource::Open(const std::string &path) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    memory_ = nullptr;
    size_ = 0;
    buffer_.clear();
    if (path.empty()) return Result::IoError(ENODEV);
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Regular files
    // ignore the flag, and everything else is refused below.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Result::IoError(errno == EACCES ? EACCES : ENOENT);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return Result::IoError(ENODEV);
    }
    fd_ = fd;
    size_ = uint64_t(st.st_size) < kMaxBytes ? uint64_t(st.st_size) : kMaxBytes;
    return Ok;
}

void ByteSource::OpenMemory(const uint8_t *data, size_t size) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
    memory_ = data;
    size_ = data ? size : 0;
}

const uint8_t *ByteSource::Ensure(size_t n, size_t *got) {
    if (got) *got = 0;
    if (memory_ || fd_ < 0) {
        if (!memory_) return nullptr;
        if (got) *got = n < size_ ? n : size_t(size_);
        return memory_;
    }
    if (size_ > uint64_t(SIZE_MAX / 2)) return nullptr;  // only where size_t is narrow
    const size_t want = n < size_ ? n : size_t(size_);
    size_t have = buffer_.size();
    if (have < want) {
        // Only as far as asked; the vector's own growth keeps repeated
        // small requests linear.
        try {
            buffer_.resize(want);
        } catch (const std::bad_alloc &) {
            buffer_.resize(have);
            return nullptr;
        } catch (const std::length_error &) {
            return nullptr;
        }
        while (have < want) {
            ssize_t r = ::pread(fd_, buffer_.data() + have, want - have, off_t(have));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                buffer_.resize(have);
                return nullptr;
            }
            if (r == 0) {
                // The file got shorter since it was opened: what is there is all there is.
                size_ = have;
                break;
            }
            have += size_t(r);
        }
        buffer_.resize(have);
    }
    if (got) *got = want < have ? want : have;
    // A non-null pointer even for an empty file, so that "no bytes" and
    // "read error" stay apart.
    static const uint8_t kEmpty = 0;
    return buffer_.empty() ? &kEmpty : buffer_.data();
}

bool ByteSource::ReadAt(uint64_t offset, size_t n, uint8_t *out, size_t *got) {
    *got = 0;
    if (offset >= size_ || n == 0) return memory_ || fd_ >= 0;
    const size_t count = uint64_t(n) < size_ - offset ? n : size_t(size_ - offset);
    if (memory_ || offset + count <= buffer_.size()) {
        std::memcpy(out, (memory_ ? memory_ : buffer_.data()) + offset, count);
        *got = count;
        return true;
    }
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < count) {
        ssize_t r = ::pread(fd_, out + done, count - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        done += size_t(r);
    }
    *got = done;
    return true;
}

}  // namespace lumetta::codec
