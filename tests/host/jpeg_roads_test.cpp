// One answer per JPEG file on every road: each file below goes through
// every export (the header read, the scaled and the full-size pixel decode,
// the region decode, the row streams, the planes and the exact turn) and
// must get the same result from all of them, with the same picture: the
// missing-row grey where the file's data is missing, the picture within the
// scan budget where a file has more scans than its budget. Each call runs
// in a child process under an address-space limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_child.h"
#include "support/files.h"
#include "support/jpeg_writer.h"
#include "support/lumetta_host.h"
#include "support/pictures.h"

namespace lumetta::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A grey picture: 190 and 60 in squares of 64 pixels, or `flat` throughout.
Bytes Grey(int w, int h, int flat, const JpegWriteOptions &options) {
    std::vector<uint8_t> row(static_cast<size_t>(w));
    return WriteJpegRows(
        w, h, 1,
        [&](int y) {
            for (int x = 0; x < w; ++x) row[size_t(x)] = uint8_t(flat ? flat : ((x / 64 + y / 64) & 1) ? 60 : 190);
            return row.data();
        },
        [&] {
            JpegWriteOptions o = options;
            o.in = o.file = JCS_GRAYSCALE;
            o.adobe = false;
            o.quality = 90;
            return o;
        }());
}

struct Segment {
    uint8_t marker;
    size_t begin, end;  // a scan's end is past its coded data
};

// The file's marker segments after its start-of-image marker, up to its end.
std::vector<Segment> Segments(const Bytes &f) {
    std::vector<Segment> out;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xD9) {
        size_t end = at + 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        if (f[at + 1] == 0xDA)
            while (end + 1 < f.size() && !(f[end] == 0xFF && f[end + 1] != 0 && (f[end + 1] & 0xF8) != 0xD0)) ++end;
        out.push_back({f[at + 1], at, end});
        at = end;
    }
    return out;
}

Bytes Part(const Bytes &f, size_t begin, size_t end) { return Bytes(f.begin() + long(begin), f.begin() + long(end)); }

void Append(Bytes &to, const Bytes &what, int times = 1) {
    for (int i = 0; i < times; ++i) to.insert(to.end(), what.begin(), what.end());
}

const Bytes kEndOfImage = {0xFF, 0xD9};

// A progressive 1024 x 1024 grey picture (its DC, then all its AC), then
// 1100 valid scans that change nothing (an AC scan whose one end-of-band
// run covers all 16384 blocks: 12 bytes each), then a DC scan that makes
// the picture flat 200 with the squares' edges. The scan budget (2^24
// blocks for a file this small) ends before that last scan, so every road
// shows the squares.
Bytes ManyEmptyScans() {
    const std::vector<jpeg_scan_info> script = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
    JpegWriteOptions o;
    o.scans = &script;
    const Bytes squares = Grey(1024, 1024, 0, o), flat = Grey(1024, 1024, 200, o);
    const std::vector<Segment> a = Segments(squares), b = Segments(flat);
    Bytes f = Part(squares, 0, a.back().end);
    // AC table 1: the one code 0 for an end-of-band run of 2^14 + 14 bits.
    Append(f, {0xFF, 0xC4, 0x00, 0x14, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0});
    const uint8_t id = squares[a.back().begin + 5];
    Append(f, {0xFF, 0xDA, 0x00, 0x08, 0x01, id, 0x01, 1, 63, 0x00, 0x00, 0x01}, 1100);
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i].marker == 0xDA) {  // the flat picture's DC scan, with the tables before it
            size_t from = i;
            while (from > 0 && b[from - 1].marker == 0xC4) --from;
            Append(f, Part(flat, b[from].begin, b[i].end));
            break;
        }
    Append(f, kEndOfImage);
    return f;
}

// 512 x 512 flat 220 with a restart marker after every block, cut short at
// 40% of its bytes: thousands of resynchronisations after the cut.
Bytes CutWithRestarts() {
    JpegWriteOptions o;
    o.restartInterval = 1;
    Bytes f = Grey(512, 512, 220, o);
    f.resize(f.size() * 2 / 5);
    return f;
}

// 128 x 128 colour whose first scan holds no coded data at all.
Bytes ScanWithoutData() {
    JpegWriteOptions o;
    o.fullChroma = false;
    const std::vector<uint8_t> row(128 * 3, 200);
    const Bytes full = WriteJpegRows(128, 128, 3, [&](int) { return row.data(); }, o);
    for (const Segment &s : Segments(full))
        if (s.marker == 0xDA) {
            Bytes f = Part(full, 0, s.begin + 2 + (size_t(full[s.begin + 2]) << 8 | full[s.begin + 3]));
            Append(f, kEndOfImage);
            return f;
        }
    return {};
}

// 4:2:0 colour whose frame then claims luma at 3 x 2 and one chroma
// component at 2 x 1: a ratio of 3 to 2 across, which the upsampler has no
// way to make.
Bytes FractionalSampling() {
    JpegWriteOptions o;
    o.fullChroma = false;
    const std::vector<uint8_t> row(256 * 3, 90);
    Bytes f = WriteJpegRows(256, 64, 3, [&](int) { return row.data(); }, o);
    for (const Segment &s : Segments(f))
        if (s.marker == 0xC0) {
            f[s.begin + 11] = 0x32;
            f[s.begin + 14] = 0x21;
        }
    return f;
}

// A progressive 256 x 256 flat 220 whose last scan (an AC refinement) comes
// 20 times: each repeat refines all 63 coefficients out of order, which
// libjpeg warns about.
Bytes BogusProgression() {
    JpegWriteOptions o;
    o.progressive = true;
    const Bytes p = Grey(256, 256, 220, o);
    const std::vector<Segment> s = Segments(p);
    size_t from = s.size() - 1;
    while (from > 0 && s[from - 1].marker == 0xC4) --from;
    Bytes f = Part(p, 0, s.back().end);
    Append(f, Part(p, s[from].begin, s.back().end), 19);
    Append(f, kEndOfImage);
    return f;
}

// Where a progressive file is cut short.
enum class Cut { FirstScan, LaterScan, LaterScanHeader };

// A progressive 512 x 512 of squares (libjpeg's script: DC first) cut
// halfway through the coded data of its first scan or of the later scan
// that has the most, or inside the header of its last scan.
Bytes ProgressiveCut(Cut where) {
    JpegWriteOptions o;
    o.progressive = true;
    Bytes f = Grey(512, 512, 0, o);
    std::vector<Segment> scans;
    for (const Segment &s : Segments(f))
        if (s.marker == 0xDA) scans.push_back(s);
    auto data = [&](const Segment &s) { return s.begin + 2 + (size_t(f[s.begin + 2]) << 8 | f[s.begin + 3]); };
    if (where == Cut::LaterScanHeader) {
        f.resize(scans.back().begin + 6);
        return f;
    }
    Segment s = scans.front();
    if (where == Cut::LaterScan)
        for (size_t i = 1; i < scans.size(); ++i)
            if (i == 1 || scans[i].end - data(scans[i]) > s.end - data(s)) s = scans[i];
    f.resize((data(s) + s.end) / 2);
    return f;
}

// Mean of a row's grey level, and whether the whole row is the missing-row
// grey (within what a JPEG save of it changes).
double RowMean(const Picture &p, int y) {
    double sum = 0;
    for (int x = 0; x < p.width; ++x) sum += double((p.at(x, y) >> 8) & 255);
    return sum / p.width;
}

bool RowMissing(const Picture &p, int y) {
    for (int x = 0; x < p.width; ++x)
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((p.at(x, y) >> shift) & 255) - 128) > 2) return false;
    return true;
}

double Mean(const Picture &p) {
    double sum = 0;
    for (int y = 0; y < p.height; ++y) sum += RowMean(p, y);
    return sum / p.height;
}

struct Road {
    const char *name;
    std::function<Bytes()> make;
    int answer;                                   // every export's result
    int regionY;                                  // ReadImage's region: 64 x 64 at (16, regionY)
    std::function<bool(const Picture &)> looks;   // what every output shows
    std::function<bool(const Picture &)> region;  // ... and the region
};

constexpr uint64_t kAddressSpace = uint64_t(2) << 30;
constexpr double kCeilingSeconds = 20.0;  // catches a hang, not a benchmark
constexpr long kPeakLimitKb = 128 * 1024;  // the bound for every call on these small files

