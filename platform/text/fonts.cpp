// Font families and fonts: lookup through fontconfig, font files mapped once
// per process and shared by every font object that uses them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ot.h>
#include <hb.h>

#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "text/harfbuzz_library.h"
#include "text/text_engine.h"

namespace lumetta::engine::text {
namespace {

// Caches keyed by names a host chose are emptied once they reach this size,
// so a stream of invented names can't grow them without bound.
constexpr size_t kMaxCachedNames = 256;

// Lowers A to Z and leaves the other bytes alone, so the multi-byte sequences of a UTF-8 name pass
// through intact and the result doesn't depend on the locale. Used for cache keys: "ARIAL" and
// "Arial" share an entry.
std::string AsciiLower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Process-wide font state. Fontconfig is loaded once; every fontconfig call
// and every cache below is guarded by `mutex`.
class FontSystem {
  public:
    // The static local makes the first call construct the object exactly once, even with several
    // threads. As it is never destroyed, FaceEntry pointers handed out stay valid while other
    // static objects are torn down.
    static FontSystem &Get() {
        static FontSystem *system = new FontSystem();  // kept for the process's life
        return *system;
    }

    std::optional<std::string> ResolveFamily(const std::string &name);
    std::optional<std::string> SansSerifFamily();
    FaceEntry *FaceForStyle(const std::string &family, int style);
    FaceEntry *FallbackFace(const std::string &family, uint32_t c);
    FT_Library Library() const { return ft_; }
    std::mutex &LibraryMutex() { return ftMutex_; }

  private:
    // Neither failure is reported here. A null config_ makes the lookups come back empty, and a
    // null ft_ makes OutlineLibrary and OutlineFace return null, while family lookup still works.
    FontSystem() {
        config_ = FcInitLoadConfigAndFonts();
        if (FT_Init_FreeType(&ft_) != 0) ft_ = nullptr;
    }

    // These three helpers expect mutex_ to be held already by the public method that calls them.
    // The mutex isn't recursive, so locking it again in here would deadlock.
    FaceEntry *LoadFace(const std::string &path, int index, FcPattern *font);
    FaceEntry *FaceOfPattern(FcPattern *font);
    bool Installed(const char *family, std::string *spelled);

    std::mutex mutex_;
    FcConfig *config_ = nullptr;
    // Owns the faces, keyed by file path and fontconfig index. Entries are never removed, which is
    // what lets styled_ and font objects hold plain pointers to them.
    std::map<std::pair<std::string, int>, std::unique_ptr<FaceEntry>> faces_;
    // Keyed by the lowercased name asked for. An empty value records that the family isn't
    // installed, so a repeated miss is answered without going to fontconfig.
    std::unordered_map<std::string, std::optional<std::string>> families_;
    // Borrowed pointers into faces_, so clearing this map costs repeated lookups but frees no
    // face. The int is the bold and italic bits of the style.
    std::map<std::pair<std::string, int>, FaceEntry *> styled_;
    std::map<std::string, FcFontSet *> fallbackSets_;
    // The outer optional tells whether the lookup has run, the inner one whether it found a
    // family.
    std::optional<std::optional<std::string>> sansSerif_;

