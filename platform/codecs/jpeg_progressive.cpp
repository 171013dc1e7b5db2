// Progressive JPEG at 1/2, 1/4 or 1/8: the scans decoded here, keeping only
// the coefficients the reduced transforms read (see jpeg_progressive.h).
//
// Two walks over the file's markers. The survey validates every scan
// header as libjpeg does when it reaches it (progression, components,
// tables), keeps the scan budget libjpeg's decode keeps, and notes the
// bands of the refinement scans. A refinement scan can only be parsed
// knowing which coefficients of its band are already nonzero, so a band
// refined together with kept coefficients must be followed (one bit a
// coefficient) even where its values are not kept. The decode walk then
// decodes the scans that touch the kept or followed coefficients and steps
// over the others by their markers alone.
//
// The bit reader, the restart handling and the treatment of data that ends
// or breaks off follow libjpeg's: bits past a marker read as zeros for the
// block being decoded, the blocks after it keep what earlier scans gave
// (zero coefficients where none came: the mid-grey of missing rows), and a
// restart marker resumes the decoding.
#include "jpeg_progressive.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "codecs.h"
#include "color.h"
#include "jpeg_libjpeg.h"
#include "missing_rows.h"

namespace lumetta::codec {

namespace {

using enum Code;
using namespace libjpeg;

// Zig-zag position to natural (row-major) position; positions past 63
// (reached by a run that overflows the block) land on 63, as in libjpeg.
constexpr uint8_t kNatural[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

constexpr int kMaxComponents = 4;
constexpr int kMaxBlocksInMcu = 10;
constexpr int kStripRows = 16;

// The coefficients of zig-zag positions first..last.
uint64_t Band(int first, int last) {
    const uint64_t upTo = last >= 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1;
    return upTo & ~((uint64_t(1) << first) - 1);
}

// ---- The frame, as libjpeg's header read finds it.

struct Component {
    int id = 0, h = 1, v = 1, quantTable = 0;
    int widthInBlocks = 0, heightInBlocks = 0;
    // Samples a block side after the transform, and the sampled plane.
    int size = 8;
    int planeWidth = 0, planeHeight = 0;
    // Blocks stored: whole MCUs of an interleaved scan.
    int blocksWide = 0, blocksHigh = 0;
    int kept = 1;            // coefficients stored a block (size x size)
    int8_t slot[64] = {};    // zig-zag position -> its place in a block's store, or -1
    uint64_t keptMask = 0;   // zig-zag positions kept
    uint64_t followMask = 0; // positions whose nonzero state is followed (kept ones included)
    bool latched = false;
    uint16_t quant[64] = {};  // natural order
    int16_t *coef = nullptr;
    uint64_t *nonzero = nullptr;  // per block, by zig-zag position (only when followMask holds more than keptMask)
};

struct FrameFacts {
    int width = 0, height = 0, count = 0;
    int colorSpace = 0;  // J_COLOR_SPACE
    bool inverted = false;
    int maxH = 1, maxV = 1;
    Component comp[kMaxComponents];
    uint64_t scanBudget = 0;
    JOCTET *icc = nullptr;  // malloc'd by libjpeg
    unsigned iccSize = 0;
    // A full-size decode, taken only where libjpeg's would hold too many
    // coefficients: by bands of bandRows iMCU rows.
    bool fullSize = false;
    int bandRows = 0;
};

// The frame as libjpeg's header read found it, into *out (a FrameFacts);
// Unsupported for a file this decoder does not read.
Result TakeFrame(j_decompress_ptr cinfo, const Budget &budget, void *out) {
    jpeg_decompress_struct &c = *cinfo;
    FrameFacts *f = static_cast<FrameFacts *>(out);
    const int n = c.num_components;
    if (!OwnProgressiveDecoderReads(cinfo)) return Unsupported;
    if (f->fullSize && !budget.banded) return Unsupported;
    f->bandRows = budget.bandRows;
    f->width = int(c.image_width);
    f->height = int(c.image_height);
    f->count = n;
    f->colorSpace = c.jpeg_color_space;
    f->inverted = c.saw_Adobe_marker;
    f->maxH = c.max_h_samp_factor;
    f->maxV = c.max_v_samp_factor;
    for (int i = 0; i < n; ++i) {
        const jpeg_component_info &ci = c.comp_info[i];
        Component &k = f->comp[i];
        k.id = ci.component_id;
        k.h = ci.h_samp_factor;
        k.v = ci.v_samp_factor;
        k.quantTable = ci.quant_tbl_no;
        k.widthInBlocks = int(ci.width_in_blocks);
        k.heightInBlocks = int(ci.height_in_blocks);
    }
    f->scanBudget = budget.scanBlocks;
    if (!jpeg_read_icc_profile(&c, &f->icc, &f->iccSize)) {
        f->icc = nullptr;
        f->iccSize = 0;
    }
    return Ok;
}

// ---- Bytes: positional reads through one buffer.

class Reader {
  public:
    explicit Reader(ByteSource &src) : src_(src) {}
    bool Init() {
        buf_.reset(new (std::nothrow) uint8_t[kDecodeChunk]);
        return buf_ != nullptr;
    }
    // The next byte. Past the end of the data (or a read error) end-of-image
    // markers, as libjpeg's source gives them: what a segment or scan cut
    // short reads is what libjpeg reads.
    int Byte() {
        if (pos_ == len_ && !Fill()) {
            ended_ = true;
            return (fake_++ & 1) ? 0xD9 : 0xFF;
        }
        return buf_[pos_++];
    }
    // Whether the data ran out.
    bool ended() const { return ended_; }
    // Where the reading is, to come back to.
    struct State {
        uint64_t at = 0;
        unsigned fake = 0;
        bool ended = false;
    };
    State Save() const { return {Tell(), fake_, ended_}; }
    void Restore(const State &s) {
        Seek(s.at);
        fake_ = s.fake;
        ended_ = s.ended;
    }
    uint64_t Tell() const { return base_ + pos_; }
    void Seek(uint64_t at) {
        fake_ = 0;
        if (at >= base_ && at <= base_ + len_) {
            pos_ = size_t(at - base_);
        } else {
            base_ = at;
            pos_ = len_ = 0;
        }
    }
    void Skip(uint64_t n) { Seek(n > UINT64_MAX - Tell() ? UINT64_MAX : Tell() + n); }
    // Moves to the next 0xFF byte.
    void ToFF() {
        for (;;) {
            if (pos_ == len_ && !Fill()) {
                ended_ = true;
                if (fake_ & 1) ++fake_;
                return;
            }
            const void *p = std::memchr(buf_.get() + pos_, 0xFF, len_ - pos_);
            if (p) {
                pos_ = size_t(static_cast<const uint8_t *>(p) - buf_.get());
                return;
            }
            pos_ = len_;
        }
    }

  private:
    bool Fill() {
        base_ += len_;
        pos_ = len_ = 0;
        if (base_ >= src_.FileSize()) return false;
        size_t got = 0;
        if (!src_.ReadAt(base_, kDecodeChunk, buf_.get(), &got) || got == 0) return false;
        len_ = got;
        return true;
    }

    ByteSource &src_;
    std::unique_ptr<uint8_t[]> buf_;
    uint64_t base_ = 0;
    size_t pos_ = 0, len_ = 0;
    unsigned fake_ = 0;
    bool ended_ = false;
};

constexpr int kEoi = 0xD9;

// The next marker from here, skipping anything else (fill bytes, stuffed
// zeros, stray data); past the end of the data an end of image.
int NextMarker(Reader &r) {
    for (;;) {
        r.ToFF();
        int c;
        do c = r.Byte();
        while (c == 0xFF);
        if (c != 0) return c;
    }
}

bool IsRestart(int m) { return m >= 0xD0 && m <= 0xD7; }

// ---- Huffman tables.

// A table as a file defines it: how many codes of each length, and their
// symbols in code order.
struct CodeLengths {
    uint8_t bits[17] = {};
    uint8_t vals[256] = {};
    bool defined = false;
};

struct Huffman {
    // Codes of up to 9 bits by lookup: (length << 8) | symbol, 0 for longer codes.
    uint16_t look[512];
    int32_t maxcode[18];
    int32_t valoffset[18];
    uint8_t vals[256];
};

// Builds the decoding tables; false for a table libjpeg refuses.
bool BuildHuffman(const CodeLengths &codes, bool dc, Huffman *t) {
    uint8_t size[257];
    uint32_t code[257];
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = codes.bits[l];
        if (p + n > 256) return false;
        for (int i = 0; i < n; ++i) size[p++] = uint8_t(l);
    }
    size[p] = 0;
    const int symbols = p;
    uint32_t c = 0;
    int si = size[0];
    p = 0;
    while (size[p]) {
        while (size[p] == si) code[p++] = c++;
        if (c >= (uint32_t(1) << si)) return false;
        c <<= 1;
        ++si;
    }
    p = 0;
    for (int l = 1; l <= 16; ++l) {
        if (codes.bits[l]) {
            t->valoffset[l] = p - int32_t(code[p]);
            p += codes.bits[l];
            t->maxcode[l] = int32_t(code[p - 1]);
        } else {
            t->maxcode[l] = -1;
        }
    }
    t->maxcode[17] = INT32_MAX;
    std::memcpy(t->vals, codes.vals, sizeof t->vals);
    std::memset(t->look, 0, sizeof t->look);
    p = 0;
    for (int l = 1; l <= 9; ++l)
        for (int i = 0; i < codes.bits[l]; ++i, ++p) {
            const uint32_t first = code[p] << (9 - l);
            for (uint32_t j = 0; j < (uint32_t(1) << (9 - l)); ++j)
                t->look[first + j] = uint16_t((l << 8) | codes.vals[p]);
        }
    if (dc)
        for (int i = 0; i < symbols; ++i)
            if (codes.vals[i] > 15) return false;
    return true;
}

// ---- Bits of one scan's entropy-coded data.

class BitReader {
  public:
    explicit BitReader(Reader &r) : r_(r) {}

    // Bits past a marker (or the end) read as zeros; the first time they
    // are needed the data is marked insufficient.
    uint32_t Bits(int n) {
        if (n == 0) return 0;
        Need(n);
        const uint32_t v = uint32_t(buf_ >> (64 - n));
        buf_ <<= n;
        count_ -= n;
        return v;
    }

    int Decode(const Huffman &t) {
        Fill();
        if (count_ >= 9) {
            const uint16_t e = t.look[buf_ >> 55];
            if (e) {
                const int l = e >> 8;
                buf_ <<= l;
                count_ -= l;
                return e & 0xFF;
            }
        }
        // Bit by bit, as libjpeg's slow path.
        int32_t code = int32_t(Bits(1));
        int l = 1;
        while (code > t.maxcode[l]) {
            code = (code << 1) | int32_t(Bits(1));
            ++l;
        }
        if (l > 16) {
            ++warnings;
            return 0;
        }
        return t.vals[(code + t.valoffset[l]) & 0xFF];
    }

    // Drops the bits left (at a restart).
    void Discard() {
        buf_ = 0;
        count_ = 0;
    }

    // The bits read ahead, with the flags below, to resume from.
    struct State {
        uint64_t buf = 0;
        int count = 0, marker = 0;
        bool padded = false, insufficient = false;
    };
    State Save() const { return {buf_, count_, marker, padded, insufficient}; }
    void Restore(const State &s) {
        buf_ = s.buf;
        count_ = s.count;
        marker = s.marker;
        padded = s.padded;
        insufficient = s.insufficient;
    }

    int marker = 0;  // a marker reached and not yet handled (libjpeg's unread marker)
    bool padded = false;  // bits past a marker other than a restart were needed (the data broke off)
    bool insufficient = false;
    int warnings = 0;

  private:
    void Fill() {
        while (count_ <= 56 && marker == 0) {
            int c = r_.Byte();
            if (c == 0xFF) {
                do c = r_.Byte();
                while (c == 0xFF);
                if (c != 0) {
                    marker = c;
                    break;
                }
                c = 0xFF;
            }
            buf_ |= uint64_t(c) << (56 - count_);
            count_ += 8;
        }
    }
    void Need(int n) {
        if (count_ >= n) return;
        Fill();
        if (count_ >= n) return;
        if (!insufficient) ++warnings;
        insufficient = true;
        // A restart marker ends only a damaged interval (decoding resumes
        // after it); any other marker ends the scan's data.
        if (!IsRestart(marker)) padded = true;
        count_ = 57;  // zeros
    }

    Reader &r_;
    uint64_t buf_ = 0;
    int count_ = 0;
};

// ---- The scans.

struct ScanHeader {
    int count = 0;
    int comp[4] = {};        // frame component indices
    int dcTable[4] = {}, acTable[4] = {};
    int ss = 0, se = 0, ah = 0, al = 0;
};

// Where a scan's decode stood as it reached the first block row of the
// next band: the reading, the bits read ahead and the entropy decoder's
// own state, so the next band decodes on from there.
struct ScanResume {
    Reader::State reader;
    BitReader::State bits;
    int dc[4] = {};
    unsigned eobrun = 0;
    int togo = 0, nextRestart = 0;
    bool saved = false;
};

class Decoder {
  public:
    Decoder(ByteSource &src, FrameFacts &frame) : reader_(src), f_(frame) {}
    ~Decoder() {
        for (int i = 0; i < f_.count; ++i) {
            delete[] f_.comp[i].coef;
            delete[] f_.comp[i].nonzero;
            f_.comp[i].coef = nullptr;
            f_.comp[i].nonzero = nullptr;
        }
    }

    // Surveys the file and decodes its first band: every iMCU row of it,
    // unless at full size it is held a band at a time.
    Result Run(int shrink);
    // The band of iMCU rows from `first` on (the next band's first row, see
    // nextBand()).
    Result DecodeBand(int first);
    // The first iMCU row of the band after the one held, -1 for none: the
    // rows of the band held are made up to there, as the row below each
    // (which fancy upsampling reads) is held too.
    int nextBand() const { return nextBand_; }
    int bandFirst() const { return bandFirst_; }
    int bandEnd() const { return bandEnd_; }
    bool ended() const { return reader_.ended(); }
    // The first output row with no data behind it (rows: none missing):
    // that of the first iMCU row some component's data did not reach, as
    // libjpeg's decode paints it.
    int FirstMissingRow(int rows, int shrink) const {
        if (!cut_) return rows;
        int reach = imcuRows_;
        for (int i = 0; i < f_.count; ++i) reach = std::min(reach, reach_[i]);
        const int64_t first = int64_t(reach) * f_.maxV * (8 / shrink);
        return first >= rows ? rows : int(first);
    }

  private:
    enum class Walk { Survey, Decode };
    Result WalkMarkers(Walk walk);
    Result ReadScanHeader(ScanHeader *s);
    Result CheckScan(const ScanHeader &s);
    Result DecodeScan(const ScanHeader &s, int scan);
    void FindScanEnd();
    bool Segment(uint64_t *length);
    Result ReadHuffmanTables(uint64_t length);
    Result ReadQuantTables(uint64_t length);
    bool Wanted(const ScanHeader &s) const;
    void Restart(BitReader &bits, int *dc, unsigned *eobrun);

    Reader reader_;
    FrameFacts &f_;
    CodeLengths dcCodes_[4], acCodes_[4];
    bool qDefined_[4] = {};
    uint16_t q_[4][64] = {};
    int restartInterval_ = 0;
    int pending_ = 0;  // a marker read ahead of the walk
    bool ended_ = false;
    int scanLimit_ = INT_MAX;
    // Per component, the (first, last) pairs of its AC refinement scans.
    uint64_t refined_[kMaxComponents][64] = {};
    int warnings_ = 0;
    int nextRestart_ = 0;
    // Where the data broke off first, and how far each component's scans
    // reached, in iMCU rows.
    bool cut_ = false;
    int imcuRows_ = 0;
    int reach_[kMaxComponents] = {};
    // The band held: the iMCU rows [bandFirst_, bandEnd_), bandRows_ at
    // most; at full size also where each scan stopped for the next (a
    // reduced size holds every row in its one band).
    int bandRows_ = 0, bandFirst_ = 0, bandEnd_ = 0, nextBand_ = -1;
    std::unique_ptr<ScanResume[]> resume_;
};

// Reads a marker segment's length; false at the end of the data.
bool Decoder::Segment(uint64_t *length) {
    const int a = reader_.Byte(), b = reader_.Byte();
    if (a < 0 || b < 0) {
        ended_ = true;
        return false;
    }
    *length = uint64_t(a) << 8 | uint64_t(b);
    return true;
}

Result Decoder::ReadHuffmanTables(uint64_t length) {
    if (length < 2) return BadHeader;
    length -= 2;
    while (length > 16) {
        int index = reader_.Byte();
        CodeLengths codes;
        int count = 0;
        for (int l = 1; l <= 16; ++l) {
            const int b = reader_.Byte();
            if (b < 0) index = -1;
            codes.bits[l] = uint8_t(b);
            count += b & 0xFF;
        }
        if (index < 0) {
            ended_ = true;
            return Ok;
        }
        length -= 17;
        if (count > 256 || uint64_t(count) > length) return BadHeader;
        for (int i = 0; i < count; ++i) {
            const int b = reader_.Byte();
            if (b < 0) {
                ended_ = true;
                return Ok;
            }
            codes.vals[i] = uint8_t(b);
        }
        length -= uint64_t(count);
        const bool ac = index & 0x10;
        if (ac) index -= 0x10;
        if (index >= 4) return BadHeader;
        codes.defined = true;
        (ac ? acCodes_ : dcCodes_)[index] = codes;
    }
    return length == 0 ? Ok : BadHeader;
}

Result Decoder::ReadQuantTables(uint64_t length) {
    if (length < 2) return BadHeader;
    int64_t left = int64_t(length) - 2;
    while (left > 0) {
        --left;
        int n = reader_.Byte();
        if (n < 0) {
            ended_ = true;
            return Ok;
        }
        const int precision = n >> 4;
        n &= 15;
        if (n >= 4) return BadHeader;
        int count = 64;
        if ((precision && left < 128) || (!precision && left < 64)) {
            std::fill(q_[n], q_[n] + 64, uint16_t(1));
            count = precision ? int(left >> 1) : int(left);
        }
        for (int i = 0; i < count; ++i) {
            int v = reader_.Byte();
            if (precision && v >= 0) {
                const int lo = reader_.Byte();
                v = lo < 0 ? -1 : (v << 8 | lo);
            }
            if (v < 0) {
                ended_ = true;
                return Ok;
            }
            q_[n][kNatural[i]] = uint16_t(v);
        }
        qDefined_[n] = true;
        left -= count * (precision ? 2 : 1);
    }
    return left == 0 ? Ok : BadHeader;
}

Result Decoder::ReadScanHeader(ScanHeader *s) {
    uint64_t length = 0;
    if (!Segment(&length)) return Ok;
    const int n = reader_.Byte();
    if (n < 0) {
        ended_ = true;
        return Ok;
    }
    if (length != uint64_t(n) * 2 + 6 || n < 1 || n > 4) return BadHeader;
    s->count = n;
    bool taken[kMaxComponents] = {};
    for (int i = 0; i < n; ++i) {
        const int id = reader_.Byte(), tables = reader_.Byte();
        if (tables < 0) {
            ended_ = true;
            return Ok;
        }
        // As libjpeg matches them: the first component of that id not yet
        // in the scan.
        int found = -1;
        for (int ci = 0; ci < f_.count; ++ci)
            if (f_.comp[ci].id == id && !taken[ci]) {
                found = ci;
                break;
            }
        if (found < 0) return BadHeader;
        for (int p = 0; p < i; ++p)
            if (s->comp[p] == found) return BadHeader;
        taken[found] = true;
        s->comp[i] = found;
        s->dcTable[i] = tables >> 4;
        s->acTable[i] = tables & 15;
    }
    const int ss = reader_.Byte(), se = reader_.Byte(), a = reader_.Byte();
    if (a < 0) {
        ended_ = true;
        return Ok;
    }
    s->ss = ss;
    s->se = se;
    s->ah = a >> 4;
    s->al = a & 15;
    return Ok;
}

// What libjpeg checks as a scan starts: fatal where it stops the decode.
Result Decoder::CheckScan(const ScanHeader &s) {
    const bool dcBand = s.ss == 0;
    bool bad = dcBand ? s.se != 0 : (s.ss > s.se || s.se > 63 || s.count != 1);
    if (s.ah != 0 && s.al != s.ah - 1) bad = true;
    if (s.al > 13) bad = true;
    if (bad) return BadHeader;
    if (s.count > 1) {
        int blocks = 0;
        for (int i = 0; i < s.count; ++i) blocks += f_.comp[s.comp[i]].h * f_.comp[s.comp[i]].v;
        if (blocks > kMaxBlocksInMcu) return BadHeader;
    }
    for (int i = 0; i < s.count; ++i) {
        Component &k = f_.comp[s.comp[i]];
        if (!k.latched) {
            if (k.quantTable < 0 || k.quantTable >= 4 || !qDefined_[k.quantTable]) return BadHeader;
            std::memcpy(k.quant, q_[k.quantTable], sizeof k.quant);
            k.latched = true;
        }
        Huffman t;
        if (dcBand) {
            if (s.ah == 0 && (s.dcTable[i] >= 4 || !dcCodes_[s.dcTable[i]].defined ||
                              !BuildHuffman(dcCodes_[s.dcTable[i]], true, &t)))
                return BadHeader;
        } else if (s.acTable[i] >= 4 || !acCodes_[s.acTable[i]].defined ||
                   !BuildHuffman(acCodes_[s.acTable[i]], false, &t)) {
            return BadHeader;
        }
    }
    return Ok;
}

// Moves past the scan's entropy-coded data (and the restart markers in it)
// to the marker after it, which becomes the pending one. With restart
// intervals, a code that is no marker at all (below the frame markers)
// is data too: libjpeg's decode resynchronises past it at the next restart.
void Decoder::FindScanEnd() {
    int m;
    do m = NextMarker(reader_);
    while (IsRestart(m) || (restartInterval_ > 0 && m < 0xC0));
    pending_ = m;
}

bool Decoder::Wanted(const ScanHeader &s) const {
    const uint64_t band = Band(s.ss, s.se);
    for (int i = 0; i < s.count; ++i)
        if (band & f_.comp[s.comp[i]].followMask) return true;
    return false;
}

// The markers from the start of the file. The survey checks the scans and
// sets the scan limit; the decode walk decodes the scans wanted within it.
Result Decoder::WalkMarkers(Walk walk) {
    reader_.Seek(0);
    ended_ = false;
    pending_ = 0;
    restartInterval_ = 0;
    for (auto &t : dcCodes_) t.defined = false;
    for (auto &t : acCodes_) t.defined = false;
    std::fill(qDefined_, qDefined_ + 4, false);
    for (int i = 0; i < f_.count; ++i) f_.comp[i].latched = false;
    if (reader_.Byte() != 0xFF || reader_.Byte() != 0xD8) return BadHeader;
    uint64_t spent = 0;
    int scans = 0;
    bool sawFrame = false;
    for (;;) {
        const int m = pending_ ? pending_ : NextMarker(reader_);
        pending_ = 0;
        if (ended_ || m == kEoi) break;
        uint64_t length = 0;
        if (m == 0xC4 || m == 0xDB || m == 0xDD || m == 0xDA) {
            // Segments whose contents matter.
            if (m == 0xDA) {
                ScanHeader s;
                const bool endedBefore = reader_.ended();
                Result r = ReadScanHeader(&s);
                // Data that runs out inside a scan's header ends the
                // picture with the scans before, as the libjpeg path reads
                // it (the end-of-image marker in its place is no header).
                if (reader_.ended() && !endedBefore) ended_ = true;
                if (r != Ok && !ended_) return r;
                if (ended_) break;
                if (!sawFrame) return BadHeader;
                if (scans >= scanLimit_) break;
                if (walk == Walk::Survey) {
                    r = CheckScan(s);
                    if (r != Ok) return r;
                    for (int i = 0; i < s.count; ++i)
                        spent += uint64_t(f_.comp[s.comp[i]].widthInBlocks) * f_.comp[s.comp[i]].heightInBlocks;
                    // The first scan is always read; one that takes the
                    // blocks decoded past the budget is not.
                    if (spent > f_.scanBudget && scans > 0) {
                        scanLimit_ = scans;
                        break;
                    }
                    if (s.ss > 0 && s.ah > 0) refined_[s.comp[0]][s.ss] |= uint64_t(1) << s.se;
                } else {
                    // Latch the quantisation tables as the survey did.
                    for (int i = 0; i < s.count; ++i) {
                        Component &k = f_.comp[s.comp[i]];
                        if (!k.latched) {
                            std::memcpy(k.quant, q_[k.quantTable], sizeof k.quant);
                            k.latched = true;
                        }
                    }
                    if (Wanted(s)) {
                        const uint64_t start = reader_.Tell();
                        r = DecodeScan(s, scans);
                        if (r != Ok) return r;
                        reader_.Seek(start);
                        ++scans;
                        FindScanEnd();
                        continue;
                    }
                    // A scan stepped over reaches as far as its data: all
                    // the way unless the data ends in it.
                    const bool wasEnded = reader_.ended();
                    ++scans;
                    FindScanEnd();
                    if (reader_.ended() && !wasEnded) {
                        cut_ = true;
                    } else {
                        for (int i = 0; i < s.count; ++i) reach_[s.comp[i]] = imcuRows_;
                    }
                    continue;
                }
                ++scans;
                FindScanEnd();
                continue;
            }
            const bool endedBefore = reader_.ended();
            if (!Segment(&length)) break;
            Result r = Ok;
            if (m == 0xC4) {
                r = ReadHuffmanTables(length);
            } else if (m == 0xDB) {
                r = ReadQuantTables(length);
            } else {
                if (length != 4) return BadHeader;
                const int a = reader_.Byte(), b = reader_.Byte();
                if (b < 0) {
                    ended_ = true;
                    break;
                }
                restartInterval_ = a << 8 | b;
            }
            // Tables cut short end the scans as a header cut short does.
            if (reader_.ended() && !endedBefore) ended_ = true;
            if (r != Ok && !ended_) return r;
            if (ended_) break;
            continue;
        }
        const bool frame = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xCC;
        if (frame) {
            // The one frame header (libjpeg read it); any other is refused.
            if (sawFrame) return BadHeader;
            sawFrame = true;
        } else if (m == 0xD8 || m == 0xDE || m == 0xDF || (m < 0xC0 && m != 0x01) || (m >= 0xF0 && m <= 0xFD)) {
            return BadHeader;
        } else if (IsRestart(m) || m == 0x01) {
            continue;  // no segment
        }
        // Application data, comments, the frame, DNL, DAC: skipped.
        if (!Segment(&length)) break;
        if (length > 2) reader_.Skip(length - 2);
    }
    if (walk == Walk::Survey) scanLimit_ = std::min(scanLimit_, scans);
    return Ok;
}

void Decoder::Restart(BitReader &bits, int *dc, unsigned *eobrun) {
    bits.Discard();
    if (bits.marker == 0) bits.marker = NextMarker(reader_);
    const int want = 0xD0 + nextRestart_;
    if (bits.marker == want) {
        bits.marker = 0;
    } else {
        // libjpeg's resynchronisation: take a marker one or two numbers
        // ahead as the restart to come, step over older ones, resume at the
        // one wanted (or one too far away).
        ++bits.warnings;
        for (;;) {
            const int m = bits.marker;
            int action;
            if (m < 0xC0) {
                action = 2;
            } else if (!IsRestart(m)) {
                action = 3;
            } else if (m == 0xD0 + ((nextRestart_ + 1) & 7) || m == 0xD0 + ((nextRestart_ + 2) & 7)) {
                action = 3;
            } else if (m == 0xD0 + ((nextRestart_ - 1) & 7) || m == 0xD0 + ((nextRestart_ - 2) & 7)) {
                action = 2;
            } else {
                action = 1;
            }
            if (action == 1) {
                bits.marker = 0;
                break;
            }
            if (action == 3) break;
            bits.marker = NextMarker(reader_);
        }
    }
    nextRestart_ = (nextRestart_ + 1) & 7;
    for (int i = 0; i < 4; ++i) dc[i] = 0;
    *eobrun = 0;
    if (bits.marker == 0) bits.insufficient = false;
}

Result Decoder::DecodeScan(const ScanHeader &s, int scan) {
    Huffman tables[4];
    const bool dcBand = s.ss == 0;
    for (int i = 0; i < s.count; ++i) {
        if (dcBand && s.ah == 0) {
            if (!BuildHuffman(dcCodes_[s.dcTable[i]], true, &tables[i])) return BadHeader;
        } else if (!dcBand && !BuildHuffman(acCodes_[s.acTable[i]], false, &tables[i])) {
            return BadHeader;
        }
    }
    BitReader bits(reader_);
    nextRestart_ = 0;
    int dc[4] = {};
    unsigned eobrun = 0;
    int togo = restartInterval_;
    // Each band after the first picks the scan up where the band before
    // left it, and leaves it at the next band's first row.
    ScanResume *resume = resume_ ? &resume_[scan] : nullptr;
    if (resume && bandFirst_ > 0) {
        if (!resume->saved) return Ok;
        reader_.Restore(resume->reader);
        bits.Restore(resume->bits);
        std::copy(resume->dc, resume->dc + 4, dc);
        eobrun = resume->eobrun;
        togo = resume->togo;
        nextRestart_ = resume->nextRestart;
    }
    auto save = [&]() {
        if (!resume) return;
        resume->reader = reader_.Save();
        resume->bits = bits.Save();
        std::copy(dc, dc + 4, resume->dc);
        resume->eobrun = eobrun;
        resume->togo = togo;
        resume->nextRestart = nextRestart_;
        resume->saved = true;
    };
    const int rowFrom = bandFirst_, rowTo = bandEnd_;
    const int al = s.al;
    const int p1 = 1 << al, m1 = -p1;

    // One block of component k at (bx, by) of scan component i.
    auto block = [&](int i, Component &k, int bx, int by) -> bool {
        const size_t index = size_t(by - rowFrom * k.v) * size_t(k.blocksWide) + size_t(bx);
        int16_t *coef = k.coef + index * size_t(k.kept);
        uint64_t *nz = k.nonzero ? k.nonzero + index : nullptr;
        if (dcBand) {
            if (s.ah == 0) {
                int d = bits.Decode(tables[i]);
                if (d) d = [&] {
                    const int v = int(bits.Bits(d));
                    return v < (1 << (d - 1)) ? v + (-(1 << d) + 1) : v;
                }();
                if ((dc[i] >= 0 && d > INT_MAX - dc[i]) || (dc[i] < 0 && d < INT_MIN - dc[i])) return false;
                dc[i] += d;
                coef[0] = int16_t(uint32_t(dc[i]) << al);
            } else if (bits.Bits(1)) {
                coef[0] = int16_t(coef[0] | p1);
            }
            return true;
        }
        auto isNonzero = [&](int z) {
            if (nz) return ((*nz >> z) & 1) != 0;
            return k.slot[z] >= 0 && coef[k.slot[z]] != 0;
        };
        auto correct = [&](int z) {
            if (!bits.Bits(1)) return;
            if (k.slot[z] < 0) return;
            int16_t &c = coef[k.slot[z]];
            if ((c & p1) == 0) c = int16_t(c >= 0 ? c + p1 : c + m1);
        };
        auto set = [&](int z, int value) {
            if (k.slot[z] >= 0) coef[k.slot[z]] = int16_t(value);
            if (nz && value != 0) *nz |= uint64_t(1) << z;
        };
        const Huffman &t = tables[i];
        if (s.ah == 0) {
            if (eobrun > 0) {
                --eobrun;
                return true;
            }
            for (int z = s.ss; z <= s.se; ++z) {
                const int sym = bits.Decode(t);
                int r = sym >> 4, n = sym & 15;
                if (n) {
                    z += r;
                    const int v = int(bits.Bits(n));
                    const int value = v < (1 << (n - 1)) ? v + (-(1 << n) + 1) : v;
                    const int zz = z > 63 ? 63 : z;
                    set(zz, int(int16_t(uint32_t(value) << al)));
                } else if (r == 15) {
                    z += 15;
                } else {
                    eobrun = 1u << r;
                    if (r) eobrun += bits.Bits(r);
                    --eobrun;
                    break;
                }
            }
            return true;
        }
        int z = s.ss;
        if (eobrun == 0) {
            for (; z <= s.se; ++z) {
                const int sym = bits.Decode(t);
                int r = sym >> 4, n = sym & 15;
                int value = 0;
                if (n) {
                    if (n != 1) ++bits.warnings;
                    value = bits.Bits(1) ? p1 : m1;
                } else if (r != 15) {
                    eobrun = 1u << r;
                    if (r) eobrun += bits.Bits(r);
                    break;
                }
                // Past r still-zero coefficients to the next zero one (or the
                // band's end), a correction bit for each nonzero one passed.
                if (nz) {
                    const uint64_t band = Band(z, s.se);
                    uint64_t zeros = ~*nz & band;
                    for (; r > 0 && zeros; --r) zeros &= zeros - 1;
                    const int target = zeros ? __builtin_ctzll(zeros) : s.se + 1;
                    const uint64_t passed = target > 63 ? band : band & ((uint64_t(1) << target) - 1);
                    for (uint64_t left = *nz & passed; left; left &= left - 1) correct(__builtin_ctzll(left));
                    z = target;
                } else {
                    do {
                        const int zz = z > 63 ? 63 : z;
                        if (isNonzero(zz)) {
                            correct(zz);
                        } else if (--r < 0) {
                            break;
                        }
                        ++z;
                    } while (z <= s.se);
                }
                if (value) set(z > 63 ? 63 : z, value);
            }
        }
        if (eobrun > 0) {
            // A correction bit for each nonzero coefficient left in the band.
            if (nz) {
                for (uint64_t left = z <= s.se ? *nz & Band(z, s.se) : 0; left; left &= left - 1)
                    correct(__builtin_ctzll(left));
            } else {
                for (; z <= s.se; ++z)
                    if (isNonzero(z)) correct(z);
            }
            --eobrun;
        }
        return true;
    };

    auto mcuStart = [&]() {
        if (restartInterval_) {
            if (togo == 0) {
                Restart(bits, dc, &eobrun);
                togo = restartInterval_;
            }
            --togo;
        }
        return !bits.insufficient;
    };

    // The first time the data breaks off, in the iMCU row being decoded.
    bool cutHere = false;
    int cutRow = 0;
    auto noteCut = [&](int row) {
        if (bits.padded && !cut_) {
            cut_ = cutHere = true;
            cutRow = row;
        }
    };
    if (s.count == 1) {
        Component &k = f_.comp[s.comp[0]];
        const int to = std::min(rowTo * k.v, k.heightInBlocks);
        for (int by = rowFrom * k.v; by < to; ++by) {
            if (by == nextBand_ * k.v) save();
            for (int bx = 0; bx < k.widthInBlocks; ++bx) {
                if (mcuStart() && !block(0, k, bx, by)) return BadHeader;
                noteCut(by / k.v);
            }
        }
    } else {
        const int mcusWide = int((int64_t(f_.width) + 8 * f_.maxH - 1) / (8 * f_.maxH));
        const int mcusHigh = int((int64_t(f_.height) + 8 * f_.maxV - 1) / (8 * f_.maxV));
        for (int my = rowFrom; my < std::min(rowTo, mcusHigh); ++my) {
            if (my == nextBand_) save();
            for (int mx = 0; mx < mcusWide; ++mx) {
                if (!mcuStart()) continue;
                for (int i = 0; i < s.count; ++i) {
                    Component &k = f_.comp[s.comp[i]];
                    for (int v = 0; v < k.v; ++v)
                        for (int h = 0; h < k.h; ++h)
                            if (!block(i, k, mx * k.h + h, my * k.v + v)) return BadHeader;
                }
                noteCut(my);
            }
        }
    }
    const int reached = cutHere ? std::min(cutRow, imcuRows_) : imcuRows_;
    for (int i = 0; i < s.count; ++i) reach_[s.comp[i]] = std::max(reach_[s.comp[i]], reached);
    warnings_ += bits.warnings;
    return Ok;
}

// Picks each component's transform size as libjpeg's scaled decode does
// (a subsampled component is scaled less where that spares upsampling),
// allocates the kept coefficients, surveys the file and decodes it.
Result Decoder::Run(int shrink) {
    if (!reader_.Init()) return NoMemory;
    const int minSize = 8 / shrink;
    const int mcusWide = int((int64_t(f_.width) + 8 * f_.maxH - 1) / (8 * f_.maxH));
    const int mcusHigh = int((int64_t(f_.height) + 8 * f_.maxV - 1) / (8 * f_.maxV));
    imcuRows_ = mcusHigh;
    for (int i = 0; i < f_.count; ++i) {
        Component &k = f_.comp[i];
        int size = minSize;
        while (size < 8 && (f_.maxH * minSize) % (k.h * size * 2) == 0 && (f_.maxV * minSize) % (k.v * size * 2) == 0)
            size *= 2;
        k.size = size;
        k.planeWidth = int((int64_t(f_.width) * k.h * size + 8 * f_.maxH - 1) / (8 * f_.maxH));
        k.planeHeight = int((int64_t(f_.height) * k.v * size + 8 * f_.maxV - 1) / (8 * f_.maxV));
        k.blocksWide = mcusWide * k.h;
        k.blocksHigh = mcusHigh * k.v;
        k.kept = size * size;
        k.keptMask = 0;
        for (int z = 0; z < 64; ++z) {
            const int row = kNatural[z] / 8, col = kNatural[z] % 8;
            k.slot[z] = int8_t(row < size && col < size ? row * size + col : -1);
            if (k.slot[z] >= 0) k.keptMask |= uint64_t(1) << z;
        }
    }
    Result r = WalkMarkers(Walk::Survey);
    if (r != Ok) return r;
    // The coefficients to follow: the kept ones, and the bands of the
    // refinement scans that refine any followed one (to a fixed point).
    for (int i = 0; i < f_.count; ++i) {
        Component &k = f_.comp[i];
        uint64_t follow = k.keptMask;
        for (bool grew = true; grew;) {
            grew = false;
            for (int ss = 1; ss < 64; ++ss)
                for (int se = ss; se < 64; ++se)
                    if ((refined_[i][ss] >> se) & 1) {
                        const uint64_t band = Band(ss, se);
                        if ((band & follow) && (band & ~follow)) {
                            follow |= band;
                            grew = true;
                        }
                    }
        }
        k.followMask = follow;
    }
    // At full size (every coefficient kept) the rows of blocks are held a
    // band at a time, as many iMCU rows as the header's budget gave (two at
    // least: a band's last row is the first of the next, so the rows above
    // and below each row made are at hand); at a reduced size, all of them
    // in one band.
    const int heldRows = f_.fullSize ? std::clamp(f_.bandRows, 2, std::max(imcuRows_, 2)) : imcuRows_;
    bandRows_ = heldRows;
    if (f_.fullSize) {
        resume_.reset(new (std::nothrow) ScanResume[size_t(std::max(scanLimit_, 1))]);
        if (!resume_) return NoMemory;
    }
    for (int i = 0; i < f_.count; ++i) {
        Component &k = f_.comp[i];
        const uint64_t follow = k.followMask;
        size_t blocks = 0, values = 0;
        if (!CheckedMul(size_t(k.blocksWide), size_t(heldRows) * size_t(k.v), &blocks) ||
            !CheckedMul(blocks, size_t(k.kept), &values))
            return TooLarge;
        k.coef = new (std::nothrow) int16_t[values]();
        if (!k.coef) return NoMemory;
        if (follow & ~k.keptMask) {
            k.nonzero = new (std::nothrow) uint64_t[blocks]();
            if (!k.nonzero) return NoMemory;
        }
    }
    return DecodeBand(0);
}

Result Decoder::DecodeBand(int first) {
    bandFirst_ = first;
    bandEnd_ = std::min(first + bandRows_, imcuRows_);
    nextBand_ = bandEnd_ < imcuRows_ ? bandEnd_ - 1 : -1;
    for (int i = 0; i < f_.count; ++i) {
        const Component &k = f_.comp[i];
        std::fill(k.coef, k.coef + size_t(k.blocksWide) * size_t(bandRows_) * size_t(k.v) * size_t(k.kept), 0);
        reach_[i] = 0;
    }
    return WalkMarkers(Walk::Decode);
}

// ---- Inverse transforms: libjpeg's accurate integer arithmetic at 8, 4, 2
// and 1 samples a side, over a block in natural order (the coefficients not
// kept are zero).

constexpr int kConstBits = 13, kPass1Bits = 2;

inline int64_t Descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

// The sample for a transform output: clamps -512..511 about the centre,
// and wraps beyond as libjpeg's table does.
inline uint8_t Limit(int64_t x) {
    const int i = int(x & 1023);
    if (i < 128) return uint8_t(i + 128);
    if (i < 512) return 255;
    if (i < 896) return 0;
    return uint8_t(i - 896);
}

void Idct1(const int16_t *c, const uint16_t *q, uint8_t *out, size_t) {
    out[0] = Limit(Descale(int64_t(c[0]) * q[0], 3));
}

void Idct2(const int16_t *c, const uint16_t *q, uint8_t *out, size_t stride) {
    int32_t ws[8 * 2];
    for (int col = 0; col < 8; ++col) {
        if (col == 2 || col == 4 || col == 6) continue;
        const int16_t *in = c + col;
        const uint16_t *qq = q + col;
        if (in[8] == 0 && in[24] == 0 && in[40] == 0 && in[56] == 0) {
            const int32_t dcval = int32_t(int64_t(in[0]) * qq[0] * (1 << kPass1Bits));
            ws[col] = ws[8 + col] = dcval;
            continue;
        }
        const int64_t tmp10 = int64_t(in[0]) * qq[0] * (int64_t(1) << (kConstBits + 2));
        const int64_t tmp0 = int64_t(in[56]) * qq[56] * -5906 + int64_t(in[40]) * qq[40] * 6967 +
                             int64_t(in[24]) * qq[24] * -10426 + int64_t(in[8]) * qq[8] * 29692;
        ws[col] = int32_t(Descale(tmp10 + tmp0, kConstBits - kPass1Bits + 2));
        ws[8 + col] = int32_t(Descale(tmp10 - tmp0, kConstBits - kPass1Bits + 2));
    }
    for (int row = 0; row < 2; ++row) {
        const int32_t *w = ws + row * 8;
        uint8_t *o = out + row * stride;
        if (w[1] == 0 && w[3] == 0 && w[5] == 0 && w[7] == 0) {
            o[0] = o[1] = Limit(Descale(w[0], kPass1Bits + 3));
            continue;
        }
        const int64_t tmp10 = int64_t(w[0]) * (int64_t(1) << (kConstBits + 2));
        const int64_t tmp0 =
            int64_t(w[7]) * -5906 + int64_t(w[5]) * 6967 + int64_t(w[3]) * -10426 + int64_t(w[1]) * 29692;
        o[0] = Limit(Descale(tmp10 + tmp0, kConstBits + kPass1Bits + 3 + 2));
        o[1] = Limit(Descale(tmp10 - tmp0, kConstBits + kPass1Bits + 3 + 2));
    }
}

void Idct4(const int16_t *c, const uint16_t *q, uint8_t *out, size_t stride) {
    int32_t ws[8 * 4];
    for (int col = 0; col < 8; ++col) {
        if (col == 4) continue;
        const int16_t *in = c + col;
        const uint16_t *qq = q + col;
        if (in[8] == 0 && in[16] == 0 && in[24] == 0 && in[40] == 0 && in[48] == 0 && in[56] == 0) {
            const int32_t dcval = int32_t(int64_t(in[0]) * qq[0] * (1 << kPass1Bits));
            for (int r = 0; r < 4; ++r) ws[r * 8 + col] = dcval;
            continue;
        }
        const int64_t t0 = int64_t(in[0]) * qq[0] * (int64_t(1) << (kConstBits + 1));
        const int64_t z2 = int64_t(in[16]) * qq[16], z3 = int64_t(in[48]) * qq[48];
        const int64_t tmp2 = z2 * 15137 + z3 * -6270;
        const int64_t tmp10 = t0 + tmp2, tmp12 = t0 - tmp2;
        const int64_t y1 = int64_t(in[56]) * qq[56], y2 = int64_t(in[40]) * qq[40], y3 = int64_t(in[24]) * qq[24],
                      y4 = int64_t(in[8]) * qq[8];
        const int64_t o0 = y1 * -1730 + y2 * 11893 + y3 * -17799 + y4 * 8697;
        const int64_t o2 = y1 * -4176 + y2 * -4926 + y3 * 7373 + y4 * 20995;
        ws[col] = int32_t(Descale(tmp10 + o2, kConstBits - kPass1Bits + 1));
        ws[24 + col] = int32_t(Descale(tmp10 - o2, kConstBits - kPass1Bits + 1));
        ws[8 + col] = int32_t(Descale(tmp12 + o0, kConstBits - kPass1Bits + 1));
        ws[16 + col] = int32_t(Descale(tmp12 - o0, kConstBits - kPass1Bits + 1));
    }
    for (int row = 0; row < 4; ++row) {
        const int32_t *w = ws + row * 8;
        uint8_t *o = out + row * stride;
        if (w[1] == 0 && w[2] == 0 && w[3] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 0) {
            o[0] = o[1] = o[2] = o[3] = Limit(Descale(w[0], kPass1Bits + 3));
            continue;
        }
        const int64_t t0 = int64_t(w[0]) * (int64_t(1) << (kConstBits + 1));
        const int64_t tmp2 = int64_t(w[2]) * 15137 + int64_t(w[6]) * -6270;
        const int64_t tmp10 = t0 + tmp2, tmp12 = t0 - tmp2;
        const int64_t y1 = w[7], y2 = w[5], y3 = w[3], y4 = w[1];
        const int64_t o0 = y1 * -1730 + y2 * 11893 + y3 * -17799 + y4 * 8697;
        const int64_t o2 = y1 * -4176 + y2 * -4926 + y3 * 7373 + y4 * 20995;
        const int n = kConstBits + kPass1Bits + 3 + 1;
        o[0] = Limit(Descale(tmp10 + o2, n));
        o[3] = Limit(Descale(tmp10 - o2, n));
        o[1] = Limit(Descale(tmp12 + o0, n));
        o[2] = Limit(Descale(tmp12 - o0, n));
    }
}

// The full 8 x 8 transform (a subsampled component of a 1/2 decode).
void Idct8(const int16_t *c, const uint16_t *q, uint8_t *out, size_t stride) {
    int32_t ws[64];
    // One 8-point pass over in[0..7 * step] (already dequantised values).
    auto pass = [](const int64_t in[8], int64_t o[8]) {
        int64_t z2 = in[2], z3 = in[6];
        int64_t z1 = (z2 + z3) * 4433;
        const int64_t tmp2 = z1 + z3 * -15137, tmp3 = z1 + z2 * 6270;
        z2 = in[0];
        z3 = in[4];
        const int64_t a0 = (z2 + z3) * (int64_t(1) << kConstBits), a1 = (z2 - z3) * (int64_t(1) << kConstBits);
        const int64_t tmp10 = a0 + tmp3, tmp13 = a0 - tmp3, tmp11 = a1 + tmp2, tmp12 = a1 - tmp2;
        int64_t t0 = in[7], t1 = in[5], t2 = in[3], t3 = in[1];
        z1 = t0 + t3;
        z2 = t1 + t2;
        z3 = t0 + t2;
        int64_t z4 = t1 + t3;
        const int64_t z5 = (z3 + z4) * 9633;
        t0 *= 2446;
        t1 *= 16819;
        t2 *= 25172;
        t3 *= 12299;
        z1 *= -7373;
        z2 *= -20995;
        z3 *= -16069;
        z4 *= -3196;
        z3 += z5;
        z4 += z5;
        t0 += z1 + z3;
        t1 += z2 + z4;
        t2 += z2 + z3;
        t3 += z1 + z4;
        o[0] = tmp10 + t3;
        o[7] = tmp10 - t3;
        o[1] = tmp11 + t2;
        o[6] = tmp11 - t2;
        o[2] = tmp12 + t1;
        o[5] = tmp12 - t1;
        o[3] = tmp13 + t0;
        o[4] = tmp13 - t0;
    };
    for (int col = 0; col < 8; ++col) {
        const int16_t *in = c + col;
        const uint16_t *qq = q + col;
        bool acZero = true;
        for (int r = 1; r < 8; ++r) acZero = acZero && in[r * 8] == 0;
        if (acZero) {
            const int32_t dcval = int32_t(int64_t(in[0]) * qq[0] * (1 << kPass1Bits));
            for (int r = 0; r < 8; ++r) ws[r * 8 + col] = dcval;
            continue;
        }
        int64_t v[8], o[8];
        for (int r = 0; r < 8; ++r) v[r] = int64_t(in[r * 8]) * qq[r * 8];
        pass(v, o);
        for (int r = 0; r < 8; ++r) ws[r * 8 + col] = int32_t(Descale(o[r], kConstBits - kPass1Bits));
    }
    for (int row = 0; row < 8; ++row) {
        const int32_t *w = ws + row * 8;
        uint8_t *out8 = out + row * stride;
        bool acZero = true;
        for (int i = 1; i < 8; ++i) acZero = acZero && w[i] == 0;
        if (acZero) {
            std::fill(out8, out8 + 8, Limit(Descale(w[0], kPass1Bits + 3)));
            continue;
        }
        int64_t v[8], o[8];
        for (int i = 0; i < 8; ++i) v[i] = w[i];
        pass(v, o);
        for (int i = 0; i < 8; ++i) out8[i] = Limit(Descale(o[i], kConstBits + kPass1Bits + 3));
    }
}

// ---- Rows: the transformed planes, upsampled and converted as libjpeg's
// scaled decode does.

enum class Upsample { Full, H2V1Fancy, H2V1, H1V2Fancy, H2V2Fancy, H2V2, Integral };

struct Plane {
    Upsample method = Upsample::Full;
    int hExpand = 1, vExpand = 1;
    size_t stride = 0;        // bytes a sample row (blocksWide x size)
    std::unique_ptr<uint8_t[]> rows;  // kCachedBlockRows block rows of samples
    int cached[3] = {-1, -1, -1};
    int next = 0;
    std::unique_ptr<uint8_t[]> wide;  // one upsampled row
};

class ProgressiveRows final : public RowSource, public ProgressivePlanes {
  public:
    ~ProgressiveRows() override { std::free(frame_.icc); }

