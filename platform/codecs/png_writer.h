// Writing a PNG file a row at a time, for savers that produce the picture's
// rows as they go (the PNG codec's own encoder is built on it). The bytes go
// to a sink as they are made: two rows, the filtered candidates of one row
// and a 256 KB compression buffer are all that is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/metadata.h"

namespace lumetta::codec {

class PngRowWriter {
  public:
    // Receives the file's bytes in order; false stops the writing (a full
    // disk, no memory).
    using Sink = bool (*)(void *context, const uint8_t *data, size_t n);

    PngRowWriter();
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter &) = delete;
    PngRowWriter &operator=(const PngRowWriter &) = delete;

    // Writes the signature and the header of a width x height picture,
    // 8-bit RGBA when `alpha`, else RGB, with the resolution in pHYs and,
    // when given, the metadata's chunks (profile, EXIF, XMP, text).
    // TooLarge for a size the engine does not hold; NoMemory.
    Result Start(int width, int height, bool alpha, float dpiX, float dpiY, Sink sink, void *context,
                 const Metadata *metadata = nullptr);
    // The next row: `width` pixels 0xAARRGGBB (B, G, R, A bytes), with
    // straight alpha or, when `premultiplied`, premultiplied. Rows past the
    // height are refused.
    Result AddRow(const uint32_t *row, bool premultiplied);
    // After the last row: ends the compressed data and the file. A file
    // given fewer rows than its height is refused here.
    Result Finish();

    // A sink that appends to a std::vector<uint8_t> (the context).
    static bool AppendToVector(void *context, const uint8_t *data, size_t n);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace png {

// The codec's encodes (its table's entries): a surface, and rows pulled
// from a source, with the same bytes for the same pixels.
Result Encode(const Surface &pixels, float dpiX, float dpiY, const EncodeOptions &options,
              std::vector<uint8_t> *out);
Result EncodeRows(RowSource &rows, float dpiX, float dpiY, const EncodeOptions &options, ByteSink &out);

}  // namespace png

}  // namespace lumetta::codec