    std::mutex ftMutex_;  // FT_New_Memory_Face / FT_Done_Face on the shared library
    FT_Library ft_ = nullptr;
};

// Lists the fonts that carry this family name, instead of asking for the best match, because a
// match would return some substitute even for an unknown name. On success `spelled` gets the
// font's own spelling, or the name as given if none of the first font's names equals it.
bool FontSystem::Installed(const char *family, std::string *spelled) {
    FcPattern *pattern = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (!pattern || !objects) {
        if (pattern) FcPatternDestroy(pattern);
        if (objects) FcObjectSetDestroy(objects);
        return false;
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
    FcFontSet *set = FcFontList(config_, pattern, objects);
    bool found = false;
    if (set && set->nfont > 0) {
        found = true;
        // A font may carry several family names: take the one asked for.
        FcChar8 *value = nullptr;
        *spelled = family;
        for (int i = 0; FcPatternGetString(set->fonts[0], FC_FAMILY, i, &value) == FcResultMatch; ++i) {
            if (FcStrCmpIgnoreCase(value, reinterpret_cast<const FcChar8 *>(family)) == 0) {
                *spelled = reinterpret_cast<const char *>(value);
                break;
            }
        }
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

// Returns the name of an installed family that can stand for `name`, which may differ from it, or
// nullopt. The answer is cached under the lowercased request, not under the name found.
std::optional<std::string> FontSystem::ResolveFamily(const std::string &name) {
    if (name.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) return std::nullopt;
    std::string key = AsciiLower(name);
    auto hit = families_.find(key);
    if (hit != families_.end()) return hit->second;

    // The name itself, then the families fontconfig's configuration binds
    // strongly to it (metric-compatible replacements such as Liberation Sans
    // for Arial). The weak bindings that follow are generic defaults: a
    // family that only reaches those is not installed.
    std::optional<std::string> result;
    FcPattern *pattern = FcPatternCreate();
    if (pattern) {
        // A value added this way is bound strongly, so the requested name itself passes the
        // binding test in the loop below.
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(name.c_str()));
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcValue value;
        FcValueBinding binding;
        for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
             ++i) {
            // Stops at the first entry that isn't strongly bound, even if strong ones were to
            // follow it. Skipping it instead would let the search run on past the generic
            // defaults.
            if (binding != FcValueBindingStrong || value.type != FcTypeString) break;
            std::string spelled;
            // The string in `value` still belongs to the pattern: it must not be freed, and it is
            // good only until the pattern is destroyed. `spelled` is a copy and outlives it.
            if (Installed(reinterpret_cast<const char *>(value.u.s), &spelled)) {
                result = spelled;
                break;
            }
        }
        FcPatternDestroy(pattern);
    }
    // Emptying the whole map is harmless because callers receive copies, never references into it.
    if (families_.size() >= kMaxCachedNames) families_.clear();
    families_.emplace(key, result);
    return result;
}

// Here a best match is what is wanted, unlike in ResolveFamily: the generic name stands for
// whatever font the configuration prefers. The result, even an empty one, is kept for the life of
// the process.
std::optional<std::string> FontSystem::SansSerifFamily() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sansSerif_) return *sansSerif_;
    std::optional<std::string> result;
    FcPattern *pattern = config_ ? FcNameParse(reinterpret_cast<const FcChar8 *>("sans-serif")) : nullptr;
    if (pattern) {
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult res;
        FcPattern *match = FcFontMatch(config_, pattern, &res);
        FcChar8 *family = nullptr;
        if (match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch)
            result = std::string(reinterpret_cast<const char *>(family));
        // `family` points into the match, so it has to be copied before this.
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pattern);
    }
    sansSerif_ = result;
    return result;
}

