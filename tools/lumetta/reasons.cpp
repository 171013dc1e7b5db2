// Why a call returned 0, as far as the files show it.
#include "reasons.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#if defined(_WIN32)
#  include <fstream>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "frame/extensions.h"
#include "text.h"

namespace lumetta::cli {

namespace {

// The library picks a target's encoder from the extension after the last
// dot of the whole path, in any case: that extension, lower case, with its
// dot ("" when there is none).
std::string ExtensionOf(const fs::path &path) {
    const std::string name = Shown(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot);
    for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Whether an extension (lower case, with its dot) is a row's: the first
// four characters, or for a row of the whole extension all of them.
bool Matches(const std::string &ext, const TargetExtension &row) {
    std::u16string wanted(row.extension);
    if (row.whole) return ext.size() == wanted.size() && std::equal(ext.begin(), ext.end(), wanted.begin());
    return ext.size() >= 4 && std::equal(ext.begin(), ext.begin() + 4, wanted.begin());
}

}  // namespace

bool WritableExtension(const fs::path &path) {
    const std::string ext = ExtensionOf(path);
    for (const TargetExtension &known : kTargetExtensions) {
#if defined(_WIN32)
        // The rows of the whole extension name formats the system's GDI+
        // has no encoder for: the library gives 0 for them here.
        if (known.whole) continue;
#endif
        if (Matches(ext, known)) return true;
    }
    return false;
}

bool TakesQuality(const fs::path &path) {
    const std::string ext = ExtensionOf(path);
#if !defined(_WIN32)
    if (ext == ".webp") return true;
#endif
    return ext.substr(0, 4) == ".jpg" || ext.substr(0, 4) == ".jpe";
}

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

}  // namespace lumetta::cli
