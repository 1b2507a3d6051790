/*
 * Drives a daemon mostly by calling its methods directly, without starting its loops, and checks
 * the results through getters, captured log records and the overrides file on disk. The collector
 * settings and duration conversions are tested first as plain functions. The remote update tests
 * then share a fixture that signs updates and applies them to one daemon. The last group covers
 * the buffer lock, readiness and Run itself, which goes on its own thread where the test has to
 * watch it working.
 */
#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"

#include "daemon_test_helpers.h"
#include "support/temp_dir.h"

namespace talvo::daemon {
namespace {

using namespace std::chrono_literals;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;
using testing::LogCapture;
using testing::TestConfig;

// Settings::at throws for a missing key, so the comparisons with an empty string also prove that
// the key is present. Only poll_interval is left out when it has no value, which is why it is
// checked with count instead.
TEST(BuildCollectorConfigTest, FillsEveryKeyWhateverTheType) {
  config::CollectorConfig c;
  c.type = "webhook";
  c.listen_addr = ":8443";
  c.providers = {"mailgun", "ses"};
  c.webhook_secrets = {{"mailgun", "mg-secret"}, {"ses", ""}};
  collector::Settings s = buildCollectorConfig(c, "/var/lib/talvo/buffer");
  EXPECT_EQ(s.at("log_path"), "");
  EXPECT_EQ(s.at("listen_addr"), ":8443");
  EXPECT_EQ(s.at("start_from_end"), "false");
  EXPECT_EQ(s.at("providers"), "mailgun,ses");
  EXPECT_EQ(s.at("state_dir"), "/var/lib/talvo/buffer");
  EXPECT_EQ(s.at("webhook_secret_mailgun"), "mg-secret");
  EXPECT_EQ(s.at("webhook_secret_ses"), "");
  for (const char* key : {"tenant_id", "client_id", "client_secret", "service_account_path", "delegated_admin",
                          "login_url", "graph_url", "reports_url"}) {
    EXPECT_EQ(s.at(key), "") << key;
  }
  EXPECT_EQ(s.count("poll_interval"), 0u) << "no poll_interval key for a zero interval";
}

// Larger units keep their zero parts, so 2min becomes "2m0s" and 1h becomes "1h0m0s", while 90s is
// split into "1m30s".
TEST(BuildCollectorConfigTest, PollIntervalInDurationForm) {
  struct Case {
    Duration in;
    const char* out;
  } cases[] = {{2min, "2m0s"}, {90s, "1m30s"}, {1h, "1h0m0s"}, {500ms, "500ms"}};
  for (const Case& tc : cases) {
    config::CollectorConfig c;
    c.type = "m365";
    c.poll_interval = tc.in;
    c.start_end = true;
    collector::Settings s = buildCollectorConfig(c, "/d");
    EXPECT_EQ(s.at("poll_interval"), tc.out);
    EXPECT_EQ(s.at("start_from_end"), "true");
  }
  // A negative interval is treated like zero: the key is left out rather than written with a minus
  // sign.
  config::CollectorConfig negative;
  negative.poll_interval = -5s;
  EXPECT_EQ(buildCollectorConfig(negative, "/d").count("poll_interval"), 0u);
}

// Text has to carry a unit, whereas a JSON number is accepted as integer or floating point. Other
// JSON types give nullopt rather than a zero duration, so a refused value stays distinct from a
// real one.
TEST(ToDurationTest, TextOrNanosecondCount) {
  struct Case {
    nlohmann::json value;
    std::optional<Duration> want;
  } cases[] = {
      {"30s", 30s},
      {"1m", 1min},
      {60e9, 1min},                 // a number counts nanoseconds
      {nlohmann::json(30), 30ns},   // 30 is thirty nanoseconds
      {1.9, 1ns},                   // fraction cut off
      {"30", std::nullopt},         // a bare number in text is not a duration
      {"soon", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(toDuration(tc.value), tc.want) << tc.value.dump();
  }
}

class RemoteUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = LogCapture::Install();
    cfg_ = TestConfig(dir_.path());
    DaemonOptions options;
    // The hook only notes what it was asked to install. The capture set up above therefore stays
    // the process logger, even when an update changes the log level or format.
    options.install_logger = [this](std::string_view format, log::Level level) {
      installed_format_ = std::string(format);
      installed_level_ = level;
    };
    auto d = Daemon::NewDaemon(cfg_, options);
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = std::move(*d);
  }

  // An update signed with `sign_key` (hex) for the daemon's MSP.
  apiclient::SignedConfigAction Update(nlohmann::json params, const char* sign_key = testing::kSignKeyHex) {
    apiclient::SignedConfigAction u;
    u.ID = "upd-1";
    u.Type = "config_update";
    u.TenantID = "tenant-1";
    u.MSPID = cfg_.msp_id;
    u.Parameters = std::move(params);
    u.ExpiresAt = "2999-01-01T00:00:00Z";
    auto signer = actionsign::NewVerifierWithKey(sign_key, cfg_.msp_id);
    // Signing comes after the other fields are filled in, because the signature is made over the
    // action converted from them.
    u.Signature = signer->sign(apiclient::ToActionsignAction(u));
    return u;
  }

  std::string OverridesPath() const { return dir_.File("remote-overrides.yaml"); }

  // Members are destroyed in reverse order, so daemon_, declared last, goes first, while the
  // directory and the strings that the install_logger hook writes to still exist.
  TempDir dir_;
  std::shared_ptr<LogCapture> capture_;
  std::string installed_format_;
  log::Level installed_level_ = log::Level::kInfo;
  config::Config cfg_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(RemoteUpdateTest, SignedUpdateChangesLiveSettingsAndRecordsParameters) {
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 250.0}, {"poll_interval", "30s"}}));
  EXPECT_EQ(daemon_->getBatchConfig().first, 250);
  EXPECT_EQ(daemon_->getPollInterval(), 30s);
  EXPECT_EQ(capture_->Field("applying remote config update", "batch_size_before"), "500");
  EXPECT_EQ(capture_->Field("applying remote config update", "batch_size_after"), "250");
  EXPECT_EQ(capture_->Field("applying remote config update", "poll_interval_before"), "10s");
  EXPECT_EQ(capture_->Field("applying remote config update", "poll_interval_after"), "30s");
  // The file holds the update's parameters, not the whole configuration. The floating-point 250.0
  // is written as the integer 250.
  EXPECT_EQ(ReadTestFile(OverridesPath()), R"({"batch_size":250,"poll_interval":"30s"})");
}

// The file and the live settings differ here on purpose. Batch sizes 0 and 10001 are both refused,
// so the live value stays 500, yet the file merges both updates: 10001 replaces the recorded 0,
// and "mystery" from the first update remains beside the heartbeat interval from the second. The
// number 60e9 is 60 s in nanoseconds, hence one minute.
TEST_F(RemoteUpdateTest, RejectedValuesAndUnknownKeysAreStillRecorded) {
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 0.0}, {"mystery", "x"}}));
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 10001.0}, {"heartbeat_interval", 60e9}}));
  EXPECT_EQ(daemon_->getBatchConfig().first, 500);
  EXPECT_EQ(daemon_->getHeartbeatInterval(), 1min);
  EXPECT_EQ(capture_->Field("remote config update: ignoring unknown field", "field"), "mystery");
  EXPECT_EQ(ReadTestFile(OverridesPath()),
            R"({"batch_size":10001,"heartbeat_interval":60000000000,"mystery":"x"})");
}

TEST_F(RemoteUpdateTest, ForeignSignatureChangesNothing) {
  const char* other_key = "1111111111111111111111111111111111111111111111111111111111111111";
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 250.0}}, other_key));
  EXPECT_EQ(daemon_->getBatchConfig().first, 500);
  EXPECT_EQ(capture_->Field("remote config update rejected: invalid signature", "update_id"), "upd-1");
  // A nonzero result means the file does not exist: a rejected update must not even create it.
  EXPECT_NE(::access(OverridesPath().c_str(), F_OK), 0);
}

