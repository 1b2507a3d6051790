// Runs the built binary as an operator would: given standard input, a clean
// environment for the configuration variables, output captured.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/run_binary_helpers.h"

namespace talvo::testing {

// Runs `argv` with `input` on standard input (a pipe, then end of input).
RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env = {});

}  // namespace talvo::testing
