// The library as a host sees it: liblumetta.so opened with dlopen (the path
// in $LUMETTA_LIBRARY) and each export looked up by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumetta.h"

namespace lumetta::test {

// The exports' pointer types, as lumetta.h declares them.
using DllMainFn = decltype(&::DllMain);
using GetImageInfoFn = decltype(&::GetImageInfo);
using CreateThumbnailFn = decltype(&::CreateThumbnail);
using RotateImageFn = decltype(&::RotateImage);
using ResizeImageFn = decltype(&::ResizeImage);
using CopyImageExFn = decltype(&::CopyImageEx);
using WriteImageFn = decltype(&::WriteImage);
using ReadImageFn = decltype(&::ReadImage);
using CreateImageFn = decltype(&::CreateImage);
using GetCaptchaImageFn = decltype(&::GetCaptchaImage);

struct Lumetta {
    void *handle = nullptr;
    std::string error;  // why the library or one of its exports is missing
    DllMainFn DllMain = nullptr;
    GetImageInfoFn GetImageInfo = nullptr;
    CreateThumbnailFn CreateThumbnail = nullptr;
    RotateImageFn RotateImage = nullptr;
    ResizeImageFn ResizeImage = nullptr;
    CopyImageExFn CopyImageEx = nullptr;
    WriteImageFn WriteImage = nullptr;
    ReadImageFn ReadImage = nullptr;
    CreateImageFn CreateImage = nullptr;
    GetCaptchaImageFn GetCaptchaImage = nullptr;

    bool ok() const { return error.empty(); }
};

// The library, opened once per process; check ok() before calling.
const Lumetta &Library();

// Path of the library under test ($LUMETTA_LIBRARY).
std::string LibraryPath();

// Looks a name up in the opened library (nullptr when it is not there).
void *LookUp(const char *name);

// The export list of include/lumetta.def (under $LUMETTA_SOURCE_DIR): name
// and ordinal of every export, in the order listed.
struct Export {
    std::string name;
    int ordinal;
};
std::vector<Export> DefinedExports();

// Runs a program (no shell) and collects its exit status and output; `env`
// entries "NAME=value" are added to the environment, "NAME=" removes NAME.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};
ProgramRun RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

}  // namespace lumetta::test
