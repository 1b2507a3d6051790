// Placeholder for the `buffer` command until it is part of this build.
#include <cstdio>

#include "cli/commands.h"

namespace talvo::cli {

int RunBuffer(std::vector<std::string> /*args*/) {
  std::fputs("error: buffer is not available in this build\n", stderr);
  return 1;
}

}  // namespace talvo::cli
