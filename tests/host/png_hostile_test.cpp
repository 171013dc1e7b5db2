// Small PNG files built to cost a decoder far more than they hold: sizes the
// image data can't fill, legitimate deflate bombs of a huge picture (plain
// and interlaced), decompression bombs in ancillary chunks, and a huge
// picture cut short. Every export that reads them runs in a child process
// under an address-space and a time limit, and what it cost is checked
// against the bound a host can count on: a file under 64 KB costs any call
// whose output is not the full-size picture at most 128 MB, and time in
// proportion to the pixels its data can really make (a refused file a few
// milliseconds; 256 megapixels of a legitimate bomb about 0.5 s, 2 s
// interlaced). The time ceilings here are generous, to catch blow-ups and
// not to measure; sanitizer builds, whose shadow memory is resident, check
// time only.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/lumetta_host.h"
#include "support/png_chunks.h"

using namespace lumetta::test;

namespace {

using Bytes = std::vector<uint8_t>;

// zlib data of `head` followed by zero bytes, `total` in all, made without
// holding them.
Bytes DeflatedZeros(uint64_t total, const Bytes &head = {}) {
    z_stream z{};
    deflateInit(&z, 9);
    Bytes out, zeros(1 << 16, 0);
    std::copy(head.begin(), head.end(), zeros.begin());
    uint8_t buffer[1 << 16];
    for (uint64_t left = total;;) {
        const size_t n = left < zeros.size() ? size_t(left) : zeros.size();
        left -= n;
        z.next_in = zeros.data();
        z.avail_in = uInt(n);
        if (left + n < total) std::fill(zeros.begin(), zeros.begin() + long(head.size()), 0);
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
        if (!left) break;
    }
    deflateEnd(&z);
    return out;
}

// Bytes of unfiltered image data (filter bytes included) of an image,
// interlaced or not.
uint64_t RawBytes(uint32_t w, uint32_t h, int bitsPerPixel, bool interlace) {
    auto rows = [&](uint32_t pw, uint32_t ph) {
        return pw && ph ? uint64_t(ph) * (1 + (uint64_t(pw) * bitsPerPixel + 7) / 8) : 0;
    };
    if (!interlace) return rows(w, h);
    const int x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    const int y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p)
        total += rows((w + dx[p] - 1 - x0[p]) / dx[p], (h + dy[p] - 1 - y0[p]) / dy[p]);
    return total;
}

Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, bool interlace) {
    Bytes d;
    Put32(d, w);
    Put32(d, h);
    d.insert(d.end(), {depth, colorType, 0, 0, uint8_t(interlace ? 1 : 0)});
    return d;
}

// A PNG of the given header whose image data is `idat`, cut to `keep`
// bytes of it (and no IEND) when keep is below its size.
Bytes Png(const Bytes &ihdr, const std::vector<Bytes> &before, const Bytes &idat, size_t keep = SIZE_MAX) {
    Bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    Chunk(png, "IHDR", ihdr);
    for (const Bytes &c : before) png.insert(png.end(), c.begin(), c.end());
    Chunk(png, "IDAT", idat);
    if (keep < idat.size()) {
        png.resize(png.size() - 4 - (idat.size() - keep));
        return png;
    }
    Chunk(png, "IEND", {});
    return png;
}

Bytes SmallImageData() { return DeflatedZeros(RawBytes(8, 8, 24, false)); }

// A compressed text-like chunk: keyword, NUL, then `prefix` and zlib data.
Bytes CompressedChunk(const char *type, const Bytes &prefix, uint64_t inflated, const Bytes &head = {}) {
    Bytes data = {'b', 'o', 'm', 'b', 0};
    data.insert(data.end(), prefix.begin(), prefix.end());
    const Bytes z = DeflatedZeros(inflated, head);
    data.insert(data.end(), z.begin(), z.end());
    Bytes chunk;
    Chunk(chunk, type, data);
    return chunk;
}

struct Hostile {
    const char *name;
    Bytes file;
    bool decodes;       // a picture comes out (a thumbnail is made)
    bool huge;          // its legitimate full-size output is the declared picture
};

