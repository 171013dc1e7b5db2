// The target extensions the library writes and the format each names, from
// the last dot of a target's path, in any case. The first six rows compare
// the first four characters only (".jpeg" and ".jpe" pick JPEG, ".tiff"
// TIFF); the rows after them, for the formats only our own engine writes,
// match the whole extension (".webm" and ".jxlx" pick nothing). The library
// and the command line both read this list.
#pragma once

namespace lumetta {

struct TargetExtension {
    const char16_t *extension;  // lower case, with its dot
    const char16_t *mimeType;
    bool whole = false;  // the whole extension must match, not its first four characters
};

inline constexpr TargetExtension kTargetExtensions[] = {
    {u".jpg", u"image/jpeg"}, {u".jpe", u"image/jpeg"}, {u".gif", u"image/gif"},
    {u".png", u"image/png"},  {u".tif", u"image/tiff"}, {u".bmp", u"image/bmp"},
    // Written where the graphics library has an encoder for them (our
    // engine); the system's GDI+ on Windows has none, so there they give 0
    // as any extension without an encoder does.
    {u".webp", u"image/webp", true}, {u".avif", u"image/avif", true}, {u".jxl", u"image/jxl", true},
};

}  // namespace lumetta