// A remotely set interval below one second is raised to one second (a bare
// number counts nanoseconds: 1 would flood the control plane), with a warning.
TEST_F(RemoteUpdateTest, RemoteIntervalsHaveAFloor) {
  // Here 1.0 means one nanosecond and 10ms is also too short, so both end at 1s, while 2s is above
  // the floor and is applied as given.
  daemon_->applyRemoteConfigUpdate(
      Update({{"poll_interval", 1.0}, {"heartbeat_interval", "10ms"}, {"batch_interval", "2s"}}));
  EXPECT_EQ(daemon_->getPollInterval(), 1s);
  EXPECT_EQ(daemon_->getHeartbeatInterval(), 1s);
  EXPECT_EQ(daemon_->getBatchConfig().second, 2s);
  std::vector<std::string> floored;
  for (const auto& r : capture_->Records()) {
    if (r.msg != "remote config interval below minimum, using minimum") continue;
    for (const auto& [key, value] : r.fields) {
      if (key == "field") floored.push_back(value);
      if (key == "applied") {
        EXPECT_EQ(value, "1s");
      }
    }
  }
  // Comparing the whole vector also fixes the order and number of warnings: one for each raised
  // interval and none for batch_interval.
  EXPECT_EQ(floored, (std::vector<std::string>{"heartbeat_interval", "poll_interval"}));
}

TEST_F(RemoteUpdateTest, CorruptOverridesFileIsReset) {
  // This is valid JSON but an array, so there are no keys to merge into. The old content is
  // dropped and the file ends up with the new update alone.
  WriteTestFile(OverridesPath(), "[1,2]");
  daemon_->applyRemoteConfigUpdate(Update({{"log_level", "debug"}}));
  EXPECT_TRUE(capture_->Has("remote overrides file corrupt, resetting"));
  EXPECT_EQ(ReadTestFile(OverridesPath()), R"({"log_level":"debug"})");
}

TEST_F(RemoteUpdateTest, ReloadRestoresFileValuesAndKeepsTemplates) {
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 250.0}}));
  // cfg_ still has the batch size of 500 from before the update, so reloading a copy of it
  // discards the live 250.
  config::Config from_file = cfg_;
  from_file.action_templates["hold_queue"] = {"postsuper -h ALL", 0s};
  daemon_->Reload(from_file);
  EXPECT_EQ(daemon_->getBatchConfig().first, 500);
  daemon_->applyRemoteConfigUpdate(Update({{"log_level", "warn"}, {"log_format", "text"}}));
  EXPECT_EQ(installed_level_, log::Level::kWarn);
  EXPECT_EQ(installed_format_, "text");
  // An empty patch changes nothing, so this call reads back the current configuration. The
  // template must still be there, although the update just before it mentioned only log settings.
  config::Config patched = daemon_->buildPatchedConfig(nlohmann::json::object());
  EXPECT_EQ(patched.log_level, "warn");
  ASSERT_EQ(patched.action_templates.count("hold_queue"), 1u);
  EXPECT_EQ(patched.action_templates.at("hold_queue").command, "postsuper -h ALL");
}

// redact_addresses follows the file on reload, and a later remote update
// (built from the current configuration) keeps it.
TEST_F(RemoteUpdateTest, ReloadSwitchesAddressRedaction) {
  config::Config from_file = cfg_;
  from_file.redact_addresses = true;
  daemon_->Reload(from_file);
  EXPECT_EQ(capture_->Field("applied config reload", "redact_addresses"), "true");
  daemon_->applyRemoteConfigUpdate(Update({{"batch_size", 250.0}}));
  EXPECT_TRUE(daemon_->buildPatchedConfig(nlohmann::json::object()).redact_addresses);
}

TEST(DaemonTest, SecondDaemonOnSameBufferDirFailsWithLockError) {
  TempDir dir;
  // The first daemon has to stay in scope, since its hold on the buffer is what makes the second
  // one fail.
  auto first = Daemon::NewDaemon(TestConfig(dir.path()));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Daemon::NewDaemon(TestConfig(dir.path()));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("lock buffer file"), std::string::npos) << second.error().Message();
}

