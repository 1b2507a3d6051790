// Running a child process with its output captured.
//
//   ProcessResult r = RunShell(ctx.WithTimeout(30s), "postqueue -p");
//   ProcessResult r = RunCombined(ctx, {"postconf", "-h", "mail_version"});
//   if (r.error) ... r.error->Message() is "exit status 1", "signal: killed", ...
//
// Every run:
//   - starts the program in a new process group of its own, with standard input
//     from /dev/null, the agent's environment (or `ProcessOptions::env`) and
//     working directory, default signal dispositions and an empty signal mask,
//     and no descriptor of the agent other than 0, 1 and 2;
//   - reads standard output and standard error concurrently (one poll() loop on
//     the calling thread), keeping at most `output_limit` bytes of each and
//     reading and dropping the rest, so the child never stalls on a full pipe;
//   - when `ctx` ends before the program exits (cancellation or deadline),
//     kills the whole process group with SIGKILL, so that children the program
//     started in the background end too;
//   - after the program has exited (or been killed) keeps reading output for
//     at most `stream_wait`: a background process that holds the output open
//     cannot hang the run.
// The call blocks until the program has ended and been reaped.
// Thread-safe: runs share nothing; any number may run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace talvo {

struct ProcessOptions {
  // Bytes kept per captured stream; output beyond this is read and dropped
  // and the stream is marked truncated.
  size_t output_limit = 1 << 20;
  // When set, the stream's bytes are handed to this function as they arrive
  // (on the calling thread) instead of being captured; output_limit and the
  // truncated flag then do not apply to that stream.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Standard error goes into the same pipe as standard output (one interleaved
  // stream, captured in `stdout_text` / given to `on_stdout`).
  bool combine_output = false;
  // How long to keep reading after the program ended for output streams still
  // held open by processes it left behind.
  Duration stream_wait = std::chrono::seconds(1);
  // The child's environment ("KEY=value" entries); the agent's own when unset.
  std::optional<std::vector<std::string>> env;
};

struct ProcessResult {
  bool started = false;   // the program was started
  int exit_code = -1;     // its exit status when it exited normally, else -1
  int signal = 0;         // the signal that ended it, 0 when none
  bool killed_by_context = false;  // the group was killed because ctx ended
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  // more than output_limit bytes were written
  bool stderr_truncated = false;
  Duration duration{0};   // from just before the start to the program's end
  // Empty when the program exited with status 0. Otherwise the run error, in
  // the usual text forms: "exit status 2", "signal: killed",
  // "signal: segmentation fault (core dumped)", or why it could not start
  // (`exec: "nosuch": executable file not found in $PATH`).
  std::optional<Error> error;
};

// Runs argv[0] (searched in PATH when it holds no '/') with the arguments argv.
ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// Runs "sh" "-c" `command_line`.
ProcessResult RunShell(const Context& ctx, std::string_view command_line,
                       const ProcessOptions& options = {});

// RunProcess with standard output and standard error combined into
// `stdout_text` (no shell involved).
ProcessResult RunCombined(const Context& ctx, const std::vector<std::string>& argv,
                          ProcessOptions options = {});

// The name of a signal as process errors print it: "killed", "terminated",
// "segmentation fault"; "signal 42" for one without a name.
std::string SignalName(int sig);

}  // namespace talvo