    // With `keep`, pixels an RGB profile describes stay as stored (see
    // Decoder::KeepColours): the profile is not applied.
    Result Open(ByteSource &src, int shrink, bool keep = false) {
        HeaderState st;
        std::memset(static_cast<void *>(&st), 0, sizeof st);
        frame_.fullSize = shrink == 1;
        Result r = ReadHeaderWith(&st, src, JPEG_APP0 + 2, TakeFrame, &frame_);
        if (r != Ok) return r;
        const bool cmyk = frame_.colorSpace == JCS_CMYK || frame_.colorSpace == JCS_YCCK;
        if (keep && !cmyk && DescribesRgb(frame_.icc, frame_.iccSize)) {
            std::free(frame_.icc);
            frame_.icc = nullptr;
            frame_.iccSize = 0;
        }
        decoder_.reset(new (std::nothrow) Decoder(src, frame_));
        if (!decoder_) return NoMemory;
        r = decoder_->Run(shrink);
        if (r != Ok) return r;
        ended_ = decoder_->ended();
        width_ = int((int64_t(frame_.width) + shrink - 1) / shrink);
        height_ = int((int64_t(frame_.height) + shrink - 1) / shrink);
        firstMissing_ = decoder_->FirstMissingRow(height_, shrink);
        format_ = PixelLayout::Opaque24;
        const int minSize = 8 / shrink;
        const bool fancy = minSize > 1;
        for (int i = 0; i < frame_.count; ++i) {
            const Component &k = frame_.comp[i];
            Plane &p = planes_[i];
            const int hIn = k.h * k.size / minSize, vIn = k.v * k.size / minSize;
            const int hOut = frame_.maxH, vOut = frame_.maxV;
            if (hIn == hOut && vIn == vOut) {
                p.method = Upsample::Full;
            } else if (hIn * 2 == hOut && vIn == vOut) {
                p.method = fancy && k.planeWidth > 2 ? Upsample::H2V1Fancy : Upsample::H2V1;
            } else if (hIn == hOut && vIn * 2 == vOut && fancy) {
                p.method = Upsample::H1V2Fancy;
            } else if (hIn * 2 == hOut && vIn * 2 == vOut) {
                p.method = fancy && k.planeWidth > 2 ? Upsample::H2V2Fancy : Upsample::H2V2;
            } else if (hIn > 0 && vIn > 0 && hOut % hIn == 0 && vOut % vIn == 0) {
                p.method = Upsample::Integral;
            } else {
                return BadHeader;  // a fractional sampling, which libjpeg refuses
            }
            p.hExpand = hIn > 0 ? hOut / hIn : 1;
            p.vExpand = vIn > 0 ? vOut / vIn : 1;
            if (p.method == Upsample::H2V1 || p.method == Upsample::H2V1Fancy || p.method == Upsample::H2V2 ||
                p.method == Upsample::H2V2Fancy)
                p.hExpand = 2;
            if (p.method == Upsample::H1V2Fancy || p.method == Upsample::H2V2 || p.method == Upsample::H2V2Fancy)
                p.vExpand = 2;
            p.stride = size_t(k.blocksWide) * size_t(k.size);
            size_t bytes = 0;
            if (!CheckedMul(p.stride, size_t(k.size) * 3, &bytes)) return TooLarge;
            p.rows.reset(new (std::nothrow) uint8_t[bytes]);
            const size_t wide = std::max(p.stride * size_t(p.hExpand), size_t(width_)) + 16;
            p.wide.reset(new (std::nothrow) uint8_t[wide]);
            if (!p.rows || !p.wide) return NoMemory;
        }
        BuildColorTables();
        return Surface::Allocate(width_, std::min(height_, frame_.icc ? 64 : kStripRows), format_, &strip_);
    }

