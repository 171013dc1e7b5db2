// Text layout: UTF-16 to code points, lines at line feeds, runs of one face
// and one script, each shaped by HarfBuzz, runs placed in visual order.
#include <hb.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "text/harfbuzz_library.h"
#include "text/text_engine.h"

namespace lumetta::engine::text {
namespace {

// Longest run handed to the shaper at once; longer runs are cut at a space
// where one is near, so the width limit is checked as shaping proceeds.
constexpr size_t kChunk = 4096;

// A line stops being shaped once it holds more glyphs than this many per
// pixel of its advance (plus one em): real text, marks stacked on every
// letter included, stays far below, while a flood of zero-width characters
// would otherwise pile up without bound at one spot.
constexpr float kMaxGlyphsPerPixel = 16;
constexpr size_t kGlyphSlack = 64;

bool IsSurrogateLead(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsSurrogateTrail(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool IsLineBreak(uint32_t c) { return c == '\n' || c == 0x2028 || c == 0x2029; }

// Most code points of one line that are laid out. A line drawn within the
// widest image at no more than kMaxGlyphsPerPixel never gets near this, so
// only the memory of a pathological text is bounded by it.
constexpr size_t kMaxLineCodepoints = size_t(1) << 22;

// Decodes the line that starts at UTF-16 unit `pos` into code points, up to
// the next line break or the end of the text; returns where the next line
// starts. Ill-formed surrogates become U+FFFD; controls other than line
// breaks draw nothing (a tab is a space).
size_t DecodeLine(const WCHAR *text, size_t length, size_t pos, std::vector<uint32_t> *out, bool *cut,
                  bool *broken) {
    out->clear();
    *cut = false;
    *broken = false;
    while (pos < length) {
        uint32_t u = text[pos++];
        if (IsLineBreak(u)) {
            *broken = true;
            break;
        }
        if (IsSurrogateLead(u) && pos < length && IsSurrogateTrail(text[pos])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(text[pos]) - 0xDC00);
            ++pos;
        } else if (IsSurrogateLead(u) || IsSurrogateTrail(u)) {
            u = 0xFFFD;
        } else if (u == '\t') {
            u = ' ';
        } else if (u < 0x20 || (u >= 0x7F && u < 0xA0)) {
            u = 0x200B;  // zero width space: shaped as nothing
        }
        if (out->size() == kMaxLineCodepoints) {
            *cut = true;
            continue;  // the rest of the line is only skipped
        }
        out->push_back(u);
    }
    return pos;
}

// Characters that belong with the character before them (marks, joiners,
// variation selectors and other format characters).
bool Attaches(hb_unicode_funcs_t *ufuncs, uint32_t c) {
    switch (Hb().unicode_general_category(ufuncs, c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT: return true;
    default: return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
    }
}

bool IsNeutral(hb_script_t s) {
    return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
}

// Fallback faces already looked up during one layout; dropped with it, so
// no character of a host's text outlives the call.
class FaceChooser {
  public:
    explicit FaceChooser(const FontObject &font) : font_(font) {}
    FaceEntry *For(uint32_t c) {
        if (FaceCovers(*font_.face, c)) return font_.face;
        auto hit = memo_.find(c);
        if (hit != memo_.end()) return hit->second;
        FaceEntry *face = FaceForCodepoint(font_, c);
        memo_.emplace(c, face);
        return face;
    }

  private:
    const FontObject &font_;
    std::unordered_map<uint32_t, FaceEntry *> memo_;
};

bool IsRtl(hb_script_t s) { return Hb().script_get_horizontal_direction(s) == HB_DIRECTION_RTL; }

bool IsDigit(hb_unicode_funcs_t *ufuncs, uint32_t c) {
    return Hb().unicode_general_category(ufuncs, c) == HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER;
}

// What a run contributes to the order of runs on a line: letters of some
// script, a number (digits read left to right even among right-to-left
// letters), or only spaces and punctuation.
enum class RunKind { Strong, Number, Neutral };

struct Run {
    size_t start = 0, end = 0;
    FaceEntry *face = nullptr;
    hb_script_t script = HB_SCRIPT_COMMON;
    RunKind kind = RunKind::Neutral;
};

// The next run of [pos, lineEnd): one face, one script, at most kChunk
// code points.
Run NextRun(const FontObject &font, FaceChooser &chooser, hb_unicode_funcs_t *ufuncs,
            const std::vector<uint32_t> &cps, size_t pos, size_t lineEnd) {
    Run run;
    run.start = pos;
    bool digits = false, chunked = false;
    size_t lastStrong = pos;  // just past the last letter (or its marks)
    size_t i = pos;
    for (; i < lineEnd; ++i) {
        uint32_t c = cps[i];
        hb_script_t script = Hb().unicode_script(ufuncs, c);
        // Marks, joiners and neutral characters (spaces, punctuation) stay
        // in the run's face when it has them, so a run of fallback glyphs
        // isn't cut at every space.
        FaceEntry *face;
        if (i > pos && (Attaches(ufuncs, c) || IsNeutral(script)) && FaceCovers(*run.face, c)) {
            face = run.face;
        } else {
            face = chooser.For(c);
            if (!face) face = i > pos ? run.face : font.face;  // nothing covers it: a "missing" glyph
        }
        if (i == pos) {
            run.face = face;
            run.script = script;
            digits = IsDigit(ufuncs, c);
            if (!IsNeutral(script)) lastStrong = i + 1;
            continue;
        }
        if (face != run.face) break;
        const bool digit = IsDigit(ufuncs, c);
        if (!IsNeutral(script)) {
            if (IsNeutral(run.script)) {
                if (digits && IsRtl(script)) break;  // a number before right-to-left letters
                run.script = script;
            } else if (script != run.script) {
                break;
            }
        } else if (digit && IsRtl(run.script)) {
            break;  // a number after right-to-left letters
        } else if (IsNeutral(run.script) && ((digits && c == ' ') || (digit && !digits))) {
            break;  // spaces around a number take their side from what surrounds them
        }
        digits = digits || digit;
        if (!IsNeutral(script) || (lastStrong == i && Attaches(ufuncs, c))) lastStrong = i + 1;
        if (i - pos >= kChunk) {
            chunked = true;
            // Cut after the last space in the second half of the chunk.
            size_t cut = i;
            for (size_t k = i; k > pos + kChunk / 2; --k)
                if (cps[k - 1] == ' ') {
                    cut = k;
                    break;
                }
            i = cut;
            break;
        }
    }
    // Spaces and punctuation after right-to-left letters belong to them only
    // when more right-to-left text follows; otherwise they are placed by
    // what surrounds them, as a run of their own.
    if (!chunked && IsRtl(run.script) && lastStrong > pos && lastStrong < i &&
        (i == lineEnd || !IsRtl(Hb().unicode_script(ufuncs, cps[i]))))
        i = lastStrong;
    run.end = i;
    run.kind = !IsNeutral(run.script) ? RunKind::Strong : digits ? RunKind::Number : RunKind::Neutral;
    if (IsNeutral(run.script)) run.script = HB_SCRIPT_LATIN;
    return run;
}

struct ShapedRun {
    std::vector<PlacedGlyph> glyphs;  // x from the run's start
    float advance = 0;
    size_t count = 0;  // glyphs, kept or not
    bool rtl = false;
    RunKind kind = RunKind::Neutral;
};

bool Shape(const FontObject &font, hb_buffer_t *buffer, const std::vector<uint32_t> &cps, size_t lineStart,
           size_t lineEnd, const Run &run, bool keepGlyphs, ShapedRun *out) {
    Hb().buffer_clear_contents(buffer);
    Hb().buffer_add_utf32(buffer, cps.data() + lineStart, int(lineEnd - lineStart), unsigned(run.start - lineStart),
                        int(run.end - run.start));
    hb_direction_t direction = Hb().script_get_horizontal_direction(run.script);
    if (direction != HB_DIRECTION_RTL) direction = HB_DIRECTION_LTR;
    Hb().buffer_set_direction(buffer, direction);
    Hb().buffer_set_script(buffer, run.script);
    Hb().buffer_set_language(buffer, Hb().language_get_default());
    unsigned flags = HB_BUFFER_FLAG_DEFAULT;
    if (run.start == lineStart) flags |= HB_BUFFER_FLAG_BOT;
    if (run.end == lineEnd) flags |= HB_BUFFER_FLAG_EOT;
    Hb().buffer_set_flags(buffer, hb_buffer_flags_t(flags));
    Hb().shape(run.face->hbFont, buffer, nullptr, 0);
    if (!Hb().buffer_allocation_successful(buffer)) return false;

    unsigned count = 0;
    const hb_glyph_info_t *info = Hb().buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t *pos = Hb().buffer_get_glyph_positions(buffer, nullptr);
    float scale = font.emPixels / float(run.face->unitsPerEm);
    out->rtl = direction == HB_DIRECTION_RTL;
    out->kind = run.kind;
    out->glyphs.clear();
    int64_t pen = 0;  // font units
    if (keepGlyphs) {
        try {
            out->glyphs.reserve(count);
        } catch (...) {
            return false;
        }
    }
    for (unsigned g = 0; g < count; ++g) {
        if (keepGlyphs)
            out->glyphs.push_back(PlacedGlyph{run.face, info[g].codepoint, float(pen + pos[g].x_offset) * scale,
                                              -float(pos[g].y_offset) * scale});
        pen += pos[g].x_advance;
    }
    out->advance = float(pen) * scale;
    out->count = count;
    return true;
}

// Puts the runs of a line (in reading order) into visual order, left to
// right: the two- and three-level subset of the bidirectional algorithm that
// needs no explicit embeddings. The paragraph reads right to left when its
// first letters do; right-to-left runs sit one level above it, numbers and
// left-to-right runs within right-to-left text two; spaces and punctuation
// take the level of the letters on both sides when those agree, else the
// paragraph's. Then every stretch at or above each odd level, from the
// highest down, is reversed.
void VisualOrder(std::vector<ShapedRun> &runs) {
    bool paragraphRtl = false;
    for (const ShapedRun &r : runs)
        if (r.kind == RunKind::Strong) {
            paragraphRtl = r.rtl;
            break;
        }
    const int base = paragraphRtl ? 1 : 0;
    std::vector<int> levels(runs.size(), base);
    bool afterRtl = paragraphRtl;
    for (size_t i = 0; i < runs.size(); ++i) {
        const ShapedRun &r = runs[i];
        if (r.kind == RunKind::Strong) {
            levels[i] = r.rtl ? 1 : (paragraphRtl ? 2 : 0);
            afterRtl = r.rtl;
        } else if (r.kind == RunKind::Number) {
            levels[i] = afterRtl || paragraphRtl ? 2 : 0;
        }
    }
    // Right-to-left letters, or a number among them.
    auto rtlSide = [&](size_t i) { return runs[i].kind == RunKind::Strong ? runs[i].rtl : levels[i] == 2; };
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].kind != RunKind::Neutral) continue;
        size_t before = i, after = i + 1;
        while (before > 0 && runs[before - 1].kind == RunKind::Neutral) --before;
        while (after < runs.size() && runs[after].kind == RunKind::Neutral) ++after;
        if (before == 0 || after == runs.size()) continue;  // at an end of the line: the paragraph's
        bool left = rtlSide(before - 1), right = rtlSide(after);
        if (left == right) levels[i] = left ? 1 : (paragraphRtl ? 2 : 0);
    }
    int highest = *std::max_element(levels.begin(), levels.end());
    for (int level = highest; level >= 1; --level) {
        for (size_t i = 0; i < runs.size();) {
            if (levels[i] < level) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < runs.size() && levels[j] >= level) ++j;
            std::reverse(runs.begin() + long(i), runs.begin() + long(j));
            std::reverse(levels.begin() + long(i), levels.begin() + long(j));
            i = j;
        }
    }
}

}  // namespace

Status LayOut(const FontObject &font, const WCHAR *text, int length, float maxAdvance, int maxLines,
              bool keepGlyphs, Layout *out) {
    out->lines.clear();
    out->width = 0;
    out->truncated = false;
    if (!LoadHarfbuzz()) return Gdiplus::GenericError;
    hb_buffer_t *buffer = Hb().buffer_create();
    if (!Hb().buffer_allocation_successful(buffer)) {
        Hb().buffer_destroy(buffer);
        return Gdiplus::OutOfMemory;
    }
    hb_unicode_funcs_t *ufuncs = Hb().unicode_funcs_get_default();
    Status status = Gdiplus::Ok;
    try {
        FaceChooser chooser(font);
        std::vector<uint32_t> cps;  // the current line
        const size_t units = size_t(std::max(length, 0));
        size_t next = 0;
        for (;;) {
            if (int(out->lines.size()) >= maxLines) {
                out->truncated = true;
                break;
            }
            bool cut = false, broken = false;
            next = DecodeLine(text, units, next, &cps, &cut, &broken);
            if (cut) out->truncated = true;
            const size_t lineStart = 0, lineEnd = cps.size();

            // Spaces at the end of a line are drawn but not measured; they
            // are shaped as runs of their own so their advance is known.
            size_t trimmedEnd = lineEnd;
            while (trimmedEnd > lineStart && (cps[trimmedEnd - 1] == ' ' || cps[trimmedEnd - 1] == 0x3000))
                --trimmedEnd;

            std::vector<ShapedRun> runs;
            float advance = 0, trailing = 0;
            size_t glyphs = 0;
            for (size_t pos = lineStart; pos < lineEnd;) {
                Run run = NextRun(font, chooser, ufuncs, cps, pos, pos < trimmedEnd ? trimmedEnd : lineEnd);
                ShapedRun shaped;
                if (!Shape(font, buffer, cps, lineStart, lineEnd, run, keepGlyphs, &shaped)) {
                    status = Gdiplus::OutOfMemory;
                    break;
                }
                advance += shaped.advance;
                if (run.start >= trimmedEnd) trailing += shaped.advance;
                glyphs += shaped.count;
                runs.push_back(std::move(shaped));
                pos = run.end;
                if (advance > maxAdvance ||
                    float(glyphs) > kMaxGlyphsPerPixel * (advance + font.emPixels) + float(kGlyphSlack)) {
                    out->truncated = true;
                    break;
                }
            }
            if (status != Gdiplus::Ok) break;

            LaidLine line;
            line.advance = advance;
            line.measured = advance - trailing;
            if (keepGlyphs && !runs.empty()) {
                VisualOrder(runs);
                float x = 0;
                for (ShapedRun &r : runs) {
                    for (PlacedGlyph &g : r.glyphs) {
                        g.x += x;
                        line.glyphs.push_back(g);
                    }
                    x += r.advance;
                }
            }
            out->width = std::max(out->width, line.measured);
            out->lines.push_back(std::move(line));
            if (!broken || next >= units) break;  // a final line break starts no new line
        }
    } catch (...) {
        status = Gdiplus::OutOfMemory;
    }
    Hb().buffer_destroy(buffer);
    return status;
}

}  // namespace lumetta::engine::text
