// Pixel surfaces and the size arithmetic every allocation goes through.
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "codec/codec.h"

namespace lumetta::codec {

using enum Code;

bool SizeAllowed(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
    // Both sides are at most 2^20 here, so the product cannot overflow.
    return uint64_t(width) * uint64_t(height) <= kMaxPixels;
}

bool CheckedMul(size_t a, size_t b, size_t *out) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

bool CheckedAdd(size_t a, size_t b, size_t *out) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

namespace {

// Large surfaces ask for transparent huge pages: touching a fresh 100 MB
// surface then costs a fifth of the page faults. The advice covers only
// whole pages inside the allocation and is harmless when refused.
void AdviseHugePages(uint8_t *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr size_t kLarge = size_t(8) << 20;
    constexpr uintptr_t kPage = 4096;
    if (bytes < kLarge) return;
    const uintptr_t begin = (uintptr_t(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (uintptr_t(p) + bytes) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace

bool LayoutSupported(PixelLayout format) {
    return format == PixelLayout::Straight || format == PixelLayout::Premultiplied ||
           format == PixelLayout::Opaque24 || format == PixelLayout::Opaque32;
}

Result Surface::AllocateUnset(int width, int height, PixelLayout format, Surface *out) {
    if (!out || !LayoutSupported(format)) return Unsupported;
    size_t stride = 0, bytes = 0;
    if (!SizeAllowed(width, height) || !CheckedMul(size_t(width), 4, &stride) ||
        !CheckedMul(stride, size_t(height), &bytes))
        return TooLarge;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]);
    if (!storage) return NoMemory;
    AdviseHugePages(storage.get(), bytes);
    Surface s;
    s.width = width;
    s.height = height;
    s.stride = stride;
    s.format = format;
    s.storage = std::move(storage);
    *out = std::move(s);
    return Ok;
}

Result Surface::Allocate(int width, int height, PixelLayout format, Surface *out) {
    const Result unset = AllocateUnset(width, height, format, out);
    if (!unset.ok()) return unset;
    Surface &s = *out;
    const size_t bytes = s.stride * size_t(s.height);
    if (s.opaque_format()) {
        // Opaque formats keep their fourth byte at 255: opaque black.
        uint32_t *p = reinterpret_cast<uint32_t *>(s.storage.get());
        const size_t n = bytes / 4;
        for (size_t i = 0; i < n; ++i) p[i] = 0xFF000000u;
    } else {
        std::memset(s.storage.get(), 0, bytes);
    }
    return Ok;
}

}  // namespace lumetta::codec

namespace lumetta::codec {

const char *CodeName(Code code) {
    switch (code) {
        case Code::Ok: return "ok";
        case Code::Incomplete: return "incomplete";
        case Code::BadHeader: return "bad header";
        case Code::TooLarge: return "too large";
        case Code::Unsupported: return "unsupported";
        case Code::NoMemory: return "no memory";
        case Code::Io: return "i/o";
        case Code::BadCall: return "bad call";
    }
    return "?";
}

}  // namespace lumetta::codec
