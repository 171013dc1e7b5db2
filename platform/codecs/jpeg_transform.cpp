// Lossless JPEG turns through libjpeg-turbo's transformation code (the
// TurboJPEG interface), loaded with dlopen the first time a JPEG is turned:
// processes that never rotate a photograph don't map it.
#include "codec/jpeg_planes.h"

#include <turbojpeg.h>

#include <cstring>

#include "codec/shared_library.h"
#include "jpeg_libjpeg.h"
#include "jpeg_metadata.h"
#include "jpeg_segments.h"

namespace lumetta::codec {

using enum Code;

namespace {

struct TurboJpeg {
    tjhandle (*InitTransform)();
    int (*Destroy)(tjhandle);
    int (*DecompressHeader3)(tjhandle, const unsigned char *, unsigned long, int *, int *, int *, int *);
    int (*Transform)(tjhandle, const unsigned char *, unsigned long, int, unsigned char **, unsigned long *,
                     tjtransform *, int);
    void (*Free)(unsigned char *);
};

bool Resolve(void *lib, TurboJpeg *t) {
    return FindFunction(lib, "tjInitTransform", &t->InitTransform) && FindFunction(lib, "tjDestroy", &t->Destroy) &&
           FindFunction(lib, "tjDecompressHeader3", &t->DecompressHeader3) &&
           FindFunction(lib, "tjTransform", &t->Transform) && FindFunction(lib, "tjFree", &t->Free);
}

const TurboJpeg *Api() { return LoadSharedLibrary<TurboJpeg>("libturbojpeg.so.0", Resolve); }

// RotateFlipType code k (turn clockwise by k & 3 quarters, then mirror left
// to right for k >= 4) as a transformation operation.
int Operation(int code) {
    static const int kOps[8] = {TJXOP_NONE,  TJXOP_ROT90,     TJXOP_ROT180, TJXOP_ROT270,
                                TJXOP_HFLIP, TJXOP_TRANSPOSE, TJXOP_VFLIP,  TJXOP_TRANSVERSE};
    return kOps[code];
}

// Bytes of the file a header read starts with.
constexpr size_t kFirstHeaderBytes = size_t(64) << 10;

// True when the turn, which reads every scan of the file, reads no more
// than a decode of it would: a single scan, or scans within the file's
// budget as a decode meets them (the first whatever it costs, then up to
// the scan that takes it past the budget), and no more coefficients than
// a decode holds at once.
bool EveryScanWithinBudget(ByteSource &src, const uint8_t *data, size_t size) {
    libjpeg::Frame frame;
    if (!libjpeg::ReadFrame(src, &frame)) return false;
    if (!frame.multiScan) return true;
    // A picture decoded by bands would be held whole by the turn.
    if (frame.budget.banded) return false;
    uint64_t spent = 0;
    int scans = 0;
    bool within = true;
    WalkSegments(data, size, [&](uint8_t marker, size_t at, size_t length) {
        if (marker != 0xDA || ++scans == 1) return true;
        // A scan header cut off after its length: the file is not one to
        // turn on its coded blocks.
        if (at + 4 >= size) return within = false;
        const size_t count = data[at + 4];
        for (size_t k = 0; k < count && 5 + 2 * k < 2 + length && at + 5 + 2 * k < size; ++k)
            for (int i = 0; i < frame.components; ++i)
                if (frame.ids[i] == data[at + 5 + 2 * k]) spent += frame.blocks[i];
        within = spent <= frame.budget.scanBlocks;
        return within;
    });
    return within;
}

// Whether the turn moves only whole edge blocks (what an exact
// transformation needs): the right column of MCUs must be whole where it
// moves across, the bottom row where it moves down.
bool Exact(int op, int width, int height, int subsampling) {
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP) return true;  // left to the transformation
    const bool wholeAcross = width % tjMCUWidth[subsampling] == 0;
    const bool wholeDown = height % tjMCUHeight[subsampling] == 0;
    switch (op) {
        case TJXOP_HFLIP:
        case TJXOP_ROT270: return wholeAcross;
        case TJXOP_VFLIP:
        case TJXOP_ROT90: return wholeDown;
        case TJXOP_ROT180:
        case TJXOP_TRANSVERSE: return wholeAcross && wholeDown;
        default: return true;
    }
}

// Reads the file's header from its first bytes (more while it runs past
// them, up to the whole file): false when it does not parse.
bool ReadHeader(const TurboJpeg *tj, tjhandle handle, ByteSource &src, int *width, int *height, int *subsampling,
                int *colourspace) {
    for (size_t want = kFirstHeaderBytes;; want *= 2) {
        size_t got = 0;
        const uint8_t *data = src.Ensure(want, &got);
        if (!data || got < 4) return false;
        if (tj->DecompressHeader3(handle, data, (unsigned long)got, width, height, subsampling, colourspace) == 0)
            return true;
        if (got < want || want >= src.FileSize()) return false;
    }
}

uint16_t Density(float dpi) { return dpi >= 0.5f && dpi < 65535.5f ? uint16_t(dpi + 0.5f) : 96; }

// The written file's resolution, in its JFIF header (the transformation
// writes one for YCbCr and grey files): dots per inch, as the encoder
// writes them.
bool StateResolution(std::vector<uint8_t> &file, float dpiX, float dpiY) {
    static const uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
    if (file.size() < 18 || file[2] != 0xFF || file[3] != 0xE0 || std::memcmp(&file[6], kJfif, 5) != 0) return false;
    const uint16_t x = Density(dpiX), y = Density(dpiY);
    file[13] = 1;
    file[14] = uint8_t(x >> 8);
    file[15] = uint8_t(x);
    file[16] = uint8_t(y >> 8);
    file[17] = uint8_t(y);
    return true;
}

}  // namespace

