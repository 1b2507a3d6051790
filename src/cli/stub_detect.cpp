// Placeholder for the `detect` command until it is part of this build.
#include <cstdio>

#include "cli/commands.h"

namespace talvo::cli {

int RunDetect(std::vector<std::string> /*args*/) {
  std::fputs("error: detect is not available in this build\n", stderr);
  return 1;
}

}  // namespace talvo::cli
