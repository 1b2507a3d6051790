// The entry point, run as a process: dispatch, usage, version, validate-config
// and the steps of `run` before the daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_binary_helpers.h"
#include "support/temp_dir.h"

namespace talvo::testing {
namespace {

// The binary and the fixture directory are macros that the build has to define as string literals.
const std::string kBinary = TALVO_BINARY;
const std::string kFixtures = TALVO_FIXTURES_DIR "/config/";

// Compared byte for byte with the output, so a change to the help text needs the same change here.
// The bytes E2 80 94 are an em dash in UTF-8.
const char kUsageText[] =
    "talvo-agent \xE2\x80\x94 TALVO outbound email abuse control agent\n\n"
    "Usage:\n  talvo-agent <command> [options] [config-path]\n\n"
    "Commands:\n"
    "  run                     Start the agent daemon (default if no command given)\n"
    "  status [--json]         Query the running daemon's health and metrics\n"
    "  test-connection         Test connectivity to ingestion and control plane\n"
    "  tail [--raw]            Tail collectors and print events to stdout\n"
    "  buffer stats            Show disk buffer statistics\n"
    "  buffer purge [--force]  Delete all buffered events\n"
    "  register                Interactive agent registration\n"
    "  detect                  Detect mail server and hosting panel\n"
    "  actions enable|disable  Run remote actions through the privileged helper (root)\n"
    "  validate-config <path>  Validate a config file\n"
    "  version                 Print agent version\n"
    "  help                    Show this help message\n\n"
    "Config Resolution:\n"
    "  1. Path argument:        talvo-agent status /path/to/agent.yaml\n"
    "  2. Environment variable: TALVO_AGENT_CONFIG=/path/to/agent.yaml\n"
    "  3. Default:              /etc/talvo/agent.yaml\n\n"
    "Examples:\n"
    "  talvo-agent run /etc/talvo/agent.yaml\n"
    "  talvo-agent status --json\n"
    "  talvo-agent test-connection ./agent.yaml\n"
    "  talvo-agent tail --raw ./agent.yaml\n"
    "  talvo-agent buffer stats\n"
    "  talvo-agent register\n";

// The same command as the unprivileged user "nobody" (the tests run as root).
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  // setpriv replaces itself with the command, so the status and output that RunBinary returns are
  // the command's own. Clearing the groups matters because root's supplementary groups would
  // otherwise stay in force.
  std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A copy of a fixture readable by "nobody" with mode 0600.
class NobodyConfig {
 public:
  explicit NobodyConfig(const std::string& text, const std::string& extra = "") {
    // Uid 65534 needs search permission on the directory to reach the file inside it.
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    path_ = dir_.File("agent.yaml");
    WriteTestFile(path_, text + extra);
    // With mode 0600 only the owner can read the file, so it is handed to the user the agent will
    // run as. Giving a file away needs root.
    EXPECT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Drops each line that holds the permission warning and keeps the others with their newline, so
// the result can be compared exactly.
std::string WithoutPermissionWarning(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start + 1);
    if (line.find(" WARN config file has overly permissive permissions") == std::string::npos) out += line;
  }
  // After the loop, start is just past the last newline; an unterminated rest is kept as it is.
  return out + text.substr(start);
}

// Parses complete lines only; text after the last newline is ignored.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // The last argument turns exceptions off. A line that is not JSON becomes a discarded value
    // that still counts in the size, so a test sees it as a wrong record and not as a missing one.
    out.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
  }
  return out;
}

