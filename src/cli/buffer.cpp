// The `buffer stats` and `buffer purge` commands: the daemon's disk buffer
// seen from outside, as a file of one event per non-empty line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cli/buffer_files.h"
#include "cli/cli_config.h"
#include "cli/commands.h"
#include "cli/prompt.h"
#include "core/error.h"

namespace talvo::cli {
namespace {

constexpr const char* kBufferUsage = "usage: talvo-agent buffer <stats|purge> [config-path]";

// The buffer file's path from the configuration, or nullopt after the error
// was written.
std::optional<std::string> bufferFile(const std::vector<std::string>& args) {
  auto cfg = LoadCLIConfig(ResolveConfigPath(args));
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    return std::nullopt;
  }
  return BufferFilePath(cfg->buffer.path);
}

// The file's size; nullopt when it does not exist; an error otherwise.
Result<std::optional<int64_t>> examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<int64_t>();
    return Fail(PathError("stat", path, errno));
  }
  return std::optional<int64_t>(st.st_size);
}

int runBufferStats(const std::vector<std::string>& args) {
  auto path = bufferFile(args);
  if (!path) return 1;
  auto size = examine(*path);
  if (!size) {
    fmt::print(stderr, "error: {}\n", size.error());
    return 1;
  }
  if (!*size) {
    fmt::print("Buffer:  {}\nStatus:  empty (file does not exist)\n", *path);
    return 0;
  }
  int64_t events = countLines(*path);
  fmt::print("Buffer:  {}\nSize:    {} ({} bytes)\nEvents:  {}\n", *path, FormatBytes(**size), **size, events);
  return 0;
}

int runBufferPurge(const std::vector<std::string>& args) {
  auto path = bufferFile(args);
  if (!path) return 1;
  auto size = examine(*path);
  if (!size) {
    fmt::print(stderr, "error: {}\n", size.error());
    return 1;
  }
  if (!*size) {
    fmt::print("Buffer is already empty.\n");
    return 0;
  }
  int64_t events = countLines(*path);
  fmt::print("Buffer file: {}\nSize:        {} ({} events)\n", *path, FormatBytes(**size), events);
  if (isDaemonHoldingLock(*path)) {
    fmt::print("\nWARNING: The daemon appears to be running (buffer file is locked).\n");
    fmt::print("Purging while the daemon is running may cause errors.\n");
  }
  fmt::print("\n");
  if (!Confirm("Delete all buffered events?")) {
    fmt::print("Aborted.\n");
    return 0;
  }
  if (::unlink(path->c_str()) != 0) {
    fmt::print(stderr, "error: {}\n", PathError("remove", *path, errno));
    return 1;
  }
  fmt::print("Purged {} events ({}).\n", events, FormatBytes(**size));
  return 0;
}

}  // namespace

int RunBuffer(std::vector<std::string> args) {
  if (args.empty()) {
    fmt::print(stderr, "{}\n", kBufferUsage);
    return 1;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "stats") return runBufferStats(rest);
  if (args[0] == "purge") return runBufferPurge(rest);
  fmt::print(stderr, "unknown buffer subcommand: {}\n{}\n", args[0], kBufferUsage);
  return 1;
}

}  // namespace talvo::cli
