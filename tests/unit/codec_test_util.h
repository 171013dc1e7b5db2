// Helpers for the codec tests: decoding bytes the way the engine does,
// comparing pixels with a reference, and test pictures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include "codec/codec.h"
#include "engine.h"
#include "row_shrink.h"
#include "support/fixture_files.h"

namespace lumetta::codec {

// Layouts as the test messages show them.
inline std::ostream &operator<<(std::ostream &os, PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Straight: return os << "straight";
        case PixelLayout::Premultiplied: return os << "premultiplied";
        case PixelLayout::Opaque24: return os << "opaque24";
        case PixelLayout::Opaque32: return os << "opaque32";
    }
    return os << "layout " << int(layout);
}

// Results as the test messages show them: "incomplete (12 rows)".
inline std::ostream &operator<<(std::ostream &os, Code code) { return os << CodeName(code); }
inline std::ostream &operator<<(std::ostream &os, const Result &r) {
    os << CodeName(r.code());
    if (r == Code::Incomplete) os << " (" << r.rows() << " rows)";
    if (r == Code::Io && r.error() != 0) os << " (error " << r.error() << ")";
    if (r.overstated()) os << " (more than the file holds)";
    return os;
}

// The codec's encoder writing `pixels` at dpiX x dpiY, as a save does.
inline Result EncodeWith(const Codec &codec, const Surface &pixels, float dpiX, float dpiY,
                         EncodeOptions options, std::vector<uint8_t> *out) {
    options.dpiX = dpiX;
    options.dpiY = dpiY;
    return codec.Writer()->Encode(pixels, options, out);
}

// The codec's encoder writing rows as they come, at dpiX x dpiY.
inline Result EncodeRowsWith(const Codec &codec, RowSource &rows, float dpiX, float dpiY,
                             EncodeOptions options, ByteSink &out) {
    options.dpiX = dpiX;
    options.dpiY = dpiY;
    return codec.Writer()->WriteRows(rows, options, out);
}

// The decoder of `bytes` (which must outlive it), its header read as
// loading reads it; *header (when given) says how the read went, and the
// decoder is nullptr unless it went well.
inline std::unique_ptr<Decoder> OpenBytes(const Codec &codec, const std::vector<uint8_t> &bytes,
                                                 Result *header = nullptr) {
    std::unique_ptr<ByteSource> src = MemorySource(bytes.data(), bytes.size());
    std::unique_ptr<Decoder> decoder;
    const Result r = codec.Open(&src, &decoder);
    if (header) *header = r;
    return decoder;
}

}  // namespace lumetta::codec

