// Placeholder for the `test-connection` command until it is part of this build.
#include <cstdio>

#include "cli/commands.h"

namespace talvo::cli {

int RunTestConnection(std::vector<std::string> /*args*/) {
  std::fputs("error: test-connection is not available in this build\n", stderr);
  return 1;
}

}  // namespace talvo::cli
