// The TIFF codec over libtiff: its decoder, encoder and codec objects, the probe of
// a file's first bytes, and libtiff's loading (with Lerc, lzma, zstd and
// jbig behind it, about 0.5 MB resident), the first time a TIFF file is
// read or written, so processes that never meet one do not map it; without
// it TIFF files read as undecodable. The reader is tiff_read.cpp, the
// writers tiff_write.cpp. Messages go to handlers that drop them; nothing
// is printed.
#include "tiff.h"

#include <cstdio>

#include "codec/shared_library.h"
#include "codecs.h"
#include "row_shrink.h"

namespace lumetta::codec {
namespace tiff {
namespace {

bool ResolveLibtiff(void *library, Libtiff *t) {
    bool all = true;
#define LUMETTA_LIBTIFF_RESOLVE(name) all = FindFunction(library, "TIFF" #name, &t->name) && all;
    LUMETTA_LIBTIFF_FUNCTIONS(LUMETTA_LIBTIFF_RESOLVE)
#undef LUMETTA_LIBTIFF_RESOLVE
    return all;
}

int Quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

}  // namespace

bool LoadLibtiff() { return LoadSharedLibrary("libtiff.so.6", ResolveLibtiff) != nullptr; }

const Libtiff &Api() { return *LoadSharedLibrary("libtiff.so.6", ResolveLibtiff); }

std::unique_ptr<TIFFOpenOptions, OptionsDeleter> QuietOptions() {
    if (!LoadLibtiff()) return nullptr;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(Api().OpenOptionsAlloc());
    if (opts) {
        Api().OpenOptionsSetErrorHandlerExtR(opts.get(), Quiet, nullptr);
        Api().OpenOptionsSetWarningHandlerExtR(opts.get(), Quiet, nullptr);
        Api().OpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxLibraryAlloc);
    }
    return opts;
}

toff_t SeekTo(uint64_t *pos, uint64_t size, toff_t off, int whence) {
    uint64_t base = whence == SEEK_CUR ? *pos : whence == SEEK_END ? size : 0;
    // An offset is signed for SEEK_CUR / SEEK_END.
    const int64_t delta = int64_t(off);
    if (whence != SEEK_SET && delta < 0 && uint64_t(-delta) > base) return toff_t(-1);
    *pos = whence == SEEK_SET ? uint64_t(off) : base + uint64_t(delta);
    return toff_t(*pos);
}

int CloseProc(thandle_t) { return 0; }

int NoMapProc(thandle_t, void **, toff_t *) { return 0; }

void UnmapProc(thandle_t, void *, toff_t) {}

namespace {

bool ProbeTiff(const uint8_t *head, size_t n) {
    if (n < 4) return false;
    return (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42);
}

}  // namespace
}  // namespace tiff

using namespace tiff;

namespace {

// A TIFF document: its first page shrunk by averaging its rows, which
// stream where they are stored in strips; its pages counted and decoded
// one at a time.
class TiffDecoder final : public Decoder {
  protected:
    Result ReadHeader() override {
        can_.shrinks = kRowShrinks;
        can_.rows = can_.frames = can_.pages = true;
        return ReadHeaderTiff(File(), &info_);
    }
    Result OnDecode(const DecodeOptions &options, Surface *out) override {
        return DecodeTiff(File(), info_, options, out);
    }
    Result OnOpenRows(std::unique_ptr<RowSource> *out) override {
        return OpenRowsTiff(File(), info_, keepColours_, out);
    }
    Result OnReadMetadata(Metadata *out) override { return ReadTiffMetadata(File(), 0, out); }
    Result OnReadFrames(FrameTable *out) override { return ReadPagesTiff(File(), info_, out); }
    Result OnDecodePage(int index, ImageInfo *info, int *compression, Surface *out) override {
        return DecodePageTiff(File(), index, keepColours_, info, compression, out);
    }
};

class TiffEncoder final : public Encoder {
  public:
    constexpr TiffEncoder() : Encoder({.rows = true, .pages = true, .profile = true}) {}

  protected:
    Result OnEncode(const Surface &pixels, const EncodeOptions &options, std::vector<uint8_t> *out) const override {
        return EncodeTiff(pixels, options.dpiX, options.dpiY, options, out);
    }
    Result OnWriteRows(RowSource &rows, const EncodeOptions &options, ByteSink &out) const override {
        return EncodeTiffRows(rows, options.dpiX, options.dpiY, options, out);
    }
    Result OnStartPages(std::unique_ptr<PageWriter> *out) const override { return StartTiffPages(out); }
};

constexpr TiffEncoder kEncoder;
constexpr CodecOf<TiffDecoder> kCodec("tiff", &kEncoder, ProbeTiff, TiffCutShort);

}  // namespace

const Codec &kTiffCodec = kCodec;

}  // namespace lumetta::codec