TEST(MainTest, HelpAndVersion) {
  for (const char* word : {"help", "-h", "--help"}) {
    auto r = RunBinary({kBinary, word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kUsageText) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // Words after version do not change the result.
  auto v = RunBinary({kBinary, "version", "ignored"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "talvo-agent 0.1.0\n");
}

TEST(MainTest, UnknownCommands) {
  // A path is not a short form of run, case matters, and an empty word is an unknown command, not
  // a missing one.
  for (const char* word : {"/etc/talvo/agent.yaml", "Run", "--json", ""}) {
    auto r = RunBinary({kBinary, word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("unknown command: ") + word + "\nRun 'talvo-agent help' for usage.\n");
  }
}

TEST(MainTest, ValidateConfig) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"validate-config"}, 1, "", "usage: talvo-agent validate-config <path>\n"},
      {{"validate-config", kFixtures + "minimal.yaml"}, 0,
       "config valid: agent_id=agent-1, 1 collector(s)\n", ""},
      {{"validate-config", kFixtures + "invalid_collector.yaml"}, 1, "",
       "invalid config: validate config: collector[0]: unknown type \"plesk_native\"\n"},
      {{"validate-config", "/nonexistent/agent.yaml"}, 1, "",
       "invalid config: stat config: stat /nonexistent/agent.yaml: no such file or directory\n"},
  };
  // Each case passes its arguments straight after the binary, and argv.back() names the failing
  // case.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The environment is not consulted; running as root is allowed.
    auto r = RunBinary(argv, {{"TALVO_AGENT_CONFIG", "/nonexistent/env.yaml"}});
    EXPECT_EQ(r.status, c.status) << argv.back();
    EXPECT_EQ(r.out, c.out) << argv.back();
    // Fixtures may be group-readable in a checkout: the loader's permission
    // warning (an initial-logger line) is not part of what is compared.
    EXPECT_EQ(WithoutPermissionWarning(r.err), c.err) << argv.back();
  }
}

