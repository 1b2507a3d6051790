/*
 * Runs signed actions through the executor with real shell commands and checks status, exit code,
 * output, details and log records. An action has to pass the signature and expiry checks, the
 * template lookup, and the parameter and rendering checks before a command starts, and the first
 * tests stop it at each of these points. Later ones cover quoting, time-outs, cancellation,
 * truncated output and templates replaced during a run. The log checks swap the process-wide
 * default logger for the length of a scope.
 */
#include "executor/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "executor/limited_writer.h"
#include "support/temp_dir.h"

namespace talvo::executor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kKeyHex[] = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Signs the test actions as well as checking them, so both sides share one key. The id is the same
// as the MSPID that SignedAction sets.
actionsign::Verifier TestVerifier() { return *actionsign::NewVerifierWithKey(kKeyHex, "msp-1"); }

actionsign::Action SignedAction(std::string type, json params) {
  actionsign::Action a;
  // Must come before the next line, which moves type away.
  a.ID = "act-" + type;
  a.Type = std::move(type);
  a.TenantID = "tenant";
  a.MSPID = "msp-1";
  a.ExpiresAt = "2099-01-01T00:00:00Z";
  a.Parameters = std::move(params);
  // Signed last, when the other fields are filled in. Tests that need a bad or expired action
  // alter the finished copy.
  a.Signature = TestVerifier().sign(a);
  return a;
}

// Captures log records as JSON lines for the duration of a test.
class LogCapture {
 public:
  // The old logger is fetched before the body replaces it; the destructor needs it to put things
  // back. Captures may therefore be nested or follow one another.
  LogCapture() : file_(std::tmpfile()), previous_(log::Default()) {
    log::SetDefault(log::NewJSONLogger(file_, log::Level::kDebug));
  }
  ~LogCapture() {
    // Restored before the file is closed, or a later record would be written to a closed stream.
    log::SetDefault(previous_);
    std::fclose(file_);
  }
  std::string Text() {
    // Flushing and rewinding are needed to go from writing to reading on one stream. Reading
    // starts at the beginning, so each call returns everything logged so far.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<log::Logger> previous_;
};

// Each entry holds a command and its time-out, where 0s asks for the default. The format '%s|'
// puts a bar after every argument, which makes word splitting visible: "a b" prints "a b|" as one
// word but "a|b|" as two. The output sizes lie around 1 MiB, which is 1048576 bytes: twice that,
// exactly that, and one byte less.
Templates TestTemplates() {
  return {
      {"echo", {"printf '%s|' {{.msg}}", 0s}},
      {"echo_single", {"printf '%s|' 'x={{.msg}}'", 0s}},
      {"echo_double", {"printf '%s|' \"x={{.msg}}\"", 0s}},
      {"echo_account", {"echo {{.Account}}", 0s}},
      {"fail", {"echo out; echo oops >&2; exit 3", 0s}},
      {"missing_param", {"usermod -L {{.Account}}", 0s}},
      {"unclosed", {"echo {{.msg", 0s}},
      {"sleepy", {"sleep 30 & sleep 30", 1s}},
      {"default_timeout", {"sleep 0.2; echo ok", 0s}},
      {"big_out", {"head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2", 0s}},
      {"exact_out", {"head -c 1048576 /dev/zero", 0s}},
      {"under_out", {"head -c 1048575 /dev/zero", 0s}},
      {"big_fail", {"head -c 2097152 /dev/zero; exit 1", 0s}},
  };
}

TEST(ExecuteTest, FailuresBeforeAnythingRuns) {
  Executor exec(TestVerifier(), TestTemplates());
  auto bad_signature = SignedAction("no_such_type", json::object());
  // Picks a character that differs from the present one, so the signature is changed whatever it
  // began with.
  bad_signature.Signature[0] = bad_signature.Signature[0] == 'a' ? 'b' : 'a';
  auto expired = SignedAction("echo", json::object());
  expired.ExpiresAt = "2001-01-01T00:00:00Z";
  // The names with "before" give actions with two faults and fix which one is reported. logged
  // tells whether a sanitization record is expected.
  struct Case {
    const char* name;
    actionsign::Action action;
    json details;
    bool logged;
  } cases[] = {
      {"bad signature before unknown type", bad_signature,
       {{"error", "signature_verification_failed"}, {"reason", "invalid action signature"}}, false},
      {"expired", expired,
       {{"error", "signature_verification_failed"}, {"reason", "action has expired"}}, false},
      {"unknown type before bad parameters", SignedAction("no_such_type", {{"x", "a;b"}}),
       {{"error", "unknown_action_type"}, {"type", "no_such_type"}}, false},
      {"unused bad parameter", SignedAction("echo", {{"msg", "hi"}, {"unused", "a;rm -rf /"}}),
       {{"error", "parameter_sanitization_failed"},
        {"reason", R"(parameter "unused" contains forbidden character ";")"}},
       true},
      {"missing parameter", SignedAction("missing_param", json::object()),
       {{"error", "template_render_failed"},
        {"reason",
         R"(execute template: template: cmd:1:11: executing "cmd" at <.Account>: map has no entry for key "Account")"}},
       false},
      {"unparsable template", SignedAction("unclosed", {{"msg", "x"}}),
       {{"error", "template_render_failed"},
        {"reason", "parse template: template: cmd:1: unclosed action"}},
       false},
  };
  for (auto& c : cases) {
    LogCapture logs;
    ExecResult r = exec.Execute(Context::Background(), c.action);
    EXPECT_EQ(r.Status, "failed") << c.name;
    // Exit code, output and duration keep their zero values because no process was started; the
    // reason is found only in Details.
    EXPECT_EQ(r.ExitCode, 0) << c.name;
    EXPECT_EQ(r.Stdout, "") << c.name;
    EXPECT_EQ(r.Stderr, "") << c.name;
    EXPECT_EQ(r.Duration, 0ns) << c.name;
    ASSERT_TRUE(r.Details.has_value()) << c.name;
    EXPECT_EQ(*r.Details, c.details) << c.name;
    std::string text = logs.Text();
    EXPECT_EQ(text.find("parameter sanitization failed") != std::string::npos, c.logged) << c.name;
    // This record is logged when a command is run, so its absence shows that the action was
    // stopped earlier.
    EXPECT_EQ(text.find("executing action"), std::string::npos) << c.name;
  }
}

TEST(ExecuteTest, CompletedAndExitCodes) {
  Executor exec(TestVerifier(), TestTemplates());
  LogCapture logs;
  ExecResult ok = exec.Execute(Context::Background(), SignedAction("echo", {{"msg", "hello"}}));
  EXPECT_EQ(ok.Status, "completed");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "hello|");
  EXPECT_FALSE(ok.Details.has_value());
  EXPECT_GT(ok.Duration, 0ns);

