// The target extensions the library writes and the format each names: the
// first four characters from the last dot of a target's path, in any case,
// pick its encoder. The library and the command line both read this list.
#pragma once

namespace lumetta {

struct TargetExtension {
    const char16_t *extension;  // lower case, with its dot
    const char16_t *mimeType;
};

inline constexpr TargetExtension kTargetExtensions[] = {
    {u".jpg", u"image/jpeg"}, {u".jpe", u"image/jpeg"}, {u".gif", u"image/gif"},
    {u".png", u"image/png"},  {u".tif", u"image/tiff"}, {u".bmp", u"image/bmp"},
};

}  // namespace lumetta
