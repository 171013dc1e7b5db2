// Animated PNG: its frames decoded one after the other as they show, and an
// animation written from frames as they show.
//
// Each frame's image data (the default image's IDAT chunks, or a frame's
// fdAT chunks less their sequence numbers) is decoded by the PNG decoder
// itself, as a still file made of the file's header with the frame's size,
// the chunks before the image data (palette, transparency, colour) and the
// frame's data. The frame is then laid on the canvas as its control chunk
// says: replacing what is below or blended over it, and its area cleared or
// restored before the next frame where it asks.
//
// The writer encodes every frame through the PNG row writer, as 8-bit RGBA:
// the first frame whole as the default image (with the resolution), each
// further one as the rectangle in which it differs from the one before,
// replacing it (so nothing has to be disposed of).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecs.h"
#include "png_writer.h"

namespace lumetta::codec {

using enum Code;

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

void PutBe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void PutBe16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Appends a chunk: length, type, data and the CRC of type and data. The data
// may be given in two parts (a sequence number and a payload).
void PutChunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *a, size_t an, const uint8_t *b = nullptr,
              size_t bn = 0) {
    PutBe32(out, uint32_t(an + bn));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    if (an) out.insert(out.end(), a, a + an);
    if (bn) out.insert(out.end(), b, b + bn);
    PutBe32(out, uint32_t(crc32(0, out.data() + at, uInt(out.size() - at))));
}

// A frame's control chunk (a width of 0: the default image shown alone).
struct Control {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint8_t dispose = 0, blend = 0;  // 0 none / 1 background / 2 previous; 0 source / 1 over
    uint16_t delayNum = 0, delayDen = 0;
};

enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2, kBlendSource = 0, kBlendOver = 1 };

// Where a frame's compressed data lies in the file.
struct Span {
    uint64_t at;
    uint32_t length;
};

struct Frame {
    Control control;
    std::vector<Span> data;
};

// What the chunk walk learns: the header's fields, the chunks a still
// decode of a frame needs, and the frames in order (the default image
// first when it is not one of them, with no control chunk).
struct Layout {
    uint8_t header[13] = {};
    std::vector<uint8_t> before;  // chunks between the header and the image data, whole
    bool defaultIsFrame = false;
    uint32_t plays = 0;
    std::vector<Frame> frames;
};

// The chunks a still decode of a frame needs from before the image data.
bool DecodeNeeds(const uint8_t type[4]) {
    static const char *const kNeeded[] = {"PLTE", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "cICP"};
    for (const char *t : kNeeded)
        if (std::memcmp(type, t, 4) == 0) return true;
    return false;
}

