// lumetta: calls one export of the Lumetta library from the command line.
//
//   lumetta FUNCTION ARG...
//
// The library is loaded the way a host loads it (dlopen / LoadLibrary, each
// function looked up by name). Text arguments are taken as UTF-8 and handed
// over as NUL-terminated UTF-16; integers must be plain decimal numbers that
// fit in 32 bits. The function's result is printed on one line.
//
// Exit status: 0 when the function returned 1, 1 when it returned 0, 2 on a
// usage error (unknown function, wrong number of arguments, bad integer or
// text, library that can't be loaded).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#  include <shellapi.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

#include "lumetta.h"

namespace {

constexpr int kExitUsage = 2;

// ---- Arguments -------------------------------------------------------------

// One argument as the export receives it: a UTF-16 string or a 32-bit integer.
struct Arg {
    std::u16string text;
    int64_t number = 0;
    const lumetta_char *Str() const { return reinterpret_cast<const lumetta_char *>(text.c_str()); }
    int32_t Int() const { return int32_t(number); }
};
static_assert(sizeof(lumetta_char) == sizeof(char16_t));

enum class Kind { Text, Int32, UInt32 };

// Strict UTF-8 to UTF-16: overlong forms, surrogate code points and values
// above U+10FFFF are refused, as is an embedded NUL (it would cut the text).
bool Utf8ToUtf16(const std::string &in, std::u16string *out) {
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char b = s[i];
        uint32_t cp;
        int extra;
        if (b == 0) return false;
        if (b < 0x80) {
            cp = b, extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(char16_t(0xD800 + (cp >> 10)));
            out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += size_t(extra) + 1;
    }
    return true;
}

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

// ---- The exports -----------------------------------------------------------

#if defined(_WIN32)
using Module = HMODULE;
void *Symbol(Module m, const char *name) { return reinterpret_cast<void *>(GetProcAddress(m, name)); }
#else
using Module = void *;
void *Symbol(Module m, const char *name) { return dlsym(m, name); }
#endif

struct Function {
    const char *name;
    std::vector<const char *> params;  // upper case: shown in the usage
    std::vector<Kind> kinds;
    const char *summary;
    // Calls the export and prints its result; returns the export's result.
    int32_t (*call)(void *symbol, const std::vector<Arg> &a);
};

template <typename Fn>
Fn As(void *symbol) {
    Fn fn;
    static_assert(sizeof(fn) == sizeof(symbol));
    std::memcpy(&fn, &symbol, sizeof(fn));
    return fn;
}

int32_t PrintResult(int32_t r) {
    std::printf("%d\n", int(r));
    return r;
}

using DllMainFn = int32_t(LUMETTA_CALL *)(void *, uint32_t, void *);
using InfoFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, int32_t *, int32_t *, int32_t *);
using ThumbFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *, int32_t, int32_t);
using RotateFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, int32_t);
using ResizeFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *, int32_t, int32_t, int32_t);
using CopyFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *);
using WriteFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *, int32_t, int32_t, int32_t);
using ReadFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *, int32_t, int32_t, int32_t,
                                       int32_t);
using CreateFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, int32_t, int32_t);
using CaptchaFn = int32_t(LUMETTA_CALL *)(const lumetta_char *, const lumetta_char *, int32_t, const lumetta_char *);

constexpr Kind T = Kind::Text, I = Kind::Int32;

const Function kFunctions[] = {
    {"DllMain", {"REASON"}, {Kind::UInt32},
     "module entry; returns 1 for every reason (0..3: process/thread detach/attach)",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<DllMainFn>(f)(nullptr, uint32_t(a[0].number), nullptr));
     }},
    {"GetImageInfo", {"SOURCE"}, {T},
     "prints width=W height=H resolution=DPI result=R; result 1 when the width is not 0",
     [](void *f, const std::vector<Arg> &a) {
         int32_t w = 0, h = 0, dpi = 0;
         int32_t r = As<InfoFn>(f)(a[0].Str(), &w, &h, &dpi);
         std::printf("width=%d height=%d resolution=%d result=%d\n", int(w), int(h), int(dpi), int(r));
         return r;
     }},
    {"CreateThumbnail", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT"}, {T, T, I, I},
     "thumbnail that fits the box, aspect kept",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ThumbFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int()));
     }},
    {"RotateImage", {"IMAGE", "ROTATEFLIPTYPE"}, {T, I},
     "rotates/flips the file in place: 0 none, 1 90, 2 180, 3 270 degrees clockwise; 4..7 the same then mirrored",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<RotateFn>(f)(a[0].Str(), a[1].Int())); }},
    {"ResizeImage", {"SOURCE", "TARGET", "MAXWIDTH", "MAXHEIGHT", "COMPRESSION"}, {T, T, I, I, I},
     "box-fitted copy on white; COMPRESSION >= 0 saves JPEG quality 100-COMPRESSION",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<ResizeFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"CopyImageEx", {"SOURCE", "TARGET"}, {T, T}, "copies the image into the format of TARGET's extension",
     [](void *f, const std::vector<Arg> &a) { return PrintResult(As<CopyFn>(f)(a[0].Str(), a[1].Str())); }},
    {"WriteImage", {"IMAGE", "OVERLAY", "LEFT", "TOP", "FILLBEHIND"}, {T, T, I, I, I},
     "draws OVERLAY onto IMAGE at LEFT,TOP and rewrites IMAGE; FILLBEHIND > 0 paints white behind it",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<WriteFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int()));
     }},
    {"ReadImage", {"SOURCE", "TARGET", "LEFT", "TOP", "WIDTH", "HEIGHT"}, {T, T, I, I, I, I},
     "copies a region of SOURCE into TARGET",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(
             As<ReadFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Int(), a[4].Int(), a[5].Int()));
     }},
    {"CreateImage", {"IMAGE", "WIDTH", "HEIGHT"}, {T, I, I}, "writes a blank, fully transparent image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CreateFn>(f)(a[0].Str(), a[1].Int(), a[2].Int()));
     }},
    {"GetCaptchaImage", {"TEXT", "FONTNAME", "FONTSIZE", "TARGET"}, {T, T, I, T},
     "renders TEXT into a verification image",
     [](void *f, const std::vector<Arg> &a) {
         return PrintResult(As<CaptchaFn>(f)(a[0].Str(), a[1].Str(), a[2].Int(), a[3].Str()));
     }},
};

