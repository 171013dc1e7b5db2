/*
 * Fills a table of HarfBuzz function pointers by name; the load check and the accessor both go
 * through the same loader call.
 */
#include "text/harfbuzz_library.h"

#include "codec/shared_library.h"

namespace lumetta::engine::text {

using codec::FindFunction;
using codec::LoadSharedLibrary;

namespace {

bool ResolveHarfbuzz(void *library, Harfbuzz *t) {
    bool all = true;
// The lookup stands left of &&, so a missing function doesn't keep later ones from being looked
// up.
#define LUMETTA_HARFBUZZ_RESOLVE(name) all = FindFunction(library, "hb_" #name, &t->name) && all;
    LUMETTA_HARFBUZZ_FUNCTIONS(LUMETTA_HARFBUZZ_RESOLVE)
#undef LUMETTA_HARFBUZZ_RESOLVE
    return all;
}

}  // namespace

bool LoadHarfbuzz() { return LoadSharedLibrary("libharfbuzz.so.0", ResolveHarfbuzz) != nullptr; }

const Harfbuzz &Hb() { return *LoadSharedLibrary("libharfbuzz.so.0", ResolveHarfbuzz); }

}  // namespace lumetta::engine::text
