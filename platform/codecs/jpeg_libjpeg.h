// What the JPEG reader, writer and plane transcoder share of libjpeg: the error
// manager (a fatal error jumps back to the calling function's own jump
// point), the source and destination managers over the engine's byte
// streams, what decoding a file may cost, the start-up every decode shares
// and the encoder's settings.
//
// Every state that must survive a jump lives in a plain struct owned by
// the caller, so no object with a destructor lives across it.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "codec/pixels.h"
#include "jpeg_metadata.h"

namespace lumetta::codec::libjpeg {

// What a file may declare and cost, in proportion to its size (see
// declared_size.h):
//  - pixels: Huffman coding spends at least a bit on each 8x8 block of
//    each component it codes. A sequential scan codes a DC difference and
//    an end of block (2 bits a block); a progressive file's DC scans reach
//    every block once (1 bit a block), its AC scans may skip any number
//    with end-of-band runs. A file whose bytes can't hold that many blocks
//    is refused at the header, unless it declares at most
//    kPixelsWithoutProof pixels. Arithmetic coding has no floor: its files
//    are held to the pixel and side limits alone.
//  - memory: a progressive (or other multi-scan) image keeps all its
//    coefficients, 128 bytes a block, until its last scan. The bit a
//    Huffman DC scan spends on each block makes that at most 1024 bytes
//    for each byte of the file, the budget every multi-scan file is given,
//    or kFreeCoefficientBytes whatever its size; more is refused at the
//    header (for Huffman coding, only files whose bytes can't hold their
//    DC scans). libjpeg's allocator is held to that plus the file's size
//    (for saved markers) and kLibjpegSlack, and fails cleanly past it.
//  - full size by bands: libjpeg keeps a multi-scan picture's coefficients
//    only up to kLibjpegCoefficientBytes. A progressive file beyond that
//    which the codec's own progressive decoder reads is decoded at full
//    size by that decoder a band of block rows at a time, at most
//    kBandCoefficientBytes of coefficients a band, each band walking the
//    file's markers again and resuming each scan's data where the band
//    before stopped. What bands cost beyond one decode is a walk over the
//    file a band: files whose size times bands passes kBandWorkBytes are
//    refused at the header.
//  - time: each scan works through the blocks of its components. A decode
//    works through at most 32 blocks for each byte of the file, or
//    kFreeScanBlocks whatever its size; the scans past that are not read,
//    and the picture is what the scans before them give (a progressive
//    image is whole after its first scan, only coarser). Where only DC
//    coefficients count (1/8 scale without subsampling), the AC scans after
//    a whole DC are not read.
inline constexpr uint64_t kLeastSequentialBitsPerBlock = 2;
inline constexpr uint64_t kLeastProgressiveBitsPerBlock = 1;
inline constexpr uint64_t kCoefficientBytesPerBlock = 128;
inline constexpr uint64_t kCoefficientBytesPerByte = 8 / kLeastProgressiveBitsPerBlock * kCoefficientBytesPerBlock;
inline constexpr uint64_t kFreeCoefficientBytes = uint64_t(64) << 20;
inline constexpr uint64_t kLibjpegCoefficientBytes = kFreeCoefficientBytes;
inline constexpr uint64_t kBandCoefficientBytes = uint64_t(32) << 20;
inline constexpr uint64_t kBandWorkBytes = uint64_t(4) << 30;
inline constexpr uint64_t kLibjpegSlack = uint64_t(16) << 20;
inline constexpr uint64_t kScanBlocksPerByte = 32;
inline constexpr uint64_t kFreeScanBlocks = uint64_t(1) << 24;

// First chunk a header read asks for; it doubles up to kMaxHeaderChunk.
inline constexpr size_t kFirstHeaderChunk = 4096;
inline constexpr size_t kMaxHeaderChunk = size_t(1) << 20;

// Rows handed to libjpeg per call.
inline constexpr int kRowBatch = 16;

// Bytes decoding reads from the file at a time.
inline constexpr size_t kDecodeChunk = size_t(64) << 10;

// Bytes the encoder hands to its sink at a time.
inline constexpr size_t kEncodeChunk = size_t(64) << 10;

// ---- Errors and warnings.

struct ErrorState {
    jpeg_error_mgr pub;  // first: libjpeg's pointer to it is a pointer to this
    std::jmp_buf jump;
    int warnings;
};

// Fatal errors jump to err->jump; warnings past a limit do too (a hostile
// file can make libjpeg warn without end; real files warn a handful of
// times at most). Two kinds don't count, as each comes with work a decode
// does anyway and they answer nothing a decode needs: a scan that refines
// coefficients out of order (at most one a coefficient a scan) and any
// warning once the data has run out (a resynchronisation at each restart
// marker still to come, at most one a block). Messages are dropped.
jpeg_error_mgr *InitErrors(ErrorState *err);
bool OutOfMemoryError(const ErrorState &err);

// After a fatal error while decoding: destroys the decompressor (*live
// false) and says why.
Result FailedDecompress(j_decompress_ptr c, const ErrorState &err, bool *live);

// ---- What a decode may spend.

struct Budget {
    uint64_t libjpegMemory = 0;
    uint64_t scanBlocks = 0;
    // Decoded at full size by bands (see above), never by libjpeg.
    bool banded = false;
    int bandRows = 0;  // iMCU rows a band holds
};

// Whether the codec's own progressive decoder reads the file whose header
// was just read: progressive Huffman coding of 8-bit samples, grey, YCbCr,
// RGB, CMYK or YCCK.
bool OwnProgressiveDecoderReads(j_decompress_ptr c);

// The coefficient sizes above which a full-size decode goes by bands and
// a band's share, for a test to send small files down that road (0: the
// constants above). Not for the library's callers.
void SetBandThresholdsForTesting(uint64_t libjpegCoefficientBytes, uint64_t bandCoefficientBytes);

// From the header just read; false when the file can't hold what it
// declares (see the limits above).
bool BudgetFor(j_decompress_ptr c, uint64_t fileSize, Budget *out);

// libjpeg's memory limit is a long.
long MemoryLimit(uint64_t bytes);

// Blocks the scan whose header was just read works through.
uint64_t ScanBlocks(j_decompress_ptr c);

// ---- Source: bytes from a ByteSource, fetched as libjpeg asks for them.
//
// Two ways: a header read (buffer null) lets the ByteSource keep the (few)
// bytes it fetches, in chunks that grow from `chunk`; decoding copies
// fixed chunks into `buffer` with ReadAt, so nothing of the file stays
// behind it. Past the end of the data an end-of-image marker lets libjpeg
// finish with what it has (the rest of the image decodes as grey).

struct Source {
    jpeg_source_mgr pub;  // first
    ByteSource *bytes;
    size_t end;       // file offset just past the bytes handed to libjpeg
    size_t chunk;     // how far past `end` the next fetch reaches
    JOCTET *buffer;   // decoding's chunk buffer (in libjpeg's pool), or null
    bool ended;       // the data ran out (the rest decodes as grey)
    bool suspendAtEnd;  // past the data, suspend instead of ending the image
    // The first scan whose coded data stopped short of its blocks (a marker
    // other than a restart, or the end of the data, where more was needed):
    // its number (1 on) and the iMCU row it stopped in. libjpeg decodes
    // that scan's remaining blocks as if they held nothing.
    bool cut;
    int cutScan;
    JDIMENSION cutRow;
};

void InitSourceManager(Source *s, ByteSource *bytes, size_t chunk, JOCTET *buffer);

// ---- What a decode takes, and what it reads of a multi-scan file.

// True when the pixel decode takes the file whose header was just read:
// a colour space it converts (grey, YCbCr, RGB, CMYK, YCCK), components
// whose sampling is a whole fraction of the largest (the upsampler has
// no other ratio) and a first scan of at most D_MAX_BLOCKS_IN_MCU blocks
// an MCU. The header read asks the same, so that a file is refused alike
// by every export.
bool Decodable(j_decompress_ptr c);

// Where each component's data reaches: total_iMCU_rows where a scan held
// all of it, else the iMCU rows above the one its first scan was cut in.
struct Reach {
    JDIMENSION rows[MAX_COMPONENTS];
};

// Reads the scans of a buffered-image decode just started, as far as its
// budget goes (the first always), and says which one to show. When every
// component is scaled to one pixel a block (1/8 of a file without
// subsampled components, `dcOnly`) only DC coefficients are used, and a
// progressive file is read only up to its first AC scan once each
// component's DC is whole. Data that runs out between scans or inside a
// scan's header ends the picture with the scans before. *reach receives
// how far each component's data went.
int ReadScansWithinBudget(j_decompress_ptr c, Source &s, const Budget &budget, bool dcOnly, Reach *reach);

// The first output row of a decode with no data behind it: that of the
// first iMCU row a component's data did not reach (for a single scan, the
// one it was cut in), output_height where nothing is missing. The rows
// from there on are the missing-row grey.
JDIMENSION FirstMissingRow(j_decompress_ptr c, const Source &s, const Reach *multiScan);

// What the scans of a file may cost, from its header: the budget, and the
// blocks of each component by its identifier in the frame.
struct Frame {
    Budget budget;
    bool multiScan = false;
    int components = 0;
    int ids[MAX_COMPONENTS] = {};
    uint64_t blocks[MAX_COMPONENTS] = {};
};

// False when the header does not parse or the file can't hold what it
// declares.
bool ReadFrame(ByteSource &src, Frame *out);

// ---- A header read.

// libjpeg's state for one (plain data only: the caller clears it with
// memset).
struct HeaderState {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    Source source;
};

// Reads the header of the file in src up to its first scan, keeping the
// marker `saved` (JPEG_APP0 + n) whole, refuses what every road refuses (a
// size past the limits: TooLarge; more than the bytes can make:
// Overstated; what the pixel decode does not take: Unsupported), and hands
// the rest to use(c, budget, arg), under the same jump point, before
// destroying libjpeg's state. A fatal libjpeg error in either is NoMemory
// or BadHeader.
Result ReadHeaderWith(HeaderState *st, ByteSource &src, int saved,
                      Result (*use)(j_decompress_ptr c, const Budget &budget, void *arg), void *arg);

// ---- A decode's start.

// libjpeg's state for a decode (plain data only: the caller clears it with
// memset).
struct Decompressor {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    Source source;
    bool live;    // libjpeg's state exists (not destroyed yet)
    Reach reach;  // how far each component's scans reached (a multi-scan file)
};

// The start-up every decoding road shares: creates libjpeg's state over
// src, read through fixed chunks of kDecodeChunk, keeps colour profile
// markers (APP2) whole, reads the header up to the first scan and refuses
// what every road refuses (a fatal libjpeg error: NoMemory or BadHeader;
// a size past the limits: TooLarge; more than the bytes can make:
// Overstated). On Ok the state is live, *budget says what the decode may
// spend and libjpeg's memory is held to it; otherwise it is destroyed.
Result StartDecompress(Decompressor *st, ByteSource &src, Budget *budget);

// ---- Encoding: the file goes out through a ByteSink in chunks of
// kEncodeChunk.

struct Destination {
    jpeg_destination_mgr pub;  // first
    ByteSink *sink;
    JOCTET *buffer;
};

struct EncodeState {
    jpeg_compress_struct cinfo;
    ErrorState err;
    Destination dest;
    bool live;  // libjpeg's state exists
};

// What the encoder writes: quality 0..100, JFIF density in dots per inch,
// optimal Huffman tables or the standard ones, and whether rows come as
// B, G, R, X pixels or as Y, Cb and Cr planes at the sampling chosen.
struct CompressSettings {
    int width = 0, height = 0;
    int quality = 75;
    int density[2] = {96, 96};
    bool optimize = true;
    bool planes = false;
    // Marker segments written after the JFIF header (null: none).
    const std::vector<JpegSegment> *segments = nullptr;
};

// The quality used when none is asked for.
inline constexpr int kDefaultQuality = 75;

// True when the encoder keeps chroma at full resolution at this quality
// (else it subsamples it 2 x 2).
inline bool FullChroma(int quality) { return quality >= 90; }

// JFIF holds whole dots per inch; 96 where a resolution does not fit.
void DensityFor(float dpiX, float dpiY, int density[2]);

// Whether an encode fed a stream of rows optimises its Huffman tables: the
// first pass of that keeps every coefficient of the image (two bytes
// each), so only when those take at most a few megabytes. Otherwise the
// standard tables are written (the same pixels, a few percent more bytes)
// and memory stays that of a few rows.
bool OptimizeStreamed(int width, int height, int quality);

// Creates the compressor, configures it and writes the file's header. A
// fatal error destroys libjpeg's state (live false) and reports why.
Result StartCompressWithLibjpeg(EncodeState *st, const CompressSettings &settings, ByteSink *sink);
// Ends the file and destroys the compressor.
Result FinishCompressWithLibjpeg(EncodeState *st);
// After a fatal error: destroys the compressor and says why.
Result FailedCompress(EncodeState *st);

}  // namespace lumetta::codec::libjpeg
