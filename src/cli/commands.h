// The operator commands and the daemon path, as the entry point dispatches
// them. Each takes the arguments after its command word and returns the
// process exit status. Operator commands write results to standard output and
// errors to standard error ("error: ..."), never to the structured log.
#pragma once

#include <string>
#include <vector>

namespace talvo::cli {

// The process's usage text, written by "help", "-h" and "--help".
extern const char kUsage[];

// `run` (and no command): root refusal, configuration path, logging set-up,
// LoadConfig, then the daemon's lifecycle.
int RunAgent(std::vector<std::string> args);
// `validate-config <path>`.
int RunValidateConfig(std::vector<std::string> args);

int RunRegister(std::vector<std::string> args);
int RunTestConnection(std::vector<std::string> args);
int RunStatus(std::vector<std::string> args);
int RunTail(std::vector<std::string> args);
int RunDetect(std::vector<std::string> args);
int RunBuffer(std::vector<std::string> args);
// `actions enable|disable`: remote actions through the privileged helper.
int RunActions(std::vector<std::string> args);

}  // namespace talvo::cli
