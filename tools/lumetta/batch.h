// The batch commands: lumetta thumbnail|resize|convert [OPTIONS] INPUT...
#pragma once

#include <string>
#include <vector>

#include "plan.h"

namespace lumetta::cli {

// Reads the options and INPUTs after the command (args[0]), plans the run
// and runs it; the exit status.
int RunBatch(Operation operation, const std::vector<std::string> &args);

}  // namespace lumetta::cli
