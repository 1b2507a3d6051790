// `run` hands the loaded configuration to the daemon's lifecycle.
#include "cli/daemon_entry.h"

#include "daemon/lifecycle.h"

namespace talvo::cli {

int RunDaemon(config::Config cfg, const std::string& config_path) {
  return daemon::RunDaemon(std::move(cfg), config_path);
}

}  // namespace talvo::cli
