// Placeholder for the `register` command until it is part of this build.
#include <cstdio>

#include "cli/commands.h"

namespace talvo::cli {

int RunRegister(std::vector<std::string> /*args*/) {
  std::fputs("error: register is not available in this build\n", stderr);
  return 1;
}

}  // namespace talvo::cli
