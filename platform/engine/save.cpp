// Saving an image with one of the listed encoders.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "encoders.h"
#include "objects.h"

namespace lumetta::engine {

using namespace Gdiplus;

namespace {

// Reads the quality parameter, which only the JPEG encoder takes.
Status ParseParameters(const EncoderParameters *params, bool jpeg, EncodeOptions *options) {
    if (!params || !jpeg) return Ok;
    for (UINT i = 0; i < params->Count; ++i) {
        const EncoderParameter &p = params->Parameter[i];
        if (p.Guid != EncoderQuality) continue;
        if (p.Type != EncoderParameterValueTypeLong || p.NumberOfValues < 1 || !p.Value) return InvalidParameter;
        const ULONG quality = *static_cast<const ULONG *>(p.Value);
        if (quality > 100) return InvalidParameter;
        options->hasQuality = true;
        options->quality = int(quality);
    }
    return Ok;
}

Status WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == EACCES ? AccessDenied : Win32Error;
    const uint8_t *p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        left -= size_t(w);
    }
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    if (!ok) {
        // A partial file is no file.
        ::unlink(path.c_str());
        return Win32Error;
    }
    return Ok;
}

}  // namespace

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipSaveImageToFile(GpImage *image, GDIPCONST WCHAR *filename,
                                        GDIPCONST CLSID *clsidEncoder,
                                        GDIPCONST EncoderParameters *encoderParams) {
    ImageObject *object = AsImage(image);
    if (!object || !filename || !clsidEncoder) return InvalidParameter;
    std::string path;
    if (!Utf16ToPathBytes(filename, &path) || path.empty()) return InvalidParameter;
    GUID format;
    if (!FormatForEncoderClsid(*clsidEncoder, &format)) return FileNotFound;
    EncodeOptions options;
    Status status = ParseParameters(encoderParams, format == kFormatJPEG, &options);
    if (status != Ok) return status;
    const Codec *codec = FindEncoder(format);
    if (!codec || !codec->encode) return NotImplemented;

    // Every encoder reads each of the four pixel formats itself (a
    // premultiplied surface is converted a row or a pixel at a time), so
    // the pixels are passed as they are, without a second full-size copy.
    Surface *pixels = nullptr;
    status = ImagePixelsFull(object, &pixels);
    if (status != Ok) return status;
    std::vector<uint8_t> bytes;
    try {
        status = codec->encode(*pixels, object->dpiX, object->dpiY, options, &bytes);
    } catch (...) {
        // A codec must not throw; should one run out of memory inside a
        // container, the save fails instead of the process.
        status = OutOfMemory;
    }
    if (status != Ok) return status;
    if (bytes.empty()) return GenericError;
    return WriteFile(path, bytes);
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
