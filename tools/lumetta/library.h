// Loading the library as a host loads it (dlopen / LoadLibrary, each
// function looked up by name), and the types of its functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "lumetta.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

// Where an installed program finds the library, from its own folder.
#ifndef LUMETTA_RELATIVE_LIBDIR
#  define LUMETTA_RELATIVE_LIBDIR "../lib"
#endif

namespace lumetta::cli {

#if defined(_WIN32)
using Module = HMODULE;
constexpr const char *kLibraryName = "Lumetta.dll";
#else
using Module = void *;
constexpr const char *kLibraryName = "liblumetta.so.1";  // the soname
#endif

// A function of the library by name, or nullptr.
void *Symbol(Module m, const char *name);

// $LUMETTA_LIBRARY when set (and only it). Otherwise as the dynamic loader
// would for an installed program: <program's directory>/<relative libdir>,
// then beside the program (as in the build tree), then the system's search
// path by the library's own name. nullptr, and *error says why, when none
// loads.
Module LoadLumetta(std::string *error);

// A looked-up symbol as the function pointer it is.
template <typename Fn>
Fn As(void *symbol) {
    Fn fn;
    static_assert(sizeof(fn) == sizeof(symbol));
    std::memcpy(&fn, &symbol, sizeof(fn));
    return fn;
}

// The exports' pointer types, as lumetta.h declares them.
using DllMainFn = decltype(&::DllMain);
using InfoFn = decltype(&::GetImageInfo);
using ThumbFn = decltype(&::CreateThumbnail);
using RotateFn = decltype(&::RotateImage);
using ResizeFn = decltype(&::ResizeImage);
using CopyFn = decltype(&::CopyImageEx);
using WriteFn = decltype(&::WriteImage);
using ReadFn = decltype(&::ReadImage);
using CreateFn = decltype(&::CreateImage);
using CaptchaFn = decltype(&::GetCaptchaImage);
// The library's diagnosis of a source file (this system's library has it,
// Lumetta.dll not): a code, and its sentence.
#if defined(_WIN32)
using DiagnoseFn = int32_t (*)(const lumetta_char *, int32_t);
using DiagnosisTextFn = const char *(*)(int32_t);
#else
using DiagnoseFn = decltype(&::LumettaDiagnoseFile);
using DiagnosisTextFn = decltype(&::LumettaDiagnosisText);
#endif

// What tells why a source can't be read: the library's diagnosis where it
// has one, else whether GetImageInfo reads the file.
struct Diagnosis {
    InfoFn info = nullptr;
    DiagnoseFn diagnose = nullptr;
    DiagnosisTextFn text = nullptr;
};

// The library's diagnosis and GetImageInfo, looked up.
Diagnosis DiagnosisOf(Module library);

}  // namespace lumetta::cli
