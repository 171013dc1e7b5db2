// Why a call returned 0, as far as the files show it: what is wrong with a
// source or a target.
#pragma once

#include <string>

#include "library.h"
#include "text.h"

namespace lumetta::cli {

// The target extensions the library writes, as messages name them.
#if defined(_WIN32)
constexpr const char *kWritableExtensions = ".jpg/.jpeg, .png, .gif, .tif/.tiff or .bmp";
#else
constexpr const char *kWritableExtensions = ".jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, .webp, .avif or .jxl";
#endif

// Whether the library writes a target of this name; whether that target's
// format takes a quality (JPEG, and WebP where the library writes it).
bool WritableExtension(const fs::path &path);
bool TakesQuality(const fs::path &path);

// Why a file can't be read as a source, or "" when it looks fine (or reads
// with rows missing, which a call writes).
std::string SourceProblem(const fs::path &path, const Diagnosis &d);
// Why a file can't be written as a target, or "" when it looks fine.
std::string TargetProblem(const fs::path &path);

}  // namespace lumetta::cli
