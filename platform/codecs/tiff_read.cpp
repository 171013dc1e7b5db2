// The TIFF reader: the first directory's layout and what it declares, the
// page count, and the pixels of a page, whole, shrunk on load or as rows.
//
// libtiff reads through client procedures over our ByteSource with
// positional reads: a header read fetches only the bytes the first
// directory needs, wherever it lies, and decoding reads each strip or tile
// where it lies, never holding the whole file. Grey, RGB and CMYK strips
// and tiles are read by one row reader (TiffRowReader) under the whole
// decode, the shrunk decode and the rows; the other layouts go through
// libtiff's RGBA reader, whole.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs.h"
#include "color.h"
#include "declared_size.h"
#include "missing_rows.h"
#include "row_shrink.h"
#include "shrink_whole.h"
#include "tiff.h"

namespace lumetta::codec::tiff {

using enum Code;

namespace {

// Strips larger than this are read a line at a time.
constexpr size_t kStripBufferLimit = size_t(8) << 20;

// Reading through a ByteSource.
struct Reader {
    ByteSource *src;
    uint64_t pos = 0;
};

tmsize_t ReadProc(thandle_t h, void *buf, tmsize_t n) {
    Reader *r = static_cast<Reader *>(h);
    if (n <= 0) return 0;
    size_t got = 0;
    if (!r->src->ReadAt(r->pos, size_t(n), static_cast<uint8_t *>(buf), &got)) return -1;
    r->pos += got;
    return tmsize_t(got);
}

tmsize_t NoWriteProc(thandle_t, void *, tmsize_t) { return 0; }

toff_t ReadSeekProc(thandle_t h, toff_t off, int whence) {
    Reader *r = static_cast<Reader *>(h);
    return SeekTo(&r->pos, r->src->FileSize(), off, whence);
}

toff_t ReadSizeProc(thandle_t h) { return static_cast<Reader *>(h)->src->FileSize(); }

TiffPtr OpenForReading(Reader *reader) {
    auto opts = QuietOptions();
    if (!opts) return nullptr;
    // "m": no mapping; "O": strip and tile offsets load when needed.
    return TiffPtr(Api().ClientOpenExt("tiff", "rmO", reader, ReadProc, NoWriteProc, ReadSeekProc, CloseProc,
                                     ReadSizeProc, NoMapProc, UnmapProc, opts.get()));
}

// What the first directory says about the picture.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, inkset = INKSET_CMYK;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t alpha = EXTRASAMPLE_UNSPECIFIED;  // of the first extra sample
    bool hasAlpha = false;
    // Palette images: the colour map (libtiff's, 1 << bits entries a
    // channel) and whether its entries are 16-bit (else 8-bit values).
    const uint16_t *map[3] = {nullptr, nullptr, nullptr};
    bool map16 = false;
};

// Bytes in one row of `width` pixels of interleaved samples.
size_t PackedRowBytes(const Layout &l, uint32_t width) {
    return (size_t(width) * l.samples * l.bits + 7) / 8;
}

// libtiff's LZW decoder: codes of 9 to 12 bits, a table of 4096 entries
// and 1024 more it allows past them before it calls the data corrupt.
constexpr int kLzwLeastCodeBits = 9;
constexpr uint64_t kLzwDecoderTable = 4096 + 1024;

// True when strips or tiles of the given compression, `bytes` bytes of them
// at the most (the file's size), can make `declared` bytes of samples, or
// the image is small enough not to ask (kPixelsWithoutProof). Only codings
// with a useful bound on their expansion are held to it:
//  - deflate: 1032 to 1 (kDeflateExpansion);
//  - LZW: LzwMostSymbols for libtiff's code widths and table;
//  - PackBits: a repeat run is 128 bytes from 2;
//  - JPEG: every 8 x 8 block of a component costs at least a bit (its DC
//    code, even in a progressive scan), and a block stands for at most 128
//    bytes of the declared samples (its 64 samples, twice over where the
//    chroma is subsampled 4:2:0);
//  - uncompressed strips must hold an eighth of the data (kLeastPartHeld).
// The fax codings (a blank line in a bit or two), LZMA, zstd, WebP, JBIG
// and the rest have none: they are decoded by rows (`streams`). The
// layouts only libtiff's RGBA reader takes are decoded whole, 4 bytes a
// pixel for any call; for them those codings are held to deflate's bound,
// a budget that keeps what a small file costs in proportion to it.
bool CodedBytesCanMake(uint16_t compression, bool streams, uint64_t bytes, uint64_t pixels, uint64_t declared) {
    if (pixels <= kPixelsWithoutProof) return true;
    switch (compression) {
        case COMPRESSION_NONE: return declared / kLeastPartHeld <= bytes;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PIXARLOG: return ExpandsTo(bytes, kDeflateExpansion, declared);
        case COMPRESSION_LZW: return declared <= LzwMostSymbols(bytes, kLzwLeastCodeBits, kLzwDecoderTable);
        case COMPRESSION_PACKBITS: return ExpandsTo(bytes, 64, declared);
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG: return ExpandsTo(bytes, 8 * 128, declared);
        default: return streams || ExpandsTo(bytes, kDeflateExpansion, declared);
    }
}

// 8- or 16-bit interleaved grey, RGB or CMYK: read strip by strip (or
// tile by tile) and converted here, so unassociated alpha keeps its exact
// values. 16-bit samples keep their high byte.
// 1, 2 and 4-bit grey and 1 to 8-bit palette images take one sample a
// pixel, expanded as libtiff's RGBA reader does.
bool DirectPath(const Layout &l) {
    if ((l.planar != PLANARCONFIG_CONTIG && l.samples > 1) || l.samples > 16) return false;
    if (l.sampleFormat != SAMPLEFORMAT_UINT && l.sampleFormat != SAMPLEFORMAT_VOID) return false;
    const bool wide = l.bits == 8 || l.bits == 16;
    const bool packed = l.bits == 1 || l.bits == 2 || l.bits == 4;
    switch (l.photometric) {
        case PHOTOMETRIC_MINISBLACK: return (wide && l.samples >= 1) || (packed && l.samples == 1);
        case PHOTOMETRIC_MINISWHITE: return (l.bits == 8 || packed) && l.samples == 1;
        case PHOTOMETRIC_PALETTE: return (l.bits == 8 || packed) && l.samples == 1 && l.map[0];
        case PHOTOMETRIC_RGB: return wide && l.samples >= 3;
        case PHOTOMETRIC_SEPARATED: return wide && l.samples >= 4 && l.inkset == INKSET_CMYK;
        default: return false;
    }
}

// Refuses what the decoder can't read, so that a header read says yes
// only to files that decode: compressions libtiff lacks, layouts neither
// the direct path nor libtiff's RGBA reader takes (32-bit, 12-bit or
// floating-point samples among them), strips or tiles the file has no
// room to locate, tiles far larger than the image, and images the file's
// bytes can't make (CodedBytesCanMake).
Result CheckDecodable(TIFF *tif, const Layout &l, uint64_t fileSize) {
    if (!Api().IsCODECConfigured(l.compression)) return Unsupported;
    if (!DirectPath(l)) {
        char message[1024];
        if (!Api().RGBAImageOK(tif, message)) return Unsupported;
    }
    // A size the file's bytes can't make is refused first (libtiff cuts
    // one large uncompressed strip into many, which the count below would
    // take for damage).
    const uint64_t pixels = uint64_t(l.width) * l.height;
    const uint64_t declared = (uint64_t(l.width) * l.bits * l.samples + 7) / 8 * l.height;
    if (!CodedBytesCanMake(l.compression, DirectPath(l), fileSize, pixels, declared)) return Result::Overstated();
    // Each strip or tile has an offset and a byte count of at least 2 bytes each.
    const uint64_t strips = Api().NumberOfStrips(tif);
    if (strips == 0 || strips > fileSize / 4 + 1) return BadHeader;
    if (Api().IsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        Api().GetField(tif, TIFFTAG_TILEWIDTH, &tw);
        Api().GetField(tif, TIFFTAG_TILELENGTH, &th);
        // Writers use fixed tile sizes, so a tile may reach past a small
        // image, but not hold more than 512 x 512 pixels or four times the
        // image, whichever is more.
        const uint64_t area = uint64_t(tw) * th;
        if (tw == 0 || th == 0 || area > std::max<uint64_t>(512 * 512, 4 * uint64_t(l.width) * l.height))
            return BadHeader;
    }
    return Ok;
}

Result ReadLayout(TIFF *tif, Layout *l) {
    if (!Api().GetField(tif, TIFFTAG_IMAGEWIDTH, &l->width) || !Api().GetField(tif, TIFFTAG_IMAGELENGTH, &l->height))
        return BadHeader;
    if (l->width == 0 || l->height == 0) return BadHeader;
    if (!SizeAllowed(l->width, l->height)) return TooLarge;
    Api().GetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l->bits);
    Api().GetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l->samples);
    Api().GetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l->planar);
    Api().GetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l->compression);
    Api().GetFieldDefaulted(tif, TIFFTAG_INKSET, &l->inkset);
    Api().GetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l->sampleFormat);
    if (!Api().GetField(tif, TIFFTAG_PHOTOMETRIC, &l->photometric))
        l->photometric = l->samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // JPEG-coded YCbCr comes out of libtiff's JPEG codec as RGB when asked
    // (as its RGBA reader asks for it), so its strips and tiles are read as
    // RGB ones, a strip at a time.
    if (l->compression == COMPRESSION_JPEG && l->photometric == PHOTOMETRIC_YCBCR && l->bits == 8 &&
        l->planar == PLANARCONFIG_CONTIG && Api().SetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        l->photometric = PHOTOMETRIC_RGB;
    uint16_t extraCount = 0;
    uint16_t *extra = nullptr;
    if (Api().GetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra)
        l->alpha = extra[0];
    const int colourSamples = l->photometric == PHOTOMETRIC_RGB || l->photometric == PHOTOMETRIC_YCBCR ? 3
                              : l->photometric == PHOTOMETRIC_SEPARATED                                ? 4
                                                                                                       : 1;
    if (l->alpha == EXTRASAMPLE_UNSPECIFIED && extraCount == 0 && l->photometric == PHOTOMETRIC_RGB &&
        l->samples == 4)
        l->alpha = EXTRASAMPLE_ASSOCALPHA;  // as libtiff reads RGB with a fourth sample
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (l->photometric == PHOTOMETRIC_PALETTE && l->bits <= 8 && Api().GetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) &&
        r && g && b) {
        l->map[0] = r, l->map[1] = g, l->map[2] = b;
        // As libtiff reads colour maps: 16-bit entries unless every one is
        // below 256 (writers that store 8-bit values).
        for (uint32_t i = 0; i < (1u << l->bits) && !l->map16; ++i) l->map16 = r[i] >= 256 || g[i] >= 256 || b[i] >= 256;
    }
    l->hasAlpha = (l->alpha == EXTRASAMPLE_ASSOCALPHA || l->alpha == EXTRASAMPLE_UNASSALPHA) &&
                  l->samples > colourSamples && l->photometric != PHOTOMETRIC_SEPARATED;
    return Ok;
}