// Walks the chunks to the end chunk, or to where the file ends or stops
// making sense. Unsupported for a still file (no animation control before
// its image data); TooLarge past the frame limits.
Result ReadLayout(ByteSource &src, const ImageInfo &info, Layout *out) {
    uint64_t at = 8;
    bool seenImage = false, animated = false;
    Frame *current = nullptr;
    const uint64_t canvas = uint64_t(info.width) * uint64_t(info.height);
    for (;;) {
        uint8_t head[8];
        size_t got = 0;
        if (!src.ReadAt(at, 8, head, &got)) return Io;
        if (got < 8) break;
        const uint32_t length = Be32(head);
        if (length > 0x7FFFFFFFu) break;
        const uint8_t *type = head + 4;
        const uint64_t data = at + 8;
        at += 12 + uint64_t(length);
        // What of the chunk's data the file holds (a file cut short ends
        // inside its last chunk).
        const uint32_t held = uint32_t(std::min<uint64_t>(length, src.FileSize() > data ? src.FileSize() - data : 0));
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13 || !src.ReadAt(data, 13, out->header, &got) || got < 13) return BadHeader;
        } else if (std::memcmp(type, "acTL", 4) == 0 && !seenImage && length >= 8) {
            uint8_t c[8];
            if (!src.ReadAt(data, 8, c, &got) || got < 8) break;
            animated = true;
            out->plays = Be32(c + 4);
        } else if (std::memcmp(type, "fcTL", 4) == 0 && animated && length >= 26) {
            uint8_t c[26];
            if (!src.ReadAt(data, 26, c, &got) || got < 26) break;
            if (!seenImage && out->frames.empty()) out->defaultIsFrame = true;
            if (out->frames.size() + 1 > size_t(kMaxFrames) ||
                canvas * (out->frames.size() + 1) > kMaxFramePixels)
                return TooLarge;
            out->frames.emplace_back();
            current = &out->frames.back();
            current->control = {Be32(c + 4), Be32(c + 8), Be32(c + 12), Be32(c + 16), c[24], c[25],
                                Be16(c + 20), Be16(c + 22)};
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The control chunk comes before the image data; without one
            // the file is a still picture, whatever follows.
            if (!animated) return Unsupported;
            if (!seenImage && !out->defaultIsFrame) {
                out->frames.emplace_back();  // the default image, on its own
                current = &out->frames.back();
            }
            seenImage = true;
            if (current) current->data.push_back({data, held});
        } else if (std::memcmp(type, "fdAT", 4) == 0) {
            if (current && seenImage && held > 4) current->data.push_back({data + 4, held - 4});
        } else if (!seenImage && DecodeNeeds(type) && held == length) {
            // Palette, transparency and colour chunks, as they are.
            const size_t chunk = 12 + size_t(length);
            const size_t was = out->before.size();
            out->before.resize(was + chunk);
            if (!src.ReadAt(at - chunk, chunk, out->before.data() + was, &got) || got < chunk) return BadHeader;
        }
    }
    if (!animated) return Unsupported;
    // A default image shown alone counts among the frames too.
    if (!out->defaultIsFrame && (out->frames.size() > size_t(kMaxFrames) ||
                                 canvas * out->frames.size() > kMaxFramePixels))
        return TooLarge;
    if (out->frames.empty()) return Unsupported;
    return Ok;
}

// A frame as a still PNG in memory: the file's header with the frame's size,
// the chunks before the image data, the frame's data as IDAT chunks.
Result StillOf(ByteSource &src, const Layout &l, const Frame &f, std::vector<uint8_t> *out) {
    out->assign(kSignature, kSignature + 8);
    uint8_t header[13];
    std::memcpy(header, l.header, 13);
    if (!f.data.empty() && f.control.width) {
        for (int i = 0; i < 4; ++i) {
            header[i] = uint8_t(f.control.width >> (24 - 8 * i));
            header[4 + i] = uint8_t(f.control.height >> (24 - 8 * i));
        }
    }
    PutChunk(*out, "IHDR", header, 13);
    out->insert(out->end(), l.before.begin(), l.before.end());
    std::vector<uint8_t> data;
    for (const Span &s : f.data) {
        data.resize(s.length);
        size_t got = 0;
        if (!src.ReadAt(s.at, s.length, data.data(), &got)) return Io;
        data.resize(got);
        PutChunk(*out, "IDAT", data.data(), data.size());
        if (got < s.length) break;
    }
    PutChunk(*out, "IEND", nullptr, 0);
    return Ok;
}

uint32_t Straight(const Surface &s, int x, int y) {
    const uint32_t v = s.row(y)[x];
    if (s.opaque_format()) return v | 0xFF000000u;
    return s.format == PixelLayout::Premultiplied ? UnpremultiplyPixel(v) : v;
}

// Straight-alpha source over destination.
uint32_t Over(uint32_t s, uint32_t d) {
    const uint32_t sa = s >> 24;
    if (sa == 255) return s;
    if (sa == 0) return d;
    const uint32_t da = d >> 24;
    const uint32_t oa = sa * 255 + da * (255 - sa);  // alpha x 255
    uint32_t out = ((oa + 127) / 255) << 24;
    for (int sh = 0; sh < 24; sh += 8) {
        const uint32_t sc = (s >> sh) & 255, dc = (d >> sh) & 255;
        const uint32_t c = (sc * sa * 255 + dc * da * (255 - sa) + oa / 2) / oa;
        out |= std::min<uint32_t>(c, 255) << sh;
    }
    return out;
}

