#include "text/harfbuzz_library.h"

#include <dlfcn.h>

#include <mutex>

namespace lumetta::engine::text {

namespace {

Harfbuzz g_harfbuzz;
bool g_loaded = false;

template <typename F>
bool Resolve(void *lib, const char *name, F *fn) {
    *fn = reinterpret_cast<F>(dlsym(lib, name));
    return *fn != nullptr;
}

}  // namespace

bool LoadHarfbuzz() {
    static std::once_flag once;
    std::call_once(once, [] {
        void *lib = dlopen("libharfbuzz.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        Harfbuzz t{};
        bool all = true;
#define LUMETTA_HARFBUZZ_RESOLVE(name) all = Resolve(lib, "hb_" #name, &t.name) && all;
        LUMETTA_HARFBUZZ_FUNCTIONS(LUMETTA_HARFBUZZ_RESOLVE)
#undef LUMETTA_HARFBUZZ_RESOLVE
        if (!all) {
            dlclose(lib);
            return;
        }
        g_harfbuzz = t;
        g_loaded = true;
    });
    return g_loaded;
}

const Harfbuzz &Hb() { return g_harfbuzz; }

}  // namespace lumetta::engine::text