    Result ReadRows(const Surface **strip, int *got) override {
        *strip = &strip_;
        const int n = std::min(strip_.height, height_ - handed_);
        *got = 0;
        if (n <= 0) return Ok;
        // Rows with data behind them; the others are the missing-row grey.
        // The bands below are decoded as their rows are reached (only a
        // full-size decode, whose output rows are the file's, has more than
        // one); one may find where the data broke off.
        int made = 0;
        for (; made < n; ++made) {
            const int y = handed_ + made;
            const Result r = Reach(y / (8 * frame_.maxV));
            if (r != Ok) return r;
            if (y >= firstMissing_) break;
            MakeRow(y, reinterpret_cast<uint8_t *>(strip_.row(made)));
        }
        const bool cmyk = frame_.colorSpace == JCS_CMYK || frame_.colorSpace == JCS_YCCK;
        if (cmyk)
            ConvertCmykToSrgb(strip_, frame_.inverted, frame_.icc, frame_.iccSize, made);
        else if (frame_.icc)
            ConvertToSrgb(strip_, frame_.icc, frame_.iccSize, made);
        for (int i = made; i < n; ++i) FillMissing(strip_.row(i), size_t(width_));
        decoded_ += made;
        CountDecoded(decoded_);
        handed_ += n;
        *got = n;
        return Ok;
    }