TEST(MainTest, ValidateConfigWarningsGoToInitialLogger) {
  TempDir dir;
  std::string path = dir.File("agent.yaml");
  // The plain http address and the 0644 mode below each cause a warning, yet the file stays valid
  // and the exit status 0.
  WriteTestFile(path, ReadTestFile(kFixtures + "minimal.yaml") + "ingestion_url: http://plain\n");
  // Set explicitly so that the mode in the expected message does not depend on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto r = RunBinary({kBinary, "validate-config", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "config valid: agent_id=agent-1, 1 collector(s)\n");
  // "2006/01/02 15:04:05 WARN ..." lines on standard error.
  auto first_nl = r.err.find('\n');
  ASSERT_NE(first_nl, std::string::npos) << r.err;
  // The time stamp is 10 characters of date, a space and 8 of time, so position 19 is the space
  // before WARN.
  EXPECT_EQ(r.err.substr(19, first_nl - 19),
            " WARN config file has overly permissive permissions \xE2\x80\x94 should be 0600 or 0400 path=" +
                path + " current_mode=0644");
  EXPECT_NE(r.err.find(" WARN ingestion_url does not use HTTPS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("url=http://plain\n"), std::string::npos) << r.err;
}

TEST(MainTest, ExampleConfigIsValid) {
  auto r = RunBinary({kBinary, "validate-config", TALVO_SOURCE_DIR "/examples/agent.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The id and the collector count come from the example file, so an edit there has to be matched
  // here.
  EXPECT_EQ(r.out, "config valid: agent_id=agt-example-0001, 2 collector(s)\n");
}

TEST(MainTest, RunRefusesRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  // Covers both ways to start the daemon, without a command and with an explicit run. The second
  // one names a fixture configuration, and the refusal is still the whole output.
  for (std::vector<std::string> argv : {std::vector<std::string>{kBinary},
                                        std::vector<std::string>{kBinary, "run", kFixtures + "minimal.yaml"}}) {
    auto r = RunBinary(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: talvo-agent must not run as root (uid 0)\n"
              "hint:  run as a dedicated unprivileged user, e.g. 'talvo'\n");
  }
}

// Base for tests that must get past the root check of run. A skip in SetUp keeps the test body
// from running, so a machine that cannot switch users reports a skip and not a failure.
class RunAsNobodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
    // Tries the switch with a harmless command. If setpriv is not installed, the failed exec gives
    // status 127, which also leads to the skip.
    if (RunBinary({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0) {
      GTEST_SKIP() << "setpriv is not available";
    }
    // A directory above the binary may be closed to other users; running version shows this before
    // a real case fails for that reason.
    if (RunBinary(AsNobody({kBinary, "version"})).status != 0) {
      GTEST_SKIP() << "the built binary is not reachable for nobody from this build tree";
    }
  }
};

TEST_F(RunAsNobodyTest, LoadFailureIsLoggedAsJSON) {
  auto r = RunBinary(AsNobody({kBinary, "run", "/nonexistent/agent.yaml"}));
  EXPECT_EQ(r.status, 1);
  auto lines = JSONLines(r.out);
  // Exactly one record means that nothing else was logged before or after the load failure.
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "failed to load config");
  EXPECT_EQ(lines[0]["error"], "stat config: stat /nonexistent/agent.yaml: no such file or directory");
  EXPECT_EQ(lines[0]["path"], "/nonexistent/agent.yaml");
}

TEST_F(RunAsNobodyTest, ConfigPathResolution) {
  // A configuration the agent could load, used below to show that the variable is followed even
  // when the argument names a good file.
  NobodyConfig cfg(ReadTestFile(kFixtures + "minimal.yaml"));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string path;  // the path the agent tried
  };
  // For run, a non-empty variable wins over the argument, while an empty one leaves the argument
  // in force. Words after the path are ignored. Each expected path fails to load, so the first
  // record carries the path that was tried.
  const Case cases[] = {
      {{}, {}, "/etc/talvo/agent.yaml"},
      {{"run"}, {}, "/etc/talvo/agent.yaml"},
      {{"run", "/nonexistent/arg.yaml", "extra"}, {}, "/nonexistent/arg.yaml"},
      {{}, {{"TALVO_AGENT_CONFIG", "/nonexistent/env.yaml"}}, "/nonexistent/env.yaml"},
      {{"run", cfg.path()}, {{"TALVO_AGENT_CONFIG", "/nonexistent/env.yaml"}}, "/nonexistent/env.yaml"},
      {{"run", "/nonexistent/arg.yaml"}, {{"TALVO_AGENT_CONFIG", ""}}, "/nonexistent/arg.yaml"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunBinary(AsNobody(argv), c.env);
    auto lines = JSONLines(r.out);
    // Stops here on empty output, because lines[0] below would read past the end of the vector.
    ASSERT_FALSE(lines.empty()) << r.err;
    // /etc/talvo/agent.yaml does not exist on a build machine either.
    EXPECT_EQ(lines[0]["path"], c.path) << r.out;
  }
}

TEST_F(RunAsNobodyTest, LoggingSetUp) {
  // A signing key that is not hex passes loading but stops the daemon's
  // assembly, so every run ends right after the hand-over.
  const std::string base = ReadTestFile(kFixtures + "minimal.yaml") +
                           "version: 9.9.9\nsigning_key: not-hex\ncontrol_plane_url: http://cp\n";
  // The http control plane address in the base text triggers this message, which gives each run a
  // known first record.
  const std::string warning = "control_plane_url does not use HTTPS \xE2\x80\x94 bearer tokens will be sent in plaintext";
  struct Case {
    std::string extra;
    std::string env_level;
    bool text;
    int min_level;        // no record below this after loading: 0 debug, 1 info, 2 warn, 3 error
    bool starting_shown;  // "starting talvo-agent" at info
  };
  // The file's error level holds against debug from the environment, while info gives way to it.
  // An unknown level together with DEBUG in capitals behaves like info. The text row shows that
  // the format setting works alongside a level.
  const Case cases[] = {
      {"", "", false, 1, true},
      {"log_level: warn\n", "", false, 2, false},
      {"log_level: error\n", "debug", false, 3, false},
      {"log_level: info\n", "debug", false, 0, true},
      {"log_level: bogus\n", "DEBUG", false, 1, true},
      {"log_format: text\nlog_level: warn\n", "", true, 2, false},
  };
  // Gives the level names an order so they can be compared with min_level; at() throws on a name
  // that is not listed, so an unexpected level cannot pass unnoticed.
  const std::map<std::string, int> rank = {{"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}};
  for (const auto& c : cases) {
    NobodyConfig cfg(base + c.extra);
    std::map<std::string, std::string> env;
    // An empty level leaves the variable out altogether. RunBinary removes any inherited value, so
    // the caller's own environment has no effect.
    if (!c.env_level.empty()) env["TALVO_LOG_LEVEL"] = c.env_level;
    auto r = RunBinary(AsNobody({kBinary, "run", cfg.path()}), env);
    EXPECT_EQ(r.status, 1) << c.extra;
    EXPECT_EQ(r.err, "") << c.extra;
    struct Rec {
      std::string level, msg;
    };
    std::vector<Rec> recs;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = r.out.substr(start, end - start);
      // Even in text format the loader's warning is written as JSON, before the configured logger
      // takes over. Lines that start with a brace are therefore parsed as JSON in both modes.
      if (c.text && line.rfind("{", 0) != 0) {
        ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
        // The offsets 7 and 5 are the lengths of " level=" and " msg=", so both positions point at
        // the value.
        auto lv = line.find(" level=") + 7;
        auto msg = line.find(" msg=") + 5;
        std::string m = line.substr(msg);
        // A quoted message ends at the next quote: msg="a b" x=1 gives a b. An unquoted one keeps
        // the rest of the line.
        if (m[0] == '"') m = m.substr(1, m.find('"', 1) - 1);
        recs.push_back({line.substr(lv, line.find(' ', lv) - lv), m});
      } else {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        recs.push_back({j["level"], j["msg"]});
      }
    }
    // The loader's warning comes first, through the start-up JSON logger.
    ASSERT_FALSE(recs.empty()) << c.extra;
    EXPECT_EQ(recs[0].level, "WARN");
    EXPECT_EQ(recs[0].msg, warning);
    if (c.text) {
      EXPECT_EQ(r.out.rfind("{\"time\":", 0), 0u) << r.out;
    }
    bool starting = false;
    // Record 0 is skipped because the start-up logger wrote it before the configured level
    // applied; it may be a WARN even where min_level is 3.
    for (size_t i = 1; i < recs.size(); ++i) {
      EXPECT_GE(rank.at(recs[i].level), c.min_level) << c.extra << r.out;
      starting = starting || recs[i].msg == "starting talvo-agent";
    }
    EXPECT_EQ(starting, c.starting_shown) << c.extra << r.out;
    // The bad signing key ends the run, so its error has to be the last record.
    EXPECT_EQ(recs.back().level, "ERROR") << r.out;
    if (c.starting_shown && !c.text) {
      // Searches the raw text, because a parsed object would no longer show the order of the
      // fields or the newline after the closing brace. The version is the one set in the
      // configuration.
      EXPECT_NE(r.out.find(",\"level\":\"INFO\",\"msg\":\"starting talvo-agent\",\"version\":\"9.9.9\","
                           "\"agent_id\":\"agent-1\",\"collectors\":1}\n"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(MainTest, OperatorCommandsDispatch) {
  // Each operator command is reached with its arguments (no "unknown
  // command"); with a missing configuration file these fail with "error: ".
  for (std::vector<std::string> words : {std::vector<std::string>{"test-connection"}, {"status"},
                                         {"buffer", "stats"}}) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), words.begin(), words.end());
    // The path goes last, after any subcommand, as in buffer stats /nonexistent/agent.yaml.
    argv.push_back("/nonexistent/agent.yaml");
    auto r = RunBinary(argv);
    EXPECT_EQ(r.status, 1) << words[0];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << words[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace talvo::testing