namespace lumetta::test {

using codec::Code;
using codec::Codec;
using codec::ImageInfo;
using codec::Result;
using codec::Surface;

struct Decoded {
    bool probed = false;
    Result header = Code::Unsupported;  // until read
    Result decode = Code::Unsupported;
    ImageInfo info;
    Surface pixels;
};

// Probe, header read and decode from memory, as loading and first use do.
inline Decoded DecodeBytes(const Codec &codec, const std::vector<uint8_t> &bytes) {
    Decoded d;
    const size_t n = std::min(bytes.size(), codec::kProbeBytes);
    d.probed = codec.Probe(bytes.data(), n);
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(codec, bytes, &d.header);
    if (d.header != Code::Ok) return d;
    d.info = decoder->Info();
    d.decode = decoder->Decode(codec::DecodeOptions{}, &d.pixels);
    return d;
}

// The stored rows of `file` at 1/shrink through the decoder's row reader
// (Decoder::OpenRows), gathered into one surface.
inline Result RowsOf(const Codec &codec, const std::vector<uint8_t> &file, int shrink, Surface *out) {
    Result r;
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(codec, file, &r);
    if (r != Code::Ok) return r;
    std::unique_ptr<codec::RowSource> rows;
    r = decoder->OpenRows(shrink, &rows);
    if (r != Code::Ok) return r;
    r = Surface::Allocate(rows->Width(), rows->Height(), rows->Format(), out);
    for (int y = 0; r == Code::Ok && y < out->height;) {
        const Surface *strip = nullptr;
        int got = 0;
        r = rows->Next(&strip, &got);
        if (r == Code::Ok && got <= 0) r = Code::BadHeader;
        for (int i = 0; r == Code::Ok && i < got; ++i)
            std::memcpy(out->row(y + i), strip->row(i), size_t(out->width) * 4);
        y += got;
    }
    return r;
}

// "" when decoding `file` with a row limit of maxRows gives a surface of
// just those rows, equal to the top rows of `expected` (alpha aside); else
// what differs.
inline std::string TopRowsMatch(const Codec &codec, const std::vector<uint8_t> &file, int maxRows,
                                const Surface &expected) {
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(codec, file);
    if (!decoder) return "header read fails";
    codec::DecodeOptions options;
    options.maxRows = maxRows;
    Surface s;
    if (decoder->Decode(options, &s) != Code::Ok) return "decode fails";
    if (s.height != maxRows || s.width != expected.width) return "size " + std::to_string(s.width) + "x" + std::to_string(s.height);
    for (int y = 0; y < maxRows; ++y)
        for (int x = 0; x < s.width; ++x)
            if ((s.row(y)[x] | 0xFF000000u) != (expected.row(y)[x] | 0xFF000000u))
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

// "" when decoding `file` at 1/shrink gives what the row shrinker makes of
// the full-size decode, pixel for pixel; else what differs.
inline std::string ShrinksAsTheFullDecode(const Codec &codec, const std::vector<uint8_t> &file, int shrink) {
    std::unique_ptr<codec::Decoder> decoder = OpenBytes(codec, file);
    if (!decoder) return "header read fails";
    Surface whole, expected, shrunk;
    if (!decoder->Decode(codec::DecodeOptions{}, &whole).delivered()) return "full decode fails";
    codec::RowShrinker shrinker;
    if (shrinker.Start(whole.width, whole.height, shrink, whole.format, &expected) != Code::Ok) return "shrinker";
    for (int y = 0; y < whole.height; ++y) shrinker.Add(whole.row(y));
    shrinker.Finish();
    codec::DecodeOptions options;
    options.shrink = shrink;
    if (!decoder->Decode(options, &shrunk).delivered()) return "shrunk decode fails";
    if (shrunk.width != expected.width || shrunk.height != expected.height || shrunk.format != expected.format)
        return "size " + std::to_string(shrunk.width) + "x" + std::to_string(shrunk.height) + " format " +
               std::to_string(int(shrunk.format));
    for (int y = 0; y < shrunk.height; ++y)
        for (int x = 0; x < shrunk.width; ++x)
            if (shrunk.row(y)[x] != expected.row(y)[x])
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

// Header read and decode from a file, as loading an image does.
inline Decoded DecodeFile(const Codec &codec, const std::string &path) {
    Decoded d;
    std::unique_ptr<codec::ByteSource> src(new codec::ByteSource);
    if (src->Open(path) != Code::Ok) return d;
    d.probed = true;
    std::unique_ptr<codec::Decoder> decoder;
    d.header = codec.Open(&src, &decoder);
    if (d.header != Code::Ok) return d;
    d.info = decoder->Info();
    d.decode = decoder->Decode(codec::DecodeOptions{}, &d.pixels);
    return d;
}

// "" when the surface holds the R, G, B, A rows of `rgba` (each channel
// within `tolerance`); else where the first difference is. Fully
// transparent pixels compare by alpha only.
inline std::string CompareRgba(const Surface &s, const std::vector<uint8_t> &rgba, int width, int height,
                               int tolerance) {
    if (s.width != width || s.height != height)
        return "size " + std::to_string(s.width) + "x" + std::to_string(s.height) + " instead of " +
               std::to_string(width) + "x" + std::to_string(height);
    if (rgba.size() != size_t(width) * height * 4) return "reference has the wrong size";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t v = s.row(y)[x];
            const uint8_t *r = &rgba[(size_t(y) * width + x) * 4];
            const int got[4] = {int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255, int(v >> 24)};
            const int n = r[3] == 0 && got[3] == 0 ? 1 : 4;
            for (int c = 0; c < n; ++c) {
                const int i = n == 1 ? 3 : c;
                if (std::abs(got[i] - r[i]) > tolerance) {
                    char buf[160];
                    std::snprintf(buf, sizeof buf, "pixel (%d,%d): RGBA %d,%d,%d,%d, expected %d,%d,%d,%d", x, y,
                                  got[0], got[1], got[2], got[3], r[0], r[1], r[2], r[3]);
                    return buf;
                }
            }
        }
    }
    return "";
}

// Reads one file of a generated set, whose manifest line is
// NAME EXT WIDTH HEIGHT TOLERANCE DPI [...], and checks the probe, the
// header's size and resolution and the pixels against NAME.rgba. Returns
// the decode for the caller's own checks.
inline Decoded ExpectReadsAsReference(const Codec &codec, const std::string &dir, const std::vector<std::string> &m) {
    Decoded d;
    EXPECT_GE(m.size(), 6u);
    if (m.size() < 6) return d;
    const int w = std::stoi(m[2]), h = std::stoi(m[3]);
    d = DecodeBytes(codec, ReadBytes(dir + "/" + m[0] + "." + m[1]));
    EXPECT_TRUE(d.probed);
    EXPECT_EQ(d.header, Code::Ok);
    EXPECT_EQ(d.info.width, w);
    EXPECT_EQ(d.info.height, h);
    EXPECT_NEAR(d.info.dpiX, std::stof(m[5]), 1e-3);
    EXPECT_NEAR(d.info.dpiY, std::stof(m[5]), 1e-3);
    EXPECT_EQ(d.decode, Code::Ok);
    if (d.decode == Code::Ok) {
        EXPECT_EQ(CompareRgba(d.pixels, ReadBytes(dir + "/" + m[0] + ".rgba"), w, h, std::stoi(m[4])), "");
    }
    return d;
}

// A surface of pseudo-random colours; with alpha, a spread of alpha values
// including 0 and 255. Straight alpha; transparent pixels are 0.
inline Surface TestPicture(int width, int height, bool alpha, uint32_t seed) {
    Surface s;
    if (Surface::Allocate(width, height, alpha ? codec::PixelLayout::Straight : codec::PixelLayout::Opaque24, &s) !=
        Code::Ok)
        return s;
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            uint32_t v = state >> 8;
            uint32_t a = 255;
            if (alpha) {
                static const uint32_t kAlphas[] = {0, 1, 64, 128, 254, 255};
                a = kAlphas[(state >> 3) % 6];
            }
            s.row(y)[x] = a == 0 ? 0 : (a << 24) | (v & 0xFFFFFFu);
        }
    }
    return s;
}

