// The batch's planner: the sources the INPUTs name, each with its target,
// in the order they are to be done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace lumetta::cli {

enum class Operation { Thumbnail, Resize, Convert };

struct BatchOptions {
    Operation operation = Operation::Thumbnail;
    std::string pattern;  // empty: the operation's default
    int32_t width = 128, height = 128;
    bool sized = false;
    int32_t compression = -1;  // ResizeImage's: 100 - quality, -1 for the library's default
    bool recursive = false;
    bool skipExisting = false;  // a target already there is kept and its source skipped
    bool fitInside = false;     // the box holds both sides, not only the longer one
    bool failOnMissingRows = false;  // a source that decodes with rows missing is a failure
    unsigned jobs = 0;  // 0: one per core
    std::vector<std::string> inputs;
};

struct Job {
    fs::path source, target;
    uintmax_t bytes = 0;  // the source's size, to start the largest first
};

// Files to process, the lines for the inputs that are none, and the number
// of sources left out because their target is there already.
struct Plan {
    std::vector<Job> jobs;
    std::vector<std::string> failures;
    size_t skipped = 0;
};

// The sources of the INPUTs with the targets the pattern gives them (the
// pattern was checked with PatternProblem): the largest first, neither the
// run's own outputs nor those of an earlier run among them.
Plan MakePlan(const BatchOptions &options, const fs::path &pattern);

// Why the pattern can't be used, or "".
std::string PatternProblem(const std::string &pattern);

}  // namespace lumetta::cli
