// Performs a list of calls of Lumetta.dll in one process, as a host makes
// them, and writes each call's result. The list is written by
// tests/compare/compare.py from the shared table of calls, which runs the
// same list through the library of other systems and compares the files.
//
// Usage: compare_runner.exe PATH\Lumetta.dll PLAN RESULTS ROOT
//
// PLAN has one call a line, fields separated by tabs: an identifier, the
// export's name, then each argument as p:PATH (relative to ROOT, '/'
// between names), i:INTEGER, s:TEXT (UTF-8) or n (a null pointer).
// RESULTS gets "identifier<TAB>result" a line, and for GetImageInfo the
// width, height and resolution written to its outs after three more tabs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "export_types.h"

namespace {

std::wstring Wide(const std::string &text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

std::vector<std::string> Split(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// One argument of a call: a string (path or text), a null pointer or an
// integer.
struct Argument {
    bool isNull = false;
    std::wstring text;
    int number = 0;
    const wchar_t *str() const { return isNull ? nullptr : text.c_str(); }
};

Argument Parse(const std::string &field, const std::wstring &root) {
    Argument a;
    if (field == "n") {
        a.isNull = true;
    } else if (field.compare(0, 2, "i:") == 0) {
        a.number = int(std::strtol(field.c_str() + 2, nullptr, 10));
    } else if (field.compare(0, 2, "p:") == 0) {
        a.text = root + L"\\" + Wide(field.substr(2));
        for (wchar_t &c : a.text)
            if (c == L'/') c = L'\\';
    } else if (field.compare(0, 2, "s:") == 0) {
        a.text = Wide(field.substr(2));
    }
    return a;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: compare_runner.exe LUMETTA.DLL PLAN RESULTS ROOT\n");
        return 2;
    }
    HMODULE dll = LoadLibraryW(argv[1]);
    if (!dll) {
        std::fprintf(stderr, "compare_runner: the library does not load\n");
        return 2;
    }
    std::ifstream plan(argv[2], std::ios::binary);
    std::ofstream results(argv[3], std::ios::binary);
    const std::wstring root = argv[4];
    std::string line;
    int calls = 0;
    while (std::getline(plan, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f = Split(line);
        const std::string &name = f[1];
        std::vector<Argument> a;
        for (size_t i = 2; i < f.size(); ++i) a.push_back(Parse(f[i], root));
        void *fn = reinterpret_cast<void *>(GetProcAddress(dll, name.c_str()));
        if (!fn) {
            std::fprintf(stderr, "compare_runner: no export %s\n", name.c_str());
            return 2;
        }
        const size_t n = a.size();
        int result = -1;
        int outs[3] = {-1, -1, -1};
        bool info = false;
        if (name == "GetImageInfo" && n == 1) {
            result = reinterpret_cast<InfoFn>(fn)(a[0].str(), &outs[0], &outs[1], &outs[2]);
            info = true;
        } else if (name == "CreateThumbnail" && n == 4) {
            result = reinterpret_cast<ThumbFn>(fn)(a[0].str(), a[1].str(), a[2].number, a[3].number);
        } else if (name == "RotateImage" && n == 2) {
            result = reinterpret_cast<RotateFn>(fn)(a[0].str(), a[1].number);
        } else if (name == "ResizeImage" && n == 5) {
            result = reinterpret_cast<ResizeFn>(fn)(a[0].str(), a[1].str(), a[2].number, a[3].number, a[4].number);
        } else if (name == "CopyImageEx" && n == 2) {
            result = reinterpret_cast<CopyFn>(fn)(a[0].str(), a[1].str());
        } else if (name == "WriteImage" && n == 5) {
            result = reinterpret_cast<WriteFn>(fn)(a[0].str(), a[1].str(), a[2].number, a[3].number, a[4].number);
        } else if (name == "ReadImage" && n == 6) {
            result = reinterpret_cast<ReadFn>(fn)(a[0].str(), a[1].str(), a[2].number, a[3].number, a[4].number,
                                                  a[5].number);
        } else if (name == "CreateImage" && n == 3) {
            result = reinterpret_cast<CreateFn>(fn)(a[0].str(), a[1].number, a[2].number);
        } else if (name == "GetCaptchaImage" && n == 4) {
            result = reinterpret_cast<CaptchaFn>(fn)(a[0].str(), a[1].str(), a[2].number, a[3].str());
        } else {
            std::fprintf(stderr, "compare_runner: %s takes other arguments (line %d)\n", name.c_str(), calls + 1);
            return 2;
        }
        results << f[0] << '\t' << result;
        if (info) results << '\t' << outs[0] << '\t' << outs[1] << '\t' << outs[2];
        results << '\n';
        ++calls;
    }
    results.flush();
    return results ? 0 : 1;
}
