// libFuzzer entry point for one exported function, chosen at build time by
// LUMETTA_FUZZ_EXPORT (its name in lumetta.h). The input is what a host
// hands the library: its bytes, less the last kArgBytes, become the source
// file (for WriteImage split into the base image and the overlay; for
// GetImageInfo also read by the diagnosis, which must agree) in a
// directory of this process's own, and those last bytes choose the other
// arguments. After each call nothing may be left but the files the call
// promises, and what a call reports as written must read back as an image.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lumetta.h"

#ifndef LUMETTA_FUZZ_EXPORT
#error "LUMETTA_FUZZ_EXPORT names the exported function to fuzz"
#endif

namespace {

// The trailing argument bytes: sizes, offsets, a code or quality, the
// source's and the target's extension, and WriteImage's split point.
constexpr size_t kArgBytes = 8;

// Sources that declare more pixels than this are only header-read: an
// image's size costs time in proportion, and the size limits have their own
// tests (a small file can claim any size).
constexpr int64_t kMaxFuzzPixels = int64_t(256) * 256;

// Boxes of CreateThumbnail and ResizeImage keep within this (and take 0 and
// negative sides too): their outputs are re-encoded, GIF through a palette
// search whose cost grows with the pixels.
constexpr int kMaxBox = 48;

// Extensions for the source and the target: every format the library writes,
// its alternate spellings, a format it only reads and names that choose no
// encoder.
const char *const kExtensions[] = {".jpg", ".png", ".gif", ".bmp", ".tif", ".jpeg", ".JPE", ".webp", ".txt", "", ".avif", ".jxl"};
constexpr size_t kExtensionCount = sizeof(kExtensions) / sizeof(kExtensions[0]);

// Captcha texts are cut to this many units: longer ones only cost time.
constexpr size_t kMaxCaptchaText = 16;

const char *const kFonts[] = {"DejaVu Sans", "", "No Such Font", "DejaVu Serif"};

enum class Export { Info, Thumbnail, Rotate, Resize, Copy, Write, Read, Create, Captcha };

Export Target() {
    static const Export which = [] {
        const struct {
            const char *name;
            Export id;
        } table[] = {{"GetImageInfo", Export::Info},  {"CreateThumbnail", Export::Thumbnail},
                     {"RotateImage", Export::Rotate}, {"ResizeImage", Export::Resize},
                     {"CopyImageEx", Export::Copy},   {"WriteImage", Export::Write},
                     {"ReadImage", Export::Read},     {"CreateImage", Export::Create},
                     {"GetCaptchaImage", Export::Captcha}};
        for (const auto &row : table)
            if (std::strcmp(row.name, LUMETTA_FUZZ_EXPORT) == 0) return row.id;
        std::fprintf(stderr, "no export named %s\n", LUMETTA_FUZZ_EXPORT);
        std::abort();
    }();
    return which;
}

// ASCII paths only, which is all this file makes.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

const std::string &WorkDir() {
    // Kept to the end of the process, for the handler that removes it.
    static const std::string &dir = *new std::string([] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumetta-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(WorkDir(), ec);
        });
        return pattern;
    }());
    return dir;
}

void Clear(const std::string &dir) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry, ec);
}

void Write(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

[[noreturn]] void Fail(const char *what, const std::string &path) {
    std::fprintf(stderr, "%s: %s: %s\n", LUMETTA_FUZZ_EXPORT, what, path.c_str());
    std::abort();
}

// True when the file's header declares a size small enough to work on.
bool Small(const std::string &path) {
    int32_t w = 0, h = 0, dpi = 0;
    if (!GetImageInfo(U16(path).c_str(), &w, &h, &dpi)) return true;  // refused before any decoding
    return w > 0 && h > 0 && int64_t(w) * h <= kMaxFuzzPixels;
}

// What a call leaves behind: a target it reports as written is an image;
// one it reports as not written was never there (each run starts with an
// empty directory and new targets); no temporary file stays.
void CheckLeftovers(const std::string &dir, const std::string &target, int32_t result, bool inPlace) {
    if (!target.empty()) {
        struct stat st {};
        const bool present = ::stat(target.c_str(), &st) == 0;
        if (result == 1) {
            int32_t w = 0, h = 0, dpi = 0;
            if (!present || !S_ISREG(st.st_mode)) Fail("reported as written but missing", target);
            if (!GetImageInfo(U16(target).c_str(), &w, &h, &dpi) || w <= 0 || h <= 0)
                Fail("reported as written but not an image", target);
        } else if (present && !inPlace) {
            Fail("not written but left behind", target);
        }
    }
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".~") != std::string::npos) Fail("temporary file left", entry.path().string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t arg[kArgBytes] = {};
    const size_t body = size > kArgBytes ? size - kArgBytes : 0;
    std::memcpy(arg, data + body, size - body);

    const int8_t a = int8_t(arg[0]), b = int8_t(arg[1]), c = int8_t(arg[2]), d = int8_t(arg[3]);
    const int8_t code = int8_t(arg[4]);
    const std::string sourceExt = kExtensions[(arg[5] >> 4) % kExtensionCount];
    const std::string targetExt = kExtensions[(arg[5] & 15) % kExtensionCount];
    const size_t split = size_t(uint64_t(body) * (arg[6] | arg[7] << 8) >> 16);

    const std::string &dir = WorkDir();
    Clear(dir);
    const std::string source = dir + "/source" + sourceExt;
    const std::string target = dir + "/target" + targetExt;
    const std::u16string src16 = U16(source), dst16 = U16(target);
    int32_t result = 0;

    switch (Target()) {
        case Export::Info: {
            Write(source, data, body);
            int32_t w = -1, h = -1, dpi = -1;
            result = code & 1 ? GetImageInfo(src16.c_str(), &w, &h, &dpi)
                              : GetImageInfo(src16.c_str(), nullptr, &h, nullptr);
            if (result == 1 && (code & 1) && (w <= 0 || h <= 0)) Fail("size not positive", source);
            // The diagnosis reads the header as GetImageInfo does, and a
            // file it refuses there it refuses with the pixels too.
            const int32_t header = LumettaDiagnoseFile(src16.c_str(), 0);
            if ((header == LUMETTA_FILE_READS) != (result == 1)) Fail("the diagnosis disagrees with GetImageInfo", source);
            if (LumettaDiagnosisText(header)[0] == 0) Fail("a diagnosis without its sentence", source);
            if (header != LUMETTA_FILE_READS && Small(source) && LumettaDiagnoseFile(src16.c_str(), 1) != header)
                Fail("the diagnosis of the pixels disagrees with that of the header", source);
            return 0;
        }
        case Export::Thumbnail:
            Write(source, data, body);
            if (!Small(source)) return 0;
            result = CreateThumbnail(src16.c_str(), dst16.c_str(), a % kMaxBox, b % kMaxBox);
            break;
        case Export::Rotate:
            Write(source, data, body);
            if (!Small(source)) return 0;
            result = RotateImage(src16.c_str(), code % 10);
            CheckLeftovers(dir, source, result, true);
            return 0;
        case Export::Resize:
            Write(source, data, body);
            if (!Small(source)) return 0;
            result = ResizeImage(src16.c_str(), dst16.c_str(), a % kMaxBox, b % kMaxBox, code);
            break;
        case Export::Copy:
            Write(source, data, body);
            if (!Small(source)) return 0;
            result = CopyImageEx(src16.c_str(), dst16.c_str());
            break;
        case Export::Write: {
            // The base is rewritten in place: it takes the target's extension,
            // which chooses the format it is written back in.
            const std::string base = dir + "/base" + targetExt;
            const std::string overlay = dir + "/overlay" + sourceExt;
            Write(base, data, split);
            Write(overlay, data + split, body - split);
            if (!Small(base) || !Small(overlay)) return 0;
            result = WriteImage(U16(base).c_str(), U16(overlay).c_str(), c, d, code);
            CheckLeftovers(dir, base, result, true);
            return 0;
        }
        case Export::Read:
            Write(source, data, body);
            if (!Small(source)) return 0;
            result = ReadImage(src16.c_str(), dst16.c_str(), c, d, a, b);
            break;
        case Export::Create:
            // Sides between -128 and 127 from the leading bytes.
            result = CreateImage(dst16.c_str(), int16_t(arg[0] | arg[1] << 8) >> 8, int16_t(arg[2] | arg[3] << 8) >> 8);
            break;
        case Export::Captcha: {
            std::u16string text;
            for (size_t i = 0; i + 1 < body && text.size() < kMaxCaptchaText; i += 2) text += char16_t(data[i] | data[i + 1] << 8);
            result = GetCaptchaImage(text.c_str(), U16(kFonts[arg[4] % 4]).c_str(), a % 64, dst16.c_str());
            break;
        }
    }
    CheckLeftovers(dir, target, result, false);
    return 0;
}
