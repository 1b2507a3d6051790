// The hand-over from `talvo-agent run` to the daemon's lifecycle.
#pragma once

#include <string>

#include "config/config.h"

namespace talvo::cli {

// Builds and runs the daemon from a loaded, validated configuration; the
// process logger is already set up. `config_path` is kept for reloads.
// Returns the process exit status.
int RunDaemon(config::Config cfg, const std::string& config_path);

}  // namespace talvo::cli
