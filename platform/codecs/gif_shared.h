// What the GIF codec's readers and writers share: the first frame as the
// blocks before its image data describe it, giflib's input and closing,
// the order of an image's rows, and the first frame's lines of indices.
#pragma once

#include <gif_lib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/metadata.h"
#include "codecs.h"
#include "declared_size.h"
#include "sequential_reader.h"

namespace lumetta::codec::gif {

inline constexpr int kGifMaxSide = 65535;

// LZW codes have at most 12 bits; the first code is one bit wider than the
// minimum code size.
inline constexpr int kLargestCodeSize = 11;
inline constexpr int kLzwTable = 4096;

// The first frame as the blocks before its image data describe it.
struct FirstFrame {
    int screenWidth = 0, screenHeight = 0;
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    bool transparentIndex = false;
    int transparent = -1;     // the transparent index, -1 for none
    int codeSize = 0;         // the image's LZW minimum code size
    uint64_t dataOffset = 0;  // file offset of its first data sub-block
    uint64_t paletteOffset = 0;  // file offset of the palette in force, 0 for none
    int paletteSize = 0;

    // The canvas: the logical screen, or the frame's extent when the screen
    // claims no size.
    int CanvasWidth() const { return screenWidth ? screenWidth : left + width; }
    int CanvasHeight() const { return screenHeight ? screenHeight : top + height; }
    bool Covers() const {
        return left == 0 && top == 0 && width >= CanvasWidth() && height >= CanvasHeight();
    }
    bool HasAlpha() const { return transparentIndex || !Covers(); }
};

// giflib decodes minimum code sizes 2 to 8; our reader takes the rest.
inline bool OwnLzw(const FirstFrame &f) { return f.codeSize < 2 || f.codeSize > 8; }

// The first frame's blocks, for a canvas the file's bytes can fill.
Result ReadClaim(ByteSource &src, FirstFrame *f);

// The first frame's blocks: from the header read's notes when it left
// some, else read from the file.
Result FirstFrameFor(ByteSource &src, const FirstFrame *noted, FirstFrame *f);

// giflib's input: a SequentialReader in gif->UserData.
int ReadFromSource(GifFileType *gif, GifByteType *out, int n);

struct GifCloser {
    void operator()(GifFileType *gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Rows of an image of `height` rows in file order (interlaced images come
// in four passes), each handed to `row(y)`, which reads and uses it; stops
// where `row` says false (the data ended, or no more rows are wanted).
template <typename Row>
void ForEachRow(int height, bool interlaced, Row row) {
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = interlaced ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = interlaced ? kStart[pass] : 0, step = interlaced ? kStep[pass] : 1;
        for (int y = start; y < height; y += step)
            if (!row(y)) return;
    }
}

class LzwReader;

// The first frame's lines of indices in file order, from giflib or, for
// the code sizes giflib refuses, from our LZW reader: the one road by which
// every decode of the first frame gets its indices. Holds one line, the
// decoder's state and a 32 KB piece of the file.
class FrameLines {
  public:
    FrameLines();
    ~FrameLines();
    Result Open(ByteSource &src, const FirstFrame &f);
    // Hands the next line, of the frame's width, to `use`: giflib's bytes
    // or our reader's 16-bit indices, as they come. False, `use` not
    // called, where the data ends or breaks, and from then on.
    template <typename Use>
    bool Next(Use use) {
        if (ended_) return false;
        ended_ = !(lzw_ ? ReadWide() : ReadBytes());
        if (ended_) return false;
        if (lzw_)
            use(static_cast<const uint16_t *>(wide_.get()));
        else
            use(static_cast<const GifPixelType *>(bytes_.get()));
        return true;
    }

  private:
    bool ReadWide();
    bool ReadBytes();

    int width_ = 0;
    bool ended_ = false;
    std::unique_ptr<SequentialReader> reader_;
    std::unique_ptr<LzwReader> lzw_;
    std::unique_ptr<GifFileType, GifCloser> gif_;
    std::unique_ptr<GifPixelType[]> bytes_;
    std::unique_ptr<uint16_t[]> wide_;
};

// Comment extensions: those of the whole file, in order (at most
// kMaxComments), and written before the first image. Any bytes are safe.
Result ReadMetadata(ByteSource &src, Metadata *out);
void CollectComments(const uint8_t *data, size_t size, std::vector<std::string> *out);
bool PutComments(GifFileType *gif, const std::vector<std::string> &comments);

// The codec's entries.
bool Probe(const uint8_t *head, size_t n);
Result ReadHeader(ByteSource &src, ImageInfo *info, FirstFrame *frame, bool *noted);
Result Decode(ByteSource &src, const FirstFrame *noted, const DecodeOptions &options, Surface *out);
Result DecodePacked(ByteSource &src, const FirstFrame *noted, PackedPicture *out);
Result OpenRows(Decoder &decoder, ByteSource &src, const FirstFrame *noted, std::unique_ptr<RowSource> *out);
Result Encode(const Surface &pixels, float, float, const EncodeOptions &, std::vector<uint8_t> *out);
Result EncodeRows(RowSource &rows, float, float, const EncodeOptions &, ByteSink &out);
Result StartAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out);
Result ReadFrames(ByteSource &src, const ImageInfo &info, FrameTable *out);
Result OpenFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out);

}  // namespace lumetta::codec::gif