  // The parameters are a JSON null here, which must do for a template that uses none.
  ExecResult failed = exec.Execute(Context::Background(), SignedAction("fail", json()));
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ExitCode, 3);
  EXPECT_EQ(failed.Stdout, "out\n");
  EXPECT_EQ(failed.Stderr, "oops\n");
  EXPECT_EQ(failed.Details, json({{"error", "exit status 3"}}));

  std::string text = logs.Text();
  // The log shows the rendered command, with the parameter filled in, not the template.
  EXPECT_NE(text.find(R"("msg":"executing action","action_id":"act-echo","type":"echo","command":"printf '%s|' hello")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"action execution completed","action_id":"act-echo")"), std::string::npos);
  EXPECT_NE(text.find(R"("msg":"action execution failed","action_id":"act-fail","exit_code":3,"stderr":"oops\n")"),
            std::string::npos)
      << text;
}

TEST(ExecuteTest, ParametersCannotSplitIntoShellWords) {
  Executor exec(TestVerifier(), TestTemplates());
  struct Case {
    json value;
    const char* stdout_text;
  } cases[] = {
      {"a b", "a b|"},
      {"x --force /", "x --force /|"},
      {"", "|"},
      {"plain", "plain|"},
      {100, "100|"},
      {true, "true|"},
  };
  for (const auto& c : cases) {
    ExecResult r = exec.Execute(Context::Background(), SignedAction("echo", {{"msg", c.value}}));
    EXPECT_EQ(r.Status, "completed") << c.value;
    EXPECT_EQ(r.Stdout, c.stdout_text) << c.value;
    // The same inside the template's own quotes: still one word.
    for (const char* quoted : {"echo_single", "echo_double"}) {
      // The placeholder now sits inside quotes, so the value has to be fitted to them rather than
      // wrapped in a second pair: "a b" must print "x=a b|".
      r = exec.Execute(Context::Background(), SignedAction(quoted, {{"msg", c.value}}));
      EXPECT_EQ(r.Status, "completed") << quoted << " " << c.value;
      EXPECT_EQ(r.Stdout, "x=" + std::string(c.stdout_text)) << quoted << " " << c.value;
    }
  }
}

TEST(ExecuteTest, TimeOutKillsTheShellAndItsBackgroundChild) {
  Executor exec(TestVerifier(), TestTemplates());
  auto start = std::chrono::steady_clock::now();
  ExecResult r = exec.Execute(Context::Background(), SignedAction("sleepy", json()));
  // Both sleeps last 30 s and the limit is 1 s. The background one inherits the output streams, so
  // if only the shell were killed, waiting for the end of output could take the full 30 s. The
  // bound of 10 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.Status, "failed");
  // A process ended by a signal has no exit code of its own, so -1 is reported.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Details, json({{"error", "signal: killed"}}));
  EXPECT_GE(r.Duration, 500ms);  // ran until killed near the time-out
}

TEST(ExecuteTest, CallerCancellationKills) {
  Executor exec(TestVerifier(), {{"long", {"sleep 30", 0s}}});
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // Execute blocks this thread, which is why the cancel comes from another one. The outcome is the
  // same as for a time-out.
  ExecResult r = exec.Execute(ctx, SignedAction("long", json()));
  canceller.join();
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Details, json({{"error", "signal: killed"}}));
}

// Taken literally, a limit of zero would end the command during its 0.2 s sleep, before it prints
// ok.
TEST(ExecuteTest, ZeroTimeOutMeansTheDefault) {
  Executor exec(TestVerifier(), TestTemplates());
  ExecResult r = exec.Execute(Context::Background(), SignedAction("default_timeout", json()));
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Stdout, "ok\n");
}

TEST(ExecuteTest, OutputTruncatedAtOneMebibyte) {
  Executor exec(TestVerifier(), TestTemplates());
  const std::string full(1 << 20, '\0');
  // The marker is added after the full mebibyte, so a truncated result is longer than the limit
  // itself.
  const std::string marked = full + "\n... [truncated at 1MB]";

  // The command writes 2 MiB to each stream and still has to complete: output past the limit must
  // be read and discarded, or head would block on a full pipe.
  ExecResult big = exec.Execute(Context::Background(), SignedAction("big_out", json()));
  EXPECT_EQ(big.Status, "completed");
  EXPECT_EQ(big.Stdout.size(), marked.size());
  // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of zero bytes.
  EXPECT_TRUE(big.Stdout == marked);
  EXPECT_TRUE(big.Stderr == marked);
  EXPECT_EQ(big.Details, json({{"output_truncated", true}}));

  // Output that exactly fills the limit is already marked as truncated; one byte less, as below,
  // is not.
  ExecResult exact = exec.Execute(Context::Background(), SignedAction("exact_out", json()));
  EXPECT_TRUE(exact.Stdout == marked);
  EXPECT_EQ(exact.Details, json({{"output_truncated", true}}));

  ExecResult under = exec.Execute(Context::Background(), SignedAction("under_out", json()));
  EXPECT_EQ(under.Stdout.size(), (1u << 20) - 1);
  EXPECT_FALSE(under.Details.has_value());

  ExecResult failed = exec.Execute(Context::Background(), SignedAction("big_fail", json()));
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Details, json({{"output_truncated", true}, {"error", "exit status 1"}}));
}

TEST(ExecuteTest, UpdateTemplatesWhileAnActionRuns) {
  talvo::testing::TempDir dir;
  const std::string started = dir.File("started"), release = dir.File("release");
  Executor exec(TestVerifier(),
                {{"gated", {"touch " + started + "; while [ ! -e " + release +
                                " ]; do sleep 0.02; done; echo finished",
                            0s}}});
  ExecResult running;
  std::thread runner(
      [&] { running = exec.Execute(Context::Background(), SignedAction("gated", json())); });
  struct stat st;
  // Waits up to 5 s, in 500 steps of 10 ms, for the file that proves the shell is running with the
  // old template.
  for (int i = 0; i < 500 && ::stat(started.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::stat(started.c_str(), &st), 0);

  // Replaces the whole set, so gated is unknown from here on although its command is still
  // running. The release file is written only later, so an update that waited for running actions
  // would never return.
  exec.UpdateTemplates({{"other", {"true", 0s}}});
  ExecResult later = exec.Execute(Context::Background(), SignedAction("gated", json()));
  EXPECT_EQ(later.Details, json({{"error", "unknown_action_type"}, {"type", "gated"}}));
  EXPECT_EQ(exec.Execute(Context::Background(), SignedAction("other", json())).Status, "completed");

  talvo::testing::WriteTestFile(release, "");
  runner.join();
  EXPECT_EQ(running.Status, "completed");
  EXPECT_EQ(running.Stdout, "finished\n");
}

TEST(ExecuteTest, ConcurrentExecuteAndUpdate) {
  Executor exec(TestVerifier(), TestTemplates());
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    while (!stop) {
      exec.UpdateTemplates(TestTemplates());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> workers;
  // Sized in advance, so each worker writes its own element and nothing is reallocated under the
  // others.
  std::vector<ExecResult> results(6);
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&, i] {
      results[i] = exec.Execute(Context::Background(),
                                SignedAction("echo", {{"msg", "n" + std::to_string(i)}}));
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so templates keep being replaced for as long as any
  // action runs.
  stop = true;
  updater.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].Status, "completed");
    EXPECT_EQ(results[i].Stdout, "n" + std::to_string(i) + "|");
  }
}

// A value that begins with "-" would reach the command as an option: it is
// refused wherever the command still reads options, and passes after "--".
TEST(ExecuteTest, OptionLikeValuesOnlyAfterEndOfOptions) {
  // Only a bare -- before the value, in the same command, ends the options. In
  // dashes_of_other_command it belongs to true and the semicolon starts a new command; in
  // dashes_glued it is part of the value's own word, giving "---x".
  Templates templates = {
      {"plain", {"printf '%s|' {{.v}}", 0s}},
      {"quoted", {"printf '%s|' \"{{.v}}\"", 0s}},
      {"after_dashes", {"printf '%s|' -- {{.v}}", 0s}},
      {"dashes_quoted", {"printf '%s|' '--' {{.v}}", 0s}},
      {"dashes_of_other_command", {"true -- ; printf '%s|' {{.v}}", 0s}},
      {"dashes_glued", {"printf '%s|' --{{.v}}", 0s}},
  };
  Executor exec(TestVerifier(), templates);
  // Only the first character matters: a lone "-" is refused, while "a-b" passes.
  struct Case {
    const char* type;
    const char* value;
    const char* status;  // "completed" or "failed"
  } cases[] = {
      {"plain", "--version", "failed"},
      {"plain", "-", "failed"},
      {"plain", "a-b", "completed"},
      {"quoted", "-x", "failed"},
      {"after_dashes", "--version", "completed"},
      {"dashes_quoted", "-x", "failed"},  // a quoted '--' is not the bare word
      {"dashes_of_other_command", "-x", "failed"},
      {"dashes_glued", "-x", "failed"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    ExecResult r = exec.Execute(Context::Background(), SignedAction(c.type, {{"v", c.value}}));
    EXPECT_EQ(r.Status, c.status) << c.type << " " << c.value;
    if (std::string_view(c.status) == "failed") {
      ASSERT_TRUE(r.Details.has_value());
      EXPECT_EQ(*r.Details,
                json({{"error", "parameter_sanitization_failed"},
                      {"reason", fmt::format(R"(parameter "v" begins with "-": "{}")", c.value)}}))
          << c.type << " " << c.value;
      EXPECT_NE(logs.Text().find("parameter sanitization failed"), std::string::npos);
    } else {
      // (dash's printf prints a "--" as an argument: only the end is checked)
      EXPECT_TRUE(r.Stdout.ends_with(std::string(c.value) + "|")) << c.type << " " << r.Stdout;
    }
  }
}

// With a limit of 5, "abc" is kept whole, "defg" adds only "de" and "hij" adds nothing. Write
// still returns the full lengths 3, 4 and 3, so a caller does not take the cut for a short write.
TEST(LimitedWriterTest, KeepsAtMostTheLimitAndReportsEverythingWritten) {
  limitedWriter w(5);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("defg"), 4u);
  EXPECT_EQ(w.Write("hij"), 3u);
  EXPECT_EQ(w.buf(), "abcde");
}

}  // namespace
}  // namespace talvo::executor