// Opens the file and reads what its first directory says about the
// picture; only the first directory is read, however many follow.
Result OpenFirstPage(Reader *reader, TiffPtr *tif, Layout *l) {
    *tif = OpenForReading(reader);
    if (!*tif) return BadHeader;
    const Result status = ReadLayout(tif->get(), l);
    if (status != Ok) return status;
    return CheckDecodable(tif->get(), *l, reader->src->FileSize());
}

float ResolutionDpi(TIFF *tif, ttag_t tag, uint16_t unit) {
    float value = 0.0f;
    if (!Api().GetField(tif, tag, &value) || !std::isfinite(value) || value <= 0.0f) return 0.0f;
    if (unit == RESUNIT_CENTIMETER) return value * 2.54f;
    if (unit == RESUNIT_INCH) return value;
    return 0.0f;  // no absolute unit
}

// What the current directory says of its picture, as a header read tells it.
void ReadInfo(const TiffPtr &tif, const Layout &l, ImageInfo *info) {
    info->width = int(l.width);
    info->height = int(l.height);
    uint16_t unit = RESUNIT_INCH;
    Api().GetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    const float x = ResolutionDpi(tif.get(), TIFFTAG_XRESOLUTION, unit);
    const float y = ResolutionDpi(tif.get(), TIFFTAG_YRESOLUTION, unit);
    info->dpiX = x > 0 ? x : 96.0f;
    info->dpiY = y > 0 ? y : info->dpiX;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    Api().GetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    info->orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    info->hasAlpha = l.hasAlpha;
}

}  // namespace