std::vector<Hostile> Cases() {
    std::vector<Hostile> cases;
    const uint32_t side = 16000;
    // Image data of one row of 16000 x 16000 RGB where 768 MB are declared.
    cases.push_back({"16000 x 16000 RGB holding one row",
                     Png(Ihdr(side, side, 8, 2, false), {}, DeflatedZeros(RawBytes(side, 1, 24, false))), false,
                     false});
    // 60 KB of image data is a tenth of what 16000 x 16000 RGB needs at
    // deflate's greatest expansion.
    {
        Bytes z = DeflatedZeros(RawBytes(side, side, 24, false) / 8);
        cases.push_back({"16000 x 16000 RGB, 60 KB of data", Png(Ihdr(side, side, 8, 2, false), {}, z, 60000), false,
                         false});
    }
    // A real 16000 x 16000 black-and-white picture in 31 KB: legitimate.
    cases.push_back({"16000 x 16000 1-bit deflate bomb",
                     Png(Ihdr(side, side, 1, 0, false), {}, DeflatedZeros(RawBytes(side, side, 1, false))), true,
                     true});
    cases.push_back({"16000 x 16000 1-bit interlaced deflate bomb",
                     Png(Ihdr(side, side, 1, 0, true), {}, DeflatedZeros(RawBytes(side, side, 1, true))), true,
                     true});
    {
        const Bytes z = DeflatedZeros(RawBytes(side, side, 1, false));
        // Cut in half, it can no longer make its rows.
        cases.push_back({"16000 x 16000 1-bit bomb cut in half",
                         Png(Ihdr(side, side, 1, 0, false), {}, z, z.size() / 2), false, false});
    }
    // A colour profile that inflates to 16 MB, text chunks of 24 MB and 8 MB
    // when inflated, and a 20 KB eXIf of garbage.
    {
        // The profile's own header declares its 16 MB.
        Bytes iccp = CompressedChunk("iCCP", {0}, 16u << 20, {0x01, 0x00, 0x00, 0x00});
        cases.push_back({"8 x 8 with a 16 MB iCCP bomb", Png(Ihdr(8, 8, 8, 2, false), {iccp}, SmallImageData()),
                         true, false});
        Bytes ztxt = CompressedChunk("zTXt", {0}, 24u << 20);
        Bytes itxt = CompressedChunk("iTXt", {1, 0, 0, 0}, 8u << 20);
        Bytes exif;
        Chunk(exif, "eXIf", Bytes(20000, 0x4D));
        cases.push_back({"8 x 8 with zTXt, iTXt and eXIf bombs",
                         Png(Ihdr(8, 8, 8, 2, false), {ztxt, itxt, exif}, SmallImageData()), true, false});
    }
    return cases;
}

// The exports a host calls on an upload; `full` ones write the picture at
// its full size (legitimately as large as it declares).
struct Call {
    const char *name;
    bool full;
    std::function<int(const Lumetta &, const std::string &, const TempDir &)> run;
};

std::vector<Call> Calls() {
    return {
        {"GetImageInfo", false,
         [](const Lumetta &lib, const std::string &src, const TempDir &) {
             int32_t w = 0, h = 0, type = 0;
             return lib.GetImageInfo(U16(src), &w, &h, &type);
         }},
        {"CreateThumbnail", false,
         [](const Lumetta &lib, const std::string &src, const TempDir &dir) {
             return lib.CreateThumbnail(U16(src), U16(dir / "thumb.jpg"), 120, 120);
         }},
        {"ResizeImage", false,
         [](const Lumetta &lib, const std::string &src, const TempDir &dir) {
             return lib.ResizeImage(U16(src), U16(dir / "small.jpg"), 200, 200, 20);
         }},
        {"CopyImageEx", true,
         [](const Lumetta &lib, const std::string &src, const TempDir &dir) {
             return lib.CopyImageEx(U16(src), U16(dir / "copy.jpg"));
         }},
    };
}

// Resident memory of this process now: where a child's peak starts from.
long ResidentKb() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(PngHostile, SmallFilesCostWhatTheyHold) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    TempDir dir;
    for (const Hostile &c : Cases()) {
        ASSERT_LT(c.file.size(), size_t(64) << 10) << c.name;
        const std::string path = dir / "hostile.png";
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(c.file.data(), 1, c.file.size(), f);
        std::fclose(f);
        for (const Call &call : Calls()) {
            if (call.full && c.huge) continue;  // its output is the whole picture, by right
            ChildLimits limits;
            limits.addressSpaceBytes = uint64_t(1) << 30;
            limits.seconds = SanitizerBuild() ? 120 : 30;
            const long baseKb = ResidentKb();
            const ChildResult r = RunBounded([&] { return call.run(lib, path, dir); }, limits);
            const bool expected = c.decodes;
            std::printf("%-45s %-16s %5.2f s %7ld KB peak -> %s\n", c.name, call.name, r.seconds, r.peakRssKb, r.exited ? std::to_string(r.exitCode).c_str() : "killed");
            EXPECT_TRUE(r.exited) << c.name << " / " << call.name << ": killed or timed out";
            EXPECT_EQ(r.exitCode, expected ? 1 : 0) << c.name << " / " << call.name;
            if (!SanitizerBuild()) {
                EXPECT_LT(r.peakRssKb - baseKb, 128 * 1024) << c.name << " / " << call.name;
                EXPECT_LT(r.seconds, 20.0) << c.name << " / " << call.name;
            }
        }
    }
}

}  // namespace
