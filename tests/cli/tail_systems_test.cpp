// `tail --raw` as a process over the fixture logs of every log collector at
// once: each collector's events must match its fixture's expected events, in
// order (events of different collectors interleave freely).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;

std::string Fixture(const std::string& rel) { return std::string(TALVO_FIXTURES_DIR) + "/" + rel; }

// One collector of the configuration, the fixture log it follows and the file
// of the events it must print (EventID is compared by form only).
struct System {
  std::string type;
  std::string log;
  std::string expected;
};

// Both plesk types follow the same log but have their own expected events. The number of rows also
// appears in the "tailing 7 collector(s)" text below.
const std::vector<System> kSystems = {
    {"exim", "exim/mainlog", "exim/mainlog.expected.jsonl"},
    {"cpanel", "cpanel/exim_mainlog", "cpanel/exim_mainlog.expected.jsonl"},
    {"powermta", "powermta/acct.csv", "powermta/acct.csv.expected.jsonl"},
    {"opensmtpd", "opensmtpd/maillog", "opensmtpd/maillog.expected.jsonl"},
    {"plesk", "plesk/maillog", "plesk/maillog.expected.jsonl"},
    {"plesk_native", "plesk/maillog", "plesk/maillog.plesk_native.expected.jsonl"},
    {"zimbra", "zimbra/zimbra.log", "zimbra/zimbra.log.expected.jsonl"},
};

// Accepts the 36-character form with dashes at 8, 13, 18 and 23, version digit 4 at index 14 and
// lower-case hex elsewhere.
bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both on a missing dash and on a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// Runs talvo-agent with `args` and reads its standard output line by line.
class TailProcess {
 public:
  explicit TailProcess(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The process id keeps test programs that run at the same time from sharing one file.
    errFile_ = std::filesystem::temp_directory_path() / ("tail_systems_err_" + std::to_string(::getpid()));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Standard error goes to a file, so nobody has to drain it while ReadLines waits on standard
      // output.
      int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(TALVO_BINARY)};
      // args was taken by value, so these pointers stay valid until exec.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::unsetenv("TALVO_AGENT_CONFIG");
      ::execv(TALVO_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~TailProcess() {
    // Stop sets pid_ to -1 once the child has been reaped. The check matters because kill with -1
    // would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    std::filesystem::remove(errFile_);
  }

  // Complete lines of standard output, once `n` have arrived or 20 s passed.
  std::vector<std::string> ReadLines(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits in steps of 200 ms so that the deadline is checked even when no output comes.
    while (Count() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t got = ::read(out_, buf, sizeof(buf));
      if (got <= 0) break;
      text_.append(buf, static_cast<size_t>(got));
    }
    std::vector<std::string> lines;
    // Only text up to a newline becomes a line; an unfinished one stays in text_ for a later call.
    for (size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text_.substr(start, nl - start));
    }
    return lines;
  }

  // SIGTERM, then the exit status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Call this after Stop, when the process has ended and its messages are complete.
  std::string Stderr() const {
    std::ifstream in(errFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  size_t Count() const { return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')); }
  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path errFile_;
  std::string text_;
};

TEST(TailSystems, RawModePrintsEveryFixtureOfTheLogCollectors) {
  TempDir dir;
  std::string yaml = "collectors:\n";
  std::map<std::string, std::vector<nlohmann::json>> want;
  size_t total = 0;
  for (const System& s : kSystems) {
    // The fixture logs are complete before the agent starts, so reading has to begin at the top;
    // from the end there would be nothing to report.
    yaml += "  - type: " + s.type + "\n    log_path: " + Fixture(s.log) + "\n    start_from_end: false\n";
    std::ifstream in(Fixture(s.expected));
    ASSERT_TRUE(in.good()) << s.expected;
    for (std::string line; std::getline(in, line);) {
      // Keyed by collector type, the same value the agent prints in Metadata.collector.
      want[s.type].push_back(nlohmann::json::parse(line));
      ++total;
    }
  }
  WriteTestFile(dir.File("agent.yaml"), yaml);

  TailProcess tail({"tail", "--raw", dir.File("agent.yaml")});
  std::vector<std::string> lines = tail.ReadLines(total);
  // The agent has to handle SIGTERM and exit by itself; dying from the signal would give 128 + 15
  // = 143.
  EXPECT_EQ(tail.Stop(), 0);
  const std::string stderrText = tail.Stderr();
  EXPECT_NE(stderrText.find("tailing 7 collector(s) in RAW mode (plaintext PII)...\n"),
            std::string::npos)
      << stderrText;
  ASSERT_EQ(lines.size(), total) << stderrText;

  std::map<std::string, std::vector<nlohmann::json>> got;
  for (const std::string& line : lines) {
    nlohmann::json ev = nlohmann::json::parse(line);
    EXPECT_TRUE(IsUUIDv4(ev["EventID"].get<std::string>())) << line;
    // The id is checked for its form above, then replaced with a fixed value so that the whole
    // event can be compared with the expected one.
    ev["EventID"] = "";
    // Sorting the events by collector undoes the interleaving while keeping the order within each
    // collector.
    got[ev["Metadata"]["collector"].get<std::string>()].push_back(std::move(ev));
  }
  for (const System& s : kSystems) {
    SCOPED_TRACE(s.type);
    // The sizes are asserted first because the loop indexes both vectors with the same i.
    ASSERT_EQ(got[s.type].size(), want[s.type].size());
    for (size_t i = 0; i < want[s.type].size(); ++i) EXPECT_EQ(got[s.type][i], want[s.type][i]) << i;
  }
}

}  // namespace