Result ReadHeaderTiff(ByteSource &src, ImageInfo *info) {
    Reader reader{&src};
    TiffPtr tif;
    Layout l;
    Result status = OpenFirstPage(&reader, &tif, &l);
    if (status != Ok) return status;
    ReadInfo(tif, l, info);
    return Ok;
}

namespace {


// ---- Decoding.

// Sample i of a run, as 8 bits (libtiff has already put 16-bit samples in
// host byte order).
template <int Bits>
inline uint32_t Sample(const uint8_t *src, int i) {
    if constexpr (Bits == 8) {
        return src[i];
    } else {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        return v >> 8;
    }
}

// One run of `count` pixels of interleaved samples to B, G, R, A (for CMYK:
// C, M, Y, K, converted afterwards).
template <int Bits>
void ConvertRunOf(const Layout &l, const uint8_t *src, int count, uint32_t *dst) {
    const int n = l.samples;
    const bool premultiplied = l.alpha == EXTRASAMPLE_ASSOCALPHA;
    auto at = [&](int i, int c) { return Sample<Bits>(src, i * n + c); };
    for (int i = 0; i < count; ++i) {
        uint32_t v;
        switch (l.photometric) {
            case PHOTOMETRIC_RGB:
                v = ((l.hasAlpha ? at(i, 3) : 255u) << 24) | (at(i, 0) << 16) | (at(i, 1) << 8) | at(i, 2);
                break;
            case PHOTOMETRIC_SEPARATED:
                dst[i] = at(i, 0) | (at(i, 1) << 8) | (at(i, 2) << 16) | (at(i, 3) << 24);
                continue;
            default:
                v = ((l.hasAlpha ? at(i, 1) : 255u) << 24) | (at(i, 0) * 0x010101u);
                break;
        }
        dst[i] = l.hasAlpha && premultiplied ? UnpremultiplyPixel(v) : v;
    }
}

// One run of one-sample pixels of 1 to 8 bits: grey (black or white
// being 0) or palette indices.
void ConvertIndexedRun(const Layout &l, const uint8_t *src, int count, uint32_t *dst) {
    const int bits = l.bits;
    const uint32_t top = (1u << bits) - 1;
    for (int i = 0; i < count; ++i) {
        const size_t bit = size_t(i) * size_t(bits);
        const uint32_t v = (uint32_t(src[bit / 8]) >> (8 - bits - int(bit % 8))) & top;
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            const int shift = l.map16 ? 8 : 0;
            const uint32_t r = (l.map[0][v] >> shift) & 255, g = (l.map[1][v] >> shift) & 255,
                           b = (l.map[2][v] >> shift) & 255;
            dst[i] = 0xFF000000u | r << 16 | g << 8 | b;
        } else {
            const uint32_t grey = (l.photometric == PHOTOMETRIC_MINISWHITE ? top - v : v) * 255 / top;
            dst[i] = 0xFF000000u | grey * 0x010101u;
        }
    }
}