// Maps a font file and opens face `index` of it for shaping. Called with
// mutex_ held.
FaceEntry *FontSystem::LoadFace(const std::string &path, int index, FcPattern *font) {
    // The full index is part of the key, so two named instances in one file get separate entries,
    // each with its own mapping.
    auto key = std::make_pair(path, index);
    auto hit = faces_.find(key);
    if (hit != faces_.end()) return hit->second.get();
    // Has to come before the first use of Hb() below. A failed load isn't recorded in faces_, so a
    // later call for the same file tries again.
    if (!LoadHarfbuzz()) return nullptr;

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void *map = MAP_FAILED;
    // An empty file is refused here since mmap rejects a length of zero. If any test fails, `map`
    // stays MAP_FAILED and the one check after close covers every case.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so no descriptor stays open per font.
    close(fd);
    if (map == MAP_FAILED) return nullptr;

    auto entry = std::unique_ptr<FaceEntry>(new (std::nothrow) FaceEntry());
    if (!entry) {
        munmap(map, size_t(st.st_size));
        return nullptr;
    }
    entry->path = path;
    entry->index = index;
    entry->bytes = static_cast<const uint8_t *>(map);
    entry->size = size_t(st.st_size);

    // Fontconfig numbers a named instance of a variable font in the high
    // 16 bits of the index (1-based); HarfBuzz takes the face number alone.
    hb_blob_t *blob = Hb().blob_create(reinterpret_cast<const char *>(entry->bytes),
                                     unsigned(entry->size), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    entry->hbFace = Hb().face_create(blob, unsigned(index) & 0xFFFFu);
    // The face holds its own reference to the blob, so this gives up just ours. The blob was
    // created without a destroy callback, which leaves unmapping to this function on its error
    // paths.
    Hb().blob_destroy(blob);
    entry->unitsPerEm = int(Hb().face_get_upem(entry->hbFace));
    // HarfBuzz returns an empty face rather than null for data it can't read, so a glyph count of
    // zero is what reveals a file that isn't a usable font.
    if (entry->unitsPerEm <= 0 || Hb().face_get_glyph_count(entry->hbFace) == 0) {
        Hb().face_destroy(entry->hbFace);
        munmap(map, entry->size);
        return nullptr;
    }
    entry->hbFont = Hb().font_create(entry->hbFace);
    // With the scale equal to the units per em, HarfBuzz reports positions and extents in font
    // units, which MetricsOf then scales to pixels.
    Hb().font_set_scale(entry->hbFont, entry->unitsPerEm, entry->unitsPerEm);
    // HarfBuzz counts instances from 0. Index 0x20000 is face 0 with instance 2 in fontconfig's
    // count, so 1 is passed; index 0 has no instance and skips the call.
    if ((unsigned(index) >> 16) != 0) Hb().font_set_var_named_instance(entry->hbFont, (unsigned(index) >> 16) - 1);
    // The font is shared by every font object that uses this face, so its settings must be
    // complete before this line; later setters would have no effect.
    Hb().font_make_immutable(entry->hbFont);

    hb_font_extents_t extents{};
    Hb().font_get_h_extents(entry->hbFont, &extents);
    entry->ascender = int(extents.ascender);
    entry->descender = int(extents.descender);
    entry->lineGap = int(extents.line_gap);
    // Without usable extents, lines would have no height. The em is split 4 to 1 instead: 1000
    // units give 800 above the baseline and -200 below.
    if (entry->ascender - entry->descender <= 0) {
        entry->ascender = entry->unitsPerEm * 4 / 5;
        entry->descender = -entry->unitsPerEm / 5;
    }
    int weight = 0, slant = 0;
    // Recorded when the face is first opened; later calls return from the cache above.
    // GdipCreateFont compares both values with the style asked for.
    if (font && FcPatternGetInteger(font, FC_WEIGHT, 0, &weight) == FcResultMatch) entry->weight = weight;
    if (font && FcPatternGetInteger(font, FC_SLANT, 0, &slant) == FcResultMatch) entry->slant = slant;

    FaceEntry *raw = entry.get();
    faces_.emplace(key, std::move(entry));
    return raw;
}

FaceEntry *FontSystem::FaceOfPattern(FcPattern *font) {
    FcChar8 *file = nullptr;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
    // The result isn't checked because `index` keeps its 0, the first face, when the pattern has
    // none.
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    return LoadFace(reinterpret_cast<const char *>(file), index, font);
}

// Finds the closest face for a family and style. Fontconfig matches by nearness, so the face may
// lack the weight or slant requested, and GdipCreateFont makes up the difference.
FaceEntry *FontSystem::FaceForStyle(const std::string &family, int style) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) return nullptr;
    // Other style bits, such as underline, don't affect the choice of face and are masked off:
    // bold with underline (1 | 4) shares the entry of plain bold (1).
    auto key = std::make_pair(AsciiLower(family), style & Gdiplus::FontStyleBoldItalic);
    auto hit = styled_.find(key);
    if (hit != styled_.end()) return hit->second;

    FaceEntry *face = nullptr;
    FcPattern *pattern = FcPatternCreate();
    if (pattern) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT,
                            (style & Gdiplus::FontStyleBold) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT,
                            (style & Gdiplus::FontStyleItalic) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult res;
        FcPattern *match = FcFontMatch(config_, pattern, &res);
        if (match) {
            face = FaceOfPattern(match);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    if (styled_.size() >= kMaxCachedNames) styled_.clear();
    // A null face is cached too, so a style that failed to load isn't tried again until the map is
    // emptied.
    styled_.emplace(key, face);
    return face;
}

