// `talvo-agent run`: the steps before the daemon's lifecycle takes over.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "cli/daemon_entry.h"
#include "config/config.h"
#include "core/log.h"
#include "daemon/daemon.h"

namespace talvo::cli {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

}  // namespace

int RunAgent(std::vector<std::string> args) {
  if (::getuid() == 0) {
    std::fputs("error: talvo-agent must not run as root (uid 0)\n"
               "hint:  run as a dedicated unprivileged user, e.g. 'talvo'\n",
               stderr);
    return 1;
  }

  // The environment wins over the argument for the daemon.
  std::string path = args.empty() ? std::string(config::kDefaultConfigPath) : args[0];
  // With TALVO_AGENT_CONFIG=/a.yaml, `run /b.yaml` loads /a.yaml. ResolveConfigPath, used for
  // operator commands, has the opposite order.
  path = EnvOr("TALVO_AGENT_CONFIG", path);

  const char* env_level = std::getenv("TALVO_LOG_LEVEL");
  log::Level start = (env_level != nullptr && std::string_view(env_level) == "debug")
                         ? log::Level::kDebug
                         : log::Level::kInfo;
  // A provisional logger, needed so that a LoadConfig failure can be logged; the configured format
  // and level are known only after loading, when InstallLogger is called.
  log::SetDefault(log::NewJSONLogger(stdout, start));

  auto cfg = config::LoadConfig(path);
  if (!cfg) {
    log::Error("failed to load config", {{"error", cfg.error()}, {"path", path}});
    return 1;
  }

  // Any level other than warn, debug or error ("info" included) keeps the
  // start-up level.
  daemon::InstallLogger(cfg->log_format, daemon::LevelFromConfig(cfg->log_level, start));

  log::Info("starting talvo-agent", {{"version", cfg->version},
                                     {"agent_id", cfg->agent_id},
                                     {"collectors", cfg->collectors.size()}});
  // Gives the configuration away, so anything that reads `cfg`, such as the log call above, has to
  // come before this.
  return RunDaemon(std::move(*cfg), path);
}

// Applies the same LoadConfig as `run`, but without the root refusal, the logger or the
// environment lookup: the path must be given, and the verdict is plain text with status 0 or 1.
int RunValidateConfig(std::vector<std::string> args) {
  if (args.empty()) {
    std::fputs("usage: talvo-agent validate-config <path>\n", stderr);
    return 1;
  }
  auto cfg = config::LoadConfig(args[0]);
  if (!cfg) {
    std::fprintf(stderr, "invalid config: %s\n", cfg.error().what());
    return 1;
  }
  std::printf("config valid: agent_id=%s, %zu collector(s)\n", cfg->agent_id.c_str(),
              cfg->collectors.size());
  return 0;
}

}  // namespace talvo::cli
