// Single calls: lumetta FUNCTION ARG..., one call of one export, its result
// printed on one line and, when it is 0, why on stderr where it can tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "library.h"
#include "text.h"

namespace lumetta::cli {

// How the export uses an argument: a file it reads, one it writes, one it
// rewrites in place, plain text, or an integer.
enum class Kind { Source, Target, InPlace, Text, Int32, UInt32 };

// One argument as the export receives it: a UTF-16 string or a 32-bit integer.
struct Arg {
    std::u16string text;
    fs::path path;
    int64_t number = 0;
    const lumetta_char *Str() const { return Wide(text); }
    int32_t Int() const { return int32_t(number); }
};

struct Function {
    const char *name;
    std::vector<const char *> params;  // upper case: shown in the usage
    std::vector<Kind> kinds;
    const char *summary;
    // Calls the export and prints its result; returns the export's result.
    int32_t (*call)(void *symbol, const std::vector<Arg> &a);
};

// Every export with its arguments, in the order the help lists them.
extern const Function kFunctions[];
extern const size_t kFunctionCount;

// Runs `function` with the arguments after its name (args[0]); the exit
// status.
int RunSingle(const Function &function, const std::vector<std::string> &args);

}  // namespace lumetta::cli
