// lumetta: the Lumetta library from the command line.
//
//   lumetta FUNCTION ARG...                          one call of one export
//   lumetta thumbnail|resize|convert [OPTIONS] INPUT...   many files at once
//
// The library is loaded the way a host loads it (dlopen / LoadLibrary, each
// function looked up by name). File names are handed over as NUL-terminated
// UTF-16: on POSIX systems a name is bytes, so a byte that is not part of
// valid UTF-8 travels as the lone surrogate U+DC80+byte-0x80, which the
// library turns back into that byte. Other text (a captcha's text, a font
// name) must be valid UTF-8. Integers are plain decimal numbers that fit in
// 32 bits. A single call prints the function's result on one line, and when
// the result is 0 says on stderr why, where it can tell.
//
// The batch form runs the calls in this process on a pool of threads (the
// library is thread-safe), keeps going past failures, and stops cleanly on
// Ctrl-C: running calls finish, nothing new starts, and since the library
// writes each target under a temporary name and renames it into place, no
// partial file is left.
//
// Exit status: single call: 0 when the function returned 1, 1 when it
// returned 0; batch: 0 when every file was written, 1 when any failed, 130
// when interrupted. 2 on a usage error or a library that can't be loaded.
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#  include <shellapi.h>
#endif

#include "batch.h"
#include "calls.h"
#include "cli.h"
#include "library.h"
#include "reasons.h"
#include "text.h"

#ifndef LUMETTA_VERSION_STRING
#  define LUMETTA_VERSION_STRING "0.0.0"
#endif

namespace lumetta::cli {

void PrintHelp(std::FILE *out) {
    std::fprintf(out,
                 "usage: lumetta thumbnail|resize|convert [OPTIONS] INPUT...\n"
                 "       lumetta FUNCTION ARG...\n"
                 "       lumetta --help | --version\n"
                 "\n"
                 "Batch: each INPUT is a file or a folder (the regular files directly in it; with -r\n"
                 "everything below it). Entries whose names start with '.' are skipped.\n"
                 "  thumbnail   CreateThumbnail into the box (images smaller than it keep their size)\n"
                 "  resize      ResizeImage: box-fitted copy on white, scaled up or down\n"
                 "  convert     CopyImageEx: the same image in the format of -o's extension\n"
                 "options:\n"
                 "  -o, --output PATTERN  target name; %%s is the source's name without its extension,\n"
                 "                        %%%% a percent sign, and the extension picks the format\n"
                 "                        (%s). Without a '/' the target goes in\n"
                 "                        each source's own folder; with one it is taken as given,\n"
                 "                        and files found under a folder INPUT with -r keep their\n"
                 "                        sub-folder below the pattern's folder (folders are created).\n"
                 "                        Default tn_%%s.jpg for thumbnail and resize; convert needs -o.\n"
                 "                        Neither the files the run writes nor those named as the\n"
                 "                        pattern names them (tn_*.jpg) are taken as sources.\n"
                 "  -s, --size N|WxH      the box (default 128, i.e. 128x128); thumbnail and resize.\n"
                 "                        The image's longer side (a landscape's width, else the\n"
                 "                        height) gets the box's side and the other is scaled alike,\n"
                 "                        so it may exceed the box: 1200x800 in -s 400x100 is 400x266\n"
                 "      --fit-inside      hold both sides within the box (1200x800 in 400x100: 150x100)\n"
                 "      --skip-existing   leave sources whose target is there already (resumed runs)\n"
                 "      --fail-on-missing-rows  a source whose pixel data ends early or is damaged\n"
                 "                        fails and is not written (without it: written with grey\n"
                 "                        rows, and a warning for JPEG, PNG and GIF files cut short)\n"
                 "  -q, --quality Q       JPEG or WebP quality 0..100 for resize (default: the library's)\n"
                 "  -r, --recursive       go into the folders below each folder INPUT\n"
                 "  -j, --jobs N          calls running at once (default: one per core)\n"
                 "  -h, --help            this text\n"
                 "Each failed file gets one line on stderr, 'lumetta: SOURCE: REASON'; at the end\n"
                 "'N written, M failed in T s'. On a terminal a progress bar shows the rate and the\n"
                 "time left. Ctrl-C stops: running calls finish, no partial file is left.\n"
                 "Exit status: 0 all written, 1 some failed, 2 usage error, 130 interrupted.\n"
                 "\n"
                 "Single call: calls one function of the library and prints its result (1 done,\n"
                 "0 not); when it is 0, says on stderr why where it can tell.\n"
                 "Exit status: 0 for result 1, 1 for result 0, 2 for a usage error.\n"
                 "File names are taken as they are; other text must be UTF-8; integers are decimal\n"
                 "and fit in 32 bits.\n"
                 "\n"
                 "The library is $LUMETTA_LIBRARY when set, else %s in %s from\n"
                 "this program's folder, else in that folder itself (the build tree), else on\n"
                 "the system's library search path.\n"
                 "\nfunctions:\n",
                 kWritableExtensions, kLibraryName, LUMETTA_RELATIVE_LIBDIR);
    for (size_t i = 0; i < kFunctionCount; ++i) {
        const Function &f = kFunctions[i];
        std::string line = std::string("  ") + f.name;
        for (const char *p : f.params) line += std::string(" ") + p;
        std::fprintf(out, "%s\n      %s\n", line.c_str(), f.summary);
    }
}

int Usage(const std::string &message) {
    std::fprintf(stderr, "lumetta: %s\nTry 'lumetta --help'.\n", message.c_str());
    return kExitUsage;
}

namespace {

int Run(const std::vector<std::string> &args) {
    if (args.empty()) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        PrintHelp(stdout);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::printf("lumetta %s\n", LUMETTA_VERSION_STRING);
        return 0;
    }
    if (args[0] == "thumbnail") return RunBatch(Operation::Thumbnail, args);
    if (args[0] == "resize") return RunBatch(Operation::Resize, args);
    if (args[0] == "convert") return RunBatch(Operation::Convert, args);
    for (size_t i = 0; i < kFunctionCount; ++i)
        if (args[0] == kFunctions[i].name) return RunSingle(kFunctions[i], args);
    return Usage("unknown function or command '" + args[0] + "'");
}

}  // namespace

}  // namespace lumetta::cli

#if defined(_WIN32)
int main() {
    // The command line in UTF-16, turned into UTF-8 like the arguments elsewhere.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(lumetta::cli::WideToUtf8(argv[i]));
    if (argv) LocalFree(argv);
    return lumetta::cli::Run(args);
}
#else
int main(int argc, char **argv) { return lumetta::cli::Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif

