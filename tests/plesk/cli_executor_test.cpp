/*
 * Runs CLIExecutor against a fake plesk script found through PATH, so no real panel is needed. A
 * test creates the fake, calls one operation and then compares the recorded arguments or the error
 * text. The fake has to exist before the call and live until it returns. PATH belongs to the whole
 * process, so these tests must not run at the same time in threads of one process.
 */
#include "plesk/cli_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talvo::plesk {
namespace {

using namespace std::chrono_literals;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;

// Puts a fake "plesk" program first in PATH for the test's lifetime. It writes
// its arguments, one per line, to args.txt beside it, then runs `tail` (shell
// text) to decide its output and exit status.
class FakePlesk {
 public:
  explicit FakePlesk(const std::string& tail = "exit 0") {
    args_ = dir_.File("args.txt");
    // The quoted "$@" keeps an argument with spaces on one line. The redirection creates args.txt
    // even for a call without arguments, which is what Ran depends on. The path stands in single
    // quotes, so it must not contain one itself.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_ +
                         "'\n" + tail + "\n";
    WriteTestFile(dir_.File("plesk"), script);
    // WriteTestFile leaves the mode at 0600, so the script cannot be executed until this call.
    chmod(dir_.File("plesk").c_str(), 0700);
    const char* path = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    oldPath_ = path ? path : "";
    // The old PATH stays behind the fake's directory, since a tail may call other programs, such
    // as sleep.
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so PATH stops naming the directory before it is
  // deleted.
  ~FakePlesk() { setenv("PATH", oldPath_.c_str(), 1); }

  bool Ran() const { return std::filesystem::exists(args_); }
  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    std::string text = ReadTestFile(args_);
    size_t start = 0;
    // Takes the text up to each newline: "bin\nmail\n" gives bin and mail. An argument that itself
    // held a newline would come back as two.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      args.push_back(text.substr(start, nl - start));
    }
    return args;
  }

 private:
  TempDir dir_;
  std::string args_;
  std::string oldPath_;
};

using Args = std::vector<std::string>;

TEST(CLIExecutorTest, OperationsRunPleskWithTheirArguments) {
  struct Case {
    std::string name;
    std::function<Status(const CLIExecutor&)> op;
    Args want;
  };
  const Context ctx = Context::Background();
  // A limit of 0 is passed on as "0" and not treated as missing, and an address with dots and a
  // plus sign reaches plesk unchanged.
  const std::vector<Case> cases = {
      {"disable mailbox", [&](const CLIExecutor& e) { return e.DisableMailbox(ctx, "user.name+tag@example.com"); },
       {"bin", "mail", "-u", "user.name+tag@example.com", "-mailbox", "false"}},
      {"rate limit", [&](const CLIExecutor& e) { return e.SetRateLimit(ctx, "u@example.com", 250); },
       {"bin", "mail", "-u", "u@example.com", "-outgoing-mails-per-hour", "250"}},
      {"rate limit zero", [&](const CLIExecutor& e) { return e.SetRateLimit(ctx, "u@example.com", 0); },
       {"bin", "mail", "-u", "u@example.com", "-outgoing-mails-per-hour", "0"}},
      {"disable domain", [&](const CLIExecutor& e) { return e.DisableDomainMail(ctx, "mail.example.org"); },
       {"bin", "mail", "--off", "-domain", "mail.example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlesk plesk;
    CLIExecutor executor;
    Status st = c.op(executor);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(plesk.Args(), c.want);
  }
}

TEST(CLIExecutorTest, InvalidInputNeverRuns) {
  struct Case {
    std::string name;
    std::function<Status(const CLIExecutor&)> op;
    std::string want;
  };
  const Context ctx = Context::Background();
  auto mailbox = [&](std::string address) {
    // The address is copied into the lambda, since the parameter is gone when the case runs; ctx
    // can be a reference because it outlives the table.
    return [&, address](const CLIExecutor& e) { return e.DisableMailbox(ctx, address); };
  };
  auto domain = [&](std::string name) {
    return [&, name](const CLIExecutor& e) { return e.DisableDomainMail(ctx, name); };
  };
  const std::string badEmail = "plesk cli: invalid email format";
  const std::string badDomain = "plesk cli: invalid domain format";
  // One case has both a bad address and a negative rate and expects the address error, which fixes
  // the order of the checks.
  const std::vector<Case> cases = {
      {"space", mailbox("a b@example.com"), badEmail},
      {"quote", mailbox("a\"@example.com"), badEmail},
      {"semicolon", mailbox("a@example.com;reboot"), badEmail},
      {"shell substitution", mailbox("$(id)@example.com"), badEmail},
      {"no at", mailbox("example.com"), badEmail},
      {"two ats", mailbox("a@b@example.com"), badEmail},
      {"empty local part", mailbox("@example.com"), badEmail},
      {"empty domain", mailbox("a@"), badEmail},
      {"trailing newline", mailbox("a@example.com\n"), badEmail},
      {"option-like", mailbox("-mailbox@example.com"), badEmail},
      {"empty", mailbox(""), badEmail},
      {"negative rate", [&](const CLIExecutor& e) { return e.SetRateLimit(ctx, "u@example.com", -1); },
       "plesk cli: perHour must be non-negative"},
      {"rate with bad address first",
       [&](const CLIExecutor& e) { return e.SetRateLimit(ctx, "bad address", -1); }, badEmail},
      {"underscore", domain("my_domain.example"), badDomain},
      {"domain with space", domain("example.com -x"), badDomain},
      {"option-like domain", domain("-help"), badDomain},
      {"empty domain name", domain(""), badDomain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlesk plesk;
    Status st = c.op(CLIExecutor());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    // The error alone would not show that the check came before the launch. The fake writes
    // args.txt as its first step, so a missing file does.
    EXPECT_FALSE(plesk.Ran());
  }
}

TEST(CLIExecutorTest, FailedCommandReportsSubcommandCauseAndOutput) {
  // The text goes to standard error and ends in echo's newline, which the expected message keeps
  // inside its parentheses.
  FakePlesk plesk("echo 'Unable to find mailbox' >&2; exit 1");
  Status st = CLIExecutor().DisableMailbox(Context::Background(), "u@example.com");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "plesk cli: mail: exit status 1 (output: Unable to find mailbox\n)");
  // The cause is a separate error holding the exit status alone, without the prefix or the output.
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "exit status 1");
}

TEST(CLIExecutorTest, TimeoutKillsTheCommand) {
  // exec replaces the shell with sleep, so the kill hits the process that is waiting. A sleep left
  // as a child could outlive the shell and hold the output open.
  FakePlesk plesk("echo started; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  Status st = CLIExecutor(200ms).DisableDomainMail(Context::Background(), "example.com");
  ASSERT_FALSE(st.has_value());
  // The bound leaves slow machines plenty of room above 200 ms, yet is far below the 30 seconds of
  // the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(st.error().Message(), "plesk cli: mail: signal: killed (output: started\n)");
}

TEST(CLIExecutorTest, MissingProgram) {
  const char* path = std::getenv("PATH");
  std::string old = path ? path : "";
  TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  Status st = CLIExecutor().DisableDomainMail(Context::Background(), "example.com");
  // Restored before the first assertion, because a failing ASSERT leaves the test at once.
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("plesk cli: mail: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("plesk"), std::string::npos);
}

}  // namespace
}  // namespace talvo::plesk
