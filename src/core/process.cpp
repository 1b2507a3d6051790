/*
 * Runs a child program in its own process group and collects its output and exit status.
 * RunProcess opens pipes, lets Spawner describe the child to posix_spawnp, then polls the pipes, a
 * pidfd and the context's event descriptor in one loop, where each Stream hands its data to a
 * callback or a capped string. The loop normally ends once the child is reaped and its streams are
 * closed or their extra wait has run out. StatusError then turns the wait status into the result.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace talvo {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // release() empties `other` before reset() closes anything, so assigning an object to itself
    // keeps its descriptor.
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose descriptors are all above 2, so that placing the
// write end on 1 or 2 in the child never overwrites the other end.
bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // Happens when the parent runs with standard descriptors closed: pipe2 may return 0 and 1,
    // which then move to the lowest free numbers from 3 up.
    if (fds[i] <= 2) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      ::close(fds[i]);
      if (moved < 0) {
        ::close(fds[1 - i]);
        return false;
      }
      fds[i] = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

Error StartError(const std::string& program, int errnum) {
  // The PATH search applies only to names without a slash, so only those get the "not found in
  // $PATH" text.
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
  }
  return Error(fmt::format("fork/exec {}: {}", program, ErrnoError(errnum).Message()));
}

// One captured output stream.
struct Stream {
  Fd fd;
  // These pointers refer to RunProcess's result and options, which must outlive the stream.
  std::string* text = nullptr;
  bool* truncated = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  size_t limit = 0;

  // With a callback set, the limit does not apply and `text` stays empty.
  void Deliver(std::string_view data) {
    if (sink && *sink) {
      (*sink)(data);
      return;
    }
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and sets `truncated`. Later data is
    // still read and dropped, so the child does not block on a full pipe.
    size_t room = text->size() < limit ? limit - text->size() : 0;
    if (data.size() > room) *truncated = true;
    text->append(data.substr(0, std::min(room, data.size())));
  }

  // Reads what is available, a bounded amount per call so that a program
  // that writes without pause cannot keep the caller from noticing its
  // deadline; closes the stream at end of file or error.
  void Drain() {
    std::array<char, 65536> chunk;
    // At most 8 reads of 64 KiB, 512 KiB per call; what is left makes the next poll() return at
    // once.
    for (int reads = 0; reads < 8; ++reads) {
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n > 0) {
        Deliver(std::string_view(chunk.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
      return;
    }
  }
};

// On failure the result is negative, which Fd treats as empty, and RunProcess falls back to timed
// checks.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Milliseconds from now until `until`, rounded up, for poll(); -1 when unset.
int PollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  // Rounding 0.3 ms down to 0 would make poll() return at once and the loop spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within int; a longer wait just takes several rounds, as the caller
  // computes the timeout anew each time.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Returns no error only for exit code 0. An exit code of -1 means the program did not exit by
// itself.
std::optional<Error> StatusError(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", result.exit_code));
  }
  result.exit_code = -1;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    std::string text = "signal: " + SignalName(result.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error(fmt::format("wait status {}", status));
}

class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Prepares the child's descriptors, process group and signal state.
  int Prepare(int out_fd, int err_fd) {
    // The actions run in the order they are added. Closing everything from 3 up must come last,
    // since the pipe ends being copied to 1 and 2 lie in that range.
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return rc;
    // Blocked and ignored signals survive exec, so without this reset the program could start
    // with, say, SIGPIPE ignored because the parent ignores it.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD,
                    SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
      sigaddset(&defaults, sig);
    }
    rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Group 0 makes the child leader of a new group whose id is its pid; kill_group relies on that
    // to reach the child's descendants too.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      // Each attribute set above takes effect only if its flag is given here.
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  int Spawn(pid_t* pid, const std::vector<std::string>& argv,
            const std::optional<std::vector<std::string>>& env) {
    // The arrays borrow the strings of `argv` and `env`, which must stay unchanged until
    // posix_spawnp returns.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    char** envv = environ;
    // A given `env` replaces the whole environment, so an empty vector starts the program with no
    // variables.
    if (env) {
      for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      envv = envp.data();
    }
    return posix_spawnp(pid, argv[0].c_str(), &actions_, &attr_, args.data(), envv);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGPROF: return "profiling timer expired";
    case SIGPWR: return "power failure";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGSTKFLT: return "stack fault";
    case SIGSTOP: return "stopped (signal)";
    case SIGSYS: return "bad system call";
    case SIGTERM: return "terminated";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGVTALRM: return "virtual timer expired";
    case SIGWINCH: return "window changed";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return fmt::format("signal {}", sig);
  }
}

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = Error("exec: no command");
    return result;
  }

  // Checked before anything is created, so a context that is already done starts no program.
  if (auto err = ctx.Err()) {
    result.error = *err;
    return result;
  }

  std::array<Stream, 2> streams;
  Fd out_write, err_write;
  // With combined output, streams[1].fd stays empty, the loop skips it, and both outputs arrive in
  // order through the first pipe.
  if (!MakePipe(streams[0].fd, out_write) ||
      (!options.combine_output && !MakePipe(streams[1].fd, err_write))) {
    result.error = Error("create pipe: " + ErrnoError(errno).Message());
    return result;
  }
  streams[0].text = &result.stdout_text;
  streams[0].truncated = &result.stdout_truncated;
  streams[0].sink = &options.on_stdout;
  streams[1].text = &result.stderr_text;
  streams[1].truncated = &result.stderr_truncated;
  streams[1].sink = &options.on_stderr;
  streams[0].limit = streams[1].limit = options.output_limit;

  Spawner spawner;
  int rc = spawner.Prepare(out_write.get(), options.combine_output ? out_write.get()
                                                                    : err_write.get());
  pid_t pid = -1;
  auto start = Clock::now();
  if (rc == 0) rc = spawner.Spawn(&pid, argv, options.env);
  // posix_spawn functions return the error number rather than setting errno, hence `rc` goes to
  // StartError.
  if (rc != 0) {
    result.error = StartError(argv[0], rc);
    return result;
  }
  result.started = true;
  // A pipe reports end of file only when every write end is closed; the parent's copies would keep
  // the streams open until the wait ran out.
  out_write.reset();
  err_write.reset();

  Fd pidfd(PidfdOpen(pid));
  bool exited = false;
  int status = 0;
  int wait_errno = 0;
  // Collects the status once: after that the kernel may reuse the pid, so later calls return at
  // once. With WNOHANG, a result of 0 means the child still runs.
  auto reap = [&](int flags) {
    if (exited) return;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        exited = true;
        result.duration = Clock::now() - start;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // reaped elsewhere (SIGCHLD ignored): the status is lost
        exited = true;
        wait_errno = errno;
        result.duration = Clock::now() - start;
      }
      return;
    }
  };
  bool killed = false;
  auto kill_group = [&] {
    if (killed) return;
    killed = true;
    ::kill(-pid, SIGKILL);
  };

  std::optional<Clock::time_point> streams_until;  // set once the program has ended
  for (;;) {
    if (!exited && ctx.Done()) {
      kill_group();
      result.killed_by_context = true;
    }
    // A background process may keep the pipes open after the program ends. With a stream_wait of 2
    // s, `sh -c "sleep 100 &"` returns after about 2 s, not 100.
    if (exited && !streams_until) streams_until = Clock::now() + options.stream_wait;
    bool streams_open = streams[0].fd || streams[1].fd;
    if (exited && (!streams_open || Clock::now() >= *streams_until)) break;

    std::array<pollfd, 4> fds{};
    int n = 0;
    // Positions shift as streams close: once stdout is closed, stderr sits at index 0.
    int stream_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        stream_index[i] = n;
        fds[n++] = {streams[i].fd.get(), POLLIN, 0};
      }
    }
    int pid_index = -1;
    if (!exited && pidfd) {
      pid_index = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!exited && !killed) {
      // This descriptor only wakes poll(); the top of the loop asks the context itself. After the
      // kill it is left out, as one that stays readable would make the loop spin.
      fds[n++] = {ctx.EventFd(), POLLIN, 0};
    }
    int timeout = PollTimeout(streams_until);
    // Without a pidfd the exit is noticed by checking now and then.
    if (!exited && !pidfd) timeout = 20;
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed, empty pipe may report only POLLHUP, and Drain
      // must run to see the end of file.
      if (stream_index[i] >= 0 && fds[stream_index[i]].revents != 0) streams[i].Drain();
    }
    // A readable pidfd means the child has ended, so this blocking wait returns at once.
    if (pid_index >= 0 && fds[pid_index].revents != 0) reap(0);
    if (!pidfd) reap(WNOHANG);
  }
  // Reached only when poll() itself failed; the kill comes first so that the blocking wait can
  // end.
  if (!exited) {
    kill_group();
    reap(0);
  }
  if (wait_errno != 0) {
    result.error = Error("wait: " + ErrnoError(wait_errno).Message());
    return result;
  }
  result.error = StatusError(status, result);
  return result;
}

ProcessResult RunShell(const Context& ctx, std::string_view command_line,
                       const ProcessOptions& options) {
  // The exit code is the shell's: an unknown command gives 127 with `started` true, not a start
  // error.
  return RunProcess(ctx, {"sh", "-c", std::string(command_line)}, options);
}

ProcessResult RunCombined(const Context& ctx, const std::vector<std::string>& argv,
                          ProcessOptions options) {
  // `options` is a copy, so the caller's own setting is untouched.
  options.combine_output = true;
  return RunProcess(ctx, argv, options);
}

}  // namespace talvo