// A big-endian EXIF structure (TIFF header and one directory) stating 300 x
// 150 dots per inch.
inline std::vector<uint8_t> ExifResolution() {
    std::vector<uint8_t> b = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        const uint8_t e[12] = {uint8_t(tag >> 8), uint8_t(tag), uint8_t(type >> 8), uint8_t(type), 0, 0, 0, 1,
                               uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        b.insert(b.end(), e, e + 12);
    };
    const uint32_t data = 10 + 3 * 12 + 4;
    entry(0x011A, 5, data);
    entry(0x011B, 5, data + 8);
    entry(0x0128, 3, 2u << 16);  // a SHORT sits in the first two bytes
    b.insert(b.end(), {0, 0, 0, 0});
    for (uint32_t v : {300u, 1u, 150u, 1u}) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return b;
}

// The surface as R, G, B, A rows.
inline std::vector<uint8_t> ToRgba(const Surface &s) {
    std::vector<uint8_t> out;
    out.reserve(size_t(s.width) * s.height * 4);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const uint32_t v = s.row(y)[x];
            out.insert(out.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24)});
        }
    return out;
}

// "" when the encoder writes premultiplied pixels as the straight colours
// they stand for (read back by its own decoder).
inline std::string PremultipliedWrittenStraight(const Codec &codec) {
    Surface s;
    if (Surface::Allocate(2, 1, codec::PixelLayout::Premultiplied, &s) != Code::Ok) return "no surface";
    s.row(0)[0] = codec::PremultiplyPixel(0x80FF8040u);
    s.row(0)[1] = 0xFFFFFFFFu;
    std::vector<uint8_t> file;
    if (codec.Writer()->Encode(s, codec::EncodeOptions{}, &file) != Code::Ok) return "encode failed";
    Decoded d = DecodeBytes(codec, file);
    if (d.decode != Code::Ok) return "decode failed";
    if (d.pixels.format != codec::PixelLayout::Straight) return "alpha lost";
    return CompareRgba(d.pixels, {0xFF, 0x80, 0x40, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 1, 0);
}

// "" when Pillow reads the encoded file (saved at path) as the surface.
inline std::string PillowReadsAs(const std::vector<uint8_t> &file, const std::string &path, const Surface &expected) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    int w = 0, h = 0;
    std::string error;
    const auto rgba = PillowRgba(path, &w, &h, &error);
    if (rgba.empty()) return error;
    return CompareRgba(expected, rgba, w, h, 0);
}

// Decodes `rounds` copies of the file with a few bytes changed (every
// tenth also cut short); "" when every decode that succeeded gave a surface
// of the size its header promised. Run under the sanitizers, this is where
// out-of-bounds reads show.
inline std::string SurvivesMutations(const Codec &codec, const std::vector<uint8_t> &original, int rounds,
                                     uint32_t *seed) {
    for (int round = 0; round < rounds && !original.empty(); ++round) {
        auto bytes = original;
        for (int k = 0; k < 3; ++k) {
            *seed = *seed * 1103515245u + 12345u;
            bytes[(*seed >> 8) % bytes.size()] = uint8_t(*seed >> 24);
        }
        if (round % 10 == 9) bytes.resize((*seed >> 4) % bytes.size());
        Decoded d = DecodeBytes(codec, bytes);
        if (d.decode.delivered() && (d.pixels.width != d.info.width || d.pixels.height != d.info.height))
            return "round " + std::to_string(round) + ": decoded size differs from the header's";
    }
    return "";
}

}  // namespace lumetta::test
