// Paths and files for host tests: UTF-16 paths as a host passes them, a
// fresh directory per test, and reading back what a call left on disk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lumetta::test {

// UTF-8 text as NUL-terminated UTF-16; converts to the pointer the exports
// take, valid until the end of the full expression that made it.
class U16 {
  public:
    explicit U16(const std::string &utf8);
    operator const char16_t *() const { return text_.c_str(); }
    const std::u16string &str() const { return text_; }

  private:
    std::u16string text_;
};

// A new directory under $TMPDIR (or /tmp), removed with its contents, after
// restoring write permission anywhere a test took it away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Names of the entries, sorted, "." and ".." left out.
    std::vector<std::string> List(const std::string &sub = "") const;

  private:
    std::string path_;
};

// The whole file, nullopt when it can't be read.
std::optional<std::string> FileContents(const std::string &path);
void WriteBytes(const std::string &path, const std::string &bytes);
bool Exists(const std::string &path);
// Permission bits (07777) of a file, -1 when it can't be stat'ed.
int Mode(const std::string &path);
// True when any entry of the directory looks like a leftover temporary file
// ("*.~*.tmp").
bool HasTemporaryFiles(const std::vector<std::string> &names);

}  // namespace lumetta::test
