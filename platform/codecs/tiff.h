// What the TIFF codec's files share: libtiff, loaded with dlopen the first
// time a TIFF file is read or written (only its header is used at build
// time), the handles that close what it opens, the client procedures of a
// file that is not mapped, and the codec's entry points, which
// tiff_read.cpp and tiff_write.cpp define and tiff.cpp puts in the codec
// table.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"
#include "codec/pixels.h"

namespace lumetta::codec::tiff {

// libtiff may allocate no single block larger than this while decoding.
inline constexpr tmsize_t kMaxLibraryAlloc = tmsize_t(768) << 20;

// The libtiff functions this codec calls, without their TIFF prefix.
#define LUMETTA_LIBTIFF_FUNCTIONS(X) \
    X(ClientOpenExt) X(Close) X(DefaultStripSize) X(Flush) X(GetField) X(GetFieldDefaulted) X(IsCODECConfigured) X(IsTiled) \
    X(NumberOfStrips) X(OpenOptionsAlloc) X(OpenOptionsFree) X(OpenOptionsSetErrorHandlerExtR)                   \
    X(OpenOptionsSetMaxSingleMemAlloc) X(OpenOptionsSetWarningHandlerExtR) X(RGBAImageBegin) X(RGBAImageEnd)     \
    X(RGBAImageGet) X(RGBAImageOK) X(ReadEncodedStrip) X(ReadScanline) X(ReadTile) X(ScanlineSize) X(SetField)   \
    X(SetDirectory) X(TileSize) X(WriteDirectory) X(WriteScanline)

struct Libtiff {
#define LUMETTA_LIBTIFF_FIELD(name) decltype(&TIFF##name) name;
    LUMETTA_LIBTIFF_FUNCTIONS(LUMETTA_LIBTIFF_FIELD)
#undef LUMETTA_LIBTIFF_FIELD
};

// Loads libtiff the first time; false when it is missing or incomplete.
bool LoadLibtiff();

// The loaded functions; only after LoadLibtiff returned true.
const Libtiff &Api();

struct OptionsDeleter {
    void operator()(TIFFOpenOptions *o) const { Api().OpenOptionsFree(o); }
};
struct TiffDeleter {
    void operator()(TIFF *t) const { Api().Close(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

// Every use of libtiff starts here: options whose message handlers drop
// every message and that hold libtiff to kMaxLibraryAlloc; null when
// libtiff can't be loaded.
std::unique_ptr<TIFFOpenOptions, OptionsDeleter> QuietOptions();

// Client procedures a reader and a writer share: a seek within `size`
// bytes, a close that has nothing to release, and no mapping (strips and
// tiles are read where they lie, never the whole file).
toff_t SeekTo(uint64_t *pos, uint64_t size, toff_t off, int whence);
int CloseProc(thandle_t);
int NoMapProc(thandle_t, void **, toff_t *);
void UnmapProc(thandle_t, void *, toff_t);

// tiff_read.cpp
Result ReadHeaderTiff(ByteSource &src, ImageInfo *info);
Result DecodeTiff(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out);
Result DecodePageTiff(ByteSource &src, int index, bool keepColours, ImageInfo *info, int *compression, Surface *out);
Result OpenRowsTiff(ByteSource &src, const ImageInfo &, bool keepColours, std::unique_ptr<RowSource> *out);
Result ReadPagesTiff(ByteSource &src, const ImageInfo &, FrameTable *out);

// tiff_metadata.cpp: the metadata of page `index` (0 the first), and the
// same fields set in the directory `t` is writing.
Result ReadTiffMetadata(ByteSource &src, int index, Metadata *out);
void SetTiffMetadata(TIFF *t, const Metadata &metadata);
// The EXIF block's EXIF and GPS directories as the bytes of a file that
// holds them from offset `base` (even) on, with their offsets in that
// file (0: none); empty when the block has neither or is not in the
// file's byte order. A writer puts them in and points its directory to them.
struct PlacedDirectories {
    std::vector<uint8_t> bytes;
    uint32_t exif = 0, gps = 0;
};
bool ExifIsBigEndian(const Metadata &metadata);
PlacedDirectories PlaceExifDirectories(const Metadata &metadata, uint64_t base, bool bigEndian);

// tiff_write.cpp
Result EncodeTiff(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &, std::vector<uint8_t> *out);
Result EncodeTiffRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &, ByteSink &out);
Result StartTiffPages(std::unique_ptr<PageWriter> *out);

}  // namespace lumetta::codec::tiff
