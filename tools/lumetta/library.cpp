// Loading the library as a host loads it: dlopen / LoadLibrary, and each
// function looked up by name.
#include "library.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "text.h"

#if !defined(_WIN32)
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace lumetta::cli {

#if defined(_WIN32)
namespace {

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

}  // namespace

void *Symbol(Module m, const char *name) { return reinterpret_cast<void *>(GetProcAddress(m, name)); }
#else
namespace {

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

}  // namespace

void *Symbol(Module m, const char *name) { return dlsym(m, name); }
#endif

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

Diagnosis DiagnosisOf(Module library) {
    Diagnosis d;
    d.info = As<InfoFn>(Symbol(library, "GetImageInfo"));
    d.diagnose = As<DiagnoseFn>(Symbol(library, "LumettaDiagnoseFile"));
    d.text = As<DiagnosisTextFn>(Symbol(library, "LumettaDiagnosisText"));
    if (!d.text) d.diagnose = nullptr;
    return d;
}

}  // namespace lumetta::cli