    bool ended() const { return ended_; }
    int firstMissing() const { return firstMissing_; }

    Result Read(int band, uint8_t **const *rows, const int *widths) override {
        Result r = Reach(band);
        if (r != Ok) return r;
        for (int i = 0; i < frame_.count; ++i) {
            const Component &k = frame_.comp[i];
            const size_t n = std::min(size_t(std::max(widths[i], 0)), planes_[i].stride);
            for (int y = 0; y < k.v * 8; ++y) std::memcpy(rows[i][y], SampleRow(i, band * k.v * 8 + y), n);
        }
        return Ok;
    }

    int FirstMissingBand() const override {
        const int rowsOfBand = 8 * frame_.maxV;
        return firstMissing_ >= height_ ? (height_ + rowsOfBand - 1) / rowsOfBand : firstMissing_ / rowsOfBand;
    }

  private:
    // By bands: decodes the bands down to the one iMCU row `imcu` is made
    // from (which may find where the data broke off).
    Result Reach(int imcu) {
        while (decoder_->nextBand() >= 0 && imcu >= decoder_->nextBand()) {
            const Result r = decoder_->DecodeBand(decoder_->nextBand());
            if (r != Ok) return r;
            firstMissing_ = std::min(firstMissing_, decoder_->FirstMissingRow(height_, 1));
        }
        return Ok;
    }

