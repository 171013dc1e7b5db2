// File-system steps on Windows, through the kernel's wide-character calls.
#include <random>

#include "frame/files.h"

namespace lumetta::fs {

bool CreateNew(const WCHAR *path) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The handle was opened with no sharing, so it must be closed before the writer can open the
    // reserved file by name.
    CloseHandle(h);
    return true;
}

bool Replace(const WCHAR *from, const WCHAR *to) {
    // ReplaceFileW needs an existing target, so a missing one goes straight to the move below, as
    // does a replacement that fails.
    DWORD attributes = GetFileAttributesW(to);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
        // ReplaceFileW keeps the replaced file's attributes and security.
        if (ReplaceFileW(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
            return true;
    }
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void Remove(const WCHAR *path) { DeleteFileW(path); }

namespace {
bool FileId(const WCHAR *path, BY_HANDLE_FILE_INFORMATION *info) {
    // Zero access asks for metadata only, full sharing tolerates other open handles, and backup
    // semantics lets a directory be opened.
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
    // The file index comes in two 32-bit halves and identifies a file only within its volume, so
    // all three values must match.
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

unsigned long long RandomBits() {
    // The random value fills the upper 32 bits, while the process id and tick count vary the lower
    // ones.
    thread_local std::mt19937_64 generator{(static_cast<unsigned long long>(std::random_device{}()) << 32) ^
                                           GetCurrentProcessId() ^ GetTickCount()};
    return generator();
}

}  // namespace lumetta::fs