Result TurnJpegLosslessly(ByteSource &src, int rotateFlipType, float dpiX, float dpiY, std::vector<uint8_t> *out) {
    if (rotateFlipType < 0 || rotateFlipType > 7 || !out) return BadHeader;
    const TurboJpeg *tj = Api();
    if (!tj) return Unsupported;
    if (src.FileSize() < 4 || src.FileSize() > (uint64_t(1) << 31)) return Unsupported;

    tjhandle handle = tj->InitTransform();
    if (!handle) return NoMemory;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    Result status = Unsupported;
    // The header says whether the turn can be exact before the whole file
    // is read for it. The turn reads every scan; a file whose scans go past
    // the budget a decode keeps is decoded within it instead.
    size_t size = 0;
    const uint8_t *data = nullptr;
    if (ReadHeader(tj, handle, src, &width, &height, &subsampling, &colourspace) &&
        (colourspace == TJCS_YCbCr || colourspace == TJCS_GRAY) &&
        Exact(Operation(rotateFlipType), width, height, subsampling) && (data = src.All(&size)) != nullptr &&
        size >= 4 && EveryScanWithinBudget(src, data, size)) {
        tjtransform transform{};
        transform.op = Operation(rotateFlipType);
        // Exact or not at all. The source's markers are carried over below,
        // EXIF and XMP edited for the upright picture written.
        transform.options = TJXOPT_PERFECT | TJXOPT_COPYNONE;
        unsigned char *written = nullptr;
        unsigned long writtenSize = 0;
        if (tj->Transform(handle, data, (unsigned long)size, 1, &written, &writtenSize, &transform, 0) == 0 &&
            written && writtenSize > 0) {
            try {
                out->assign(written, written + writtenSize);
                status = StateResolution(*out, dpiX, dpiY) ? Ok : Unsupported;
                // Odd codes are quarter turns: the sizes swap.
                const bool transposed = rotateFlipType & 1;
                MetadataEdit edit;
                edit.width = uint32_t(transposed ? height : width);
                edit.height = uint32_t(transposed ? width : height);
                if (status == Ok) status = CarryJpegSegments(data, size, edit, out);
            } catch (...) {
                status = NoMemory;
            }
        }
        if (written) tj->Free(written);
    }
    tj->Destroy(handle);
    if (status != Ok) out->clear();
    return status;
}

}  // namespace lumetta::codec
