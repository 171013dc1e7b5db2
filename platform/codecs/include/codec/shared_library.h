// Libraries opened with dlopen on first use instead of linked: large ones
// that most processes never need (HEIF decoding, TIFF, text shaping) then
// cost nothing until a file or a call needs them. Only their headers are
// used at build time; each user keeps a table of the functions it calls.
#pragma once

#include <dlfcn.h>

#include <mutex>

namespace lumetta::codec {

// Looks `name` up in an opened library into *fn; false when it lacks it.
template <typename F>
bool FindFunction(void *library, const char *name, F *fn) {
    *fn = reinterpret_cast<F>(dlsym(library, name));
    return *fn != nullptr;
}

// The first call opens `soname` and fills a Table with
// resolve(library, &table), once per process and thread-safe; the library
// then stays loaded. nullptr when it can't be opened or resolve returns
// false (the library is closed again); later calls return the same.
template <typename Table>
const Table *LoadSharedLibrary(const char *soname, bool (*resolve)(void *, Table *)) {
    static std::once_flag once;
    static Table table;
    static const Table *loaded = nullptr;
    std::call_once(once, [soname, resolve] {
        void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        Table t{};
        if (!resolve(library, &t)) {
            dlclose(library);
            return;
        }
        table = t;
        loaded = &table;
    });
    return loaded;
}

}  // namespace lumetta::codec