TEST(JpegRoads, EveryExportGivesOneAnswerAndOnePicture) {
    const Lumetta &lib = Library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    auto allMissing = [](const Picture &p) {
        for (int y = 0; y < p.height; ++y)
            if (!RowMissing(p, y)) return false;
        return true;
    };
    // The top of a flat 220 picture, the missing-row grey at its bottom.
    auto topOnly = [](const Picture &p) { return RowMean(p, 0) > 200 && RowMissing(p, p.height - 1); };
    auto flat220 = [](const Picture &p) {
        return std::abs(RowMean(p, 0) - 220) < 12 && std::abs(RowMean(p, p.height - 1) - 220) < 12;
    };
    // The squares in a whole picture (their rows' mean is 125); above the
    // missing-row grey.
    auto squares = [](const Picture &p) {
        return std::abs(RowMean(p, 0) - 125) < 15 && std::abs(RowMean(p, p.height - 1) - 125) < 15 &&
               !RowMissing(p, p.height - 1);
    };
    auto noneMissing = [](const Picture &p) { return !RowMissing(p, 0) && !RowMissing(p, p.height - 1); };
    auto squaresOnTop = [](const Picture &p) { return std::abs(RowMean(p, 0) - 125) < 15 && RowMissing(p, p.height - 1); };
    const Road roads[] = {
        // Squares (mean 125) within the budget; the last scan would make it 200.
        {"many empty scans past the budget", ManyEmptyScans, 1, 16,
         [](const Picture &p) { return Mean(p) < 150; }, [](const Picture &p) { return Mean(p) < 150; }},
        {"cut short, a restart marker after every block", CutWithRestarts, 1, 400, topOnly, allMissing},
        {"first scan without data", ScanWithoutData, 1, 0, allMissing, allMissing},
        {"sampling the upsampler can't make", FractionalSampling, 0, 0, nullptr, nullptr},
        {"bogus progression", BogusProgression, 1, 100, flat220, flat220},
        // Cut after the first scan, every row has its DC: all of them are
        // there, only coarser.
        {"progressive, cut in a later scan", [] { return ProgressiveCut(Cut::LaterScan); }, 1, 400, squares, noneMissing},
        {"progressive, cut in its last scan's header", [] { return ProgressiveCut(Cut::LaterScanHeader); }, 1, 400,
         squares, noneMissing},
        {"progressive, cut in its first scan", [] { return ProgressiveCut(Cut::FirstScan); }, 1, 400, squaresOnTop,
         allMissing},
    };
    TempDir dir;
    const std::string src = dir / "src.jpg";
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        const Bytes file = road.make();
        ASSERT_GT(file.size(), 100u);
        WriteBytes(src, std::string(file.begin(), file.end()));
        int32_t width = 0, height = 0, resolution = 0;
        const int info = lib.GetImageInfo(U16(src), &width, &height, &resolution);
        EXPECT_EQ(info, road.answer) << "GetImageInfo";
        struct Call {
            const char *name;
            std::string output;
            std::function<int()> run;
        };
        const std::string turned = dir / "turned.jpg", base = dir / "base.png";
        const Call calls[] = {
            {"CreateThumbnail 120", dir / "t120.png", [&] { return lib.CreateThumbnail(U16(src), U16(dir / "t120.png"), 120, 120); }},
            {"CreateThumbnail 1600", dir / "t1600.png", [&] { return lib.CreateThumbnail(U16(src), U16(dir / "t1600.png"), 1600, 1600); }},
            {"ResizeImage", dir / "resized.png", [&] { return lib.ResizeImage(U16(src), U16(dir / "resized.png"), 300, 300, -1); }},
            {"ReadImage", dir / "region.png",
             [&] { return lib.ReadImage(U16(src), U16(dir / "region.png"), 16, road.regionY, 64, 64); }},
            {"CopyImageEx to .jpg", dir / "copy.jpg", [&] { return lib.CopyImageEx(U16(src), U16(dir / "copy.jpg")); }},
            {"CopyImageEx to .png", dir / "copy.png", [&] { return lib.CopyImageEx(U16(src), U16(dir / "copy.png")); }},
            // A mirror keeps the rows where they are; the file's blocks are
            // whole, so it may be turned on its coefficients.
            {"RotateImage", turned,
             [&] {
                 WriteBytes(turned, std::string(file.begin(), file.end()));
                 return lib.RotateImage(U16(turned), 4);
             }},
            {"WriteImage", base,
             [&] {
                 if (!lib.CreateImage(U16(base), width > 0 ? width : 64, height > 0 ? height : 64)) return -1;
                 return lib.WriteImage(U16(base), U16(src), 0, 0, 0);
             }},
        };
        for (const Call &call : calls) {
            SCOPED_TRACE(call.name);
            std::remove(call.output.c_str());
            const ChildResult r = RunBounded([&] { return call.run(); }, {kAddressSpace, kCeilingSeconds});
            ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timedOut ? ", timed out" : "");
            EXPECT_EQ(r.exitCode, road.answer);
            if (!SanitizerBuild()) {
                EXPECT_LE(r.peakRssKb, kPeakLimitKb);  // shadow memory inflates it under the sanitizers
            }
            if (road.answer != 1 || r.exitCode != 1) continue;
            const std::optional<Picture> out = ReadPicture(call.output);
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE((std::string(call.name) == "ReadImage" ? road.region : road.looks)(*out));
        }
    }
}

}  // namespace
}  // namespace lumetta::test
