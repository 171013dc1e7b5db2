// File-system steps on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <random>

#include "frame/files.h"

namespace lumetta::fs {

namespace {

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // no read permission needed
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool NativePath(const WCHAR *path, std::string *out) { return kernel::Utf16ToPathBytes(path, out) && !out->empty(); }

// A stream over a descriptor the call owns: the engine writes the file
// through it and never learns its name.
class DescriptorStream final : public IStream {
  public:
    explicit DescriptorStream(int fd) : fd_(fd) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    // The call owns the stream; a count that reaches 0 frees nothing.
    ULONG STDMETHODCALLTYPE Release() override { return references_ > 0 ? --references_ : 0; }

    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override {
        ssize_t got;
        do {
            got = ::read(fd_, pv, cb);
        } while (got < 0 && errno == EINTR);
        if (pcbRead) *pcbRead = got > 0 ? ULONG(got) : 0;
        return got < 0 ? E_FAIL : S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) override {
        const char *p = static_cast<const char *>(pv);
        ULONG done = 0;
        while (done < cb) {
            const ssize_t w = ::write(fd_, p + done, cb - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += ULONG(w);
        }
        if (pcbWritten) *pcbWritten = done;
        return done == cb ? S_OK : E_FAIL;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) override {
        const int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
        if (origin > STREAM_SEEK_END) return E_FAIL;
        const off_t at = ::lseek(fd_, off_t(move.QuadPart), whence);
        if (at < 0) return E_FAIL;
        if (position) position->QuadPart = uint64_t(at);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > uint64_t(INT64_MAX)) return E_FAIL;
        int r;
        do {
            r = ::ftruncate(fd_, off_t(size.QuadPart));
        } while (r != 0 && errno == EINTR);
        return r == 0 ? S_OK : E_FAIL;
    }

  private:
    int fd_;
    ULONG references_ = 1;
};

// The temporary name's suffix: ".~" and 16 hexadecimal digits and ".tmp".
std::string TemporaryName(const std::string &name, bool beside) {
    static const char digits[] = "0123456789abcdef";
    std::string out = beside ? name : std::string();
    out += ".~";
    const unsigned long long bits = RandomBits();
    for (int i = 0; i < 16; ++i) out += digits[(bits >> (i * 4)) & 15];
    out += ".tmp";
    return out;
}

// Gives a new file the owner and group of the file it replaces, as far as
// the system allows the caller; what it refuses stays the caller's.
void GiveOwnerOf(int fd, const struct stat &old) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
    if (::fchown(fd, uid_t(-1), old.st_gid) == 0) return;
}

}  // namespace

struct NewFile::State {
    int folder = -1;        // the target's folder, opened once
    std::string name;       // the target's name in it
    std::string temporary;  // the new file's name in it
    int fd = -1;
    std::unique_ptr<DescriptorStream> stream;
    bool committed = false;

    ~State() {
        if (fd >= 0) ::close(fd);
        if (!committed && !temporary.empty()) ::unlinkat(folder, temporary.c_str(), 0);
        if (folder >= 0) ::close(folder);
    }
};

NewFile::NewFile() = default;
NewFile::~NewFile() = default;

bool NewFile::Create(const WCHAR *target) {
    std::string path;
    if (state_ || !target || !NativePath(target, &path)) return false;
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (!state) return false;
    // Every later step is relative to the folder as it is now: a folder on
    // the way renamed or replaced by a link afterwards redirects nothing.
    const size_t slash = path.rfind('/');
    state->name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (state->name.empty() || state->name == "." || state->name == "..") return false;
    const std::string folder =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    do {
        state->folder = ::open(folder.c_str(), kFolderFlags);
    } while (state->folder < 0 && errno == EINTR);
    if (state->folder < 0) return false;
    // A file there that the caller may not write is not replaced either, as
    // the system's own check for writing it says (root may write any).
    struct stat existing;
    if (::fstatat(state->folder, state->name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode) &&
        ::faccessat(state->folder, state->name.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    // The name is the target's own with a suffix where that fits in a name,
    // else a short one: only the name's length counts, never the path's,
    // since the file is made relative to its folder.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const bool beside = state->name.size() + 22 <= NAME_MAX;
        std::string temporary = TemporaryName(state->name, beside);
        int fd;
        do {
            fd = ::openat(state->folder, temporary.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            state->fd = fd;
            state->temporary = std::move(temporary);
            break;
        }
        if (errno != EEXIST) return false;
    }
    if (state->fd < 0) return false;
    state->stream.reset(new (std::nothrow) DescriptorStream(state->fd));
    if (!state->stream) return false;
    state_ = std::move(state);
    return true;
}

IStream *NewFile::Stream() const { return state_ ? state_->stream.get() : nullptr; }

bool NewFile::Commit() {
    if (!state_ || state_->committed) return false;
    State &s = *state_;
    struct stat st;
    if (::fstatat(s.folder, s.name.c_str(), &st, 0) == 0) {
        if (!S_ISREG(st.st_mode)) return false;  // never replace a directory or a device
        // The owner and group carry over where the system lets the caller
        // give them (the group when the caller is in it, both for root),
        // then the permission bits; set-user and set-group bits do not
        // travel to new content.
        GiveOwnerOf(s.fd, st);
        ::fchmod(s.fd, st.st_mode & 0777);
    }
    // In a folder others may write, the new file's name may have been taken
    // for something else since it was made: then that is not renamed into
    // the target's place.
    struct stat written, named;
    if (::fstat(s.fd, &written) != 0 ||
        ::fstatat(s.folder, s.temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != written.st_dev || named.st_ino != written.st_ino) {
        s.temporary.clear();  // the name is not ours to remove any more
        return false;
    }
    const int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return false;
    if (::renameat(s.folder, s.temporary.c_str(), s.folder, s.name.c_str()) != 0) return false;
    s.committed = true;
    return true;
}

void Remove(const WCHAR *path) { DeleteFileW(path); }

bool SameFile(const WCHAR *a, const WCHAR *b) {
    std::string pa, pb;
    if (!NativePath(a, &pa) || !NativePath(b, &pb)) return false;
    struct stat sa, sb;
    if (::stat(pa.c_str(), &sa) != 0 || ::stat(pb.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within a device, so both must match; stat follows symbolic
    // links, so a link and its file compare equal.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

unsigned long long RandomBits() {
    // Seeded once per thread, so no lock is needed; the process id goes into the upper 32 bits.
    thread_local std::mt19937_64 generator{std::random_device{}() ^
                                           (static_cast<unsigned long long>(::getpid()) << 32)};
    return generator();
}

}  // namespace lumetta::fs