void PrintHelp(std::FILE *out) {
    std::fprintf(out,
                 "usage: lumetta FUNCTION ARG...\n"
                 "Calls one function of the Lumetta library and prints its result (1 done, 0 not).\n"
                 "Exit status: 0 for result 1, 1 for result 0, 2 for a usage error.\n"
                 "Text arguments are UTF-8; integers are decimal and fit in 32 bits.\n"
                 "The library is $LUMETTA_LIBRARY, else the one this program was built with,\n"
                 "else the one beside this program.\n\nfunctions:\n");
    for (const Function &f : kFunctions) {
        std::string line = std::string("  ") + f.name;
        for (const char *p : f.params) line += std::string(" ") + p;
        std::fprintf(out, "%s\n      %s\n", line.c_str(), f.summary);
    }
}

int Usage(const char *fmt, const char *detail) {
    std::fprintf(stderr, "lumetta: ");
    std::fprintf(stderr, fmt, detail);
    std::fprintf(stderr, "\nTry 'lumetta --help'.\n");
    return kExitUsage;
}

// ---- Loading the library ---------------------------------------------------

#if defined(_WIN32)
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

std::string BesideExecutable() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(sizeof(buffer) / sizeof(buffer[0])));
    if (n == 0 || n >= sizeof(buffer) / sizeof(buffer[0])) return "Lumetta.dll";
    std::wstring path(buffer, n);
    size_t slash = path.find_last_of(L"\\/");
    path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"Lumetta.dll";
    int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), int(path.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), int(path.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string LibraryFromEnvironment() {
    const wchar_t *value = _wgetenv(L"LUMETTA_LIBRARY");
    if (!value) return {};
    std::wstring w(value);
    int size = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), size, nullptr, nullptr);
    return out;
}
#else
Module Open(const std::string &path, std::string *error) {
    Module m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m) {
        const char *e = dlerror();
        *error = e ? e : "dlopen failed";
    }
    return m;
}

std::string BesideExecutable() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || size_t(n) >= path.size()) return "liblumetta.so";
    path.resize(size_t(n));
    return path.substr(0, path.rfind('/') + 1) + "liblumetta.so";
}

std::string LibraryFromEnvironment() {
    const char *value = std::getenv("LUMETTA_LIBRARY");
    return value ? value : "";
}
#endif

// $LUMETTA_LIBRARY when set (and only it); otherwise the library this
// program was built with, then the one beside the program.
Module LoadLumetta(std::string *error) {
    std::string chosen = LibraryFromEnvironment();
    if (!chosen.empty()) {
        Module m = Open(chosen, error);
        if (!m) *error = chosen + ": " + *error;
        return m;
    }
    std::vector<std::string> candidates;
#ifdef LUMETTA_LIBRARY_DEFAULT
    candidates.push_back(LUMETTA_LIBRARY_DEFAULT);
#endif
    candidates.push_back(BesideExecutable());
    std::string errors;
    for (const std::string &path : candidates) {
        std::string e;
        if (Module m = Open(path, &e)) return m;
        errors += (errors.empty() ? "" : "; ") + path + ": " + e;
    }
    *error = errors;
    return nullptr;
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
    const Function *function = nullptr;
    for (const Function &f : kFunctions)
        if (args[0] == f.name) function = &f;
    if (!function) return Usage("unknown function '%s'", args[0].c_str());
    if (args.size() - 1 != function->params.size()) {
        std::string expected = std::string(function->name);
        for (const char *p : function->params) expected += std::string(" ") + p;
        return Usage("wrong number of arguments; usage: lumetta %s", expected.c_str());
    }
    std::vector<Arg> parsed(function->params.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        const std::string &text = args[i + 1];
        switch (function->kinds[i]) {
            case Kind::Text:
                if (!Utf8ToUtf16(text, &parsed[i].text))
                    return Usage("%s is not valid UTF-8 text", function->params[i]);
                break;
            case Kind::Int32:
                if (!ParseInteger(text, INT32_MIN, INT32_MAX, &parsed[i].number))
                    return Usage("%s must be a 32-bit decimal integer", function->params[i]);
                break;
            case Kind::UInt32:
                if (!ParseInteger(text, 0, UINT32_MAX, &parsed[i].number))
                    return Usage("%s must be an unsigned 32-bit decimal integer", function->params[i]);
                break;
        }
    }
    std::string error;
    Module library = LoadLumetta(&error);
    if (!library) return Usage("can't load the library: %s", error.c_str());
    void *symbol = Symbol(library, function->name);
    if (!symbol) return Usage("the library has no function %s", function->name);
    int32_t result = function->call(symbol, parsed);
    std::fflush(stdout);
    return result == 1 ? 0 : 1;
}

}  // namespace

#if defined(_WIN32)
int main() {
    // The command line in UTF-16, turned into UTF-8 like the arguments elsewhere.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) {
        std::wstring w(argv[i]);
        int size = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
        std::string a(size_t(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), a.data(), size, nullptr, nullptr);
        args.push_back(a);
    }
    if (argv) LocalFree(argv);
    return Run(args);
}
#else
int main(int argc, char **argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
