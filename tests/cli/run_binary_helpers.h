// Runs a program with extra environment and captures its output streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace talvo::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (found on PATH) with stdin from /dev/null, the variables in
// `unset` removed from and `env` added to this process's environment.
RunResult RunBinary(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {},
                    const std::vector<std::string>& unset = {"TALVO_AGENT_CONFIG", "TALVO_LOG_LEVEL"});

}  // namespace talvo::testing