void ConvertRun(const Layout &l, const uint8_t *src, int count, uint32_t *dst) {
    if (l.bits < 8 || l.photometric == PHOTOMETRIC_PALETTE || l.photometric == PHOTOMETRIC_MINISWHITE)
        ConvertIndexedRun(l, src, count, dst);
    else if (l.bits == 16)
        ConvertRunOf<16>(l, src, count, dst);
    else
        ConvertRunOf<8>(l, src, count, dst);
}

// Columns of a row the file does not give (a damaged or missing strip or
// tile).
struct Gap {
    int x, width;
    bool operator==(const Gap &) const = default;
};

// Parts of the surface the file did not give, painted with kMissingPixel
// once the colours are converted. Noted a row at a time, top to bottom: a
// row that lacks the same columns as the row above extends its areas.
class MissingAreas {
  public:
    void AddRow(int y, const std::vector<Gap> &gaps) {
        if (gaps.empty()) return;
        if (y == lastY_ + 1 && gaps == last_) {
            for (size_t i = open_; i < areas_.size(); ++i) ++areas_[i].height;
        } else {
            open_ = areas_.size();
            for (const Gap &g : gaps) areas_.push_back({g.x, y, g.width, 1});
            last_ = gaps;
        }
        lastY_ = y;
    }
    void Paint(Surface *s) const {
        for (const Area &a : areas_) FillMissingRect(*s, a.x, a.y, a.width, a.height);
    }
    // Ok when nothing is missing, else Incomplete with the rows above the
    // first part missing (rows at 1/shrink).
    Result Of(int shrink) const {
        if (areas_.empty()) return Ok;
        return Result::Incomplete(areas_.front().y / shrink);
    }

  private:
    struct Area {
        int x, y, width, height;
    };
    std::vector<Area> areas_;
    std::vector<Gap> last_;  // the columns row lastY_ lacks
    int lastY_ = -2;
    size_t open_ = 0;  // the areas row lastY_ ends
};

// Geometry of the strips or tiles, as TiffRowReader reads them.
struct Pieces {
    bool tiled = false;
    uint32_t tileWidth = 0, tileHeight = 0;  // tiled
    uint32_t rowsPerStrip = 0;               // stripped
    size_t rowBytes = 0;                     // one row of a strip (or of a tile, when tiled)
    bool lineByLine = false;                 // strips too large to hold: a line at a time
};