class ApngFrames final : public FrameCursor {
  public:
    ApngFrames(ByteSource &src, const ImageInfo &info) : src_(src), info_(info) {}

    Result Open() {
        if (info_.orientation != 1) return Unsupported;  // frames are not turned upright here
        try {
            const Result r = ReadLayout(src_, info_, &layout_);
            if (!r.ok()) return r;
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
        // Every frame lies on the canvas; a default image that is a frame
        // covers it, as a still decode shows it.
        const uint32_t w = uint32_t(info_.width), h = uint32_t(info_.height);
        firstControlled_ = layout_.defaultIsFrame ? 0 : 1;
        for (size_t k = firstControlled_; k < layout_.frames.size(); ++k) {
            const Control &c = layout_.frames[k].control;
            if (c.width == 0 || c.height == 0 || c.width > w || c.height > h || c.x > w - c.width ||
                c.y > h - c.height || c.dispose > 2 || c.blend > 1)
                return BadHeader;
        }
        const Control &first = layout_.frames.front().control;
        if (layout_.defaultIsFrame && (first.width != w || first.height != h || first.x || first.y)) return BadHeader;
        return Surface::Allocate(info_.width, info_.height, PixelLayout::Straight, &canvas_);
    }

    int Index() const override { return index_; }

    Result Next(Surface *out) override {
        const size_t k = size_t(index_ + 1);
        if (k >= layout_.frames.size()) return BadHeader;
        try {
            return Step(layout_.frames[k], k, out);
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
    }

  private:
    Result Step(const Frame &f, size_t k, Surface *out) {
        // What the frame before asked to leave behind it.
        if (k > 0) {
            const Control &p = layout_.frames[k - 1].control;
            if (!p.width || p.dispose == kDisposeBackground || (p.dispose == kDisposePrevious && k - 1 == firstControlled_)) {
                Clear(p);
            } else if (p.dispose == kDisposePrevious) {
                Restore(p);
            }
        }
        Control c = f.control;
        if (!c.width) c = {uint32_t(info_.width), uint32_t(info_.height), 0, 0, kDisposeBackground, kBlendSource};
        if (c.dispose == kDisposePrevious) Save(c);
        std::vector<uint8_t> still;
        Result r = StillOf(src_, layout_, f, &still);
        if (!r.ok()) return r;
        std::unique_ptr<ByteSource> frameSource = MemorySource(still.data(), still.size());
        if (!frameSource) return NoMemory;
        std::unique_ptr<Decoder> frame;
        r = kPngCodec.Open(&frameSource, &frame);
        if (!r.ok()) return r;
        Surface pixels;
        r = frame->Decode(DecodeOptions{}, &pixels);
        if (!r.delivered()) return r;
        if (pixels.width != int(c.width) || pixels.height != int(c.height)) return BadHeader;
        for (int y = 0; y < pixels.height; ++y) {
            uint32_t *row = canvas_.row(int(c.y) + y) + c.x;
            for (int x = 0; x < pixels.width; ++x) {
                const uint32_t v = Straight(pixels, x, y);
                row[x] = c.blend == kBlendOver ? Over(v, row[x]) : v;
            }
        }
        r = Surface::AllocateUnset(canvas_.width, canvas_.height, PixelLayout::Straight, out);
        if (!r.ok()) return r;
        for (int y = 0; y < canvas_.height; ++y) std::memcpy(out->row(y), canvas_.row(y), size_t(canvas_.width) * 4);
        index_ = int(k);
        return Ok;
    }

    void Clear(const Control &c) {
        const Control whole{uint32_t(canvas_.width), uint32_t(canvas_.height), 0, 0, 0, 0};
        const Control &a = c.width ? c : whole;
        for (uint32_t y = 0; y < a.height; ++y) std::fill_n(canvas_.row(int(a.y + y)) + a.x, a.width, 0u);
    }
    void Save(const Control &c) {
        saved_.resize(size_t(c.width) * c.height);
        for (uint32_t y = 0; y < c.height; ++y)
            std::memcpy(saved_.data() + size_t(y) * c.width, canvas_.row(int(c.y + y)) + c.x, size_t(c.width) * 4);
    }
    void Restore(const Control &c) {
        if (saved_.size() != size_t(c.width) * c.height) return Clear(c);
        for (uint32_t y = 0; y < c.height; ++y)
            std::memcpy(canvas_.row(int(c.y + y)) + c.x, saved_.data() + size_t(y) * c.width, size_t(c.width) * 4);
    }

    ByteSource &src_;
    const ImageInfo info_;
    Layout layout_;
    Surface canvas_;
    std::vector<uint32_t> saved_;
    size_t firstControlled_ = 0;  // the first frame with a control chunk
    int index_ = -1;
};

// The chunks of a PNG the row writer made: its header and resolution, and
// its image data joined.
struct Encoded {
    std::vector<uint8_t> header;  // IHDR's data
    std::vector<uint8_t> extra;   // whole chunks between the header and the data
    std::vector<uint8_t> data;
};

Result Split(const std::vector<uint8_t> &png, Encoded *out) {
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = Be32(png.data() + at);
        if (at + 12 + length > png.size()) return BadHeader;
        const uint8_t *type = png.data() + at + 4, *data = type + 4;
        if (std::memcmp(type, "IHDR", 4) == 0)
            out->header.assign(data, data + length);
        else if (std::memcmp(type, "IDAT", 4) == 0)
            out->data.insert(out->data.end(), data, data + length);
        else if (std::memcmp(type, "IEND", 4) != 0)
            out->extra.insert(out->extra.end(), png.begin() + long(at), png.begin() + long(at + 12 + length));
        at += 12 + length;
    }
    return out->header.size() == 13 ? Result(Ok) : Result(BadHeader);
}

class ApngWriter final : public AnimationWriter {
  public:
    explicit ApngWriter(int loopCount) : plays_(loopCount < 0 ? 1u : uint32_t(loopCount)) {}

