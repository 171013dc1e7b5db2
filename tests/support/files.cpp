/*
 * Gives tests UTF-16 paths, a scratch directory and small helpers to write files and inspect what
 * is on disk. Setup problems such as malformed text, no temporary directory or a failed write
 * throw, while the query helpers report a missing file through their return value.
 */
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lumetta::test {

U16::U16(const std::string &utf8) {
    const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
    size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        // Rejects a byte that can't start a sequence, and a sequence that runs past the end of the
        // text.
        if (extra < 0 || i + size_t(extra) >= n)
            throw std::invalid_argument("not UTF-8: " + utf8);
        // Keeps the lead byte's payload bits: E2 82 AC has extra 2, so mask 0x0F leaves 2, and the
        // loop builds 0x20AC.
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (s[i + size_t(k)] & 0x3F);
        // Above the 16-bit range a surrogate pair is needed: U+1F600 becomes D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            text_ += char16_t(0xD800 + (cp >> 10));
            text_ += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            text_ += char16_t(cp);
        }
        i += size_t(extra) + 1;
    }
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumetta-host-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Each directory is made accessible before increment descends into it. The error_code
    // overloads keep filesystem errors from throwing out of the destructor.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::List(const std::string &sub) const {
    std::vector<std::string> names;
    std::string dir = sub.empty() ? path_ : path_ + "/" + sub;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> FileContents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Also catches a failed open, since the stream is then already in a failed state.
    if (!out) throw std::runtime_error("can't write " + path);
}

// lstat doesn't follow links, so a dangling symlink counts as existing; Mode follows them.
bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int Mode(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool HasTemporaryFiles(const std::vector<std::string> &names) {
    for (const std::string &n : names)
        if (n.find(".~") != std::string::npos && n.size() >= 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
            return true;
    return false;
}

}  // namespace lumetta::test
