// The tail command, run as a process on fixture logs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;

// talvo-agent with `args`, its output streams captured.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    int out[2], err[2];
    // O_CLOEXEC closes the child's original pipe ends at execv, while the dup2 copies on 1 and 2
    // do not carry the flag and stay open. The streams can then reach end of file once the agent
    // has exited, which is how Pump learns that they are closed.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The pointers refer to the strings in `args`, which stay alive in the child until execv
      // replaces the process. execv finds the end of the list by the null pointer.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TALVO_BINARY));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::unsetenv("TALVO_AGENT_CONFIG");
      ::execv(TALVO_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now. An open copy here would keep the reads from
    // ever seeing end of file, and Wait would loop without end.
    out_ = out[0];
    err_ = err[0];
  }
  // A failed ASSERT can leave a test while the agent still runs. Wait loops until both streams
  // close and has no deadline, so the kill has to come first.
  ~Agent() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it holds `n` lines or 20 s pass.
  std::vector<std::string> ReadLines(size_t n) {
    // stdout_ is kept between calls, so both the count and the result start at the first line ever
    // printed. The result can hold more than `n` lines when one read brings several, and fewer
    // after the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CountLines(stdout_) < n && std::chrono::steady_clock::now() < deadline) {
      if (!Pump(200)) break;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < stdout_.size()) {
      size_t nl = stdout_.find('\n', start);
      // Text after the last newline is a line still being written, so it is left out.
      if (nl == std::string::npos) break;
      lines.push_back(stdout_.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // Waits until standard error contains `text` (up to 20 s).
  bool WaitStderr(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The search covers everything read so far, because a message can be split over two reads.
    while (stderr_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!Pump(200)) break;
    }
    return stderr_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Exit status (or 128 + signal), reading the rest of the output.
  int Wait() {
    // A child can be reaped just once, so the first result is kept for later calls and for the
    // destructor's check.
    if (status_ >= 0) return status_;
    // Draining comes before waitpid: an agent blocked on a full pipe could not exit, and waitpid
    // would then not return.
    while (Pump(1000)) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // A plain exit with 1 gives 1, a failed execv shows as 127, and death by SIGKILL gives 128 + 9
    // = 137. None of these is negative, so -1 can mean "not reaped yet".
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  const std::string& Stderr() const { return stderr_; }

 private:
  static size_t CountLines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }
  // One poll round; false when both streams are closed or nothing came.
  bool Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // A round without input returns true as long as out_ is a valid descriptor, so a slow agent
    // does not end the caller's loop. ReadLines and WaitStderr then stop by their deadlines.
    if (::poll(fds, 2, timeoutMs) <= 0) return fds[0].fd >= 0;
    bool open = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) {
        open = true;
        continue;
      }
      // This also runs on a hang-up: read first hands over what the pipe still holds and then
      // returns 0, which does not count the stream as open.
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, n);
        open = true;
      }
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

bool IsUUIDv4(const std::string& s) {
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, where the version
  // stands. Upper-case hex digits are refused below.
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

std::string Fixture(const std::string& rel) { return std::string(TALVO_FIXTURES_DIR) + "/" + rel; }

// The year a syslog line dated `month`/`day` gets when read now.
int SyslogYear(unsigned month, unsigned day) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  int year = local.tm_year + 1900;
  sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
  // Syslog lines carry no year. On 2 January 2026, "Dec 18" first becomes 2026-12-18, more than 24
  // hours ahead, so the result is 2025.
  if (date > now + hours(24)) --year;
  return year;
}

TEST(TailCommand, RawPrintsTheFixtureEvents) {
  TempDir dir;
  std::string config = dir.File("agent.yaml");
  WriteTestFile(config, "hmac_key: \"\"\ncollectors:\n  - type: postfix\n    log_path: " +
                            Fixture("postfix/maillog") + "\n    start_from_end: false\n");
  std::vector<nlohmann::json> want;
  std::ifstream expected(Fixture("postfix/maillog.expected.jsonl"));
  for (std::string line; std::getline(expected, line);) want.push_back(nlohmann::json::parse(line));

  Agent agent({"tail", "--raw", config});
  // The signal is sent after the lines have been read, as an agent stopped earlier might not have
  // printed them all.
  std::vector<std::string> lines = agent.ReadLines(want.size());
  agent.Signal(SIGTERM);
  // Death by SIGTERM itself would give 143, so 0 shows that the agent handled the signal and ended
  // in order.
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("tailing 1 collector(s) in RAW mode (plaintext PII)...\n"), std::string::npos)
      << agent.Stderr();
  ASSERT_EQ(lines.size(), want.size()) << agent.Stderr();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto got = nlohmann::json::parse(lines[i]);
    // Field order as documented.
    size_t pos = 0;
    // The order is checked on the raw text because nlohmann::json sorts object keys when it
    // parses. The search for a key starts where the one before it was found, so a key printed too
    // early is missed.
    for (const char* key : {"Timestamp", "SenderEmail", "RecipientDomain", "EnvelopeFrom", "HeloName",
                            "SendingIP", "MessageSize", "SMTPResponse", "QueueTimeMs", "TLSStatus",
                            "DKIMStatus", "AuthMethod", "EventID", "Metadata"}) {
      size_t at = lines[i].find("\"" + std::string(key) + "\":", pos);
      ASSERT_NE(at, std::string::npos) << key;
      pos = at;
    }
    EXPECT_TRUE(IsUUIDv4(got["EventID"].get<std::string>())) << got["EventID"];
    // A random ID cannot be written in the expected file. Once its form is checked it is copied
    // over, so that the whole objects can be compared.
    want[i]["EventID"] = got["EventID"];
    std::string ts = want[i]["Timestamp"];
    // In "YYYY-12-18T..." the month starts at offset 5 and the day at offset 8.
    if (ts.starts_with("YYYY")) {
      ts.replace(0, 4, std::to_string(SyslogYear(std::stoi(ts.substr(5, 2)), std::stoi(ts.substr(8, 2)))));
      want[i]["Timestamp"] = ts;
    }
    EXPECT_EQ(got, want[i]);
  }
  // "<", ">" and "&" are escaped in the printed text.
  EXPECT_NE(lines[7].find(R"(250 Message accepted \u003cx\u0026y\u003e)"), std::string::npos) << lines[7];
}