    Result Add(const Surface &frame, int delay) override {
        try {
            return AddFrame(frame, delay);
        } catch (const std::bad_alloc &) {
            return NoMemory;
        }
    }

    void SetResolution(float dpiX, float dpiY) override {
        dpiX_ = dpiX;
        dpiY_ = dpiY;
    }

    Result Finish(std::vector<uint8_t> *out) override {
        if (frames_ == 0) return BadHeader;
        try {
            out->assign(kSignature, kSignature + 8);
            PutChunk(*out, "IHDR", first_.header.data(), first_.header.size());
            uint8_t control[8];
            for (int i = 0; i < 4; ++i) {
                control[i] = uint8_t(uint32_t(frames_) >> (24 - 8 * i));
                control[4 + i] = uint8_t(plays_ >> (24 - 8 * i));
            }
            PutChunk(*out, "acTL", control, 8);
            out->insert(out->end(), first_.extra.begin(), first_.extra.end());
            out->insert(out->end(), body_.begin(), body_.end());
            PutChunk(*out, "IEND", nullptr, 0);
        } catch (const std::bad_alloc &) {
            out->clear();
            return NoMemory;
        }
        return Ok;
    }

  private:
    Result AddFrame(const Surface &frame, int delay) {
        const int w = frame.width, h = frame.height;
        if (frames_ > 0 && (w != width_ || h != height_)) return BadHeader;
        std::vector<uint32_t> pixels(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(y) * size_t(w) + size_t(x)] = Straight(frame, x, y);
        // The rectangle in which this frame differs from the one before
        // (the whole of the first; one pixel when nothing changed).
        int x0 = 0, y0 = 0, x1 = w, y1 = h;
        if (frames_ > 0) {
            x0 = w, y0 = h, x1 = 0, y1 = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (pixels[size_t(y) * size_t(w) + size_t(x)] != previous_[size_t(y) * size_t(w) + size_t(x)]) {
                        x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
                        y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
                    }
            if (x0 >= x1) x0 = 0, y0 = 0, x1 = 1, y1 = 1;
        }
        std::vector<uint8_t> png;
        PngRowWriter writer;
        Result r = writer.Start(x1 - x0, y1 - y0, true, dpiX_, dpiY_, PngRowWriter::AppendToVector, &png);
        for (int y = y0; r.ok() && y < y1; ++y) r = writer.AddRow(pixels.data() + size_t(y) * size_t(w) + x0, false);
        if (r.ok()) r = writer.Finish();
        if (!r.ok()) return r;
        Encoded e;
        r = Split(png, &e);
        if (!r.ok()) return r;
        // The frame's control chunk, then its data: the default image's
        // IDAT for the first, fdAT chunks after it.
        std::vector<uint8_t> control;
        PutBe32(control, sequence_++);
        PutBe32(control, uint32_t(x1 - x0));
        PutBe32(control, uint32_t(y1 - y0));
        PutBe32(control, uint32_t(x0));
        PutBe32(control, uint32_t(y0));
        PutBe16(control, uint16_t(std::clamp(delay, 0, 0xFFFF)));
        PutBe16(control, 100);
        control.push_back(kDisposeNone);
        control.push_back(kBlendSource);
        PutChunk(body_, "fcTL", control.data(), control.size());
        constexpr size_t kChunk = size_t(1) << 20;
        size_t at = 0;
        do {
            const size_t n = std::min(kChunk, e.data.size() - at);
            if (frames_ == 0) {
                PutChunk(body_, "IDAT", e.data.data() + at, n);
            } else {
                uint8_t seq[4];
                for (int i = 0; i < 4; ++i) seq[i] = uint8_t(sequence_ >> (24 - 8 * i));
                ++sequence_;
                PutChunk(body_, "fdAT", seq, 4, e.data.data() + at, n);
            }
            at += n;
        } while (at < e.data.size());
        if (frames_ == 0) {
            first_ = std::move(e);
            width_ = w, height_ = h;
        }
        previous_ = std::move(pixels);
        ++frames_;
        return Ok;
    }

