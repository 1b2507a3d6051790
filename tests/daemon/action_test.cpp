// The daemon's action tasks against a loopback control plane: an action runs
// at most once however often it is delivered (in one poll, in later polls,
// after a restart), and a failed thread start neither loses the action nor
// leaves a count that blocks shutdown.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "actionsign/verifier.h"
#include "daemon/daemon.h"
#include "daemon_test_helpers.h"
#include "json/writer.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace talvo::daemon {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::Reply;
using apiclient::testing::SeenRequest;
using apiclient::testing::TestServer;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using testing::LogCapture;
using testing::TestConfig;

// One signed action as the control plane would list it.
nlohmann::json SignedActionJSON(const config::Config& cfg, const std::string& id,
                                const std::string& type) {
  actionsign::Action a;
  a.ID = id;
  a.Type = type;
  a.TenantID = "tenant-1";
  a.MSPID = cfg.msp_id;
  a.Parameters = nlohmann::json::object();
  a.ExpiresAt = "2999-01-01T00:00:00Z";
  a.Signature = actionsign::NewVerifierWithKey(testing::kSignKeyHex, cfg.msp_id)->sign(a);
  return {{"id", a.ID},         {"type", a.Type},           {"tenant_id", a.TenantID},
          {"msp_id", a.MSPID},   {"parameters", a.Parameters}, {"expires_at", a.ExpiresAt},
          {"signature", a.Signature}};
}

class ActionTest : public ::testing::Test {
 protected:
  // A control plane whose every poll lists `actions`.
  void Serve(nlohmann::json actions) {
    server_ = std::make_unique<TestServer>([body = nlohmann::json{{"actions", actions}}.dump()](
                                               const SeenRequest& req) {
      if (req.target == "/api/agent/poll") return Reply{200, body, {}};
      return Reply{200, "{}", {}};
    });
  }

  config::Config Config() {
    config::Config cfg = TestConfig(dir_.path());
    cfg.control_plane_url = server_->URL();
    cfg.ingestion_url = server_->URL();
    cfg.poll_interval = 10ms;
    cfg.heartbeat_interval = 1h;
    // Each run appends a line to the runs file.
    cfg.action_templates["count"] = {"echo run >> " + RunsPath(), 0s};
    return cfg;
  }

  std::string RunsPath() const { return dir_.File("runs"); }
  size_t Runs() const {
    std::string text = ::access(RunsPath().c_str(), F_OK) == 0 ? ReadTestFile(RunsPath()) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::vector<SeenRequest> Seen(const std::string& target) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server_->Requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // Runs a daemon until `done` holds (or 10 s pass), then stops it.
  void RunUntil(const config::Config& cfg, const std::function<bool()>& done,
                DaemonOptions options = {}) {
    auto d = Daemon::NewDaemon(cfg, std::move(options));
    ASSERT_TRUE(d) << d.error().Message();
    Context ctx = Context::Background().WithCancel();
    std::jthread run([&] { (void)(*d)->Run(ctx); });
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done()) << "gave up waiting";
    ctx.Cancel();
    run.join();
    d->reset();  // waits for the action tasks
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

// Listed twice in each poll, delivered by several polls and again after a
// restart: the command runs once, and every repeat is acknowledged and
// answered with the first run's result.
TEST_F(ActionTest, ActionRunsOnceAndRepeatsGetTheEarlierResult) {
  auto capture = LogCapture::Install();
  config::Config cfg = TestConfig(dir_.path());
  nlohmann::json action = SignedActionJSON(cfg, "act-1", "count");
  Serve(nlohmann::json::array({action, action}));
  cfg = Config();

  const std::string result_path = "/api/agent/result/act-1";
  RunUntil(cfg, [&] { return Seen(result_path).size() >= 6; });
  EXPECT_EQ(Runs(), 1u);
  std::vector<SeenRequest> results = Seen(result_path);
  ASSERT_GE(results.size(), 6u);
  for (const SeenRequest& r : results) EXPECT_EQ(r.body, results[0].body);
  EXPECT_NE(results[0].body.find(R"("status":"completed")"), std::string::npos) << results[0].body;
  EXPECT_GE(Seen("/api/agent/ack/act-1").size(), results.size());
  EXPECT_TRUE(capture->Has("action already executed, reporting earlier result"));

  // The journal is kept encrypted, and a new daemon on the same directory
  // still knows the action.
  std::string stored = ReadTestFile(dir_.File("executed_actions.json"));
  EXPECT_EQ(stored.find("act-1"), std::string::npos) << "stored encrypted";
  size_t before = results.size();
  RunUntil(cfg, [&] { return Seen(result_path).size() >= before + 2; });
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(Seen(result_path).back().body, results[0].body);
}

// An action whose signature fails is not recorded: it fails each time (and
// takes no room in the journal); a different ID runs.
TEST_F(ActionTest, OnlyVerifiedActionsAreRecorded) {
  config::Config cfg = TestConfig(dir_.path());
  nlohmann::json forged = SignedActionJSON(cfg, "act-forged", "count");
  forged["signature"] = std::string(64, '0');
  nlohmann::json other = SignedActionJSON(cfg, "act-2", "count");
  Serve(nlohmann::json::array({forged, other}));
  cfg = Config();
  RunUntil(cfg, [&] {
    return Seen("/api/agent/result/act-forged").size() >= 2 && Seen("/api/agent/result/act-2").size() >= 2;
  });
  EXPECT_EQ(Runs(), 1u);
  for (const SeenRequest& r : Seen("/api/agent/result/act-forged")) {
    EXPECT_NE(r.body.find("signature_verification_failed"), std::string::npos) << r.body;
  }
}

// The first attempts to make an action's thread fail as under a TasksMax
// limit: the failure is logged and counted, the start is retried, the action
// runs, and the daemon shuts down.
TEST_F(ActionTest, FailedThreadStartIsRetriedAndNeverBlocksShutdown) {
  auto capture = LogCapture::Install();
  config::Config cfg = TestConfig(dir_.path());
  Serve(nlohmann::json::array({SignedActionJSON(cfg, "act-1", "count")}));
  cfg = Config();
  std::atomic<int> refused{0};
  DaemonOptions options;
  options.thread_start_retry = 5ms;
  options.start_thread = [&](std::function<void()> fn) {
    if (refused.fetch_add(1) < 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(fn));
  };
  RunUntil(cfg, [&] { return !Seen("/api/agent/result/act-1").empty(); }, std::move(options));
  EXPECT_EQ(Runs(), 1u);
  EXPECT_TRUE(capture->Has("failed to start action task"));
  EXPECT_EQ(capture->Field("failed to start action task", "action_id"), "act-1");
}

}  // namespace
}  // namespace talvo::daemon