bool MeasurePieces(TIFF *tif, const Layout &l, Pieces *p) {
    if (Api().IsTiled(tif)) {
        p->tiled = true;
        Api().GetField(tif, TIFFTAG_TILEWIDTH, &p->tileWidth);
        Api().GetField(tif, TIFFTAG_TILELENGTH, &p->tileHeight);
        const tmsize_t tileSize = Api().TileSize(tif);
        size_t need = 0;
        p->rowBytes = PackedRowBytes(l, p->tileWidth);
        return p->tileWidth != 0 && p->tileHeight != 0 && tileSize > 0 &&
               CheckedMul(p->rowBytes, p->tileHeight, &need) && size_t(tileSize) >= need &&
               tileSize <= kMaxLibraryAlloc;
    }
    Api().GetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p->rowsPerStrip);
    if (p->rowsPerStrip == 0 || p->rowsPerStrip > l.height) p->rowsPerStrip = l.height;
    p->rowBytes = PackedRowBytes(l, l.width);
    size_t stripBytes = 0;
    if (!CheckedMul(p->rowBytes, p->rowsPerStrip, &stripBytes)) return false;
    // Big strips (whole uncompressed images in one): line by line, so the
    // file's pixels are not held twice.
    p->lineByLine = stripBytes > kStripBufferLimit;
    return !p->lineByLine || tmsize_t(p->rowBytes) >= Api().ScanlineSize(tif);
}

// Decodes the top `rows` rows of a strip into buf, rows of rowBytes apart;
// returns how many it holds. A strip whose data ends early or is damaged
// still gives the rows above the damage: libtiff starts the strip again
// (a read of no bytes) and decodes it a line at a time up to the first line
// it can't make.
size_t ReadStripRows(TIFF *tif, uint32_t strip, uint32_t firstRow, uint8_t *buf, size_t rowBytes, size_t rows) {
    const tmsize_t got = Api().ReadEncodedStrip(tif, strip, buf, tmsize_t(rowBytes * rows));
    if (got >= 0) return std::min(size_t(got) / rowBytes, rows);
    if (tmsize_t(rowBytes) < Api().ScanlineSize(tif) || Api().ReadEncodedStrip(tif, strip, buf, 0) < 0) return 0;
    size_t held = 0;
    while (held < rows && Api().ReadScanline(tif, buf + held * rowBytes, firstRow + uint32_t(held), 0) >= 0) ++held;
    return held;
}

// The rows of a grey, RGB or CMYK image (the layouts DirectPath takes) top
// to bottom as 32-bit pixels of its samples, before any colour conversion:
// the one road of the whole decode, the shrunk decode and the rows. A
// stripped image holds one of the file's strips decoded (at most
// kStripBufferLimit, else a line at a time), a tiled one a row of its
// tiles. Only the top `height` rows are read; strips and tiles below them
// are not.
class TiffRowReader {
  public:
    Result Start(TIFF *tif, const Layout &l, const Pieces &p, int height) {
        tif_ = tif;
        l_ = l;
        p_ = p;
        width_ = int(l.width);
        height_ = height;
        strips_ = Api().NumberOfStrips(tif);
        // A row of tiles is put together a tile at a time.
        size_t rawBytes = p_.lineByLine ? p_.rowBytes : p_.rowBytes * p_.rowsPerStrip;
        if (p_.tiled) {
            bandRowBytes_ = PackedRowBytes(l_, l_.width);
            if (!CheckedMul(bandRowBytes_, p_.tileHeight, &rawBytes)) return NoMemory;
            tile_.reset(new (std::nothrow) uint8_t[size_t(Api().TileSize(tif))]());
            if (!tile_) return NoMemory;
        }
        raw_.reset(new (std::nothrow) uint8_t[rawBytes]());
        return raw_ ? Result(Ok) : Result(NoMemory);
    }

    // Row y (rows are asked for in order) into `out`, and in `gaps` the
    // columns the file does not give (the whole row when it gives none of
    // it); those columns of `out` hold no pixel of the file.
    void ReadRow(int y, uint32_t *out, std::vector<Gap> *gaps) {
        gaps->clear();
        if (!ReadWhole(y, out, gaps)) gaps->assign(1, Gap{0, width_});
    }