TEST(DaemonTest, RunStopsWhenACollectorCannotBeBuilt) {
  auto capture = LogCapture::Install();
  TempDir dir;
  WriteTestFile(dir.File("mail.log"), "");
  config::Config cfg = TestConfig(dir.path());
  config::CollectorConfig postfix;
  postfix.type = "postfix";
  postfix.log_path = dir.File("mail.log");
  config::CollectorConfig bogus;
  bogus.type = "nosuch";
  cfg.collectors = {postfix, bogus};
  auto d = Daemon::NewDaemon(cfg);
  ASSERT_TRUE(d) << d.error().Message();
  Context ctx = Context::Background().WithCancel();
  // Run is called on the test thread and ctx is never cancelled, so it has to return by itself
  // once "nosuch" cannot be built. The postfix collector comes first in the list, which is why its
  // start is expected in the log despite the failure.
  Status result = (*d)->Run(ctx);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("nosuch"), std::string::npos) << result.error().Message();
  EXPECT_FALSE((*d)->isHealthy());
  EXPECT_EQ(capture->Field("starting collector", "type"), "postfix");
}

// Readiness needs both a running collector and a good heartbeat; either one alone is not enough.
TEST(DaemonTest, ReadinessFollowsCollectorsAndHeartbeat) {
  TempDir dir;
  auto d = Daemon::NewDaemon(TestConfig(dir.path()));
  ASSERT_TRUE(d);
  Daemon& daemon = **d;
  EXPECT_FALSE(daemon.isReady());
  daemon.collectorStarted();
  EXPECT_FALSE(daemon.isReady()) << "no heartbeat yet";
  daemon.setHeartbeatOK(true);
  EXPECT_TRUE(daemon.isReady());
  // The count goes from 1 to 0 and must stay at 0 on the second stop. If it fell to -1, the next
  // start would only bring it back to 0 and the daemon would not become ready again.
  daemon.collectorStopped();
  daemon.collectorStopped();  // never below zero
  EXPECT_FALSE(daemon.isReady());
  daemon.collectorStarted();
  EXPECT_TRUE(daemon.isReady());
}

// A listening loopback socket on a free port.
UniqueFd ListenOnLoopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // sin_port is still zero, so bind picks a free port and getsockname reads back which one. The
  // chain stops at the first failure, leaving *port untouched.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // An invalid descriptor signals failure, which the caller detects with Valid(). The socket
    // opened above is closed on the way out.
    return UniqueFd();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Tells whether something is listening on the loopback port. The probe connection closes again
// when fd goes out of scope.
bool CanConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// While its address is taken, the metrics server logs the failure, waits a
// doubling back-off (capped) and tries again; once the address is free it
// serves.
TEST(DaemonTest, MetricsServerRetriesWhileTheAddressIsTaken) {
  auto capture = LogCapture::Install();
  TempDir dir;
  int port = 0;
  UniqueFd taken = ListenOnLoopback(&port);
  ASSERT_TRUE(taken.Valid());
  config::Config cfg = TestConfig(dir.path());
  cfg.metrics.enabled = true;
  cfg.metrics.addr = "127.0.0.1:" + std::to_string(port);
  DaemonOptions options;
  // With these values the waits run 20 ms, then 40 ms, then 40 ms again, because doubling to 80 ms
  // would pass the cap.
  options.metrics_initial_backoff = 20ms;
  options.metrics_max_backoff = 40ms;
  auto d = Daemon::NewDaemon(cfg, options);
  ASSERT_TRUE(d) << d.error().Message();
  Context ctx = Context::Background().WithCancel();
  // Run blocks until ctx is cancelled, so it needs its own thread. The jthread is declared after d
  // and ctx and so joins before either of them is destroyed.
  std::jthread run([&] { (void)(*d)->Run(ctx); });

  // Collects the back-off of each retry logged so far, oldest first, by scanning all records anew
  // on each call.
  auto retries = [&] {
    std::vector<std::string> backoffs;
    for (const auto& r : capture->Records()) {
      if (r.msg != "metrics server failed, retrying") continue;
      for (const auto& [key, value] : r.fields) {
        if (key == "backoff") backoffs.push_back(value);
      }
    }
    return backoffs;
  };
  // One deadline covers both waiting loops, so the retries and the later recovery share the ten
  // seconds.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (retries().size() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> seen = retries();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "20ms");
  EXPECT_EQ(seen[1], "40ms");
  EXPECT_EQ(seen[2], "40ms");

  taken = UniqueFd();  // frees the address
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < give_up) {
    served = CanConnect(port);
    if (!served) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(served);
  // Makes Run return, so that the join in the jthread's destructor can finish.
  ctx.Cancel();
}

}  // namespace
}  // namespace talvo::daemon
