// Frame tables of the animated forms of PNG and WebP, read from their chunk
// headers without decoding a pixel and without holding the file: an
// animated PNG's fcTL chunks (and whether its default image is one of the
// frames), an animated WebP's ANMF chunks. A plain file of either format
// is one frame.
#include <cstring>

#include "codecs.h"

namespace lumetta::codec {

using enum Code;

namespace {

uint32_t Be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         p[3];
}
uint32_t Le24(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// Counts one more frame of a canvas of canvasPixels (after those counted,
// or before them), with its delay in hundredths of a second; TooLarge past
// the frame limits.
Result AddFrame(FrameTable *out, uint64_t canvasPixels, uint64_t *pixels,
                int delay, bool first = false) {
  ++out->count;
  *pixels += canvasPixels;
  if (out->count > kMaxFrames || *pixels > kMaxFramePixels)
    return TooLarge;
  try {
    out->delays.insert(first ? out->delays.begin() : out->delays.end(), delay);
  } catch (...) {
    return NoMemory;
  }
  return Ok;
}

// Hundredths of a second for an fcTL delay of num / den seconds (a den of 0
// means hundredths), to the nearest.
int PngDelay(uint32_t num, uint32_t den) {
  if (den == 0)
    den = 100;
  return int((uint64_t(num) * 100 + den / 2) / den);
}

} // namespace

Result ReadPngFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
  *out = FrameTable();
  out->count = 0;
  const uint64_t canvas = uint64_t(info.width) * uint64_t(info.height);
  uint64_t pixels = 0;
  bool animated = false, seenImage = false, defaultIsFrame = false;
  uint64_t at = 8;
  // Chunks are walked to the end chunk, or to where the file ends or
  // stops making sense: the frames counted are those the file holds.
  for (;;) {
    uint8_t head[8 + 26];
    size_t got = 0;
    if (!src.ReadAt(at, 8, head, &got))
      return Io;
    if (got < 8)
      break;
    const uint32_t length = Be32(head);
    if (length > 0x7FFFFFFFu)
      break;
    const uint8_t *type = head + 4;
    if (std::memcmp(type, "IEND", 4) == 0)
      break;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      // The control chunk comes before the image data; without one the
      // file is a still picture, whatever follows.
      if (!animated)
        break;
      seenImage = true;
    } else if (std::memcmp(type, "acTL", 4) == 0 && !seenImage && length >= 8) {
      uint8_t control[8];
      if (!src.ReadAt(at + 8, 8, control, &got))
        return Io;
      if (got < 8)
        break;
      animated = true;
      out->loopCount =
          int(Be32(control + 4) > 0xFFFF ? 0xFFFF : Be32(control + 4));
    } else if (std::memcmp(type, "fcTL", 4) == 0 && animated && length >= 26) {
      uint8_t control[26];
      if (!src.ReadAt(at + 8, 26, control, &got))
        return Io;
      if (got < 26)
        break;
      if (!seenImage && out->count == 0)
        defaultIsFrame = true;
      const uint32_t num = uint32_t(control[20]) << 8 | control[21];
      const uint32_t den = uint32_t(control[22]) << 8 | control[23];
      const Result r = AddFrame(out, canvas, &pixels, PngDelay(num, den));
      if (!r.ok())
        return r;
    }
    at += 12 + uint64_t(length);
  }
  if (!animated) {
    *out = FrameTable();
    return Ok;
  }
  // A default image that is not one of the animation's frames is shown
  // first all the same (it is the picture a still reader shows).
  if (!defaultIsFrame) {
    const Result r = AddFrame(out, canvas, &pixels, 0, true);
    if (!r.ok())
      return r;
  }
  if (out->count == 0)
    out->count = 1;
  return Ok;
}

Result ReadWebpFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
  *out = FrameTable();
  uint8_t head[30];
  size_t got = 0;
  if (!src.ReadAt(0, sizeof head, head, &got))
    return Io;
  // Only the extended form with its animation flag holds frames.
  if (got < 30 || std::memcmp(head + 12, "VP8X", 4) != 0 || !(head[20] & 0x02))
    return Ok;
  out->count = 0;
  const uint64_t canvas = uint64_t(info.width) * uint64_t(info.height);
  uint64_t pixels = 0;
  for (uint64_t at = 12;;) {
    uint8_t chunk[8 + 16];
    if (!src.ReadAt(at, sizeof chunk, chunk, &got))
      return Io;
    if (got < 8)
      break;
    const uint32_t length = uint32_t(chunk[4]) | uint32_t(chunk[5]) << 8 |
                            uint32_t(chunk[6]) << 16 | uint32_t(chunk[7]) << 24;
    if (std::memcmp(chunk, "ANIM", 4) == 0 && length >= 6 && got >= 14) {
      out->loopCount = int(chunk[12]) | int(chunk[13]) << 8;
    } else if (std::memcmp(chunk, "ANMF", 4) == 0 && length >= 16 &&
               got >= 24) {
      // A frame's duration is in milliseconds.
      const Result r =
          AddFrame(out, canvas, &pixels, int((Le24(chunk + 8 + 12) + 5) / 10));
      if (!r.ok())
        return r;
    }
    at += 8 + uint64_t(length) + (length & 1);
  }
  if (out->count == 0) {
    *out = FrameTable();
  }
  return Ok;
}

} // namespace lumetta::codec