    uint32_t plays_;
    float dpiX_ = 96.0f, dpiY_ = 96.0f;
    int frames_ = 0, width_ = 0, height_ = 0;
    uint32_t sequence_ = 0;
    Encoded first_;
    std::vector<uint8_t> body_;
    std::vector<uint32_t> previous_;
};

// Hundredths of a second for a delay of num / den seconds (a den of 0 means
// hundredths), to the nearest.
int Hundredths(uint32_t num, uint32_t den) {
    if (den == 0) den = 100;
    return int((uint64_t(num) * 100 + den / 2) / den);
}

}  // namespace

Result ReadPngFrames(ByteSource &src, const ImageInfo &info, FrameTable *out) {
    *out = FrameTable();
    Layout l;
    Result r;
    try {
        r = ReadLayout(src, info, &l);
        if (r == Unsupported) return Ok;  // a still picture: one frame
        if (!r.ok()) return r;
        out->count = int(l.frames.size());
        out->loopCount = int(std::min<uint32_t>(l.plays, 0xFFFF));
        for (const Frame &f : l.frames) out->delays.push_back(Hundredths(f.control.delayNum, f.control.delayDen));
    } catch (const std::bad_alloc &) {
        return NoMemory;
    }
    return Ok;
}

Result OpenPngFrames(ByteSource &src, const ImageInfo &info, std::unique_ptr<FrameCursor> *out) {
    std::unique_ptr<ApngFrames> frames(new (std::nothrow) ApngFrames(src, info));
    if (!frames) return NoMemory;
    const Result r = frames->Open();
    if (!r.ok()) return r;
    *out = std::move(frames);
    return Ok;
}

Result StartPngAnimation(int loopCount, std::unique_ptr<AnimationWriter> *out) {
    out->reset(new (std::nothrow) ApngWriter(loopCount));
    return *out ? Result(Ok) : Result(NoMemory);
}

}  // namespace lumetta::codec
