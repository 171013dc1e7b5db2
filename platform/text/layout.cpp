// Text layout: UTF-16 to code points, lines at line feeds, runs of one face
// and one script, each shaped by HarfBuzz, runs placed in visual order.
#include <hb.h>

#include <algorithm>
#include <new>
#include <unordered_map>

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

// Code points of the text; ill-formed surrogates become U+FFFD. Controls
// other than line breaks draw nothing (a tab is a space).
bool Decode(const WCHAR *text, int length, std::vector<uint32_t> *out) {
    out->clear();
    try {
        out->reserve(size_t(length));
    } catch (...) {
        return false;
    }
    for (int i = 0; i < length; ++i) {
        uint32_t u = text[i];
        if (IsSurrogateLead(u) && i + 1 < length && IsSurrogateTrail(text[i + 1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (IsSurrogateLead(u) || IsSurrogateTrail(u)) {
            u = 0xFFFD;
        } else if (u == '\t') {
            u = ' ';
        } else if ((u < 0x20 && u != '\n') || (u >= 0x7F && u < 0xA0)) {
            u = 0x200B;  // zero width space: shaped as nothing
        }
        out->push_back(u);
    }
    return true;
}

bool IsLineBreak(uint32_t c) { return c == '\n' || c == 0x2028 || c == 0x2029; }

// Characters that belong with the character before them (marks, joiners,
// variation selectors and other format characters).
bool Attaches(hb_unicode_funcs_t *ufuncs, uint32_t c) {
    switch (hb_unicode_general_category(ufuncs, c)) {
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

struct Run {
    size_t start = 0, end = 0;
    FaceEntry *face = nullptr;
    hb_script_t script = HB_SCRIPT_COMMON;
};

// The next run of [pos, lineEnd): one face, one script, at most kChunk
// code points.
Run NextRun(const FontObject &font, FaceChooser &chooser, hb_unicode_funcs_t *ufuncs,
            const std::vector<uint32_t> &cps, size_t pos, size_t lineEnd) {
    Run run;
    run.start = pos;
    size_t i = pos;
    for (; i < lineEnd; ++i) {
        uint32_t c = cps[i];
        hb_script_t script = hb_unicode_script(ufuncs, c);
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
            continue;
        }
        if (face != run.face) break;
        if (!IsNeutral(script)) {
            if (IsNeutral(run.script))
                run.script = script;
            else if (script != run.script)
                break;
        }
        if (i - pos >= kChunk) {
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
    run.end = i;
    if (IsNeutral(run.script)) run.script = HB_SCRIPT_LATIN;
    return run;
}

struct ShapedRun {
    std::vector<PlacedGlyph> glyphs;  // x from the run's start
    float advance = 0;
    size_t count = 0;  // glyphs, kept or not
    bool rtl = false;
};

bool Shape(const FontObject &font, hb_buffer_t *buffer, const std::vector<uint32_t> &cps, size_t lineStart,
           size_t lineEnd, const Run &run, bool keepGlyphs, ShapedRun *out) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf32(buffer, cps.data() + lineStart, int(lineEnd - lineStart), unsigned(run.start - lineStart),
                        int(run.end - run.start));
    hb_direction_t direction = hb_script_get_horizontal_direction(run.script);
    if (direction != HB_DIRECTION_RTL) direction = HB_DIRECTION_LTR;
    hb_buffer_set_direction(buffer, direction);
    hb_buffer_set_script(buffer, run.script);
    hb_buffer_set_language(buffer, hb_language_get_default());
    unsigned flags = HB_BUFFER_FLAG_DEFAULT;
    if (run.start == lineStart) flags |= HB_BUFFER_FLAG_BOT;
    if (run.end == lineEnd) flags |= HB_BUFFER_FLAG_EOT;
    hb_buffer_set_flags(buffer, hb_buffer_flags_t(flags));
    hb_shape(run.face->hbFont, buffer, nullptr, 0);
    if (!hb_buffer_allocation_successful(buffer)) return false;

    unsigned count = 0;
    const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(buffer, nullptr);
    float scale = font.emPixels / float(run.face->unitsPerEm);
    out->rtl = direction == HB_DIRECTION_RTL;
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

}  // namespace

Status LayOut(const FontObject &font, const WCHAR *text, int length, float maxAdvance, int maxLines,
              bool keepGlyphs, Layout *out) {
    out->lines.clear();
    out->width = 0;
    out->truncated = false;
    std::vector<uint32_t> cps;
    if (!Decode(text, length, &cps)) return Gdiplus::OutOfMemory;

    hb_buffer_t *buffer = hb_buffer_create();
    if (!hb_buffer_allocation_successful(buffer)) {
        hb_buffer_destroy(buffer);
        return Gdiplus::OutOfMemory;
    }
    hb_unicode_funcs_t *ufuncs = hb_unicode_funcs_get_default();
    Status status = Gdiplus::Ok;
    try {
        FaceChooser chooser(font);
        size_t lineStart = 0;
        while (lineStart <= cps.size()) {
            if (int(out->lines.size()) >= maxLines) {
                out->truncated = true;
                break;
            }
            size_t lineEnd = lineStart;
            while (lineEnd < cps.size() && !IsLineBreak(cps[lineEnd])) ++lineEnd;

            std::vector<ShapedRun> runs;
            float advance = 0;
            size_t glyphs = 0;
            for (size_t pos = lineStart; pos < lineEnd;) {
                Run run = NextRun(font, chooser, ufuncs, cps, pos, lineEnd);
                ShapedRun shaped;
                if (!Shape(font, buffer, cps, lineStart, lineEnd, run, keepGlyphs, &shaped)) {
                    status = Gdiplus::OutOfMemory;
                    break;
                }
                advance += shaped.advance;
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

            // A line that starts in a right-to-left script reads from the
            // right: its runs are placed in reverse order.
            LaidLine line;
            line.advance = advance;
            if (keepGlyphs) {
                if (!runs.empty() && runs.front().rtl) std::reverse(runs.begin(), runs.end());
                float x = 0;
                for (ShapedRun &r : runs) {
                    for (PlacedGlyph &g : r.glyphs) {
                        g.x += x;
                        line.glyphs.push_back(g);
                    }
                    x += r.advance;
                }
            }
            out->width = std::max(out->width, advance);
            out->lines.push_back(std::move(line));
            if (lineEnd >= cps.size()) break;
            lineStart = lineEnd + 1;
            if (lineStart == cps.size()) break;  // a final line break starts no new line
        }
    } catch (...) {
        status = Gdiplus::OutOfMemory;
    }
    hb_buffer_destroy(buffer);
    return status;
}

}  // namespace lumetta::engine::text
