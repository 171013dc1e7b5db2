// File-system steps on Windows, through the kernel's wide-character calls.
#include <random>
#include <string>

#include "frame/files.h"

namespace lumetta::fs {

namespace {

// A stream over a file handle the call owns. The system's own save by
// name (GdipSaveImageToFile) opens the named file again for writing, with
// CREATE_ALWAYS, following whatever the name has become; a save through this
// stream writes the file the call created and nothing else.
class HandleStream final : public IStream {
  public:
    // The handle is borrowed: this class never closes it. NewFile::State owns both the handle and
    // the stream, and the handle is closed either in NewFile::Commit or in State's destructor.
    explicit HandleStream(HANDLE file) : file_(file) {}

    // Answers for the three interfaces an IStream stands for, counting a reference for each
    // pointer handed out. Any other identifier nulls the caller's pointer before E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) ||
            IsEqualIID(riid, IID_IStream)) {
            *object = static_cast<IStream *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    // The call owns the stream; a count that reaches 0 frees nothing.
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        return left > 0 ? ULONG(left) : 0;
    }

    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override {
        DWORD got = 0;
        const BOOL ok = ReadFile(file_, pv, cb, &got, nullptr);
        if (pcbRead) *pcbRead = got;
        if (!ok) return STG_E_READFAULT;
        // ReadFile succeeds with fewer bytes, even 0, at the end of the file. That is S_FALSE,
        // still a success code, so callers must look at the count to notice the end.
        return got == cb ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) override {
        DWORD done = 0;
        const BOOL ok = WriteFile(file_, pv, cb, &done, nullptr);
        if (pcbWritten) *pcbWritten = done;
        // A short write counts as a failure, though the bytes that did go out are still reported.
        return ok && done == cb ? S_OK : STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) override {
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        LARGE_INTEGER at;
        // STREAM_SEEK_SET, CUR and END have the same values 0, 1 and 2 as FILE_BEGIN, FILE_CURRENT
        // and FILE_END, so the origin passes through unchanged once the check above has bounded
        // it.
        if (!SetFilePointerEx(file_, move, &at, origin)) return STG_E_INVALIDPOINTER;
        if (position) position->QuadPart = ULONGLONG(at.QuadPart);
        return S_OK;
    }
    // SetEndOfFile cuts or extends the file at the current position, so the position is saved,
    // moved and put back. With the position at 100 and a size of 4096, the pointer goes to 4096,
    // the end is set there, and the next write still lands at 100.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        LARGE_INTEGER here, zero, end;
        zero.QuadPart = 0;
        end.QuadPart = LONGLONG(size.QuadPart);
        if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT)) return STG_E_INVALIDFUNCTION;
        const BOOL ok = SetFilePointerEx(file_, end, nullptr, FILE_BEGIN) && SetEndOfFile(file_);
        SetFilePointerEx(file_, here, nullptr, FILE_BEGIN);
        return ok ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *to, ULARGE_INTEGER cb, ULARGE_INTEGER *pcbRead,
                                     ULARGE_INTEGER *pcbWritten) override {
        char buffer[64 * 1024];
        ULONGLONG read = 0, written = 0;
        HRESULT status = S_OK;
        // Copies in pieces of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. A request
        // larger than the file ends at the first read that gives 0 bytes.
        while (read < cb.QuadPart) {
            const ULONGLONG want = cb.QuadPart - read;
            ULONG got = 0, put = 0;
            // The comparison is made in 64 bits before narrowing, since the remaining count may
            // not fit a ULONG.
            status = Read(buffer, ULONG(want < sizeof buffer ? want : sizeof buffer), &got);
            if (FAILED(status) || got == 0) break;
            read += got;
            status = to->Write(buffer, got, &put);
            written += put;
            if (FAILED(status) || put != got) break;
        }
        if (pcbRead) pcbRead->QuadPart = read;
        if (pcbWritten) pcbWritten->QuadPart = written;
        // Turns the S_FALSE of a short last read into S_OK.
        return FAILED(status) ? status : S_OK;
    }
    // Nothing is buffered in this class, so there is nothing to hand on here; flushing to disk is
    // done by NewFile::Commit.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        // Zeroing leaves the name pointer null whatever the flag asks, so the caller has no string
        // to free.
        ZeroMemory(stat, sizeof *stat);
        stat->type = STGTY_STREAM;
        LARGE_INTEGER size;
        if (!GetFileSizeEx(file_, &size)) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = ULONGLONG(size.QuadPart);
        stat->grfMode = STGM_READWRITE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

  private:
    HANDLE file_;
    // Starts at 1 for the owner, so balanced AddRef and Release calls from a save never bring it
    // to 0.
    LONG references_ = 1;
};

bool IsSeparator(WCHAR c) { return c == '/' || c == '\\'; }

// Paths of this length or more need the long form.
constexpr size_t kShortPath = MAX_PATH - 1;
// File names longer than this (in UTF-16 units) leave no room for the
// temporary suffix within the 255 units a name may have.
constexpr size_t kLongName = 255 - 22;