  private:
    bool ReadWhole(int y, uint32_t *out, std::vector<Gap> *gaps) {
        if (p_.tiled) {
            const uint32_t band = uint32_t(y) / p_.tileHeight;
            if (int64_t(band) != loaded_) LoadTiles(band);
            ConvertRun(l_, raw_.get() + (size_t(y) - size_t(band) * p_.tileHeight) * bandRowBytes_, width_, out);
            *gaps = bandGaps_;
            return true;
        }
        if (p_.lineByLine) {
            // After a line that can't be read, none below it is.
            if (lineFailed_ || Api().ReadScanline(tif_, raw_.get(), uint32_t(y), 0) < 0) {
                lineFailed_ = true;
                return false;
            }
            ConvertRun(l_, raw_.get(), width_, out);
            return true;
        }
        const uint32_t s = uint32_t(y) / p_.rowsPerStrip;
        if (s >= strips_) return false;  // rows no strip holds
        if (int64_t(s) != loaded_) {
            const uint64_t first = uint64_t(s) * p_.rowsPerStrip;
            const size_t rows = size_t(std::min<uint64_t>(p_.rowsPerStrip, uint64_t(height_) - first));
            loadedRows_ = ReadStripRows(tif_, s, uint32_t(first), raw_.get(), p_.rowBytes, rows);
            loaded_ = int64_t(s);
        }
        const size_t r = size_t(y) - size_t(s) * p_.rowsPerStrip;
        if (r >= loadedRows_) return false;
        ConvertRun(l_, raw_.get() + r * p_.rowBytes, width_, out);
        return true;
    }

    // The row of tiles `band` into raw_, its rows side by side; the tiles
    // the file does not give are noted in bandGaps_. Tiles are at least 16
    // pixels wide, so each starts on a byte of the row.
    void LoadTiles(uint32_t band) {
        const uint32_t tw = p_.tileWidth, ty = band * p_.tileHeight;
        const uint32_t rows = std::min<uint32_t>(p_.tileHeight, l_.height - ty);
        bandGaps_.clear();
        for (uint32_t tx = 0; tx < l_.width; tx += tw) {
            const uint32_t cols = std::min<uint32_t>(tw, l_.width - tx);
            if (Api().ReadTile(tif_, tile_.get(), tx, ty, 0, 0) < 0) {
                bandGaps_.push_back(Gap{int(tx), int(cols)});
                continue;
            }
            const size_t at = PackedRowBytes(l_, tx), bytes = PackedRowBytes(l_, cols);
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(raw_.get() + size_t(r) * bandRowBytes_ + at, tile_.get() + size_t(r) * p_.rowBytes, bytes);
        }
        loaded_ = int64_t(band);
    }

    TIFF *tif_ = nullptr;
    Layout l_;
    Pieces p_;
    int width_ = 0, height_ = 0;
    uint32_t strips_ = 0;
    std::unique_ptr<uint8_t[]> raw_;   // the strip, the line or the row of tiles
    std::unique_ptr<uint8_t[]> tile_;  // one tile, tiled images only
    size_t bandRowBytes_ = 0;          // a row of raw_'s row of tiles
    std::vector<Gap> bandGaps_;
    int64_t loaded_ = -1;  // the strip or row of tiles in raw_
    size_t loadedRows_ = 0;
    bool lineFailed_ = false;
};

// Everything else through libtiff's RGBA reader, which yields associated
// alpha in R, G, B, A byte order.
bool DecodeRgba(TIFF *tif, Surface *s, bool *alpha) {
    char message[1024];
    TIFFRGBAImage img;
    if (!Api().RGBAImageOK(tif, message) || !Api().RGBAImageBegin(&img, tif, 0, message)) return false;
    img.req_orientation = img.orientation;  // rows as stored; orientation is applied later
    *alpha = img.alpha != 0;
    // Rows as many as the surface holds (the image's top ones).
    Api().RGBAImageGet(&img, reinterpret_cast<uint32_t *>(s->data()), uint32_t(s->width), uint32_t(s->height));
    Api().RGBAImageEnd(&img);
    for (int y = 0; y < s->height; ++y) {
        uint32_t *row = s->row(y);
        for (int x = 0; x < s->width; ++x) {
            const uint32_t v = row[x];
            const uint32_t swapped = (v & 0xFF00FF00u) | ((v & 0xFF) << 16) | ((v >> 16) & 0xFF);
            row[x] = *alpha ? UnpremultiplyPixel(swapped) : (swapped | 0xFF000000u);
        }
    }
    return true;
}

