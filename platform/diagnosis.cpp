// Why the functions can't read a file: the diagnosis this system's library
// offers beside its exports (lumetta.h). It reads the file as a function
// reads a source (the format from its first bytes, the header, then the
// pixel data) and turns the codec layer's answer into one of the codes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "engine.h"
#include "lumetta.h"

namespace lumetta::engine {

namespace {

static_assert(sizeof(lumetta_char) == sizeof(WCHAR));

// Why a file that ByteSource did not open can't be opened: the system's own
// error, asked again.
int32_t OpenFailure(const std::string &path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR: return LUMETTA_FILE_MISSING;
            case ENAMETOOLONG: return LUMETTA_FILE_BAD_NAME;
            case ELOOP: return LUMETTA_FILE_NOT_REGULAR;
            case EISDIR: return LUMETTA_FILE_DIRECTORY;
            default: return LUMETTA_FILE_UNREADABLE;
        }
    }
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!statted) return LUMETTA_FILE_UNREADABLE;
    if (S_ISDIR(st.st_mode)) return LUMETTA_FILE_DIRECTORY;
    return S_ISREG(st.st_mode) ? LUMETTA_FILE_UNREADABLE : LUMETTA_FILE_NOT_REGULAR;
}

// A codec's refusal as a code; `read` tells whether the header had read,
// cutShort whether the file looks cut short.
template <class CutShort>
int32_t Refusal(codec::Result result, CutShort cutShort, bool read) {
    switch (result.code()) {
        case codec::Code::Ok:
        case codec::Code::Incomplete: return LUMETTA_FILE_READS;
        case codec::Code::BadHeader:
            if (cutShort()) return LUMETTA_FILE_CUT_SHORT;
            return read ? LUMETTA_FILE_DAMAGED : LUMETTA_FILE_BAD_HEADER;
        case codec::Code::TooLarge:
            return result.overstated() ? LUMETTA_FILE_OVERSTATED : LUMETTA_FILE_BEYOND_LIMITS;
        case codec::Code::Unsupported: return LUMETTA_FILE_UNSUPPORTED;
        case codec::Code::NoMemory: return LUMETTA_FILE_NO_MEMORY;
        case codec::Code::Io: return LUMETTA_FILE_UNREADABLE;
        case codec::Code::BadCall: break;  // not the file's doing
    }
    return LUMETTA_FILE_DAMAGED;
}

// The largest shrink the decoder offers: the cheapest decode that still
// reads every byte of the pixel data.
int LargestShrink(const codec::Decoder &decoder) {
    int best = 1;
    for (int k = 1; k < 16; ++k)
        if (decoder.Can().shrinks & (1u << k)) best = 1 << k;
    return best;
}

int32_t Diagnose(const WCHAR *widePath, bool pixels) {
    std::string path;
    if (!widePath || !Utf16ToPathBytes(widePath, &path)) return LUMETTA_FILE_BAD_NAME;
    if (path.empty()) return LUMETTA_FILE_MISSING;
    std::unique_ptr<ByteSource> src(new (std::nothrow) ByteSource);
    if (!src) return LUMETTA_FILE_NO_MEMORY;
    if (!src->Open(path).ok()) return OpenFailure(path);
    if (src->FileSize() == 0) return LUMETTA_FILE_EMPTY;
    size_t got = 0;
    const uint8_t *head = src->Ensure(kProbeBytes, &got);
    if (!head) return LUMETTA_FILE_UNREADABLE;
    const Format *format = FindDecoder(head, got);
    if (!format) return LUMETTA_FILE_UNKNOWN_FORMAT;
    const Codec &codec = *format->codec;

    std::unique_ptr<codec::Decoder> decoder;
    codec::Result result = codec.Open(&src, &decoder);
    if (!result.ok())
        return result.delivered() ? LUMETTA_FILE_BAD_HEADER
                                  : Refusal(result, [&] { return codec.LooksCutShort(*src); }, false);
    if (!SizeAllowed(decoder->Info().width, decoder->Info().height)) return LUMETTA_FILE_BEYOND_LIMITS;
    if (!pixels) return LUMETTA_FILE_READS;

    DecodeOptions options;
    options.shrink = LargestShrink(*decoder);
    Surface decoded;
    result = decoder->Decode(options, &decoded);
    if (!result.delivered()) return Refusal(result, [&] { return decoder->LooksCutShort(); }, true);
    if (decoded.empty() || decoded.width < 1 || decoded.height < 1) return LUMETTA_FILE_DAMAGED;
    return result.ok() ? LUMETTA_FILE_READS : LUMETTA_FILE_ROWS_MISSING;
}

}  // namespace

}  // namespace lumetta::engine

extern "C" {

LUMETTA_API int32_t LumettaDiagnoseFile(const lumetta_char *path, int32_t pixels) {
    try {
        return lumetta::engine::Diagnose(reinterpret_cast<const WCHAR *>(path), pixels != 0);
    } catch (...) {
        // Codecs do not throw; should one, the file is as good as unreadable.
        return LUMETTA_FILE_NO_MEMORY;
    }
}

LUMETTA_API const char *LumettaDiagnosisText(int32_t diagnosis) {
    switch (diagnosis) {
        case LUMETTA_FILE_READS: return "the image reads";
        case LUMETTA_FILE_ROWS_MISSING:
            return "its pixel data ends early or is damaged: the rows it lacks come out grey";
        case LUMETTA_FILE_MISSING: return "no such file";
        case LUMETTA_FILE_UNREADABLE: return "can't be read (no permission, or a read error)";
        case LUMETTA_FILE_DIRECTORY: return "is a directory";
        case LUMETTA_FILE_NOT_REGULAR: return "not a regular file";
        case LUMETTA_FILE_BAD_NAME: return "can't name a file (too long, or not a valid name)";
        case LUMETTA_FILE_EMPTY: return "an empty file";
        case LUMETTA_FILE_UNKNOWN_FORMAT: return "not an image in a format the library reads";
        case LUMETTA_FILE_BAD_HEADER: return "its header is damaged";
        case LUMETTA_FILE_CUT_SHORT: return "cut short before its pixel data";
        case LUMETTA_FILE_DAMAGED: return "its pixel data is damaged: none of it decodes";
        case LUMETTA_FILE_OVERSTATED: return "declares a picture larger than its bytes can hold";
        case LUMETTA_FILE_BEYOND_LIMITS:
            return "larger than the library decodes (268,402,689 pixels, 2^20 a side)";
        case LUMETTA_FILE_UNSUPPORTED: return "a variant of its format the library does not read";
        case LUMETTA_FILE_NO_MEMORY: return "not enough memory to read it";
    }
    return "";
}

}  // extern "C"
