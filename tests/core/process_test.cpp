/*
 * Runs real commands through RunShell, RunProcess and RunCombined and checks the ProcessResult
 * that comes back: exit code or signal, captured text, truncation flags and error wording.
 * ErrorText folds the optional error into a string, so that an empty one means success. Commands
 * that sleep for 30 seconds stand for a child that hangs, and returning well before that shows the
 * run did not wait for it. Ended reads /proc, which ties these tests to Linux.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

using namespace std::chrono_literals;

std::string ErrorText(const ProcessResult& r) { return r.error ? r.error->Message() : ""; }

// True once `pid` is gone or a zombie (killed, not yet reaped by its new
// parent), waiting up to two seconds for the kill to land.
bool Ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // With no line to read, the /proc entry is gone and the process with it.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may contain one itself, so the last ) marks its
    // end. In "123 (sleep) Z 1" that is index 10, and the state letter is at 12.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunShellTest, ExitStatusAndSignals) {
  // A child ended by a signal has no exit status: exit_code is then -1 and signal holds the
  // number. In the kill commands $$ is the shell itself.
  struct Case {
    const char* command;
    int exit_code;
    int signal;
    const char* error;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"true", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunShell(Context::Background(), c.command);
    EXPECT_TRUE(r.started) << c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.signal, c.signal) << c.command;
    EXPECT_EQ(ErrorText(r), c.error) << c.command;
    // A SIGKILL that the command sent itself must not pass for one sent because the context ended.
    EXPECT_FALSE(r.killed_by_context);
  }
}

TEST(RunShellTest, CapturesStreamsSeparatelyWithEmptyStdin) {
  // `cat` would wait forever on an inherited terminal or pipe.
  ProcessResult r = RunShell(Context::Background(), "cat; echo out; echo err >&2; printf x");
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.stdout_text, "out\nx");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_GT(r.duration, 0ns);
}

TEST(RunShellTest, ReadsBothStreamsConcurrently) {
  // Far more than a pipe holds on each stream, written alternately: a reader
  // that drained one stream at a time would deadlock.
  ProcessResult r = RunShell(Context::Background(),
                             "i=0; while [ $i -lt 4 ]; do head -c 200000 /dev/zero; "
                             "head -c 200000 /dev/zero >&2; i=$((i+1)); done");
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.stdout_text.size(), 800000u);
  EXPECT_EQ(r.stderr_text.size(), 800000u);
}

TEST(RunShellTest, OutputCapPerStream) {
  ProcessOptions options;
  // Exactly 1000 bytes still count as complete; the flag is set from byte 1001 on. Output past the
  // cap must still be read, or the writers of 3000000 bytes would block on a full pipe or die of
  // SIGPIPE.
  options.output_limit = 1000;
  struct Case {
    const char* command;
    size_t out_size;
    bool out_truncated;
    size_t err_size;
    bool err_truncated;
  } cases[] = {
      {"head -c 999 /dev/zero", 999, false, 0, false},
      {"head -c 1000 /dev/zero", 1000, false, 0, false},
      {"head -c 1001 /dev/zero", 1000, true, 0, false},
      {"head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2", 1000, true, 5, false},
      {"head -c 3000000 /dev/zero >&2", 0, false, 1000, true},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunShell(Context::Background(), c.command, options);
    EXPECT_EQ(ErrorText(r), "") << c.command;
    EXPECT_EQ(r.stdout_text.size(), c.out_size) << c.command;
    EXPECT_EQ(r.stdout_truncated, c.out_truncated) << c.command;
    EXPECT_EQ(r.stderr_text.size(), c.err_size) << c.command;
    EXPECT_EQ(r.stderr_truncated, c.err_truncated) << c.command;
  }
}

TEST(RunShellTest, SinksReceiveEveryByte) {
  size_t out_bytes = 0, err_bytes = 0;
  ProcessOptions options;
  // The cap does not hold back a sink, and with a sink set the bytes go there instead of into
  // stdout_text.
  options.output_limit = 10;
  options.on_stdout = [&](std::string_view d) { out_bytes += d.size(); };
  options.on_stderr = [&](std::string_view d) { err_bytes += d.size(); };
  ProcessResult r = RunShell(Context::Background(),
                             "head -c 1500000 /dev/zero; head -c 7 /dev/zero >&2", options);
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(out_bytes, 1500000u);
  EXPECT_EQ(err_bytes, 7u);
  EXPECT_TRUE(r.stdout_text.empty());
}

TEST(RunShellTest, DeadlineKillsTheWholeProcessGroup) {
  Context ctx = Context::Background().WithTimeout(500ms);
  auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of the first sleep and then waits for the second, so both are alive
  // at the deadline. Killing the shell alone would leave the background one running.
  ProcessResult r = RunShell(ctx, "sleep 30 & echo $!; sleep 30");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(r.killed_by_context);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(ErrorText(r), "signal: killed");
  pid_t background = std::stoi(r.stdout_text);
  EXPECT_TRUE(Ended(background)) << "background child " << background << " survived";
}

TEST(RunShellTest, DeadlineEndsAProgramThatNeverStopsWriting) {
  Context ctx = Context::Background().WithTimeout(500ms);
  ProcessOptions options;
  options.output_limit = 100;
  // The program keeps the pipe supplied, so the deadline must be noticed even though there is
  // always more to read.
  ProcessResult r = RunProcess(ctx, {"yes"}, options);
  EXPECT_TRUE(r.killed_by_context);
  EXPECT_EQ(ErrorText(r), "signal: killed");
  EXPECT_EQ(r.stdout_text.size(), 100u);
  EXPECT_TRUE(r.stdout_truncated);
}

TEST(RunShellTest, CancellationKills) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  ProcessResult r = RunShell(ctx, "sleep 30");
  // The thread uses ctx by reference, and a std::thread destroyed while still joinable would end
  // the program.
  canceller.join();
  EXPECT_TRUE(r.killed_by_context);
  EXPECT_EQ(ErrorText(r), "signal: killed");
}

TEST(RunShellTest, ContextAlreadyDoneDoesNotStart) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  ProcessResult r = RunShell(ctx, "echo ran");
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(ErrorText(r), "context canceled");
  EXPECT_EQ(r.stdout_text, "");
}

TEST(RunShellTest, BackgroundChildHoldingStdoutDoesNotHangAfterExit) {
  ProcessOptions options;
  // The sleep inherits stdout and holds the pipe open long after the shell exits, so end of file
  // would come only after 30 seconds. stream_wait bounds that wait, and what was read by then,
  // here the pid, is kept.
  options.stream_wait = 100ms;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunShell(Context::Background(), "sleep 30 & echo $!", options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_LT(elapsed, 10s);
  pid_t background = std::stoi(r.stdout_text);
  ::kill(background, SIGKILL);
}

TEST(RunProcessTest, ArgumentsReachTheProgramUninterpreted) {
  // printf repeats its format for each argument, so the bars show where each one ends. A shell
  // would have split the first at the blank and semicolon and expanded the others.
  ProcessResult r = RunProcess(Context::Background(), {"printf", "%s|", "a b;c", "$HOME", "`x`"});
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.stdout_text, "a b;c|$HOME|`x`|");
}

TEST(RunProcessTest, StartFailures) {
  // A bare name is searched for in $PATH, while one with a slash is run as it stands, hence the
  // two wordings.
  ProcessResult missing = RunProcess(Context::Background(), {"talvo-no-such-program"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(ErrorText(missing),
            "exec: \"talvo-no-such-program\": executable file not found in $PATH");
  ProcessResult by_path = RunProcess(Context::Background(), {"/nonexistent/prog"});
  EXPECT_EQ(ErrorText(by_path), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_FALSE(RunProcess(Context::Background(), {}).error->Message().empty());
}

TEST(RunProcessTest, CombinedOutputInterleaves) {
  // The order a, b, c across both streams relies on their sharing one channel; two separate pipes
  // would lose it.
  ProcessResult r = RunCombined(Context::Background(), {"sh", "-c", "echo a; echo b >&2; echo c"});
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.stdout_text, "a\nb\nc\n");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(RunProcessTest, ChildGetsOnlyStandardDescriptorsAndAFreshSignalState) {
  int low[2];
  ASSERT_EQ(::pipe(low), 0);  // deliberately without close-on-exec
  // Moved far above the low numbers that the shell's own pipeline below
  // takes (and may still hold while `ls` looks), so that only a descriptor
  // leaked from this process can match.
  int fds[2] = {::fcntl(low[0], F_DUPFD, 100), ::fcntl(low[1], F_DUPFD, 100)};
  ::close(low[0]);
  ::close(low[1]);
  ASSERT_GE(fds[0], 100);
  ASSERT_GE(fds[1], 100);
  // A blocked signal stays blocked across fork and exec. If the child kept this mask, its SIGTERM
  // would stay pending, sleep 5 would finish and the error would be empty.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  ProcessResult r = RunShell(Context::Background(),
                             "ls /proc/$$/fd | tr '\\n' ' '; kill -TERM $$; sleep 5");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(ErrorText(r), "signal: terminated");  // SIGTERM not blocked in the child
  std::istringstream listed(r.stdout_text);
  std::string fd;
  while (listed >> fd) {
    int n = std::stoi(fd);
    EXPECT_TRUE(n <= 2 || (n != fds[0] && n != fds[1])) << "inherited fd " << n;
  }
}

TEST(RunProcessTest, Environment) {
  ProcessOptions options;
  // The list replaces the environment instead of adding to it: HOME is missing, so the shell
  // prints the fallback word.
  options.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  ProcessResult r = RunProcess(Context::Background(), {"sh", "-c", "echo $ONLY-${HOME:-unset}"}, options);
  EXPECT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.stdout_text, "this-unset\n");
}

TEST(RunProcessTest, ConcurrentRuns) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // reallocates under them.
  std::vector<std::string> outputs(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, &outputs] {
      ProcessResult r = RunShell(Context::Background(), "echo " + std::to_string(i));
      outputs[i] = r.stdout_text;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  // SIGRTMIN is a run-time value in glibc, so the expected text is built here; with the usual 34
  // it is "signal 37".
  EXPECT_EQ(SignalName(SIGRTMIN + 3), "signal " + std::to_string(SIGRTMIN + 3));
}

}  // namespace
}  // namespace talvo