// Decodes the picture of the directory libtiff has read.
Result DecodeOpened(const TiffPtr &tif, const Layout &l, const DecodeOptions &options, Surface *out) {
    Result status = Ok;
    const int shrink = options.shrink > 1 && options.shrink <= kMaxRowShrink ? options.shrink : 1;
    // Only the top rows when that is all that is needed (counted in
    // decoded rows).
    int height = int(l.height);
    if (options.maxRows > 0 && int64_t(options.maxRows) * shrink < height) height = options.maxRows * shrink;
    const PixelLayout format = l.hasAlpha ? PixelLayout::Straight : PixelLayout::Opaque24;
    const bool cmyk = l.photometric == PHOTOMETRIC_SEPARATED;
    uint32_t iccSize = 0;
    void *icc = nullptr;
    if (!Api().GetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc)) icc = nullptr, iccSize = 0;
    const uint8_t *profile = icc ? static_cast<const uint8_t *>(icc) : nullptr;
    if (!profile) iccSize = 0;
    Pieces pieces;
    const bool direct = DirectPath(l);
    const bool measured = direct && MeasurePieces(tif.get(), l, &pieces);
    TiffRowReader rows;
    if (measured) {
        status = rows.Start(tif.get(), l, pieces, height);
        if (status != Ok) return status;
    }
    MissingAreas missing;
    std::vector<Gap> gaps;

    // Shrink-on-load: grey, RGB and alpha rows are averaged as they come,
    // so only the output and a strip are held; what the file does not give
    // is averaged as the missing-row grey, and the colour profile is
    // applied to the output.
    if (shrink > 1 && measured && !cmyk) {
        RowShrinker shrinker;
        Surface s;
        status = shrinker.Start(int(l.width), height, shrink, format, &s);
        if (status != Ok) return status;
        std::unique_ptr<uint32_t[]> line(new (std::nothrow) uint32_t[l.width]);
        if (!line) return NoMemory;
        for (int y = 0; y < height; ++y) {
            rows.ReadRow(y, line.get(), &gaps);
            for (const Gap &g : gaps) FillMissing(line.get() + g.x, size_t(g.width));
            missing.AddRow(y, gaps);
            shrinker.Add(line.get());
        }
        shrinker.Finish();
        if (iccSize > 0) ConvertToSrgbUnlessKept(options.keepColours, s, profile, iccSize);
        *out = std::move(s);
        return missing.Of(shrink);
    }

    Surface s;
    status = Surface::Allocate(int(l.width), height, format, &s);
    if (status != Ok) return status;
    if (direct) {
        if (!measured) gaps.assign(1, Gap{0, s.width});
        for (int y = 0; y < height; ++y) {
            if (measured) rows.ReadRow(y, s.row(y), &gaps);
            missing.AddRow(y, gaps);
        }
    } else {
        // libtiff's reader leaves what it can't read as it was.
        FillMissingRows(s, 0);
        bool alpha = false;
        if (!DecodeRgba(tif.get(), &s, &alpha)) return Unsupported;
        if (alpha != l.hasAlpha) s.format = alpha ? PixelLayout::Straight : PixelLayout::Opaque24;
    }
    if (cmyk && direct)
        ConvertCmykToSrgb(s, false, profile, iccSize);
    else if (iccSize > 0)
        ConvertToSrgbUnlessKept(options.keepColours, s, profile, iccSize);
    missing.Paint(&s);
    // Other layouts are decoded whole and then shrunk.
    if (shrink > 1) {
        status = ShrinkWhole(s, shrink, out);
        return status.ok() ? missing.Of(shrink) : status;
    }
    *out = std::move(s);
    return missing.Of(1);
}

}  // namespace

Result DecodeTiff(ByteSource &src, const ImageInfo &, const DecodeOptions &options, Surface *out) {
    Reader reader{&src};
    TiffPtr tif;
    Layout l;
    Result status = OpenFirstPage(&reader, &tif, &l);
    if (status != Ok) return status;
    return DecodeOpened(tif, l, options, out);
}

Result DecodePageTiff(ByteSource &src, int index, bool keepColours, ImageInfo *info, int *compression, Surface *out) {
    Reader reader{&src};
    TiffPtr tif;
    Layout l;
    Result status = OpenFirstPage(&reader, &tif, &l);
    if (status != Ok) return status;
    if (index > 0) {
        if (index >= kMaxFrames || !Api().SetDirectory(tif.get(), tdir_t(index))) return BadHeader;
        status = ReadLayout(tif.get(), &l);
        if (status != Ok) return status;
        status = CheckDecodable(tif.get(), l, src.FileSize());
        if (status != Ok) return status;
    }
    ReadInfo(tif, l, info);
    uint16_t coded = COMPRESSION_NONE;
    Api().GetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &coded);
    *compression = coded;
    DecodeOptions options;
    options.keepColours = keepColours;
    return out ? DecodeOpened(tif, l, options, out) : Result(Ok);
}

