#include "frame/frame.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "frame/extensions.h"
#include "frame/files.h"

namespace lumetta::frame {

GraphicsScope::GraphicsScope() {
    GdiplusStartupInput input;  // version 1, no callback, nothing suppressed
    started_ = GdiplusStartup(&token_, &input, nullptr) == Ok;
}

GraphicsScope::~GraphicsScope() {
    if (started_) GdiplusShutdown(token_);
}

namespace {

WCHAR AsciiLower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? WCHAR(c - 'A' + 'a') : c; }

bool SameText(const WCHAR *a, const WCHAR *b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

}  // namespace

const WCHAR *MimeTypeForPath(const WCHAR *path) {
    if (!path || !path[0]) return nullptr;
    // The last dot in the whole path; directory separators are not special.
    const WCHAR *end = path;
    while (*end) ++end;
    const WCHAR *dot = nullptr;
    for (const WCHAR *p = end; p != path;) {
        --p;
        if (*p == '.') {
            dot = p;
            break;
        }
    }
    if (!dot || dot == path) return nullptr;
    for (const TargetExtension &row : kTargetExtensions) {
        // Four units, the terminating NUL taking part: stop at the end of
        // the path so a short extension matches nothing. A row of the
        // whole extension compares up to and with both NULs.
        bool match = true;
        for (int i = 0; row.whole || i < 4; ++i) {
            WCHAR c = dot[i];
            if (AsciiLower(c) != WCHAR(row.extension[i])) {
                match = false;
                break;
            }
            if (c == 0) break;
        }
        if (match) return reinterpret_cast<const WCHAR *>(row.mimeType);
    }
    return nullptr;
}

int32_t FindEncoderForPath(const WCHAR *path, CLSID *encoderOut) {
    const WCHAR *mime = MimeTypeForPath(path);
    if (!mime) return -1;
    UINT count = 0, size = 0;
    if (GdipGetImageEncodersSize(&count, &size) != Ok || size == 0 || count == 0) return -1;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (!buffer) return -1;
    auto *codecs = reinterpret_cast<ImageCodecInfo *>(buffer.get());
    if (GdipGetImageEncoders(count, size, codecs) != Ok) return -1;
    for (UINT i = 0; i < count; ++i) {
        if (codecs[i].MimeType && SameText(codecs[i].MimeType, mime)) {
            if (encoderOut) *encoderOut = codecs[i].Clsid;
            return int32_t(i);
        }
    }
    return -1;
}

bool ReplaceTargetWith(const WCHAR *target, const std::function<bool(IStream *file)> &write, OnFailure onFailure,
                       std::initializer_list<ImageRef *> releaseFirst) {
    // The new file is made before anything else: when it can't be, the
    // target stays as it is.
    fs::NewFile file;
    if (!target || !file.Create(target)) return false;
    bool ok = write(file.Stream());
    for (ImageRef *ref : releaseFirst)
        if (ref) ref->reset();
    if (ok) ok = file.Commit();
    if (!ok && onFailure == OnFailure::RemoveTarget) fs::Remove(target);
    return ok;
}

bool ReplaceTarget(const WCHAR *target, GpImage *image, const CLSID &encoder,
                   const EncoderParameters *parameters, OnFailure onFailure,
                   std::initializer_list<ImageRef *> releaseFirst) {
    if (!image) {
        if (onFailure == OnFailure::RemoveTarget && target) fs::Remove(target);
        return false;
    }
    return ReplaceTargetWith(
        target, [&](IStream *file) { return SaveImage(image, file, encoder, parameters) == Ok; }, onFailure,
        releaseFirst);
}

bool SameFile(const WCHAR *a, const WCHAR *b) { return a && b && fs::SameFile(a, b); }

}  // namespace lumetta::frame
