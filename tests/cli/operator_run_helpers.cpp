/*
 * Runs a program with given text on its standard input and collects its two output streams and
 * exit status. The parent writes the whole input and closes the pipe before it starts to read,
 * which relies on short input. It then polls both outputs together, so a program that fills one
 * pipe is not blocked while the other is being read.
 */
#include "cli/operator_run_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

namespace talvo::testing {

RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the new program while the dup2 copies stay open.
  // Without it the program would hold the write end of its own input and never see end of input.
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::unsetenv("TALVO_AGENT_CONFIG");
    ::unsetenv("TALVO_LOG_LEVEL");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Small answers fit the pipe; a command that stops reading early must not
  // stall the test, so a write error only ends the input.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, writing to a pipe nobody reads returns -1 and ends the loop here.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  // The child was forked before the signal was ignored, so it does not inherit that setting
  // through exec.
  std::signal(SIGPIPE, old);
  RunResult r;
  int fds_open[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  while (fds_open[0] >= 0 || fds_open[1] >= 0) {
    // poll skips negative descriptors and reports no events for them, so a finished stream can
    // keep its slot.
    pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds_open[i] < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds_open[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds_open[i]);
        fds_open[i] = -1;
      }
    }
  }
  for (int fd : fds_open) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL, 9, gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace talvo::testing