// The log parsers' bounds reach the tail command's parsers: with room for one
// held message, the first message's entry goes when the second arrives, and
// its delivery no longer names the sender.
TEST(TailCommand, PassesTheHeldMessageBounds) {
  TempDir dir;
  std::string log = dir.File("maillog");
  WriteTestFile(log,
                "Dec 18 10:00:00 mail postfix/qmgr[1]: AAAA1: from=<a@x.example>, size=10, nrcpt=1 (queue active)\n"
                "Dec 18 10:00:00 mail postfix/qmgr[1]: BBBB2: from=<b@x.example>, size=10, nrcpt=1 (queue active)\n"
                "Dec 18 10:00:01 mail postfix/smtp[2]: AAAA1: to=<r@y.example>, relay=mx.y.example[192.0.2.1]:25, "
                "delay=1, delays=0/0/0/1, dsn=2.0.0, status=sent (250 ok)\n");
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped);
    std::string config = dir.File(capped ? "capped.yaml" : "default.yaml");
    WriteTestFile(config, "hmac_key: \"\"\ncollectors:\n  - type: postfix\n    log_path: " + log +
                              "\n    start_from_end: false\n    max_message_age: 48h\n" +
                              (capped ? "    max_held_messages: 1\n" : ""));
    Agent agent({"tail", "--raw", config});
    std::vector<std::string> lines = agent.ReadLines(1);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
    // The two qmgr lines print nothing by themselves; the delivery line makes the one event.
    ASSERT_EQ(lines.size(), 1u) << agent.Stderr();
    EXPECT_EQ(nlohmann::json::parse(lines[0])["SenderEmail"], capped ? "" : "a@x.example") << lines[0];
  }
}

TEST(TailCommand, Refusals) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> extra;
    // Standard error is compared as a whole, so warnings and errors must come in this order with
    // nothing around them.
    std::string wantStderr;
  };
  TempDir dir;
  std::string log = Fixture("postfix/maillog");
  const std::vector<Case> cases = {
      {"hashed mode without key", "collectors:\n  - type: postfix\n    log_path: " + log + "\n", {},
       "error: hmac_key required for hashed output (use --raw to skip hashing)\n"},
      {"no collectors", "hmac_key: abcd\n", {"--raw"}, "error: no collectors configured\n"},
      {"only an unknown type", "collectors:\n  - type: Postfix\n    log_path: " + log + "\n", {"--raw"},
       "warning: failed to create Postfix collector: unknown collector type: Postfix\n"
       "error: no collectors could be started\n"},
      {"postfix without log_path", "collectors:\n  - type: postfix\n", {"--raw"},
       "warning: failed to create postfix collector: postfix collector: log_path is required\n"
       "error: no collectors could be started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path can serve all the cases, because Wait returns after the previous agent has exited.
    std::string config = dir.File("agent.yaml");
    WriteTestFile(config, c.yaml);
    std::vector<std::string> args = {"tail"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(config);
    Agent agent(args);
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_EQ(agent.Stderr(), c.wantStderr);
  }
  // The text after the prefix gives the cause of the failed read and is left unchecked.
  Agent missing({"tail", "--raw", dir.File("missing.yaml")});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_TRUE(missing.Stderr().starts_with("error: read config: ")) << missing.Stderr();
}

// A good collector keeps running beside one that fails to build, and Ctrl-C
// ends the command with status 0.
TEST(TailCommand, InterruptAfterPartialStart) {
  TempDir dir;
  std::string log = dir.File("maillog");
  WriteTestFile(log, "");
  std::string config = dir.File("agent.yaml");
  WriteTestFile(config, "collectors:\n  - type: nosuch\n  - type: postfix\n    log_path: " + log +
                            "\n    start_from_end: false\n");
  // Here the option follows the path, unlike in the other tests, so both orders are covered.
  Agent agent({"tail", config, "--raw"});
  ASSERT_TRUE(agent.WaitStderr("tailing 1 collector(s) in RAW mode")) << agent.Stderr();
  // There is no second wait, so the warning has to be printed before the "tailing" line.
  EXPECT_NE(agent.Stderr().find("warning: failed to create nosuch collector: unknown collector type: nosuch\n"),
            std::string::npos);
  // The temporary stream closes at the end of this statement, which flushes the line into the log
  // while the agent follows it.
  std::ofstream(log, std::ios::app) << "May 14 08:00:02 mail postfix/smtp[1]: Q1: to=<b@example.net>, "
                                       "relay=m[198.51.100.7]:25, delay=1, status=sent (250 ok)\n";
  std::vector<std::string> lines = agent.ReadLines(1);
  ASSERT_EQ(lines.size(), 1u) << agent.Stderr();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["RecipientDomain"], "example.net");
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace
