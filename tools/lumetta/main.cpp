// lumetta: the Lumetta library from the command line.
//
//   lumetta FUNCTION ARG...                          one call of one export
//   lumetta thumbnail|resize|convert [OPTIONS] INPUT...   many files at once
//
// The library is loaded the way a host loads it (dlopen / LoadLibrary, each
// function looked up by name). File names are handed over as NUL-terminated
// UTF-16: on POSIX systems a name is bytes, so a byte that is not part of
// valid UTF-8 travels as the lone surrogate U+DC80+byte-0x80, which the
// library turns back into that byte. Other text (a captcha's text, a font
// name) must be valid UTF-8. Integers are plain decimal numbers that fit in
// 32 bits. A single call prints the function's result on one line, and when
// the result is 0 says on stderr why, where it can tell.
//
// The batch form runs the calls in this process on a pool of threads (the
// library is thread-safe), keeps going past failures, and stops cleanly on
// Ctrl-C: running calls finish, nothing new starts, and since the library
// writes each target under a temporary name and renames it into place, no
// partial file is left.
//
// Exit status: single call: 0 when the function returned 1, 1 when it
// returned 0; batch: 0 when every file was written, 1 when any failed, 130
// when interrupted. 2 on a usage error or a library that can't be loaded.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#  include <shellapi.h>
#else
#  include <dlfcn.h>
#  include <fcntl.h>
#  include <sched.h>
#  include <sys/ioctl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "lumetta.h"

#ifndef LUMETTA_VERSION_STRING
#  define LUMETTA_VERSION_STRING "0.0.0"
#endif
#ifndef LUMETTA_RELATIVE_LIBDIR
#  define LUMETTA_RELATIVE_LIBDIR "../lib"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---- Text ------------------------------------------------------------------

static_assert(sizeof(lumetta_char) == sizeof(char16_t));

void AppendUtf16(uint32_t cp, std::u16string *out) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(char16_t(0xD800 + (cp >> 10)));
        out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out->push_back(char16_t(cp));
    }
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one (overlong forms, surrogate code points, values
// above U+10FFFF, a truncated sequence and a NUL all count as ill-formed).
size_t DecodeUtf8(const unsigned char *s, size_t n, size_t i, uint32_t *cp) {
    unsigned char b = s[i];
    int extra;
    if (b == 0) return 0;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        *cp = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
        *cp = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
        *cp = b & 0x07, extra = 3;
    } else {
        return 0;
    }
    for (int k = 1; k <= extra; ++k) {
        if (i + size_t(k) >= n || (s[i + size_t(k)] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (s[i + size_t(k)] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (*cp < kMin[extra] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return size_t(extra) + 1;
}

// Strict UTF-8 to UTF-16, for text: false on anything ill-formed.
bool Utf8ToUtf16(const std::string &in, std::u16string *out) {
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    for (size_t i = 0; i < in.size();) {
        uint32_t cp = 0;
        size_t length = DecodeUtf8(s, in.size(), i, &cp);
        if (length == 0) return false;
        AppendUtf16(cp, out);
        i += length;
    }
    return true;
}

#if !defined(_WIN32)
// A file name's bytes to UTF-16: valid UTF-8 converts as text, and every
// other byte 0x80..0xFF becomes the lone surrogate U+DC80..U+DCFF. False for
// an embedded NUL, which no name can hold.
bool NameToUtf16(const std::string &in, std::u16string *out) {
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    for (size_t i = 0; i < in.size();) {
        uint32_t cp = 0;
        size_t length = DecodeUtf8(s, in.size(), i, &cp);
        if (length > 0) {
            AppendUtf16(cp, out);
            i += length;
        } else if (s[i] >= 0x80) {
            out->push_back(char16_t(0xDC00 + s[i]));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}
#endif

// A path as this system names it (bytes on POSIX, UTF-16 on Windows), from
// a command-line argument and back to UTF-16 for the library and UTF-8 (or
// the bytes) for messages.
#if defined(_WIN32)
std::string WideToUtf8(const std::wstring &w) {
    if (w.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), size, nullptr, nullptr);
    return out;
}
fs::path PathFromArg(const std::string &arg) {
    std::u16string wide;
    Utf8ToUtf16(arg, &wide);
    return fs::path(std::wstring(wide.begin(), wide.end()));
}
std::u16string PathToUtf16(const fs::path &path) {
    const std::wstring &w = path.native();
    return std::u16string(w.begin(), w.end());
}
std::string Shown(const fs::path &path) { return WideToUtf8(path.native()); }
#else
fs::path PathFromArg(const std::string &arg) { return fs::path(arg); }
std::u16string PathToUtf16(const fs::path &path) {
    std::u16string out;
    NameToUtf16(path.native(), &out);
    return out;
}
std::string Shown(const fs::path &path) { return path.native(); }
#endif

const lumetta_char *Wide(const std::u16string &text) { return reinterpret_cast<const lumetta_char *>(text.c_str()); }

// Decimal digits with an optional leading minus sign, nothing else: no
// spaces, no plus sign, no hexadecimal, no trailing text.
bool ParseInteger(const std::string &text, int64_t lo, int64_t hi, int64_t *out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') negative = true, ++i;
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > (int64_t(1) << 33)) return false;  // far beyond any 32-bit range
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

// ---- Loading the library ---------------------------------------------------

#if defined(_WIN32)
using Module = HMODULE;
void *Symbol(Module m, const char *name) { return reinterpret_cast<void *>(GetProcAddress(m, name)); }

Module Open(const std::string &utf8, std::string *error) {
    std::u16string wide;
    if (!Utf8ToUtf16(utf8, &wide)) {
        *error = "not valid UTF-8";
        return nullptr;
    }
    Module m = LoadLibraryW(reinterpret_cast<const wchar_t *>(wide.c_str()));
    if (!m) *error = "LoadLibrary error " + std::to_string(GetLastError());
    return m;
}

std::string ExecutableDirectory() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(sizeof(buffer) / sizeof(buffer[0])));
    if (n == 0 || n >= sizeof(buffer) / sizeof(buffer[0])) return {};
    std::wstring path(buffer, n);
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : WideToUtf8(path.substr(0, slash + 1));
}

std::string LibraryFromEnvironment() {
    const wchar_t *value = _wgetenv(L"LUMETTA_LIBRARY");
    return value ? WideToUtf8(value) : std::string();
}

constexpr const char *kLibraryName = "Lumetta.dll";
#else
using Module = void *;
void *Symbol(Module m, const char *name) { return dlsym(m, name); }

Module Open(const std::string &path, std::string *error) {
    // Functions are bound on first call: a single call would otherwise
    // spend some 2 ms resolving every symbol of the library and the codec
    // libraries below it, most of which it never calls. The library is
    // linked with --no-undefined, so every symbol it needs is there.
    Module m = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m) {
        const char *e = dlerror();
        *error = e ? e : "dlopen failed";
    }
    return m;
}

std::string ExecutableDirectory() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || size_t(n) >= path.size()) return {};
    path.resize(size_t(n));
    return path.substr(0, path.rfind('/') + 1);
}

std::string LibraryFromEnvironment() {
    const char *value = std::getenv("LUMETTA_LIBRARY");
    return value ? value : "";
}

constexpr const char *kLibraryName = "liblumetta.so.1";  // the soname
#endif


// $LUMETTA_LIBRARY when set (and only it). Otherwise as the dynamic loader
// would for an installed program: <program's directory>/<relative libdir>,
// then beside the program (as in the build tree), then the system's search
// path by the library's own name.
Module LoadLumetta(std::string *error) {
    std::string chosen = LibraryFromEnvironment();
    if (!chosen.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(PathFromArg(chosen), ec)) {
            *error = "LUMETTA_LIBRARY names no file: " + chosen;
            return nullptr;
        }
        std::string e;
        Module m = Open(chosen, &e);
        if (!m) *error = "can't load the library named by LUMETTA_LIBRARY: " + chosen + ": " + e;
        return m;
    }
    const std::string self = ExecutableDirectory();
    std::vector<std::pair<std::string, std::string>> candidates;  // path to open, how it is shown
#if defined(_WIN32)
    if (!self.empty()) candidates.push_back({self + kLibraryName, self + kLibraryName});  // DLLs sit beside
#endif
    if (!self.empty()) {
        const std::string installed = self + LUMETTA_RELATIVE_LIBDIR + "/" + kLibraryName;
        candidates.push_back({installed, installed});
#if !defined(_WIN32)
        // The build tree keeps the library beside the program. Its run path
        // says so too, but a dlopen made through a sanitizer's runtime looks
        // at that runtime's run path instead of ours.
        candidates.push_back({self + kLibraryName, self + kLibraryName});
#endif
    }
    candidates.push_back({kLibraryName, std::string(kLibraryName) + " (the system's library search path)"});

    std::string tried;
    for (const auto &[path, shown] : candidates) {
        std::string e;
        if (Module m = Open(path, &e)) return m;
        tried += "\n  " + shown + ": " + e;
    }
    *error = "can't find the Lumetta library (" + std::string(kLibraryName) + "); looked in:" + tried +
             "\nSet LUMETTA_LIBRARY to its path.";
    return nullptr;
}

template <typename Fn>
Fn As(void *symbol) {
    Fn fn;
    static_assert(sizeof(fn) == sizeof(symbol));
    std::memcpy(&fn, &symbol, sizeof(fn));
    return fn;
}

// The exports' pointer types, as lumetta.h declares them.
using DllMainFn = decltype(&::DllMain);
using InfoFn = decltype(&::GetImageInfo);
using ThumbFn = decltype(&::CreateThumbnail);
using RotateFn = decltype(&::RotateImage);
using ResizeFn = decltype(&::ResizeImage);
using CopyFn = decltype(&::CopyImageEx);
using WriteFn = decltype(&::WriteImage);
using ReadFn = decltype(&::ReadImage);
using CreateFn = decltype(&::CreateImage);
using CaptchaFn = decltype(&::GetCaptchaImage);
// The library's diagnosis of a source file (this system's library has it,
// Lumetta.dll not): a code, and its sentence.
#if defined(_WIN32)
using DiagnoseFn = int32_t (*)(const lumetta_char *, int32_t);
using DiagnosisTextFn = const char *(*)(int32_t);
#else
using DiagnoseFn = decltype(&::LumettaDiagnoseFile);
using DiagnosisTextFn = decltype(&::LumettaDiagnosisText);
#endif

// What tells why a source can't be read: the library's diagnosis where it
// has one, else whether GetImageInfo reads the file.
struct Diagnosis {
    InfoFn info = nullptr;
    DiagnoseFn diagnose = nullptr;
    DiagnosisTextFn text = nullptr;
};

Diagnosis DiagnosisOf(Module library) {
    Diagnosis d;
    d.info = As<InfoFn>(Symbol(library, "GetImageInfo"));
    d.diagnose = As<DiagnoseFn>(Symbol(library, "LumettaDiagnoseFile"));
    d.text = As<DiagnosisTextFn>(Symbol(library, "LumettaDiagnosisText"));
    if (!d.text) d.diagnose = nullptr;
    return d;
}

// ---- Why a call returned 0 --------------------------------------------------

// The library picks a target's encoder by the first three letters after the
// last dot of the whole path, in any case: those letters, lower case ("" when
// there are not three).
std::string TargetExtension(const fs::path &path) {
    const std::string name = Shown(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot < 4) return {};
    std::string ext = name.substr(dot + 1, 3);
    for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}
bool WritableExtension(const fs::path &path) {
    const std::string ext = TargetExtension(path);
    for (const char *known : {"jpg", "jpe", "png", "gif", "tif", "bmp"})
        if (ext == known) return true;
    return false;
}
bool IsJpegTarget(const fs::path &path) {
    const std::string ext = TargetExtension(path);
    return ext == "jpg" || ext == "jpe";
}
constexpr const char *kWritableExtensions = ".jpg/.jpeg, .png, .gif, .tif/.tiff or .bmp";

// Why a file can't be read as a source, or "" when it looks fine (or reads
// with rows missing, which a call writes).
std::string SourceProblem(const fs::path &path, const Diagnosis &d) {
    if (d.diagnose) {
        const int32_t code = d.diagnose(Wide(PathToUtf16(path)), 1);
        return code == 0 || code == 1 ? std::string() : std::string(d.text(code));
    }
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "no such file";
    if (fs::is_directory(st)) return "is a directory";
    if (!fs::is_regular_file(st)) return "not a regular file";
#if defined(_WIN32)
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return "can't be opened for reading";
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string("can't be read: ") + std::strerror(errno);
    ::close(fd);
#endif
    int32_t w = 0, h = 0, dpi = 0;
    if (d.info && !d.info(Wide(PathToUtf16(path)), &w, &h, &dpi))
        return "the library reads no image from it (not an image, or one it refuses)";
    return {};
}

// Why a file can't be written as a target, or "" when it looks fine.
std::string TargetProblem(const fs::path &path) {
    if (!WritableExtension(path))
        return "unsupported target extension (the library writes " + std::string(kWritableExtensions) + ")";
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "the target is a directory";
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    fs::file_status st = fs::status(folder, ec);
    if (!fs::exists(st)) return "no such directory: " + Shown(folder);
    if (!fs::is_directory(st)) return "not a directory: " + Shown(folder);
#if !defined(_WIN32)
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "can't write in " + Shown(folder) + ": " + std::string(std::strerror(errno));
#endif
    return {};
}

// ---- Single calls ------------------------------------------------------------

// How the export uses an argument: a file it reads, one it writes, one it
// rewrites in place, plain text, or an integer.
enum class Kind { Source, Target, InPlace, Text, Int32, UInt32 };

// One argument as the export receives it: a UTF-16 string or a 32-bit integer.
struct Arg {
    std::u16string text;
    fs::path path;
    int64_t number = 0;
    const lumetta_char *Str() const { return Wide(text); }
    int32_t Int() const { return int32_t(number); }
};

struct Function {
    const char *name;
    std::vector<const char *> params;  // upper case: shown in the usage
    std::vector<Kind> kinds;
    const char *summary;
    // Calls the export and prints its result; returns the export's result.
    int32_t (*call)(void *symbol, const std::vector<Arg> &a);
};

int32_t PrintResult(int32_t r) {
    std::printf("%d\n", int(r));
    return r;
}

constexpr Kind S = Kind::Source, D = Kind::Target, P = Kind::InPlace, T = Kind::Text, I = Kind::Int32;

const Function kFunctions[] = {
    {"DllMain", {"REASON"}, {Kind::UInt32},
     "module entry; returns 1 for every reason (0..3: process/thread detach/attach)",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<DllMainFn>(f)(nullptr, uint32_t(a[0].number), nullptr));
     }},
    {"GetImageInfo", {"SOURCE"}, {S},
     "prints width=W height=H resolution=DPI result=R; result 1 when the width is not 0",
     [](void *f, const std::vector<Arg> &a) {
         int32_t w = 0, h = 0, dpi = 0;
         int32_t r = As<InfoFn>(f)(a[0].Str(), &w, &h, &dpi);
         std::printf("width=%d height=%d resolution=%d result=%d\n", int(w), int(h), int(dpi), int(r));
         return r;
     }},
    {"CreateThumbnail", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT"}, {S, D, I, I},
     "thumbnail that fits the box, aspect kept",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ThumbFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int()));
     }},
    {"RotateImage", {"IMAGE", "ROTATEFLIPTYPE"}, {P, I},
     "rotates/flips the file in place: 0 none, 1 90, 2 180, 3 270 degrees clockwise; 4..7 the same then mirrored",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<RotateFn>(f)(a[0].Str(), a[1].Int())); }},
    {"ResizeImage", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT", "COMPRESSION"}, {S, D, I, I, I},
     "box-fitted copy on white; COMPRESSION >= 0 saves JPEG quality 100-COMPRESSION",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ResizeFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"CopyImageEx", {"SOURCE", "TARGET"}, {S, D}, "copies the image into the format of TARGET's extension",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<CopyFn>(f)(a[0].Str(), a[1].Str())); }},
    {"WriteImage", {"IMAGE", "OVERLAY", "LEFT", "TOP", "FILLBEHIND"}, {P, S, I, I, I},
     "draws OVERLAY onto IMAGE at LEFT,TOP and rewrites IMAGE; FILLBEHIND > 0 paints white behind it",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<WriteFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"ReadImage", {"SOURCE", "TARGET", "LEFT", "TOP", "WIDTH", "HEIGHT"}, {S, D, I, I, I, I},
     "copies a region of SOURCE into TARGET",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(
             As<ReadFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int(), a[5].Int()));
     }},
    {"CreateImage", {"IMAGE", "WIDTH", "HEIGHT"}, {D, I, I}, "writes a blank, fully transparent image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CreateFn>(f)(a[0].Str(), a[1].Int(), a[2].Int()));
     }},
    {"GetCaptchaImage", {"TEXT", "FONTNAME", "FONTSIZE", "TARGET"}, {T, T, I, D},
     "renders TEXT into a verification image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CaptchaFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Str()));
     }},
};

void PrintHelp(std::FILE *out) {
    std::fprintf(out,
                 "usage: lumetta thumbnail|resize|convert [OPTIONS] INPUT...\n"
                 "       lumetta FUNCTION ARG...\n"
                 "       lumetta --help | --version\n"
                 "\n"
                 "Batch: each INPUT is a file or a folder (the regular files directly in it; with -r\n"
                 "everything below it). Entries whose names start with '.' are skipped.\n"
                 "  thumbnail   CreateThumbnail into the box (images smaller than it keep their size)\n"
                 "  resize      ResizeImage: box-fitted copy on white, scaled up or down\n"
                 "  convert     CopyImageEx: the same image in the format of -o's extension\n"
                 "options:\n"
                 "  -o, --output PATTERN  target name; %%s is the source's name without its extension,\n"
                 "                        %%%% a percent sign, and the extension picks the format\n"
                 "                        (%s). Without a '/' the target goes in\n"
                 "                        each source's own folder; with one it is taken as given,\n"
                 "                        and files found under a folder INPUT with -r keep their\n"
                 "                        sub-folder below the pattern's folder (folders are created).\n"
                 "                        Default tn_%%s.jpg for thumbnail and resize; convert needs -o.\n"
                 "                        Neither the files the run writes nor those named as the\n"
                 "                        pattern names them (tn_*.jpg) are taken as sources.\n"
                 "  -s, --size N|WxH      the box (default 128, i.e. 128x128); thumbnail and resize.\n"
                 "                        The image's longer side (a landscape's width, else the\n"
                 "                        height) gets the box's side and the other is scaled alike,\n"
                 "                        so it may exceed the box: 1200x800 in -s 400x100 is 400x266\n"
                 "      --fit-inside      hold both sides within the box (1200x800 in 400x100: 150x100)\n"
                 "      --skip-existing   leave sources whose target is there already (resumed runs)\n"
                 "      --fail-on-missing-rows  a source whose pixel data ends early or is damaged\n"
                 "                        fails and is not written (without it: written with grey\n"
                 "                        rows, and a warning for JPEG, PNG and GIF files cut short)\n"
                 "  -q, --quality Q       JPEG quality 0..100 for resize (default: the library's)\n"
                 "  -r, --recursive       go into the folders below each folder INPUT\n"
                 "  -j, --jobs N          calls running at once (default: one per core)\n"
                 "  -h, --help            this text\n"
                 "Each failed file gets one line on stderr, 'lumetta: SOURCE: REASON'; at the end\n"
                 "'N written, M failed in T s'. On a terminal a progress bar shows the rate and the\n"
                 "time left. Ctrl-C stops: running calls finish, no partial file is left.\n"
                 "Exit status: 0 all written, 1 some failed, 2 usage error, 130 interrupted.\n"
                 "\n"
                 "Single call: calls one function of the library and prints its result (1 done,\n"
                 "0 not); when it is 0, says on stderr why where it can tell.\n"
                 "Exit status: 0 for result 1, 1 for result 0, 2 for a usage error.\n"
                 "File names are taken as they are; other text must be UTF-8; integers are decimal\n"
                 "and fit in 32 bits.\n"
                 "\n"
                 "The library is $LUMETTA_LIBRARY when set, else %s in %s from\n"
                 "this program's folder, else in that folder itself (the build tree), else on\n"
                 "the system's library search path.\n"
                 "\nfunctions:\n",
                 kWritableExtensions, kLibraryName, LUMETTA_RELATIVE_LIBDIR);
    for (const Function &f : kFunctions) {
        std::string line = std::string("  ") + f.name;
        for (const char *p : f.params) line += std::string(" ") + p;
        std::fprintf(out, "%s\n      %s\n", line.c_str(), f.summary);
    }
}

int Usage(const std::string &message) {
    std::fprintf(stderr, "lumetta: %s\nTry 'lumetta --help'.\n", message.c_str());
    return kExitUsage;
}

// Why the library refuses a call's numbers or text: with `sure`, what it
// refuses whatever the files hold; without, what it refuses for some
// pictures only (a box side below 1, which leaves a picture of one shape
// nothing to fit). "" when neither.
std::string ArgumentProblem(const Function &f, const std::vector<Arg> &a, bool sure) {
    const std::string name = f.name;
    auto number = [&](size_t i) { return std::string(f.params[i]) + " " + std::to_string(a[i].number); };
    if (name == "RotateImage") {
        if (sure && (a[1].number < 0 || a[1].number > 7))
            return number(1) + " is no rotate code: 0..3 turn 0, 90, 180, 270 degrees clockwise, 4..7 also mirror";
    } else if (name == "CreateThumbnail" || name == "ResizeImage") {
        const bool wide = a[2].number >= 1, tall = a[3].number >= 1;
        if (sure && !wide && !tall) return number(2) + " and " + number(3) + ": no picture fits a box without sides";
        if (!sure && (!wide || !tall))
            return number(wide ? 3 : 2) +
                   ": the picture's longer side takes the box's side, and one below 1 fits nothing";
        if (sure && name == "ResizeImage" && a[4].number > 100 && IsJpegTarget(a[1].path))
            return number(4) + " is above 100, which a JPEG target refuses (0..100 saves quality 100 - COMPRESSION, "
                               "a negative value the default quality)";
    } else if (name == "ReadImage" || name == "CreateImage") {
        const size_t w = name == "ReadImage" ? 4 : 1;
        if (sure && (a[w].number < 1 || a[w + 1].number < 1))
            return number(a[w].number < 1 ? w : w + 1) + ": an image's sides are at least 1";
#if !defined(_WIN32)
        if (sure && a[w].number * a[w + 1].number > 268402689)
            return number(w) + " x " + number(w + 1) + " is more than the 268,402,689 pixels the library makes";
#endif
    } else if (name == "GetCaptchaImage") {
        if (sure && a[0].text.empty()) return "TEXT is empty: there is nothing to draw";
        if (sure && a[2].number < 1) return number(2) + ": a font's size is at least 1 point";
    }
    return {};
}

// Why the call that returned 0 failed, as far as its arguments and the
// files show it.
void ExplainFailure(const Function &function, const std::vector<Arg> &args, Module library) {
    if (std::string problem = ArgumentProblem(function, args, true); !problem.empty()) {
        std::fprintf(stderr, "lumetta: %s: %s\n", function.name, problem.c_str());
        return;
    }
    const Diagnosis diagnosis = DiagnosisOf(library);
    for (int pass = 0; pass < 2; ++pass) {  // what is read first, then what is written
        for (size_t i = 0; i < args.size(); ++i) {
            const Kind kind = function.kinds[i];
            std::string problem;
            if (pass == 0 && (kind == Kind::Source || kind == Kind::InPlace))
                problem = SourceProblem(args[i].path, diagnosis);
            else if (pass == 1 && (kind == Kind::Target || kind == Kind::InPlace))
                problem = TargetProblem(args[i].path);
            if (!problem.empty()) {
                std::fprintf(stderr, "lumetta: %s: %s: %s\n", function.name, Shown(args[i].path).c_str(),
                             problem.c_str());
                return;
            }
        }
    }
    if (std::string problem = ArgumentProblem(function, args, false); !problem.empty()) {
        std::fprintf(stderr, "lumetta: %s: %s\n", function.name, problem.c_str());
        return;
    }
    std::fprintf(stderr, "lumetta: %s returned 0\n", function.name);
}

int RunSingle(const Function &function, const std::vector<std::string> &args) {
    if (args.size() - 1 != function.params.size()) {
        std::string expected = std::string(function.name);
        for (const char *p : function.params) expected += std::string(" ") + p;
        return Usage("wrong number of arguments; usage: lumetta " + expected);
    }
    std::vector<Arg> parsed(function.params.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        const std::string &text = args[i + 1];
        const std::string param = function.params[i];
        switch (function.kinds[i]) {
            case Kind::Source:
            case Kind::Target:
            case Kind::InPlace:
                parsed[i].path = PathFromArg(text);
                parsed[i].text = PathToUtf16(parsed[i].path);
                break;
            case Kind::Text:
                if (!Utf8ToUtf16(text, &parsed[i].text)) return Usage(param + " is not valid UTF-8 text");
                break;
            case Kind::Int32:
                if (!ParseInteger(text, INT32_MIN, INT32_MAX, &parsed[i].number))
                    return Usage(param + " must be a 32-bit decimal integer");
                break;
            case Kind::UInt32:
                if (!ParseInteger(text, 0, UINT32_MAX, &parsed[i].number))
                    return Usage(param + " must be an unsigned 32-bit decimal integer");
                break;
        }
    }
    std::string error;
    Module library = LoadLumetta(&error);
    if (!library) return Usage(error);
    void *symbol = Symbol(library, function.name);
    if (!symbol) return Usage(std::string("the library has no function ") + function.name);
    int32_t result = function.call(symbol, parsed);
    std::fflush(stdout);
    if (result == 1) return 0;
    ExplainFailure(function, parsed, library);
    return kExitFailed;
}

// ---- Batch -------------------------------------------------------------------

enum class Operation { Thumbnail, Resize, Convert };

struct BatchOptions {
    Operation operation = Operation::Thumbnail;
    std::string pattern;  // empty: the operation's default
    int32_t width = 128, height = 128;
    bool sized = false;
    int32_t compression = -1;  // ResizeImage's: 100 - quality, -1 for the library's default
    bool recursive = false;
    bool skipExisting = false;  // a target already there is kept and its source skipped
    bool fitInside = false;     // the box holds both sides, not only the longer one
    bool failOnMissingRows = false;  // a source that decodes with rows missing is a failure
    unsigned jobs = 0;  // 0: one per core
    std::vector<std::string> inputs;
};

struct Job {
    fs::path source, target;
    uintmax_t bytes = 0;  // the source's size, to start the largest first
};

// Files to process, the lines for the inputs that are none, and the number
// of sources left out because their target is there already.
struct Plan {
    std::vector<Job> jobs;
    std::vector<std::string> failures;
    size_t skipped = 0;
};

// One spelling for every way of naming a path from here ("a/./b", "./a/b"
// and the absolute form are the same key), without asking the file system.
fs::path Key(const fs::path &path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

bool Hidden(const fs::path &name) {
    const auto &n = name.native();
    return !n.empty() && n[0] == '.';
}

bool IsSeparator(fs::path::value_type c) {
#if defined(_WIN32)
    return c == L'/' || c == L'\\';
#else
    return c == '/';
#endif
}

// The pattern's text with %s and %% replaced; the pattern was checked.
fs::path::string_type Expand(const fs::path::string_type &pattern, const fs::path::string_type &stem) {
    fs::path::string_type out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            out += pattern[i + 1] == 's' ? stem : fs::path::string_type(1, pattern[i + 1]);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Where a source goes: `sub` is its folder below the folder INPUT it was
// found under (empty for a file INPUT or a file directly in the folder).
fs::path TargetFor(const fs::path &pattern, const fs::path &source, const fs::path &sub) {
    const fs::path::string_type &p = pattern.native();
    const fs::path::string_type expanded = Expand(p, source.stem().native());
    if (std::none_of(p.begin(), p.end(), IsSeparator)) return source.parent_path() / fs::path(expanded);
    const fs::path given(expanded);
    if (sub.empty()) return given;
    return given.parent_path() / sub / given.filename();
}

// The regular files of a folder (and, recursively, of the folders below it)
// in name order, hidden entries and links to folders left out.
void CollectFolder(const fs::path &root, const fs::path &folder, const fs::path &sub, const fs::path &pattern,
                   bool recursive, Plan *plan) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!Hidden(it->path().filename())) entries.push_back(*it);
    if (ec) {
        plan->failures.push_back("lumetta: " + Shown(folder) + ": can't list the folder: " + ec.message());
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry &a, const fs::directory_entry &b) { return a.path() < b.path(); });
    std::vector<fs::path> folders;
    for (const fs::directory_entry &entry : entries) {
        std::error_code e;
        if (entry.is_symlink(e) ? false : entry.is_directory(e)) {
            folders.push_back(entry.path());
        } else if (entry.is_regular_file(e)) {
            plan->jobs.push_back({entry.path(), TargetFor(pattern, entry.path(), sub)});
        }
    }
    if (!recursive) return;
    for (const fs::path &f : folders) CollectFolder(root, f, sub / f.filename(), pattern, recursive, plan);
}

// The names a pattern makes, to tell the outputs of an earlier run from the
// sources: its file name's literal text with each %s standing for one or
// more characters, in the pattern's folder or below it (beside any source
// for a pattern without a '/'). A pattern that is only "%s" and an
// extension ("%s.jpg" beside the sources) would take in every file of that
// type, and a folder that holds a %s can't be told apart: those two are
// left to the rule that a file the run writes is not one of its sources.
class PatternOutputs {
  public:
    explicit PatternOutputs(const fs::path &pattern) {
        const fs::path::string_type &p = pattern.native();
        const bool hasFolder = std::any_of(p.begin(), p.end(), IsSeparator);
        const fs::path::string_type name = pattern.filename().native();
        for (size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == 's') {
                tokens_.push_back({Token::One, 0});  // %s: one character, then any more
                tokens_.push_back({Token::Any, 0});
                ++i;
            } else {
                tokens_.push_back({Token::Char, name[i] == '%' && i + 1 < name.size() ? name[++i] : name[i]});
            }
        }
        const fs::path::string_type extension = pattern.extension().native();
        const bool onlyStem = name.size() == 2 + extension.size() && name.compare(0, 2, PathFromArg("%s").native()) == 0;
        if (!hasFolder) {
            usable_ = !onlyStem;
        } else {
            const fs::path::string_type folder = pattern.parent_path().native();
            usable_ = std::find(folder.begin(), folder.end(), '%') == folder.end();
            folder_ = Key(pattern.parent_path().empty() ? fs::path(".") : pattern.parent_path());
        }
    }

    bool Made(const fs::path &source) const {
        if (!usable_) return false;
        if (!folder_.empty()) {
            const fs::path key = Key(source);
            auto mismatch = std::mismatch(folder_.begin(), folder_.end(), key.begin(), key.end());
            if (mismatch.first != folder_.end() || mismatch.second == key.end()) return false;
        }
        return Matches(source.filename().native());
    }

  private:
    struct Token {
        enum Kind { Char, One, Any } kind;
        fs::path::value_type c;
    };

    // Wildcard matching that goes back only to the last Any: time in
    // proportion to the name's length times the pattern's.
    bool Matches(const fs::path::string_type &name) const {
        size_t n = 0, t = 0, starT = std::string::npos, starN = 0;
        while (n < name.size()) {
            if (t < tokens_.size() && tokens_[t].kind == Token::Any) {
                starT = t++, starN = n;
            } else if (t < tokens_.size() && (tokens_[t].kind == Token::One || tokens_[t].c == name[n])) {
                ++t, ++n;
            } else if (starT != std::string::npos) {
                t = starT + 1, n = ++starN;
            } else {
                return false;
            }
        }
        while (t < tokens_.size() && tokens_[t].kind == Token::Any) ++t;
        return t == tokens_.size();
    }

    std::vector<Token> tokens_;
    fs::path folder_;  // empty: beside each source
    bool usable_ = false;
};

Plan MakePlan(const BatchOptions &options, const fs::path &pattern) {
    Plan plan;
    for (const std::string &input : options.inputs) {
        const fs::path path = PathFromArg(input);
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (fs::is_directory(st))
            CollectFolder(path, path, fs::path(), pattern, options.recursive, &plan);
        else if (!fs::exists(st))
            plan.failures.push_back("lumetta: " + input + ": no such file or folder");
        else if (!fs::is_regular_file(st))
            plan.failures.push_back("lumetta: " + input + ": not a regular file");
        else
            plan.jobs.push_back({path, TargetFor(pattern, path, fs::path())});
    }
    // Neither a file this run writes nor one named as the pattern names its
    // outputs is a source: with the targets beside the sources (the default
    // "tn_%s.jpg") or in a folder among the inputs, a second run would
    // otherwise make thumbnails of thumbnails. A source that is its own
    // target stays (and fails below): it is an original.
    std::set<fs::path> targets;
    for (const Job &job : plan.jobs) targets.insert(Key(job.target));
    const PatternOutputs outputs(pattern);
    std::vector<Job> sources;
    for (const Job &job : plan.jobs) {
        const fs::path source = Key(job.source);
        if (source == Key(job.target) || (targets.find(source) == targets.end() && !outputs.Made(job.source)))
            sources.push_back(job);
    }
    // Two sources with one target would overwrite each other in no set order:
    // the first one keeps it, the others fail and say which source has it.
    std::map<fs::path, fs::path> seen;  // target -> the source that keeps it
    std::vector<Job> kept;
    for (const Job &job : sources) {
        auto [it, fresh] = seen.emplace(Key(job.target), job.source);
        if (!fresh) {
            plan.failures.push_back("lumetta: " + Shown(job.source) + ": its target " + Shown(job.target) +
                                    " is already the target of " + Shown(it->second));
            continue;
        }
        std::error_code ec;
        if (options.skipExisting && fs::exists(job.target, ec)) {
            ++plan.skipped;
            continue;
        }
        kept.push_back(job);
    }
    // The largest files first, so that the last ones to finish are small
    // and the threads run out of work at about the same time.
    for (Job &job : kept) {
        std::error_code ec;
        const uintmax_t bytes = fs::file_size(job.source, ec);
        job.bytes = ec ? 0 : bytes;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Job &a, const Job &b) { return a.bytes > b.bytes; });
    plan.jobs = std::move(kept);
    return plan;
}

std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int signal) { gSignal.store(signal); }

void CatchSignals() {
#if defined(_WIN32)
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's reads and writes carry on
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

unsigned CoreCount() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

int TerminalWidth() {
#if !defined(_WIN32)
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
#endif
    return 80;
}

std::string Clock(double seconds) {
    if (!(seconds >= 0) || seconds > 360000) return "--:--";
    long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Whether a source's bytes end as its format ends a whole file: a JPEG with
// its end-of-image marker, a PNG with its IEND chunk, a GIF with its
// trailer. A file cut short, the usual way an upload loses rows, does not;
// neither does one with bytes after its end, so this only picks the files
// worth the library's closer look. Other formats mark no end.
enum class Ending { Whole, Suspect, Unmarked };

Ending SourceEnding(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8] = {}, tail[12] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return Ending::Suspect;
    in.seekg(-std::streamoff(sizeof tail), std::ios::end);
    if (!in.read(reinterpret_cast<char *>(tail), sizeof tail)) return Ending::Suspect;
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (head[0] == 0xFF && head[1] == 0xD8)
        return tail[10] == 0xFF && tail[11] == 0xD9 ? Ending::Whole : Ending::Suspect;
    if (std::memcmp(head, kPng, sizeof kPng) == 0)
        return std::memcmp(tail, kIend, sizeof kIend) == 0 ? Ending::Whole : Ending::Suspect;
    if (std::memcmp(head, "GIF8", 4) == 0) return tail[11] == 0x3B ? Ending::Whole : Ending::Suspect;
    return Ending::Unmarked;
}

// The box that makes the library write a picture inside boxWidth x
// boxHeight on both sides. The library gives the longer side of the image
// (the width of a landscape one, else the height) the box's side and scales
// the other by the same ratio in single precision, truncated, so a wide box
// lets a portrait grow past its width. Here the largest size inside the box
// is worked out first, the side that doesn't bind rounded to the nearest
// pixel (halves up), and its longer side handed over; where the library's
// truncation then leaves the binding shorter side a pixel short, the longer
// side is given one more pixel if that still fits. `enlarge`: a picture
// smaller than the box grows to it (resize) instead of keeping its size.
int64_t LibraryShortSide(int64_t shortSide, int64_t longSide, int64_t given) {
    return int64_t(float(shortSide) * (float(given) / float(longSide)));
}

std::pair<int32_t, int32_t> FitInside(int64_t width, int64_t height, int32_t boxWidth, int32_t boxHeight,
                                      bool enlarge) {
    if (width <= 0 || height <= 0) return {boxWidth, boxHeight};
    // A thumbnail smaller than the box both ways is saved at its size as it
    // is; one that meets the box on a side is given its own size as the box.
    if (!enlarge && width < boxWidth && height < boxHeight) return {boxWidth, boxHeight};
    if (!enlarge && width <= boxWidth && height <= boxHeight) return {int32_t(width), int32_t(height)};
    int64_t w, h;
    if (int64_t(boxWidth) * height <= int64_t(boxHeight) * width) {  // the width binds
        w = boxWidth;
        h = std::max<int64_t>(1, (2 * height * boxWidth + width) / (2 * width));
    } else {
        h = boxHeight;
        w = std::max<int64_t>(1, (2 * width * boxHeight + height) / (2 * height));
    }
    const bool landscape = width > height;  // the library's choice of the side it sets
    int64_t &given = landscape ? w : h;
    const int64_t goal = landscape ? h : w, shortBox = landscape ? boxHeight : boxWidth;
    const int64_t longBox = landscape ? boxWidth : boxHeight, shortSide = landscape ? height : width;
    const int64_t longSide = landscape ? width : height;
    if (goal == shortBox && LibraryShortSide(shortSide, longSide, given) < goal && given < longBox &&
        LibraryShortSide(shortSide, longSide, given + 1) <= shortBox)
        ++given;
    return {int32_t(w), int32_t(h)};
}

// The work shared by the threads, and what the main thread shows of it.
class Batch {
  public:
    Batch(const BatchOptions &options, std::vector<Job> jobs, Module library)
        : options_(options), jobs_(std::move(jobs)) {
        thumbnail_ = As<ThumbFn>(Symbol(library, "CreateThumbnail"));
        resize_ = As<ResizeFn>(Symbol(library, "ResizeImage"));
        copy_ = As<CopyFn>(Symbol(library, "CopyImageEx"));
        diagnosis_ = DiagnosisOf(library);
        for (const Job &job : jobs_) totalBytes_ += job.bytes;
    }

    bool Ready() const { return thumbnail_ && resize_ && copy_ && diagnosis_.info; }
    // Whether the library can tell a source that decodes with rows missing.
    bool CanTellMissingRows() const { return diagnosis_.diagnose != nullptr; }

    // Runs everything; returns the number of files that were not processed
    // because a signal stopped the batch.
    size_t Run(unsigned threads, bool terminal) {
        start_ = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        threads = std::max(1u, std::min<unsigned>(threads, unsigned(std::max<size_t>(jobs_.size(), 1))));
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { Work(); });
        // Failures are shown as they come; the bar is redrawn ten times a second.
        std::unique_lock<std::mutex> lock(mutex_);
        while (finished_ < threads) {
            changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return finished_ == threads || !pending_.empty(); });
            Flush(terminal);
        }
        lock.unlock();
        for (std::thread &t : pool) t.join();
        lock.lock();
        Flush(terminal);
        if (terminal && barWidth_ > 0) std::fprintf(stderr, "\r%*s\r", barWidth_, "");
        return jobs_.size() - std::min(jobs_.size(), size_t(next_.load()));
    }

    size_t Written() const { return written_; }
    size_t Failed() const { return failed_; }
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    void Work() {
        for (;;) {
            if (gSignal.load()) break;
            const size_t index = next_.fetch_add(1);
            if (index >= jobs_.size()) break;
            std::string warning;
            std::string problem = Process(jobs_[index], &warning);
            std::lock_guard<std::mutex> lock(mutex_);
            doneBytes_ += jobs_[index].bytes;
            if (!warning.empty()) {
                pending_.push_back("lumetta: " + Shown(jobs_[index].source) + ": warning: " + warning);
                changed_.notify_one();
            }
            if (problem.empty()) {
                ++written_;
            } else {
                ++failed_;
                pending_.push_back("lumetta: " + Shown(jobs_[index].source) + ": " + problem);
                changed_.notify_one();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        changed_.notify_one();
    }

    // Whether the library, decoding the whole source, finds rows missing; the
    // sentence that says so, or "".
    std::string MissingRows(const std::u16string &source) const {
        constexpr int32_t kRowsMissing = 1;  // the header names it only where the library has the diagnosis
#if !defined(_WIN32)
        static_assert(kRowsMissing == LUMETTA_FILE_ROWS_MISSING);
#endif
        if (!diagnosis_.diagnose || diagnosis_.diagnose(Wide(source), 1) != kRowsMissing) return {};
        return diagnosis_.text(kRowsMissing);
    }

    // One call; "" when it wrote its target, else why not. A target written
    // from a source whose pixel data ends early or is damaged (the rows it
    // lacks come out grey) gets a warning; with --fail-on-missing-rows such
    // a source is a failure and nothing is written. Telling takes a second
    // decode of the source, so without the option only JPEG, PNG and GIF
    // files whose bytes do not end as a whole file's do are looked at.
    std::string Process(const Job &job, std::string *warning) {
        std::error_code ec;
        const fs::path folder = job.target.parent_path();
        if (!folder.empty() && !fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec && !fs::is_directory(folder)) return "can't create " + Shown(folder) + ": " + ec.message();
        }
        // A pattern such as "%s.jpg" names the source itself for a JPEG; the
        // original is worth more than its copy.
        if (fs::equivalent(job.source, job.target, ec)) return "the target would replace the source itself";
        const std::u16string source = PathToUtf16(job.source), target = PathToUtf16(job.target);
        int32_t width = options_.width, height = options_.height;
        int32_t w = 0, h = 0, dpi = 0;
        if (options_.fitInside && diagnosis_.info(Wide(source), &w, &h, &dpi))
            std::tie(width, height) = FitInside(w, h, width, height, options_.operation == Operation::Resize);
        if (options_.failOnMissingRows) {
            if (std::string missing = MissingRows(source); !missing.empty())
                return missing + " (--fail-on-missing-rows: not written)";
        }
        int32_t result = 0;
        switch (options_.operation) {
            case Operation::Thumbnail:
                result = thumbnail_(Wide(source), Wide(target), width, height);
                break;
            case Operation::Resize:
                result = resize_(Wide(source), Wide(target), width, height, options_.compression);
                break;
            case Operation::Convert:
                result = copy_(Wide(source), Wide(target));
                break;
        }
        if (result == 1) {
            if (!options_.failOnMissingRows && SourceEnding(job.source) == Ending::Suspect) {
                *warning = MissingRows(source);
            }
            return {};
        }
        std::string why = SourceProblem(job.source, diagnosis_);
        if (why.empty()) why = TargetProblem(job.target);
        if (why.empty()) why = "could not be written as " + Shown(job.target) + " (the files show no reason)";
        return why;
    }

    // Prints the failures that came in and redraws the progress bar; the
    // caller holds the lock.
    void Flush(bool terminal) {
        if (terminal && !pending_.empty() && barWidth_ > 0) std::fprintf(stderr, "\r%*s\r", barWidth_, "");
        for (const std::string &line : pending_) std::fprintf(stderr, "%s\n", line.c_str());
        pending_.clear();
        if (terminal) DrawBar();
        std::fflush(stderr);
    }

    void DrawBar() {
        const size_t done = written_ + failed_, total = jobs_.size();
        const double seconds = Seconds();
        const double rate = seconds > 0 ? double(done) / seconds : 0;
        // The time left goes by the bytes still to read, not the files: the
        // largest files go first, so the first files' rate says little about
        // the rest's.
        double left = -1;
        if (doneBytes_ > 0 && seconds > 0)
            left = double(totalBytes_ - doneBytes_) / (double(doneBytes_) / seconds);
        else if (totalBytes_ == 0 && rate > 0)
            left = double(total - done) / rate;
        char tail[128];
        std::snprintf(tail, sizeof tail, " %zu/%zu %3d%% %.1f files/s %s left%s", done, total,
                      total ? int(100.0 * double(done) / double(total)) : 100, rate, Clock(left).c_str(),
                      failed_ ? (" " + std::to_string(failed_) + " failed").c_str() : "");
        const int width = TerminalWidth() - 1;
        const int room = std::max(0, std::min(40, width - int(std::strlen(tail)) - 2));
        std::string bar = "[";
        const int filled = total ? int(double(room) * double(done) / double(total)) : room;
        bar += std::string(size_t(filled), '#') + std::string(size_t(room - filled), ' ') + "]" + tail;
        if (int(bar.size()) > width) bar.resize(size_t(std::max(0, width)));
        std::fprintf(stderr, "\r%s%*s", bar.c_str(), std::max(0, barWidth_ - int(bar.size())), "");
        barWidth_ = std::max(barWidth_, int(bar.size()));
    }

    const BatchOptions &options_;
    const std::vector<Job> jobs_;
    ThumbFn thumbnail_ = nullptr;
    ResizeFn resize_ = nullptr;
    CopyFn copy_ = nullptr;
    Diagnosis diagnosis_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t written_ = 0, failed_ = 0;
    uintmax_t totalBytes_ = 0, doneBytes_ = 0;  // the sources' sizes: all of them, and those done
    unsigned finished_ = 0;
    std::vector<std::string> pending_;
    int barWidth_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// "N" or "WxH", each 1..2^31-1.
bool ParseSize(const std::string &text, int32_t *width, int32_t *height) {
    int64_t w = 0, h = 0;
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        if (!ParseInteger(text, 1, INT32_MAX, &w)) return false;
        h = w;
    } else if (!ParseInteger(text.substr(0, x), 1, INT32_MAX, &w) ||
               !ParseInteger(text.substr(x + 1), 1, INT32_MAX, &h)) {
        return false;
    }
    *width = int32_t(w), *height = int32_t(h);
    return true;
}

// Why the pattern can't be used, or "".
std::string PatternProblem(const std::string &pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 == pattern.size() || (pattern[i + 1] != 's' && pattern[i + 1] != '%'))
            return "only %s and %% may follow a '%' in the output pattern";
        ++i;
    }
    const fs::path expanded(Expand(PathFromArg(pattern).native(), PathFromArg("x").native()));
    if (pattern.empty() || IsSeparator(PathFromArg(pattern).native().back()))
        return "the output pattern has no file name";
    if (!WritableExtension(expanded))
        return "the output pattern's extension picks the format: " + std::string(kWritableExtensions);
    return {};
}

int RunBatch(Operation operation, const std::vector<std::string> &given) {
    // "-rj4" is "-r -j4": the flag letters may lead a group of short options.
    std::vector<std::string> args;
    bool ended = false;
    for (const std::string &a : given) {
        std::string rest = a;
        while (!ended && rest.size() > 2 && rest[0] == '-' && (rest[1] == 'r' || rest[1] == 'h')) {
            args.push_back(rest.substr(0, 2));
            rest.erase(1, 1);  // "-rj4" -> "-j4"
        }
        if (rest == "--") ended = true;
        args.push_back(rest);
    }

    BatchOptions options;
    options.operation = operation;
    bool quality = false, onlyInputs = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (onlyInputs || a.size() < 2 || a[0] != '-') {
            options.inputs.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyInputs = true;
            continue;
        }
        // The option's name and, for those that take one, its value: from
        // "--name=value", "--name value", "-xvalue" or "-x value".
        std::string name, value;
        bool attached = false;
        if (a[1] == '-') {
            const size_t eq = a.find('=');
            name = a.substr(0, eq);
            if (eq != std::string::npos) value = a.substr(eq + 1), attached = true;
        } else {
            name = a.substr(0, 2);
            if (a.size() > 2) value = a.substr(2), attached = true;
        }
        if (name == "-h" || name == "--help") {
            PrintHelp(stdout);
            return 0;
        }
        if (name == "-r" || name == "--recursive" || name == "--skip-existing" || name == "--fit-inside" ||
            name == "--fail-on-missing-rows") {
            if (attached) return Usage(name + " takes no value");
            if (name == "--skip-existing")
                options.skipExisting = true;
            else if (name == "--fit-inside")
                options.fitInside = true;
            else if (name == "--fail-on-missing-rows")
                options.failOnMissingRows = true;
            else
                options.recursive = true;
            continue;
        }
        static const char *const kValued[] = {"-o", "--output", "-s", "--size", "-q", "--quality", "-j", "--jobs"};
        if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued))
            return Usage("unknown option '" + a + "'");
        if (!attached) {
            if (i + 1 >= args.size()) return Usage(name + " needs a value");
            value = args[++i];
        }
        int64_t number = 0;
        if (name == "-o" || name == "--output") {
            options.pattern = value;
        } else if (name == "-s" || name == "--size") {
            if (!ParseSize(value, &options.width, &options.height))
                return Usage("the size is N or WxH, whole numbers from 1: '" + value + "'");
            options.sized = true;
        } else if (name == "-q" || name == "--quality") {
            if (!ParseInteger(value, 0, 100, &number)) return Usage("the quality is 0..100: '" + value + "'");
            options.compression = int32_t(100 - number);
            quality = true;
        } else {
            if (!ParseInteger(value, 1, 4096, &number)) return Usage("the job count is 1..4096: '" + value + "'");
            options.jobs = unsigned(number);
        }
    }
    const char *verb = args[0].c_str();
    if (options.inputs.empty()) return Usage(std::string(verb) + " needs at least one INPUT file or folder");
    if (quality && operation != Operation::Resize)
        return Usage(std::string("-q/--quality applies to resize only (") + verb + " writes the library's default)");
    if (options.sized && operation == Operation::Convert) return Usage("convert keeps the size; -s doesn't apply");
    if (options.fitInside && operation == Operation::Convert)
        return Usage("convert keeps the size; --fit-inside doesn't apply");
    if (options.pattern.empty()) {
        if (operation == Operation::Convert) return Usage("convert needs -o PATTERN, e.g. -o %s.png");
        options.pattern = "tn_%s.jpg";
    }
    if (std::string problem = PatternProblem(options.pattern); !problem.empty())
        return Usage(problem + ": '" + options.pattern + "'");

    std::string error;
    Module library = LoadLumetta(&error);
    if (!library) return Usage(error);

    Plan plan = MakePlan(options, PathFromArg(options.pattern));
    Batch batch(options, std::move(plan.jobs), library);
    if (!batch.Ready()) return Usage("the library lacks CreateThumbnail, ResizeImage, CopyImageEx or GetImageInfo");
    if (options.failOnMissingRows && !batch.CanTellMissingRows())
        return Usage("--fail-on-missing-rows needs the library's diagnosis, which this library lacks");
    for (const std::string &line : plan.failures) std::fprintf(stderr, "%s\n", line.c_str());

    CatchSignals();
    const size_t skipped = batch.Run(options.jobs ? options.jobs : CoreCount(), StderrIsTerminal());
    const size_t failed = batch.Failed() + plan.failures.size();
    const std::string skippedText = plan.skipped ? ", " + std::to_string(plan.skipped) + " skipped" : "";
    std::fprintf(stderr, "%zu written%s, %zu failed in %.1f s\n", batch.Written(), skippedText.c_str(), failed,
                 batch.Seconds());
    if (const int signal = gSignal.load()) {
        std::fprintf(stderr, "lumetta: interrupted; %zu file%s not started\n", skipped, skipped == 1 ? "" : "s");
        return 128 + signal;
    }
    return failed ? kExitFailed : 0;
}

int Run(const std::vector<std::string> &args) {
    if (args.empty()) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        PrintHelp(stdout);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::printf("lumetta %s\n", LUMETTA_VERSION_STRING);
        return 0;
    }
    if (args[0] == "thumbnail") return RunBatch(Operation::Thumbnail, args);
    if (args[0] == "resize") return RunBatch(Operation::Resize, args);
    if (args[0] == "convert") return RunBatch(Operation::Convert, args);
    for (const Function &f : kFunctions)
        if (args[0] == f.name) return RunSingle(f, args);
    return Usage("unknown function or command '" + args[0] + "'");
}

}  // namespace

#if defined(_WIN32)
int main() {
    // The command line in UTF-16, turned into UTF-8 like the arguments elsewhere.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(WideToUtf8(argv[i]));
    if (argv) LocalFree(argv);
    return Run(args);
}
#else
int main(int argc, char **argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