    // Sample row y of component i (y within its plane), transformed on demand.
    const uint8_t *SampleRow(int i, int y) {
        const Component &k = frame_.comp[i];
        Plane &p = planes_[i];
        y = std::clamp(y, 0, k.planeHeight - 1);
        const int blockRow = y / k.size;
        int at = -1;
        for (int s = 0; s < 3; ++s)
            if (p.cached[s] == blockRow) at = s;
        if (at < 0) {
            at = p.next;
            p.next = (p.next + 1) % 3;
            p.cached[at] = blockRow;
            uint8_t *out = p.rows.get() + size_t(at) * p.stride * size_t(k.size);
            int16_t block[64];
            void (*idct)(const int16_t *, const uint16_t *, uint8_t *, size_t) =
                k.size == 1 ? Idct1 : k.size == 2 ? Idct2 : k.size == 4 ? Idct4 : Idct8;
            // Only the band's rows of blocks are held; the rows made read
            // no others (those above are still in this cache).
            const int held = decoder_->bandFirst() * k.v, heldEnd = decoder_->bandEnd() * k.v;
            const int storeRow = std::clamp(blockRow, held, heldEnd - 1) - held;
            for (int bx = 0; bx < k.blocksWide; ++bx) {
                const int16_t *coef = k.coef + (size_t(storeRow) * size_t(k.blocksWide) + size_t(bx)) * size_t(k.kept);
                std::memset(block, 0, sizeof block);
                for (int r = 0; r < k.size; ++r)
                    for (int c = 0; c < k.size; ++c) block[r * 8 + c] = coef[r * k.size + c];
                idct(block, k.quant, out + size_t(bx) * size_t(k.size), p.stride);
            }
        }
        return p.rows.get() + size_t(at) * p.stride * size_t(k.size) + size_t(y % k.size) * p.stride;
    }

