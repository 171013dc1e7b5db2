// Metadata for the tests: EXIF blocks built entry by entry, a camera's
// block, and exiftool as the second reader of what the library writes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumetta::test {

// A TIFF-structured block built entry by entry, each directory followed
// by its values longer than four bytes.
class ExifBuilder {
  public:
    explicit ExifBuilder(bool little) : little_(little) {}

    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> value;  // in the block's byte order
        int points = -1;             // a directory's index: the value is its offset
    };
    // Directories by index; index 0 is IFD0, and next[i] links i to another.
    std::vector<std::vector<Entry>> dirs;
    std::vector<int> next;

    int Dir() {
        dirs.emplace_back();
        next.push_back(-1);
        return int(dirs.size()) - 1;
    }
    void Short(int d, uint16_t tag, uint16_t v) { dirs[d].push_back({tag, 3, 1, U16(v)}); }
    void Long(int d, uint16_t tag, uint32_t v) { dirs[d].push_back({tag, 4, 1, U32(v)}); }
    void Ascii(int d, uint16_t tag, const std::string &s) {
        std::vector<uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        dirs[d].push_back({tag, 2, uint32_t(v.size()), v});
    }
    void Bytes(int d, uint16_t tag, const std::vector<uint8_t> &v) { dirs[d].push_back({tag, 7, uint32_t(v.size()), v}); }
    void Rationals(int d, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>> &r) {
        std::vector<uint8_t> v;
        for (auto [n, q] : r) {
            auto a = U32(n), b = U32(q);
            v.insert(v.end(), a.begin(), a.end());
            v.insert(v.end(), b.begin(), b.end());
        }
        dirs[d].push_back({tag, 5, uint32_t(r.size()), v});
    }
    void Pointer(int d, uint16_t tag, int to) { dirs[d].push_back({tag, 4, 1, U32(0), to}); }

    // Each directory in index order, followed by its values longer than
    // four bytes; the tail (a preview) follows tailOwner's, with that
    // directory's JPEGInterchangeFormat entry pointing at it.
    std::vector<uint8_t> Build(const std::vector<uint8_t> &tail = {}, int tailOwner = -1) {
        std::vector<size_t> at(dirs.size());
        size_t pos = 8, tailAt = 0;
        for (size_t i = 0; i < dirs.size(); ++i) {
            at[i] = pos;
            pos += 2 + dirs[i].size() * 12 + 4;
            for (const Entry &entry : dirs[i])
                if (entry.points < 0 && entry.value.size() > 4) pos += entry.value.size();
            if (int(i) == tailOwner) {
                tailAt = pos;
                pos += tail.size();
            }
        }
        std::vector<uint8_t> out(pos);
        std::memcpy(out.data(), little_ ? "II*\0" : "MM\0*", 4);
        Put32(out, 4, 8);
        for (size_t i = 0; i < dirs.size(); ++i) {
            size_t e = at[i], data = at[i] + 2 + dirs[i].size() * 12 + 4;
            Put16(out, e, uint16_t(dirs[i].size()));
            e += 2;
            for (Entry &entry : dirs[i]) {
                Put16(out, e, entry.tag);
                Put16(out, e + 2, entry.type);
                Put32(out, e + 4, entry.count);
                if (entry.points >= 0) {
                    Put32(out, e + 8, uint32_t(at[entry.points]));
                } else if (entry.tag == 0x0201 && int(i) == tailOwner) {
                    Put32(out, e + 8, uint32_t(tailAt));
                } else if (entry.value.size() <= 4) {
                    std::memcpy(&out[e + 8], entry.value.data(), entry.value.size());
                } else {
                    Put32(out, e + 8, uint32_t(data));
                    std::memcpy(&out[data], entry.value.data(), entry.value.size());
                    data += entry.value.size();
                }
                e += 12;
            }
            Put32(out, e, next[i] >= 0 ? uint32_t(at[next[i]]) : 0);
        }
        if (!tail.empty()) std::memcpy(&out[tailAt], tail.data(), tail.size());
        return out;
    }

  private:
    bool little_;
    std::vector<uint8_t> U16(uint16_t v) const {
        return little_ ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)} : std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)};
    }
    std::vector<uint8_t> U32(uint32_t v) const {
        std::vector<uint8_t> b(4);
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (little_ ? 8 * i : 24 - 8 * i));
        return b;
    }
    void Put16(std::vector<uint8_t> &b, size_t o, uint16_t v) const {
        auto x = U16(v);
        std::memcpy(&b[o], x.data(), 2);
    }
    void Put32(std::vector<uint8_t> &b, size_t o, uint32_t v) const {
        auto x = U32(v);
        std::memcpy(&b[o], x.data(), 4);
    }
};

inline const std::vector<uint8_t> kMakerNote = {'N', 'o', 't', 'e', 0, 0, 0, 0x2A, 0x10, 0x20, 0x30, 0x40};

// A camera's block: maker, model, orientation 6, date, a maker note, GPS,
// interoperability, and a preview JPEG in IFD1. previewLast: IFD1 and its
// image end the block (as cameras write it); else the GPS directory
// follows them. The preview and the maker note take the bytes asked for.
inline std::vector<uint8_t> CameraExif(bool little, bool previewLast, size_t previewBytes = 600,
                                       size_t noteBytes = 0) {
    ExifBuilder b(little);
    const int ifd0 = b.Dir(), exif = b.Dir(), interop = b.Dir();
    const int gps = previewLast ? b.Dir() : -1;
    const int ifd1 = b.Dir();
    const int gpsAfter = previewLast ? gps : b.Dir();
    b.Ascii(ifd0, 0x010F, "Maker Corp");
    b.Ascii(ifd0, 0x0110, "Model 7");
    b.Short(ifd0, 0x0112, 6);
    b.Pointer(ifd0, 0x8769, exif);
    b.Pointer(ifd0, 0x8825, gpsAfter);
    b.next[ifd0] = ifd1;
    b.Ascii(exif, 0x9003, "2026:05:06 07:08:09");
    std::vector<uint8_t> note = kMakerNote;
    note.resize(std::max(note.size(), noteBytes), 0x77);
    b.Bytes(exif, 0x927C, note);
    b.Short(exif, 0xA002, 4000);
    b.Long(exif, 0xA003, 3000);
    b.Pointer(exif, 0xA005, interop);
    b.Ascii(interop, 0x0001, "R98");
    b.Ascii(gpsAfter, 0x0001, "N");
    b.Rationals(gpsAfter, 0x0002, {{48, 1}, {51, 1}, {2400, 100}});
    b.Long(ifd1, 0x0201, 0);
    b.Long(ifd1, 0x0202, uint32_t(previewBytes));
    std::vector<uint8_t> preview(previewBytes, 0x55);
    preview[0] = 0xFF, preview[1] = 0xD8, preview[previewBytes - 2] = 0xFF, preview[previewBytes - 1] = 0xD9;
    return b.Build(preview, ifd1);
}

// exiftool's "Group:Tag: value" lines for a file holding the bytes.
inline std::string Exiftool(const std::vector<uint8_t> &bytes, const std::string &suffix) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lumetta-metadata-" + std::to_string(getpid()) + suffix)).string();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return "cannot write " + path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::string out;
    FILE *p = popen(("exiftool -n -a -G1 -s -s -q -q '" + path + "' 2>&1").c_str(), "r");
    if (!p) return "exiftool not started";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::remove(path.c_str());
    return out;
}

// The file as exiftool rewrites it with these arguments (tag assignments);
// empty when it fails.
inline std::vector<uint8_t> ExiftoolWrites(const std::vector<uint8_t> &bytes, const std::string &arguments) {
    const std::string in =
        (std::filesystem::temp_directory_path() / ("lumetta-metadata-in-" + std::to_string(getpid()) + ".jpg")).string();
    const std::string out = in + ".out.jpg";
    FILE *f = std::fopen(in.c_str(), "wb");
    if (!f) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::remove(out.c_str());
    const int status = std::system(("exiftool -q -q " + arguments + " -o '" + out + "' '" + in + "'").c_str());
    std::vector<uint8_t> written;
    if (status == 0 && (f = std::fopen(out.c_str(), "rb"))) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) written.insert(written.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return written;
}

inline bool Has(const std::string &lines, const std::string &line) {
    return ("\n" + lines).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace lumetta::test
