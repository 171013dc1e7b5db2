// Start-up and shut-down, and the list of encoders.
#include <atomic>
#include <cstring>
#include <mutex>

#include "encoders.h"
#include "objects.h"

namespace lumetta::engine {

namespace {

std::mutex gStartMutex;
std::atomic<int> gStarts{0};
ULONG_PTR gNextToken = 1;  // guarded by gStartMutex

Gdiplus::Status HookNotification(ULONG_PTR *token) {
    if (!token) return Gdiplus::InvalidParameter;
    *token = 1;
    return Gdiplus::Ok;
}
void UnhookNotification(ULONG_PTR) {}

struct EncoderEntry {
    uint8_t clsidIndex;  // the x of 557CF40x-1A04-11D3-9A73-0000F81EF32E
    GUID format;
    const char *name;
    const char *description;
    const char *extensions;
    const char *mime;
    int sigCount;
    int sigSize;
    const uint8_t *patterns;  // sigCount x sigSize bytes; the mask is all ones
};

const uint8_t kBmpSig[] = {'B', 'M'};
const uint8_t kJpegSig[] = {0xFF, 0xD8};
const uint8_t kGifSig[] = {'G', 'I', 'F', '8', '9', 'a', 'G', 'I', 'F', '8', '7', 'a'};
const uint8_t kTiffSig[] = {'I', 'I', 0x2A, 0x00, 'M', 'M', 0x00, 0x2A};
const uint8_t kPngSig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

const EncoderEntry kEncoders[] = {
    {0, kFormatBMP, "Built-in BMP Codec", "BMP", "*.BMP;*.DIB;*.RLE", "image/bmp", 1, 2, kBmpSig},
    {1, kFormatJPEG, "Built-in JPEG Codec", "JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF", "image/jpeg", 1, 2, kJpegSig},
    {2, kFormatGIF, "Built-in GIF Codec", "GIF", "*.GIF", "image/gif", 2, 6, kGifSig},
    {5, kFormatTIFF, "Built-in TIFF Codec", "TIFF", "*.TIF;*.TIFF", "image/tiff", 2, 4, kTiffSig},
    {6, kFormatPNG, "Built-in PNG Codec", "PNG", "*.PNG", "image/png", 1, 8, kPngSig},
};
constexpr UINT kEncoderCount = sizeof(kEncoders) / sizeof(kEncoders[0]);

// Flags of a built-in codec that both encodes and decodes bitmaps.
constexpr DWORD kCodecFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00010000;

size_t WideBytes(const char *s) { return (std::strlen(s) + 1) * sizeof(WCHAR); }

size_t EntryBytes(const EncoderEntry &e) {
    return WideBytes(e.name) + WideBytes(e.description) + WideBytes(e.extensions) + WideBytes(e.mime) +
           2 * size_t(e.sigCount) * size_t(e.sigSize);
}

UINT ListBytes() {
    size_t total = sizeof(Gdiplus::ImageCodecInfo) * kEncoderCount;
    for (const EncoderEntry &e : kEncoders) total += EntryBytes(e);
    return UINT(total);
}

// Copies ASCII text as UTF-16 to *cursor and advances it.
const WCHAR *PutWide(uint8_t **cursor, const char *s) {
    WCHAR *out = reinterpret_cast<WCHAR *>(*cursor);
    size_t i = 0;
    for (; s[i]; ++i) out[i] = WCHAR(static_cast<unsigned char>(s[i]));
    out[i] = 0;
    *cursor += (i + 1) * sizeof(WCHAR);
    return out;
}

CLSID MakeEncoderClsid(uint8_t index) {
    return CLSID{0x557CF400u | index, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
}

}  // namespace

bool EngineStarted() { return gStarts.load(std::memory_order_acquire) > 0; }

bool FormatForEncoderClsid(const CLSID &clsid, GUID *format) {
    for (const EncoderEntry &e : kEncoders)
        if (MakeEncoderClsid(e.clsidIndex) == clsid) {
            if (format) *format = e.format;
            return true;
        }
    return false;
}

}  // namespace lumetta::engine

using namespace lumetta::engine;

extern "C" {

Gdiplus::Status WINAPI GdiplusStartup(ULONG_PTR *token, const Gdiplus::GdiplusStartupInput *input,
                                      Gdiplus::GdiplusStartupOutput *output) {
    if (!token || !input) return Gdiplus::InvalidParameter;
    if (input->GdiplusVersion != 1) return Gdiplus::UnsupportedGdiplusVersion;
    // Without a background thread the caller must take the notification hooks.
    if (input->SuppressBackgroundThread && !output) return Gdiplus::InvalidParameter;
    if (output) {
        output->NotificationHook = HookNotification;
        output->NotificationUnhook = UnhookNotification;
    }
    std::lock_guard<std::mutex> lock(gStartMutex);
    *token = gNextToken++;
    if (gNextToken == 0) gNextToken = 1;
    gStarts.fetch_add(1, std::memory_order_acq_rel);
    return Gdiplus::Ok;
}

VOID WINAPI GdiplusShutdown(ULONG_PTR token) {
    if (token == 0) return;
    std::lock_guard<std::mutex> lock(gStartMutex);
    if (gStarts.load(std::memory_order_relaxed) > 0) gStarts.fetch_sub(1, std::memory_order_acq_rel);
}

}  // extern "C"

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipGetImageEncodersSize(UINT *numEncoders, UINT *size) {
    if (!numEncoders || !size) return InvalidParameter;
    *numEncoders = kEncoderCount;
    *size = ListBytes();
    return Ok;
}

GpStatus WINGDIPAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo *encoders) {
    if (!encoders) return InvalidParameter;
    if (numEncoders != kEncoderCount || size != ListBytes()) return GenericError;
    // The records first, then each record's strings and signatures.
    uint8_t *cursor = reinterpret_cast<uint8_t *>(encoders) + sizeof(ImageCodecInfo) * kEncoderCount;
    for (UINT i = 0; i < kEncoderCount; ++i) {
        const EncoderEntry &e = kEncoders[i];
        ImageCodecInfo &info = encoders[i];
        info.Clsid = MakeEncoderClsid(e.clsidIndex);
        info.FormatID = e.format;
        info.CodecName = PutWide(&cursor, e.name);
        info.DllName = nullptr;
        info.FormatDescription = PutWide(&cursor, e.description);
        info.FilenameExtension = PutWide(&cursor, e.extensions);
        info.MimeType = PutWide(&cursor, e.mime);
        info.Flags = kCodecFlags;
        info.Version = 1;
        info.SigCount = DWORD(e.sigCount);
        info.SigSize = DWORD(e.sigSize);
        const size_t sigBytes = size_t(e.sigCount) * size_t(e.sigSize);
        std::memcpy(cursor, e.patterns, sigBytes);
        info.SigPattern = cursor;
        cursor += sigBytes;
        std::memset(cursor, 0xFF, sigBytes);
        info.SigMask = cursor;
        cursor += sigBytes;
    }
    return Ok;
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
