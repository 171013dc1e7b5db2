// Runs files through a fuzz target's LLVMFuzzerTestOneInput without
// libFuzzer: every regular file named, and every regular file in each
// directory named (not recursively, in name order, dot files left out). Lets the corpora and the
// crash regressions run as ordinary tests in any build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool Run(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> names;
            for (const auto &entry : std::filesystem::directory_iterator(arg, ec))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') names.push_back(entry.path());
            std::sort(names.begin(), names.end());
            for (const auto &name : names) ok = Run(name) && ok, ++files;
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            ok = Run(arg) && ok;
            ++files;
        }
    }
    std::printf("%d files replayed\n", files);
    return ok ? 0 : 1;
}