// The path in the form the kernel takes beyond MAX_PATH: absolute, with
// the \\?\ prefix; short paths as they are.
std::wstring KernelPath(const std::wstring &path) {
    // 258 units pass unchanged and 259 are converted. A path that already has the prefix must not
    // get it twice.
    if (path.size() < kShortPath || path.compare(0, 4, L"\\\\?\\") == 0) return path;
    const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (need == 0) return path;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), need, &full[0], nullptr);
    // The first call's size includes the terminating NUL and the second's length does not, so
    // success means got < need. A larger value means the full path grew between the two calls.
    if (got == 0 || got >= need) return path;
    full.resize(got);
    // A network path has its two leading backslashes replaced: \\server\share\a becomes
    // \\?\UNC\server\share\a. Making the path full first matters because the prefix switches off
    // the handling of "." and "..", and of forward slashes.
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace

struct NewFile::State {
    std::wstring target, temporary;  // in the kernel's form
    HANDLE file = INVALID_HANDLE_VALUE;
    std::unique_ptr<HandleStream> stream;
    bool committed = false;

    ~State() {
        // The file was opened with no sharing, so it must be closed before it can be deleted by
        // name.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!committed && !temporary.empty()) DeleteFileW(temporary.c_str());
    }
};

// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
NewFile::NewFile() = default;
NewFile::~NewFile() = default;

// Works on a local State and moves it into state_ only at the end. Any earlier return lets State's
// destructor close and delete whatever was made, and leaves this object empty.
bool NewFile::Create(const WCHAR *target) {
    if (state_ || !target || !target[0]) return false;
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (!state) return false;
    static const wchar_t digits[] = L"0123456789abcdef";
    const std::wstring path(target);
    size_t nameStart = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (IsSeparator(path[i])) nameStart = i + 1;
    if (nameStart == path.size()) return false;
    // A name of 233 units plus the 22 of the suffix just makes 255 and is kept; at 234 only the
    // folder part is kept, and the new file is named by the suffix alone.
    const size_t keep = path.size() - nameStart > kLongName ? nameStart : path.size();
    state->target = KernelPath(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::wstring name = path.substr(0, keep) + L".~";
        const unsigned long long bits = RandomBits();
        // Sixteen digits of 4 bits use up all 64 bits, lowest first.
        for (int i = 0; i < 16; ++i) name += digits[(bits >> (i * 4)) & 15];
        name += L".tmp";
        // Converted separately from the target, since the suffix can cross the limit: a target of
        // 250 units stays short while its temporary name has 272.
        name = KernelPath(name);
        // CREATE_NEW fails on any name that exists, a link included.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            state->file = h;
            state->temporary = std::move(name);
            break;
        }
        // Only a name already taken is worth another draw; any other error would just repeat.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    if (state->file == INVALID_HANDLE_VALUE) return false;
    state->stream.reset(new (std::nothrow) HandleStream(state->file));
    if (!state->stream) return false;
    state_ = std::move(state);
    return true;
}

// NewFile keeps ownership of the stream. Writing has to be finished before Commit, which closes
// the handle underneath it.
IStream *NewFile::Stream() const { return state_ ? state_->stream.get() : nullptr; }

bool NewFile::Commit() {
    if (!state_ || state_->committed) return false;
    State &s = *state_;
    // The contents are flushed before the rename, so a failed flush leaves the old target in place
    // and State's destructor deletes the new file.
    const BOOL flushed = FlushFileBuffers(s.file);
    CloseHandle(s.file);
    // Keeps the destructor from closing the same handle again.
    s.file = INVALID_HANDLE_VALUE;
    if (!flushed) return false;
    DWORD attributes = GetFileAttributesW(s.target.c_str());
    bool moved = false;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
        // ReplaceFileW keeps the replaced file's attributes and security.
        moved = ReplaceFileW(s.target.c_str(), s.temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr) != 0;
    }
    // Reached when there is no target yet or when ReplaceFileW failed. The moved file then keeps
    // its own attributes and security instead of taking the target's.
    if (!moved)
        moved = MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (moved) s.committed = true;
    return moved;
}

void Remove(const WCHAR *path) { DeleteFileW(path); }

namespace {
bool FileId(const WCHAR *path, BY_HANDLE_FILE_INFORMATION *info) {
    // Access 0 is enough to query identity and asks for no read right, full sharing tolerates
    // other openers, and FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
    HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok != 0;
}
}  // namespace

bool SameFile(const WCHAR *a, const WCHAR *b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!FileId(a, &ia) || !FileId(b, &ib)) return false;
    // A file index is unique only within its volume, so the serial number is compared as well. Two
    // spellings of a path, or two hard links, compare equal.
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

unsigned long long RandomBits() {
    // One generator per thread needs no lock. The random device fills the high 32 bits of the
    // seed, the process id and tick count the low ones. A repeated value costs Create only another
    // attempt, as CREATE_NEW refuses a taken name.
    thread_local std::mt19937_64 generator{(static_cast<unsigned long long>(std::random_device{}()) << 32) ^
                                           GetCurrentProcessId() ^ GetTickCount()};
    return generator();
}

}  // namespace lumetta::fs
