// talvo-agent: command dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

#ifndef TALVO_VERSION
// Default for a build that defines no version. process_metrics.cpp has the same fallback, so the
// `version` command and the build information metric agree only if both are compiled with the same
// definition.
#define TALVO_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  using namespace talvo::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return RunAgent({});

  const std::string command = args.front();
  // A command gets only what follows its name: `tail a b` passes {a, b}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // An option in first place is taken as the command name, so arguments for the agent need an
  // explicit `run` before them.
  if (command == "run") return RunAgent(std::move(rest));
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "version") {
    std::printf("talvo-agent %s\n", TALVO_VERSION);
    return 0;
  }
  if (command == "validate-config") return RunValidateConfig(std::move(rest));
  if (command == "register") return RunRegister(std::move(rest));
  if (command == "test-connection") return RunTestConnection(std::move(rest));
  if (command == "status") return RunStatus(std::move(rest));
  if (command == "tail") return RunTail(std::move(rest));
  if (command == "detect") return RunDetect(std::move(rest));
  if (command == "buffer") return RunBuffer(std::move(rest));
  if (command == "actions") return RunActions(std::move(rest));

  // Goes to stderr with status 1, so a script can tell a mistyped command from requested help.
  std::fprintf(stderr, "unknown command: %s\nRun 'talvo-agent help' for usage.\n", command.c_str());
  return 1;
}
