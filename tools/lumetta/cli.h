// What every part of the command line shares: its exit codes and the way it
// says a command line is wrong.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lumetta::cli {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Says on stderr what is wrong with the command line, and where help is;
// returns kExitUsage.
int Usage(const std::string &message);

// The help text: the batch commands, the single calls, where the library is
// looked for.
void PrintHelp(std::FILE *out);

}  // namespace lumetta::cli
