// The table of formats, the encoder list built from it, and the mapping of
// codec results to status codes.
#include <cerrno>
#include <cstring>

#include "objects.h"

namespace lumetta::engine {

using codec::Code;

Status StatusOf(codec::Result result) {
    switch (result.code()) {
        case Code::Ok:
        case Code::Incomplete: return Gdiplus::Ok;
        // What GDI+ gives for a file whose header it can't make sense of.
        case Code::BadHeader: return Gdiplus::InvalidParameter;
        // Sizes past the limits are refused as GDI+ refuses a bitmap it
        // can't allocate.
        case Code::TooLarge: return Gdiplus::OutOfMemory;
        case Code::Unsupported: return Gdiplus::UnknownImageFormat;
        case Code::BadCall: return Gdiplus::InvalidParameter;
        case Code::NoMemory: return Gdiplus::OutOfMemory;
        case Code::Io:
            // Opening: a name that finds no file, one that may not be read,
            // and something that is not a file at all; else a read or
            // write that failed.
            switch (result.error()) {
                case 0: return Gdiplus::Win32Error;
                case EACCES: return Gdiplus::AccessDenied;
                case ENODEV: return Gdiplus::InvalidParameter;
                default: return Gdiplus::FileNotFound;
            }
    }
    return Gdiplus::GenericError;
}

namespace {

// The class identifiers of GDI+'s built-in codecs, 557CF40x-1A04-11D3-9A73-0000F81EF32E,
// and our own for formats it has none for.
#define LUMETTA_CODEC_ID(d1) {d1, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}
#define LUMETTA_OWN_CODEC_ID(d1) {d1, 0x1A04, 0x11D3, {0x4C, 0x55, 0x4D, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}

const uint8_t kBmpSig[] = {'B', 'M'};
const uint8_t kJpegSig[] = {0xFF, 0xD8};
const uint8_t kGifSig[] = {'G', 'I', 'F', '8', '9', 'a', 'G', 'I', 'F', '8', '7', 'a'};
const uint8_t kTiffSig[] = {'I', 'I', 0x2A, 0x00, 'M', 'M', 0x00, 0x2A};
const uint8_t kPngSig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kIcoSig[] = {0x00, 0x00, 0x01, 0x00};

// Probe order matters only where signatures could overlap; each probe
// checks a magic number. The listed formats come in the order of GDI+'s
// encoder list.
const Format kFormats[] = {
    {kFormatJPEG, LUMETTA_CODEC_ID(0x557CF401), "Built-in JPEG Codec", "JPEG", "*.JPG;*.JPEG;*.JPE;*.JFIF",
     "image/jpeg", 1, 2, kJpegSig, true, &codec::kJpegCodec},
    {kFormatPNG, LUMETTA_CODEC_ID(0x557CF406), "Built-in PNG Codec", "PNG", "*.PNG", "image/png", 1, 8, kPngSig, true,
     &codec::kPngCodec},
    {kFormatGIF, LUMETTA_CODEC_ID(0x557CF402), "Built-in GIF Codec", "GIF", "*.GIF", "image/gif", 2, 6, kGifSig, true,
     &codec::kGifCodec},
    {kFormatBMP, LUMETTA_CODEC_ID(0x557CF400), "Built-in BMP Codec", "BMP", "*.BMP;*.DIB;*.RLE", "image/bmp", 1, 2,
     kBmpSig, true, &codec::kBmpCodec},
    {kFormatTIFF, LUMETTA_CODEC_ID(0x557CF405), "Built-in TIFF Codec", "TIFF", "*.TIF;*.TIFF", "image/tiff", 2, 4,
     kTiffSig, true, &codec::kTiffCodec},
    {kFormatICO, LUMETTA_CODEC_ID(0x557CF407), "Built-in ICO Codec", "ICO", "*.ICO", "image/x-icon", 1, 4, kIcoSig,
     false, &codec::kIcoCodec},
    {kFormatWEBP, LUMETTA_OWN_CODEC_ID(0x557CF4F0), "WebP Codec", "WEBP", "*.WEBP", "image/webp", 0, 0, nullptr, true,
     &codec::kWebpCodec},
    {kFormatHEIF, LUMETTA_OWN_CODEC_ID(0x557CF4F1), "HEIF Codec", "HEIF", "*.HEIC;*.HEIF", "image/heif", 0, 0, nullptr,
     false, &codec::kHeifCodec},
    // AVIF files are read by the HEIF row above; this one writes them.
    {kFormatAVIF, LUMETTA_OWN_CODEC_ID(0x557CF4F2), "AVIF Codec", "AVIF", "*.AVIF", "image/avif", 0, 0, nullptr, true,
     &codec::kAvifCodec},
    {kFormatJXL, LUMETTA_OWN_CODEC_ID(0x557CF4F3), "JPEG XL Codec", "JXL", "*.JXL", "image/jxl", 0, 0, nullptr, true,
     &codec::kJxlCodec},
};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);
#undef LUMETTA_CODEC_ID
#undef LUMETTA_OWN_CODEC_ID

// The lists of the graphics interface, in GDI+'s order: the encoders (then
// those of our own), and the decoders of the formats it knows (the icon
// among them).
struct CodecList {
    const GUID *order;
    UINT count;
};
// Our own encoders follow GDI+'s five.
constexpr GUID kEncoderOrder[] = {kFormatBMP,  kFormatJPEG, kFormatGIF, kFormatTIFF,
                                  kFormatPNG,  kFormatWEBP, kFormatAVIF, kFormatJXL};
constexpr GUID kDecoderOrder[] = {kFormatBMP, kFormatJPEG, kFormatGIF, kFormatTIFF, kFormatPNG, kFormatICO};
constexpr CodecList kEncoderList = {kEncoderOrder, sizeof(kEncoderOrder) / sizeof(kEncoderOrder[0])};
constexpr CodecList kDecoderList = {kDecoderOrder, sizeof(kDecoderOrder) / sizeof(kDecoderOrder[0])};

const Format &EntryAt(const CodecList &list, UINT i) {
    for (const Format &f : kFormats)
        if (f.id == list.order[i]) return f;
    return kFormats[0];  // not reached: every entry of an order is in the table
}

// Flags of a built-in codec that decodes bitmaps, and encodes them when it can.
constexpr DWORD kEncoderFlag = 0x00000001;
constexpr DWORD kDecoderFlags = 0x00000002 | 0x00000004 | 0x00010000;

size_t WideBytes(const char *s) { return (std::strlen(s) + 1) * sizeof(WCHAR); }

size_t EntryBytes(const Format &f) {
    return WideBytes(f.codecName) + WideBytes(f.description) + WideBytes(f.extensions) + WideBytes(f.mime) +
           2 * size_t(f.sigCount) * size_t(f.sigSize);
}

UINT ListBytes(const CodecList &list) {
    size_t total = sizeof(Gdiplus::ImageCodecInfo) * list.count;
    for (UINT i = 0; i < list.count; ++i) total += EntryBytes(EntryAt(list, i));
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

}  // namespace

const Format *Formats(size_t *count) {
    *count = kFormatCount;
    return kFormats;
}

const Format *FindDecoder(const uint8_t *head, size_t n) {
    for (const Format &f : kFormats)
        if (f.codec->Probe(head, n)) return &f;
    return nullptr;
}

const Format *FindEncoder(const GUID &format) {
    for (const Format &f : kFormats)
        if (f.listed && f.codec->Writer() && f.id == format) return &f;
    return nullptr;
}

const Format *FindEncoderClsid(const CLSID &clsid) {
    for (UINT i = 0; i < kEncoderList.count; ++i)
        if (EntryAt(kEncoderList, i).clsid == clsid) return &EntryAt(kEncoderList, i);
    return nullptr;
}

namespace {

Gdiplus::Status ListSize(const CodecList &list, UINT *count, UINT *size) {
    if (!count || !size) return Gdiplus::InvalidParameter;
    *count = list.count;
    *size = ListBytes(list);
    return Gdiplus::Ok;
}

// The records first, then each record's strings and signatures.
Gdiplus::Status WriteList(const CodecList &list, UINT count, UINT size, Gdiplus::ImageCodecInfo *records) {
    if (!records) return Gdiplus::InvalidParameter;
    if (count != list.count || size != ListBytes(list)) return Gdiplus::GenericError;
    uint8_t *cursor = reinterpret_cast<uint8_t *>(records) + sizeof(Gdiplus::ImageCodecInfo) * list.count;
    for (UINT i = 0; i < list.count; ++i) {
        const Format &f = EntryAt(list, i);
        Gdiplus::ImageCodecInfo &info = records[i];
        info.Clsid = f.clsid;
        info.FormatID = f.id;
        info.CodecName = PutWide(&cursor, f.codecName);
        info.DllName = nullptr;
        info.FormatDescription = PutWide(&cursor, f.description);
        info.FilenameExtension = PutWide(&cursor, f.extensions);
        info.MimeType = PutWide(&cursor, f.mime);
        info.Flags = kDecoderFlags | (f.codec->Writer() ? kEncoderFlag : 0);
        info.Version = 1;
        info.SigCount = DWORD(f.sigCount);
        info.SigSize = DWORD(f.sigSize);
        // Our own formats' rows state no signature (their probes check more
        // than a fixed mask can).
        const size_t sigBytes = size_t(f.sigCount) * size_t(f.sigSize);
        if (sigBytes) std::memcpy(cursor, f.signatures, sigBytes);
        info.SigPattern = cursor;
        cursor += sigBytes;
        if (sigBytes) std::memset(cursor, 0xFF, sigBytes);
        info.SigMask = cursor;
        cursor += sigBytes;
    }
    return Gdiplus::Ok;
}

}  // namespace

}  // namespace lumetta::engine

using namespace lumetta::engine;

namespace Gdiplus::DllExports {

extern "C" {

GpStatus WINGDIPAPI GdipGetImageEncodersSize(UINT *numEncoders, UINT *size) {
    return ListSize(kEncoderList, numEncoders, size);
}

GpStatus WINGDIPAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo *encoders) {
    return WriteList(kEncoderList, numEncoders, size, encoders);
}

GpStatus WINGDIPAPI GdipGetImageDecodersSize(UINT *numDecoders, UINT *size) {
    return ListSize(kDecoderList, numDecoders, size);
}

GpStatus WINGDIPAPI GdipGetImageDecoders(UINT numDecoders, UINT size, ImageCodecInfo *decoders) {
    return WriteList(kDecoderList, numDecoders, size, decoders);
}

}  // extern "C"

}  // namespace Gdiplus::DllExports
