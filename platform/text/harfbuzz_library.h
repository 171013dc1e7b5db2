// HarfBuzz for the text engine, loaded with dlopen the first time a face is
// opened or text is laid out: libharfbuzz brings GLib, Graphite and PCRE2
// with it, about 0.9 MB resident, which a process that draws no text never
// needs. Only the header is used at build time.
#pragma once

#include <hb.h>

namespace lumetta::engine::text {

// The HarfBuzz functions the text engine calls, without their hb_ prefix.
#define LUMETTA_HARFBUZZ_FUNCTIONS(X)                                                                        \
    X(blob_create) X(blob_destroy) X(buffer_add_utf32) X(buffer_allocation_successful)                       \
    X(buffer_clear_contents) X(buffer_create) X(buffer_destroy) X(buffer_get_glyph_infos)                   \
    X(buffer_get_glyph_positions) X(buffer_set_direction) X(buffer_set_flags) X(buffer_set_language)        \
    X(buffer_set_script) X(face_create) X(face_destroy) X(face_get_glyph_count) X(face_get_upem)            \
    X(font_create) X(font_get_h_extents) X(font_get_nominal_glyph) X(font_make_immutable)                   \
    X(font_set_scale) X(font_set_var_named_instance) X(language_get_default)                                \
    X(script_get_horizontal_direction) X(shape) X(unicode_funcs_get_default) X(unicode_general_category)    \
    X(unicode_script)

struct Harfbuzz {
#define LUMETTA_HARFBUZZ_FIELD(name) decltype(&hb_##name) name;
    LUMETTA_HARFBUZZ_FUNCTIONS(LUMETTA_HARFBUZZ_FIELD)
#undef LUMETTA_HARFBUZZ_FIELD
};

// Loads libharfbuzz the first time (thread-safe; it stays loaded); false
// when it is missing or lacks one of the functions.
bool LoadHarfbuzz();
// The loaded functions; only after LoadHarfbuzz returned true.
const Harfbuzz &Hb();

}  // namespace lumetta::engine::text