namespace {


// The rows of TiffRowReader as a source of rows, a strip of them at a time,
// with what a whole decode does to them: CMYK and the colour profile
// converted, what the file does not give filled. The layouts only
// libtiff's RGBA reader takes are decoded whole.
class TiffRows final : public RowSource {
  public:
    Result Open(ByteSource &src, bool keep) {
        reader_.src = &src;
        Result status = OpenFirstPage(&reader_, &tif_, &l_);
        if (status != Ok) return status;
        Pieces pieces;
        if (!DirectPath(l_) || !MeasurePieces(tif_.get(), l_, &pieces)) return Unsupported;
        cmyk_ = l_.photometric == PHOTOMETRIC_SEPARATED;
        uint32_t size = 0;
        void *icc = nullptr;
        if (Api().GetField(tif_.get(), TIFFTAG_ICCPROFILE, &size, &icc) && icc && size > 0 &&
            !(keep && !cmyk_ && DescribesRgb(static_cast<const uint8_t *>(icc), size))) {
            profile_ = static_cast<const uint8_t *>(icc);
            iccSize_ = size;
        }
        width_ = int(l_.width);
        height_ = int(l_.height);
        format_ = l_.hasAlpha ? PixelLayout::Straight : PixelLayout::Opaque24;
        status = rows_.Start(tif_.get(), l_, pieces, height_);
        if (status != Ok) return status;
        const int stripRows = std::min(height_, cmyk_ || profile_ ? 64 : 16);
        gaps_.assign(size_t(stripRows), {});
        return Surface::Allocate(width_, stripRows, format_, &strip_);
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        *got = 0;
        const int n = std::min(strip_.height, height_ - handed_);
        if (n <= 0) return Ok;
        for (int i = 0; i < n; ++i) rows_.ReadRow(handed_ + i, strip_.row(i), &gaps_[size_t(i)]);
        if (cmyk_)
            ConvertCmykToSrgb(strip_, false, profile_, iccSize_, n);
        else if (iccSize_ > 0)
            ConvertToSrgb(strip_, profile_, iccSize_, n);
        for (int i = 0; i < n; ++i)
            for (const Gap &g : gaps_[size_t(i)]) FillMissing(strip_.row(i) + g.x, size_t(g.width));
        handed_ += n;
        *got = n;
        return Ok;
    }

  private:
    Reader reader_{nullptr};
    TiffPtr tif_;
    Layout l_;
    bool cmyk_ = false;
    const uint8_t *profile_ = nullptr;  // libtiff's, valid while the file is open
    uint32_t iccSize_ = 0;
    TiffRowReader rows_;
    std::vector<std::vector<Gap>> gaps_;  // of the strip's rows
    Surface strip_;
    int handed_ = 0;
};

}  // namespace

Result OpenRowsTiff(ByteSource &src, const ImageInfo &, bool keepColours, std::unique_ptr<RowSource> *out) {
    return OpenRowsOf<TiffRows>(src, out, keepColours);
}

// Counts the pages by walking the chain of directories (classic and big
// TIFF, either byte order) without reading any of them, up to kMaxFrames
// (TooLarge past it).
Result ReadPagesTiff(ByteSource &src, const ImageInfo &, FrameTable *out) {
    *out = FrameTable();
    uint8_t head[16];
    size_t got = 0;
    if (!src.ReadAt(0, sizeof head, head, &got) || got < 8) return BadHeader;
    const bool little = head[0] == 'I';
    auto number = [little](const uint8_t *p, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
        return v;
    };
    const bool big = number(head + 2, 2) == 43;
    if (big && got < 16) return BadHeader;
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, offsetBytes = big ? 8 : 4;
    uint64_t offset = big ? number(head + 8, 8) : number(head + 4, 4);
    int pages = 0;
    while (offset != 0) {
        if (++pages > kMaxFrames) return TooLarge;
        uint8_t field[8];
        if (!src.ReadAt(offset, size_t(countBytes), field, &got) || got < size_t(countBytes)) break;
        const uint64_t entries = number(field, countBytes);
        if (entries > 0xFFFF) break;
        const uint64_t nextAt = offset + uint64_t(countBytes) + entries * uint64_t(entryBytes);
        if (!src.ReadAt(nextAt, size_t(offsetBytes), field, &got) || got < size_t(offsetBytes)) break;
        // A chain that loops ends as too many pages.
        offset = number(field, offsetBytes);
    }
    out->count = pages < 1 ? 1 : pages;
    return Ok;
}

}  // namespace lumetta::codec::tiff
