// The `buffer stats` and `buffer purge` commands: the daemon's disk buffer
// seen from outside, as a file of one event per non-empty line.
//
// `buffer purge` refuses while an agent holds the buffer directory, unless
// given --force; it then empties the file in place, which the agent notices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "buffer/dir_lock.h"
#include "cli/buffer_files.h"
#include "cli/cli_config.h"
#include "cli/commands.h"
#include "cli/prompt.h"
#include "core/error.h"
#include "core/file.h"

namespace talvo::cli {
namespace {

constexpr const char* kBufferUsage = "usage: talvo-agent buffer <stats|purge [--force]> [config-path]";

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

// Who holds the buffer, for the operator: "a running agent (pid N)".
std::string holderText(const std::string& dir) {
  std::optional<pid_t> pid = buffer::LockHolderPid(dir);
  return pid ? fmt::format("a running agent (pid {})", *pid) : std::string("a running agent");
}

int runBufferPurge(std::vector<std::string> args) {
  bool force = std::erase(args, std::string("--force")) > 0;
  auto cfg = LoadCLIConfig(ResolveConfigPath(args));
  if (!cfg) {
    fmt::print(stderr, "error: {}\n", cfg.error());
    return 1;
  }
  const std::string& dir = cfg->buffer.path;
  const std::string path = BufferFilePath(dir);
  auto size = examine(path);
  if (!size) {
    fmt::print(stderr, "error: {}\n", size.error());
    return 1;
  }
  if (!*size) {
    fmt::print("Buffer is already empty.\n");
    return 0;
  }
  // Held while the file is emptied, so that no agent starts on it meanwhile.
  // An agent of an earlier version locks only the buffer file itself, and
  // when there is no lock file to open (no agent of this version ever ran
  // here) that lock is all there is to go by.
  auto lock = buffer::DirLock::Acquire(dir, /*create=*/false);
  std::optional<std::string> holder;
  if (!lock && lock.error().Is(kErrWouldBlock)) {
    holder = holderText(dir);
  } else if (isDaemonHoldingLock(path)) {
    holder = "a running agent";
  }
  if (holder && !force) {
    fmt::print(stderr,
               "error: the buffer is in use by {}; stop it first, or pass --force to empty the buffer in place "
               "while it runs\n",
               *holder);
    return 1;
  }
  int64_t events = countLines(path);
  fmt::print("Buffer file: {}\nSize:        {} ({} events)\n", path, FormatBytes(**size), events);
  if (holder) {
    fmt::print("\nWARNING: the buffer is in use by {}.\n", *holder);
    fmt::print("It is emptied in place; the agent keeps writing to it, and events it is sending right now\n"
               "may still be delivered.\n");
  }
  fmt::print("\n");
  if (!Confirm("Delete all buffered events?")) {
    fmt::print("Aborted.\n");
    return 0;
  }
  // Emptied in place rather than removed: a running agent keeps appending to
  // this very file, and its drains find what it appended after the purge.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid() || ::ftruncate(fd.Get(), 0) != 0 || ::fsync(fd.Get()) != 0) {
    fmt::print(stderr, "error: {}\n", PathError("empty", path, errno));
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