    // Component i's samples for output row y, one per output column.
    const uint8_t *Upsampled(int i, int y) {
        const Component &k = frame_.comp[i];
        Plane &p = planes_[i];
        const int w = k.planeWidth;
        uint8_t *o = p.wide.get();
        switch (p.method) {
            case Upsample::Full:
                return SampleRow(i, y);
            case Upsample::H2V1:
            case Upsample::H2V2: {
                const uint8_t *in = SampleRow(i, y / p.vExpand);
                for (int x = 0; x < w; ++x) o[2 * x] = o[2 * x + 1] = in[x];
                return o;
            }
            case Upsample::H2V1Fancy: {
                const uint8_t *in = SampleRow(i, y);
                o[0] = in[0];
                o[1] = uint8_t((in[0] * 3 + in[1] + 2) >> 2);
                for (int x = 1; x < w - 1; ++x) {
                    const int v = in[x] * 3;
                    o[2 * x] = uint8_t((v + in[x - 1] + 1) >> 2);
                    o[2 * x + 1] = uint8_t((v + in[x + 1] + 2) >> 2);
                }
                o[2 * (w - 1)] = uint8_t((in[w - 1] * 3 + in[w - 2] + 1) >> 2);
                o[2 * (w - 1) + 1] = in[w - 1];
                return o;
            }
            case Upsample::H1V2Fancy: {
                const int row = y / 2;
                const bool upper = (y & 1) == 0;
                const uint8_t *near = SampleRow(i, row);
                const uint8_t *far = SampleRow(i, upper ? row - 1 : row + 1);
                near = SampleRow(i, row);  // the cache may have moved it
                const int bias = upper ? 1 : 2;
                for (int x = 0; x < w; ++x) o[x] = uint8_t((near[x] * 3 + far[x] + bias) >> 2);
                return o;
            }
            case Upsample::H2V2Fancy: {
                const int row = y / 2;
                const bool upper = (y & 1) == 0;
                const uint8_t *far = SampleRow(i, upper ? row - 1 : row + 1);
                const uint8_t *near = SampleRow(i, row);
                far = SampleRow(i, upper ? row - 1 : row + 1);
                int thiscol = near[0] * 3 + far[0], nextcol = near[1] * 3 + far[1], lastcol;
                o[0] = uint8_t((thiscol * 4 + 8) >> 4);
                o[1] = uint8_t((thiscol * 3 + nextcol + 7) >> 4);
                lastcol = thiscol;
                thiscol = nextcol;
                for (int x = 1; x < w - 1; ++x) {
                    nextcol = near[x + 1] * 3 + far[x + 1];
                    o[2 * x] = uint8_t((thiscol * 3 + lastcol + 8) >> 4);
                    o[2 * x + 1] = uint8_t((thiscol * 3 + nextcol + 7) >> 4);
                    lastcol = thiscol;
                    thiscol = nextcol;
                }
                o[2 * (w - 1)] = uint8_t((thiscol * 3 + lastcol + 8) >> 4);
                o[2 * (w - 1) + 1] = uint8_t((thiscol * 4 + 7) >> 4);
                return o;
            }
            case Upsample::Integral: {
                const uint8_t *in = SampleRow(i, y / p.vExpand);
                for (int x = 0; x < w; ++x)
                    for (int e = 0; e < p.hExpand; ++e) o[x * p.hExpand + e] = in[x];
                return o;
            }
        }
        return o;
    }

    void BuildColorTables() {
        constexpr int kScale = 16;
        constexpr int64_t kHalf = int64_t(1) << (kScale - 1);
        auto fix = [](double x) { return int64_t(x * (1 << kScale) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const int64_t x = i - 128;
            crR_[i] = int((fix(1.40200) * x + kHalf) >> kScale);
            cbB_[i] = int((fix(1.77200) * x + kHalf) >> kScale);
            crG_[i] = -fix(0.71414) * x;
            cbG_[i] = -fix(0.34414) * x + kHalf;
        }
    }

    static uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

    // Output row y as B, G, R, 255 (or C, M, Y, K for a CMYK file).
    void MakeRow(int y, uint8_t *out) {
        const uint8_t *c[kMaxComponents];
        // Each component's row is made in its own buffer; a full-size one
        // points into the plane's cache, which the others do not touch.
        for (int i = 0; i < frame_.count; ++i) c[i] = Upsampled(i, y);
        const int w = width_;
        switch (frame_.colorSpace) {
            case JCS_GRAYSCALE:
                for (int x = 0; x < w; ++x, out += 4) out[0] = out[1] = out[2] = c[0][x], out[3] = 255;
                break;
            case JCS_RGB:
                for (int x = 0; x < w; ++x, out += 4) {
                    out[0] = c[2][x];
                    out[1] = c[1][x];
                    out[2] = c[0][x];
                    out[3] = 255;
                }
                break;
            case JCS_YCbCr:
                for (int x = 0; x < w; ++x, out += 4) {
                    const int yy = c[0][x], cb = c[1][x], cr = c[2][x];
                    out[2] = Clamp(yy + crR_[cr]);
                    out[1] = Clamp(yy + int((cbG_[cb] + crG_[cr]) >> 16));
                    out[0] = Clamp(yy + cbB_[cb]);
                    out[3] = 255;
                }
                break;
            case JCS_CMYK:
                for (int x = 0; x < w; ++x, out += 4)
                    for (int i = 0; i < 4; ++i) out[i] = c[i][x];
                break;
            case JCS_YCCK:
                for (int x = 0; x < w; ++x, out += 4) {
                    const int yy = c[0][x], cb = c[1][x], cr = c[2][x];
                    out[0] = Clamp(255 - (yy + crR_[cr]));
                    out[1] = Clamp(255 - (yy + int((cbG_[cb] + crG_[cr]) >> 16)));
                    out[2] = Clamp(255 - (yy + cbB_[cb]));
                    out[3] = c[3][x];
                }
                break;
            default:
                break;
        }
    }

    FrameFacts frame_;
    std::unique_ptr<Decoder> decoder_;
    Plane planes_[kMaxComponents];
    int crR_[256], cbB_[256];
    int64_t crG_[256], cbG_[256];
    Surface strip_;
    int handed_ = 0, decoded_ = 0;  // rows handed out, and of them those with data behind them
    bool ended_ = false;
    int firstMissing_ = 0;
};

}  // namespace

Result OpenProgressiveJpegRows(ByteSource &src, int shrink, bool keep, std::unique_ptr<RowSource> *out) {
    if (shrink != 1 && shrink != 2 && shrink != 4 && shrink != 8) return Unsupported;
    return OpenRowsOf<ProgressiveRows>(src, out, shrink, keep);
}

Result OpenProgressiveJpegPlanes(ByteSource &src, std::unique_ptr<ProgressivePlanes> *out) {
    std::unique_ptr<ProgressiveRows> rows(new (std::nothrow) ProgressiveRows);
    if (!rows) return NoMemory;
    const Result r = rows->Open(src, 1);
    if (r != Ok) return r;
    *out = std::move(rows);
    return Ok;
}

Result DecodeProgressiveJpeg(ByteSource &src, int shrink, int maxRows, Surface *out, const JpegRect *rect,
                             bool keep) {
    if (!out) return BadHeader;
    *out = Surface{};
    if (shrink != 1 && shrink != 2 && shrink != 4 && shrink != 8) return Unsupported;
    std::unique_ptr<ProgressiveRows> rows(new (std::nothrow) ProgressiveRows);
    if (!rows) return NoMemory;
    Result r = rows->Open(src, shrink, keep);
    if (r != Ok) return r;
    // The rows [top, bottom) and columns [left, left + width) kept.
    int top = 0, bottom = maxRows > 0 ? std::min(maxRows, rows->Height()) : rows->Height();
    int left = 0, width = rows->Width();
    if (rect && rect->width > 0 && rect->height > 0 && rect->x >= 0 && rect->y >= 0 &&
        int64_t(rect->x) + rect->width <= rows->Width() && int64_t(rect->y) + rect->height <= rows->Height()) {
        top = rect->y;
        bottom = rect->y + rect->height;
        left = rect->x;
        width = rect->width;
    }
    Surface s;
    r = Surface::Allocate(width, bottom - top, PixelLayout::Opaque24, &s);
    if (r != Ok) return r;
    int at = 0;
    while (at < bottom) {
        const Surface *strip = nullptr;
        int got = 0;
        r = rows->Next(&strip, &got);
        if (r != Ok) return r;
        if (got <= 0) break;
        for (int i = 0; i < got && at < bottom; ++i, ++at)
            if (at >= top) std::memcpy(s.row(at - top), strip->row(i) + left, size_t(width) * 4);
    }
    *out = std::move(s);
    // Rows from the first with no data behind it are the missing-row grey;
    // a file cut short says so even where every row has data (one cut in a
    // later scan).
    const int decoded = std::clamp(std::min(at, rows->firstMissing()) - top, 0, bottom - top);
    return decoded < bottom - top || rows->ended() ? Result::Incomplete(decoded) : Result(Ok);
}

}  // namespace lumetta::codec