// Finds a face of another font that has character `c`, or returns null. The style isn't
// considered, just the family's order of preference.
FaceEntry *FontSystem::FallbackFace(const std::string &family, uint32_t c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) return nullptr;
    // Fontconfig's fonts for the family in order of preference, trimmed to
    // those that add coverage; computed once per family.
    FcFontSet *&set = fallbackSets_[family];
    // `set` is a reference into the map, so the assignment below fills the cache. If the sort
    // yields nothing it stays null and the next call tries again.
    if (!set) {
        FcPattern *pattern = FcPatternCreate();
        if (pattern) {
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
            FcConfigSubstitute(config_, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult res;
            set = FcFontSort(config_, pattern, FcTrue, nullptr, &res);
            FcPatternDestroy(pattern);
        }
    }
    FaceEntry *face = nullptr;
    for (int i = 0; set && i < set->nfont && !face; ++i) {
        FcPattern *font = set->fonts[i];
        // Preset to true so that a font whose pattern doesn't say is taken to have outlines.
        FcBool outline = FcTrue;
        FcPatternGetBool(font, FC_OUTLINE, 0, &outline);
        FcCharSet *charset = nullptr;
        if (!outline || FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch) continue;
        // Tested before FaceOfPattern so that files without the character aren't opened and
        // mapped.
        if (!FcCharSetHasChar(charset, c)) continue;
        FaceEntry *candidate = FaceOfPattern(font);
        // Fontconfig's character set is checked against the font's own mapping as HarfBuzz reads
        // it, since that is the one that yields glyphs. On disagreement the search moves on.
        if (candidate && FaceCovers(*candidate, c)) face = candidate;
    }
    return face;
}

FontFamilyObject *NewFamily(const std::string &name) {
    auto *family = new (std::nothrow) FontFamilyObject();
    if (family) family->name = name;
    return family;
}

// Null for a null pointer as well as for an object of another type, so callers need one test.
// AsFont works the same way.
const FontFamilyObject *AsFamily(const Gdiplus::GpFontFamily *family) {
    return dynamic_cast<const FontFamilyObject *>(family);
}

}  // namespace

const FontObject *AsFont(const Gdiplus::GpFont *font) { return dynamic_cast<const FontObject *>(font); }

// Glyph 0 is the "missing glyph" box, so a character mapped to it counts as not covered.
bool FaceCovers(const FaceEntry &face, uint32_t c) {
    hb_codepoint_t glyph = 0;
    return Hb().font_get_nominal_glyph(face.hbFont, c, &glyph) && glyph != 0;
}

// The font's own face goes first, which keeps text in one face where possible and avoids taking
// the FontSystem lock. Null means that no font found covers the character.
FaceEntry *FaceForCodepoint(const FontObject &font, uint32_t c) {
    if (FaceCovers(*font.face, c)) return font.face;
    return FontSystem::Get().FallbackFace(font.family, c);
}

FontMetrics MetricsOf(const FontObject &font) {
    const FaceEntry &face = *font.face;
    float scale = font.emPixels / float(face.unitsPerEm);
    FontMetrics m;
    m.em = font.emPixels;
    m.ascender = float(face.ascender) * scale;
    // The descender is negative below the baseline, so subtracting it adds its depth; a negative
    // line gap counts as 0. With 1000 units per em, 800, -200 and a gap of 90, a 20 pixel font
    // gets 1090 * 0.02 = 21.8 pixels.
    m.lineSpacing = float(face.ascender - face.descender + std::max(face.lineGap, 0)) * scale;
    return m;
}

FT_LibraryRec_ *OutlineLibrary() { return FontSystem::Get().Library(); }

// Opens the FreeType face of an entry for drawing. Called with the entry's
// outlineMutex held.
FT_FaceRec_ *OutlineFace(FaceEntry &face) {
    // The caller's outlineMutex makes this test and the assignment below one step; without it two
    // threads could both open the face.
    if (face.ft) return face.ft;
    FontSystem &system = FontSystem::Get();
    if (!system.Library()) return nullptr;
    // Taken while outlineMutex is held, so code that needs both must lock in that order.
    std::lock_guard<std::mutex> lock(system.LibraryMutex());
    FT_Face ft = nullptr;
    // FreeType reads from the mapped bytes without copying them, so the mapping must last as long
    // as the face. It takes the whole index, because it uses the same high 16 bits for named
    // instances.
    if (FT_New_Memory_Face(system.Library(), face.bytes, FT_Long(face.size), FT_Long(face.index), &ft) != 0)
        return nullptr;
    face.ft = ft;
    return ft;
}

}  // namespace lumetta::engine::text

using namespace lumetta::engine;
using namespace lumetta::engine::text;
using Gdiplus::Status;

namespace Gdiplus::DllExports {

GpStatus WINGDIPAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR *name, GpFontCollection *,
                                                 GpFontFamily **fontFamily) {
    if (!fontFamily) return InvalidParameter;
    *fontFamily = nullptr;
    if (!name) return InvalidParameter;
    if (!EngineStarted()) return GdiplusNotInitialized;
    std::string utf8;
    // A name that isn't valid UTF-16 can't match an installed family, so it is reported as not
    // found rather than as a bad parameter.
    if (!Utf16ToUtf8(name, &utf8)) return FontFamilyNotFound;
    std::optional<std::string> resolved = FontSystem::Get().ResolveFamily(utf8);
    if (!resolved) return FontFamilyNotFound;
    // The object carries the resolved name, so a request for a replaced family reports its
    // replacement, for example Liberation Sans for Arial.
    FontFamilyObject *family = NewFamily(*resolved);
    if (!family) return OutOfMemory;
    *fontFamily = family;
    return Ok;
}

GpStatus WINGDIPAPI GdipGetGenericFontFamilySansSerif(GpFontFamily **nativeFamily) {
    if (!nativeFamily) return InvalidParameter;
    *nativeFamily = nullptr;
    if (!EngineStarted()) return GdiplusNotInitialized;
    std::optional<std::string> resolved = FontSystem::Get().SansSerifFamily();
    if (!resolved) return FontFamilyNotFound;
    FontFamilyObject *family = NewFamily(*resolved);
    if (!family) return OutOfMemory;
    *nativeFamily = family;
    return Ok;
}

GpStatus WINGDIPAPI GdipDeleteFontFamily(GpFontFamily *fontFamily) {
    if (!fontFamily) return InvalidParameter;
    // Fonts made from the family are unaffected: they hold a copy of its name and a face owned by
    // FontSystem.
    delete fontFamily;
    return Ok;
}

GpStatus WINGDIPAPI GdipCreateFont(GDIPCONST GpFontFamily *fontFamily, REAL emSize, INT style, Unit unit,
                                   GpFont **font) {
    if (!font) return InvalidParameter;
    *font = nullptr;
    const FontFamilyObject *family = AsFamily(fontFamily);
    // Written as !(emSize > 0) so that NaN is refused along with zero and negative sizes; infinity
    // needs the second test.
    if (!family || !(emSize > 0) || !std::isfinite(emSize)) return InvalidParameter;
    if (!EngineStarted()) return GdiplusNotInitialized;
    // Sizes become device pixels at the 96 dpi of every bitmap we make.
    double pixels;
    switch (unit) {
    case UnitWorld:
    // World units count as pixels here because the world transform is applied later, when the text
    // is drawn.
    case UnitPixel: pixels = emSize; break;
    // A point is 1/72 inch, so 12 points become 12 * 96 / 72 = 16 pixels.
    case UnitPoint: pixels = double(emSize) * 96.0 / 72.0; break;
    case UnitInch: pixels = double(emSize) * 96.0; break;
    case UnitDocument: pixels = double(emSize) * 96.0 / 300.0; break;
    case UnitMillimeter: pixels = double(emSize) * 96.0 / 25.4; break;
    default: return InvalidParameter;
    }
    // A font larger than the largest image could never be drawn whole.
    if (pixels > double(kMaxSide)) return InvalidParameter;

    FaceEntry *face = FontSystem::Get().FaceForStyle(family->name, style);
    if (!face) return FontFamilyNotFound;
    auto *object = new (std::nothrow) FontObject();
    if (!object) return OutOfMemory;
    object->family = family->name;
    // Borrowed from FontSystem, which keeps it for the life of the process; several fonts can
    // share it.
    object->face = face;
    object->emPixels = float(pixels);
    object->style = style;
    // A family without the weight or slant asked for gets it drawn from the
    // regular outlines.
    object->emboldenOutlines = (style & FontStyleBold) && face->weight < FC_WEIGHT_DEMIBOLD;
    // An oblique face already leans, so the shear is reserved for upright ones; applying it to
    // both would slant the text twice.
    object->slantOutlines = (style & FontStyleItalic) && face->slant == FC_SLANT_ROMAN;
    *font = object;
    return Ok;
}

GpStatus WINGDIPAPI GdipDeleteFont(GpFont *font) {
    if (!font) return InvalidParameter;
    // The face and its mapped file stay cached for the next font that needs them.
    delete font;
    return Ok;
}

}  // namespace Gdiplus::DllExports
