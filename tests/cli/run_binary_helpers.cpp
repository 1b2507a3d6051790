/*
 * Runs a program without input and returns its output streams and exit status. The child sets up
 * its descriptors and environment between fork and exec, so the test process keeps its own
 * unchanged. The parent closes its copies of the write ends, without which the pipes would never
 * report end of file, and then reads both streams as data arrives.
 */
#include "cli/run_binary_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

extern char** environ;

namespace talvo::testing {
namespace {

// One read for each call, after poll has reported the descriptor. End of file or a real error
// clears open; an interrupted read leaves it set, so the caller polls again.
void ReadAvailable(int fd, std::string& out, bool& open) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

RunResult RunBinary(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& unset) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Removal comes before addition, so a name in both unset and env ends up set.
    for (const auto& name : unset) ::unsetenv(name.c_str());
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only if exec fails. _exit skips the exit handlers and stream buffers copied from the
    // test process.
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0) break;
    if (fds[0].revents) ReadAvailable(out_pipe[0], r.out, out_open);
    if (fds[1].revents) ReadAvailable(err_pipe[0], r.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace talvo::testing
