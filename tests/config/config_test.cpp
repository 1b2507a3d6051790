#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_dir.h"

namespace talvo::config {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Collects the records logged while it is installed as the process logger.
class CaptureLogger : public log::Logger {
 public:
  struct Record {
    log::Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> fields;  // values as text
  };

  CaptureLogger() : previous_(log::Default()) {}
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) override {
    Record r{level, std::string(msg), {}};
    for (const auto& f : fields) r.fields.emplace_back(f.key, Text(f.value));
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  static std::string Text(const log::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
    if (auto* d = std::get_if<Duration>(&v)) return FormatDuration(*d);
    return "?";
  }
  std::shared_ptr<log::Logger> previous_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a CaptureLogger for the scope.
class ScopedCapture {
 public:
  ScopedCapture() : previous_(log::Default()), capture_(std::make_shared<CaptureLogger>()) {
    log::SetDefault(capture_);
  }
  ~ScopedCapture() { log::SetDefault(previous_); }
  std::vector<CaptureLogger::Record> records() { return capture_->records(); }

 private:
  std::shared_ptr<log::Logger> previous_;
  std::shared_ptr<CaptureLogger> capture_;
};

const std::string kMinimal = testing::ReadTestFile(TALVO_FIXTURES_DIR "/config/minimal.yaml");

Config ValidConfig() {
  auto c = ParseConfig(kMinimal);
  EXPECT_TRUE(c.has_value());
  c->SetDefaults();
  return *c;
}

std::string WriteConfig(const testing::TempDir& dir, const std::string& text, mode_t mode = 0600) {
  std::string path = dir.File("agent.yaml");
  testing::WriteTestFile(path, text);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(LoadConfigTest, MinimalFileGetsEveryDefault) {
  testing::TempDir dir;
  ScopedCapture log;
  auto c = LoadConfig(WriteConfig(dir, kMinimal));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->agent_id, "agent-1");
  EXPECT_EQ(c->version, "dev");
  EXPECT_EQ(c->batch_size, 500);
  EXPECT_EQ(c->batch_interval, seconds(5));
  EXPECT_EQ(c->heartbeat_interval, seconds(60));
  EXPECT_EQ(c->poll_interval, seconds(10));
  EXPECT_EQ(c->buffer.path, "/var/lib/talvo/buffer");
  EXPECT_EQ(c->buffer.max_size, "100MB");
  EXPECT_TRUE(c->buffer.IsEncrypted());
  EXPECT_EQ(c->retry.initial_backoff, seconds(1));
  EXPECT_EQ(c->retry.max_backoff, seconds(30));
  EXPECT_FALSE(c->metrics.enabled);
  EXPECT_EQ(c->metrics.addr, ":9092");
  EXPECT_EQ(c->log_level, "info");
  EXPECT_EQ(c->log_format, "json");
  EXPECT_FALSE(c->redact_addresses);
  EXPECT_TRUE(c->capabilities.empty());
  EXPECT_TRUE(c->action_templates.empty());
  ASSERT_EQ(c->collectors.size(), 1u);
  EXPECT_EQ(c->collectors[0].log_path, "/var/log/mail.log");
  EXPECT_FALSE(c->collectors[0].start_end);
  EXPECT_TRUE(log.records().empty());
}

TEST(LoadConfigTest, ReadsEveryKey) {
  auto c = ParseConfig(kMinimal + R"(
version: 1.2.3
capabilities: [rate_limit, hold_queue]
batch_size: 250
batch_interval: 1.5s
heartbeat_interval: 1m30s
poll_interval: 500ms
unknown_key: {nested: [1, 2]}
action_templates:
  rate_limit:
    command: "postconf -e x={{.sender}}"
    timeout: 30s
  hold: {command: postsuper -h ALL}
buffer: {path: /tmp/buf, max_size: 1GB, encrypted: false}
retry: {initial_backoff: 2s, max_backoff: 1m}
metrics: {enabled: true, addr: "127.0.0.1:9100"}
log_level: debug
log_format: text
redact_addresses: true
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->version, "1.2.3");
  EXPECT_EQ(c->capabilities, (std::vector<std::string>{"rate_limit", "hold_queue"}));
  EXPECT_EQ(c->batch_size, 250);
  EXPECT_EQ(c->batch_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->heartbeat_interval, seconds(90));
  EXPECT_EQ(c->poll_interval, std::chrono::milliseconds(500));
  ASSERT_EQ(c->action_templates.size(), 2u);
  EXPECT_EQ(c->action_templates["rate_limit"].command, "postconf -e x={{.sender}}");
  EXPECT_EQ(c->action_templates["rate_limit"].timeout, seconds(30));
  EXPECT_EQ(c->action_templates["hold"].timeout, Duration{0});
  EXPECT_EQ(c->buffer.path, "/tmp/buf");
  EXPECT_EQ(c->buffer.max_size, "1GB");
  ASSERT_TRUE(c->buffer.encrypted.has_value());
  EXPECT_FALSE(c->buffer.IsEncrypted());
  c->SetDefaults();
  EXPECT_FALSE(c->buffer.IsEncrypted());  // an explicit false stays false
  EXPECT_EQ(c->retry.initial_backoff, seconds(2));
  EXPECT_EQ(c->retry.max_backoff, minutes(1));
  EXPECT_TRUE(c->metrics.enabled);
  EXPECT_EQ(c->metrics.addr, "127.0.0.1:9100");
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_EQ(c->log_format, "text");
  EXPECT_TRUE(c->redact_addresses);
}

TEST(LoadConfigTest, CollectorFields) {
  auto c = ParseConfig(R"(
collectors:
  - type: webhook
    listen_addr: ":8080"
    providers: [mailgun, ses]
    webhook_secrets: {mailgun: s1, ses: s2}
    max_inflight_bytes: 64MiB
    max_connections_per_address: 8
    allow_unsigned_ses: true
  - type: m365
    tenant_id: t
    client_id: c
    client_secret: s
    poll_interval: 5m
    login_url: https://login.example
    graph_url: https://graph.example/v1.0
  - type: gworkspace
    service_account_path: /etc/sa.json
    delegated_admin: admin@example.test
    reports_url: https://admin.example/admin/reports/v1
  - type: exim
    log_path: /var/log/exim4/mainlog
    start_from_end: true
)");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(c->collectors.size(), 4u);
  const auto& w = c->collectors[0];
  EXPECT_EQ(w.listen_addr, ":8080");
  EXPECT_EQ(w.providers, (std::vector<std::string>{"mailgun", "ses"}));
  EXPECT_EQ(w.webhook_secrets.at("ses"), "s2");
  EXPECT_EQ(w.max_inflight_bytes, "64MiB");
  EXPECT_EQ(w.max_connections_per_address, 8);
  EXPECT_TRUE(w.allow_unsigned_ses);
  EXPECT_EQ(c->collectors[1].poll_interval, minutes(5));
  EXPECT_EQ(c->collectors[1].client_secret, "s");
  EXPECT_EQ(c->collectors[2].delegated_admin, "admin@example.test");
  EXPECT_EQ(c->collectors[1].login_url, "https://login.example");
  EXPECT_EQ(c->collectors[1].graph_url, "https://graph.example/v1.0");
  EXPECT_EQ(c->collectors[2].reports_url, "https://admin.example/admin/reports/v1");
  EXPECT_TRUE(c->collectors[3].start_end);
}

TEST(LoadConfigTest, TypeMismatchesAreParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"batch_interval: 5", "parse config: line 1: \"batch_interval\" must be a duration with a unit such as \"5s\", not the bare number 5"},
      {"heartbeat_interval: 0", "parse config: line 1: \"heartbeat_interval\" must be a duration with a unit such as \"5s\", not the bare number 0"},
      {"poll_interval: 1.5", "parse config: line 1: \"poll_interval\" must be a duration with a unit such as \"5s\", not the bare number 1.5"},
      {"batch_interval: \"5\"", "parse config: line 1: \"batch_interval\": time: missing unit in duration \"5\""},
      {"batch_interval: soon", "parse config: line 1: \"batch_interval\": time: invalid duration \"soon\""},
      {"batch_interval: [5s]", "parse config: line 1: \"batch_interval\" must be a duration such as \"5s\", not a list"},
      {"agent_id: [a, b]", "parse config: line 1: \"agent_id\" must be a text, not a list"},
      {"token: {a: b}", "parse config: line 1: \"token\" must be a text, not a mapping"},
      {"batch_size: ten", "parse config: line 1: \"batch_size\" must be an integer, not \"ten\""},
      {"batch_size: 1.5", "parse config: line 1: \"batch_size\" must be an integer, not \"1.5\""},
      {"collectors: postfix", "parse config: line 1: \"collectors\" must be a list, not a single value"},
      {"collectors:\n  - type: webhook\n    providers: mailgun", "parse config: line 3: \"providers\" must be a list, not a single value"},
      {"collectors:\n  - type: webhook\n    webhook_secrets: hunter2", "parse config: line 3: \"webhook_secrets\" must be a mapping, not a single value"},
      {"metrics: {enabled: maybe}", "parse config: line 1: \"enabled\" must be true or false, not \"maybe\""},
      {"redact_addresses: sometimes", "parse config: line 1: \"redact_addresses\" must be true or false, not \"sometimes\""},
      {"buffer: /tmp", "parse config: line 1: \"buffer\" must be a mapping, not a single value"},
      {"just a text", "parse config: line 1: \"config\" must be a mapping, not a single value"},
      {"agent_id: [unclosed", "parse config: yaml: line 1: end of sequence flow not found"},
  };
  testing::TempDir dir;
  for (const auto& [yaml, want] : cases) {
    auto c = LoadConfig(WriteConfig(dir, yaml));
    ASSERT_FALSE(c.has_value()) << yaml;
    EXPECT_EQ(c.error().Message(), want) << yaml;
    // A secret where a mapping is expected is not echoed.
    EXPECT_EQ(c.error().Message().find("hunter2"), std::string::npos);
  }
}

TEST(LoadConfigTest, NullValuesLeaveZero) {
  auto c = ParseConfig("agent_id:\ntoken: ~\ncollectors:\nbuffer:\n  encrypted:\nbatch_interval:\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->agent_id, "");
  EXPECT_EQ(c->token, "");
  EXPECT_FALSE(c->buffer.encrypted.has_value());
  EXPECT_EQ(c->batch_interval, Duration{0});
  // A quoted "null" is a text.
  EXPECT_EQ(ParseConfig("agent_id: \"null\"")->agent_id, "null");
  // An empty file is a zero Config.
  EXPECT_TRUE(ParseConfig("").has_value());
}

TEST(LoadConfigTest, StepErrors) {
  testing::TempDir dir;
  auto missing = LoadConfig(dir.File("nope.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "stat config: stat " + dir.File("nope.yaml") + ": no such file or directory");

  auto invalid = LoadConfig(WriteConfig(dir, "agent_id: a\n"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "validate config: token is required");

  auto unreadable = LoadConfig(dir.path());  // a directory: stat works, reading fails
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message().rfind("read config: read " + dir.path() + ": ", 0), 0u)
      << unreadable.error().Message();
}

// A group id other than the process's effective group that the file may be
// given (any as root; else a supplementary group), or nullopt.
std::optional<gid_t> OtherGroup() {
  if (::geteuid() == 0) return ::getegid() == 65534 ? 65533 : 65534;
  gid_t groups[256];
  const int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] != ::getegid()) return groups[i];
  }
  return std::nullopt;
}

TEST(LoadConfigTest, PermissiveModeWarns) {
  struct Case {
    mode_t mode;
    bool own_group;      // the file's group is the process's effective group
    const char* shown;   // the warning's current_mode, nullptr: no warning
  };
  const Case cases[] = {
      {0600, true, nullptr}, {0400, true, nullptr},
      // Readable by the agent's own group only: the packaged 0640 root:talvo.
      {0640, true, nullptr}, {0440, true, nullptr},
      {0640, false, "0640"}, {0660, true, "0660"}, {0620, true, "0620"}, {0650, true, "0650"},
      {0644, true, "0644"}, {0604, true, "0604"}, {0602, true, "0602"}, {0777, true, "0777"},
  };
  const std::optional<gid_t> other = OtherGroup();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.own_group ? " own group" : " other group"));
    testing::TempDir dir;
    std::string path = WriteConfig(dir, kMinimal, c.mode);
    gid_t group = ::getegid();
    if (!c.own_group) {
      if (!other) continue;  // no second group to give the file
      group = *other;
    }
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);  // chown may clear bits
    ScopedCapture log;
    ASSERT_TRUE(LoadConfig(path).has_value());
    auto records = log.records();
    if (c.shown == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::kWarn);
    EXPECT_EQ(records[0].msg,
              "config file has overly permissive permissions \xE2\x80\x94 should be 0600 or 0400");
    EXPECT_EQ(records[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"path", path}, {"current_mode", c.shown}}));
  }
}

struct ValidateCase {
  const char* name;
  std::function<void(Config&)> mutate;
  const char* error;  // nullptr: valid
};

TEST(ValidateTest, Messages) {
  auto collector = [](Config& c, CollectorConfig cc) { c.collectors = {std::move(cc)}; };
  const ValidateCase cases[] = {
      {"agent_id", [](Config& c) { c.agent_id.clear(); }, "agent_id is required"},
      {"token", [](Config& c) { c.token.clear(); }, "token is required"},
      {"msp_id", [](Config& c) { c.msp_id.clear(); }, "msp_id is required"},
      {"hmac_key", [](Config& c) { c.hmac_key.clear(); }, "hmac_key is required"},
      {"signing_key", [](Config& c) { c.sign_key.clear(); }, "signing_key is required"},
      {"order", [](Config& c) { c.token.clear(); c.sign_key.clear(); }, "token is required"},
      {"ingestion_url", [](Config& c) { c.ingestion_url.clear(); }, "ingestion_url is required"},
      {"control_plane_url", [](Config& c) { c.control_plane_url.clear(); }, "control_plane_url is required"},
      {"collectors", [](Config& c) { c.collectors.clear(); }, "at least one collector is required"},
      {"log path", [&](Config& c) { collector(c, {.type = "zimbra"}); }, "collector[0] (zimbra): log_path is required"},
      {"second collector", [](Config& c) { c.collectors.push_back({.type = "opensmtpd"}); }, "collector[1] (opensmtpd): log_path is required"},
      {"capital type", [&](Config& c) { collector(c, {.type = "Postfix", .log_path = "/x"}); }, "collector[0]: unknown type \"Postfix\""},
      {"plesk_native", [&](Config& c) { collector(c, {.type = "plesk_native"}); }, "collector[0]: unknown type \"plesk_native\""},
      {"empty type", [&](Config& c) { collector(c, {}); }, "collector[0]: unknown type \"\""},
      {"listen_addr", [&](Config& c) { collector(c, {.type = "webhook", .providers = {"ses"}}); }, "collector[0] (webhook): listen_addr is required"},
      {"providers", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080"}); }, "collector[0] (webhook): at least one provider is required"},
      {"provider", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses", "Mailgun"}}); }, "collector[0] (webhook): unknown provider \"Mailgun\""},
      {"topic", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .sns_topic_arns = {"my-topic"}}); }, "collector[0] (webhook): sns_topic_arns: \"my-topic\" is not a topic ARN"},
      {"max age", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .signature_max_age = "15"}); }, "collector[0] (webhook): signature_max_age: time: missing unit in duration \"15\""},
      {"negative max age", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .signature_max_age = "-1m"}); }, "collector[0] (webhook): signature_max_age must not be negative"},
      {"webhook ok", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses", "mailgun"}}); }, nullptr},
      {"inflight text", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .max_inflight_bytes = "lots"}); }, "collector[0] (webhook): max_inflight_bytes: invalid size \"lots\""},
      {"inflight small", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .max_inflight_bytes = "512KiB"}); }, "collector[0] (webhook): max_inflight_bytes must be at least 1MiB"},
      {"inflight ok", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .max_inflight_bytes = "64MiB", .max_connections_per_address = 8}); }, nullptr},
      {"connections", [&](Config& c) { collector(c, {.type = "webhook", .listen_addr = ":8080", .providers = {"ses"}, .max_connections_per_address = -1}); }, "collector[0] (webhook): max_connections_per_address must not be negative"},
      {"tenant", [&](Config& c) { collector(c, {.type = "m365", .client_id = "c", .client_secret = "s"}); }, "collector[0] (m365): tenant_id is required"},
      {"client id", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_secret = "s"}); }, "collector[0] (m365): client_id is required"},
      {"client secret", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c"}); }, "collector[0] (m365): client_secret is required"},
      {"service account", [&](Config& c) { collector(c, {.type = "gworkspace", .delegated_admin = "a"}); }, "collector[0] (gworkspace): service_account_path is required"},
      {"login_url http", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c", .client_secret = "s", .login_url = "http://login.example"}); }, "collector[0] (m365): login_url must be an https address"},
      {"graph_url query", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c", .client_secret = "s", .graph_url = "https://graph.example/v1.0?a"}); }, "collector[0] (m365): graph_url must be an https address"},
      {"m365 urls ok", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c", .client_secret = "s", .login_url = "https://login.example", .graph_url = "https://graph.example/v1.0"}); }, nullptr},
      {"reports_url", [&](Config& c) { collector(c, {.type = "gworkspace", .service_account_path = "/k", .delegated_admin = "a", .reports_url = "admin.example"}); }, "collector[0] (gworkspace): reports_url must be an https address"},
      {"admin", [&](Config& c) { collector(c, {.type = "gworkspace", .service_account_path = "/sa"}); }, "collector[0] (gworkspace): delegated_admin is required"},
      {"lookback under the default lag", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c", .client_secret = "s", .lookback = std::chrono::minutes(5)}); }, "collector[0] (m365): lookback 5m0s is shorter than lag 10m0s"},
      {"lookback past the service's limit", [&](Config& c) { collector(c, {.type = "gworkspace", .service_account_path = "/k", .delegated_admin = "a", .lookback = std::chrono::hours(24 * 31)}); }, "collector[0] (gworkspace): lookback 744h0m0s is longer than the service's limit of 720h0m0s"},
      {"negative lag", [&](Config& c) { collector(c, {.type = "gworkspace", .service_account_path = "/k", .delegated_admin = "a", .lag = -seconds(1)}); }, "collector[0] (gworkspace): lag must not be negative"},
      {"lag and lookback ok", [&](Config& c) { collector(c, {.type = "m365", .tenant_id = "t", .client_id = "c", .client_secret = "s", .lag = std::chrono::minutes(1), .lookback = std::chrono::minutes(1)}); }, nullptr},
      {"batch 10001", [](Config& c) { c.batch_size = 10001; }, "batch_size must be between 1 and 10000"},
      {"batch -5", [](Config& c) { c.batch_size = -5; }, "batch_size must be between 1 and 10000"},
      {"batch 10000", [](Config& c) { c.batch_size = 10000; }, nullptr},
      {"collector before batch", [&](Config& c) { c.batch_size = -5; collector(c, {.type = "x"}); }, "collector[0]: unknown type \"x\""},
      {"negative batch interval", [](Config& c) { c.batch_interval = -seconds(1); }, "batch_interval must be greater than zero"},
      {"negative heartbeat", [](Config& c) { c.heartbeat_interval = -seconds(1); }, "heartbeat_interval must be greater than zero"},
      {"negative poll", [](Config& c) { c.poll_interval = -seconds(1); }, "poll_interval must be greater than zero"},
      {"negative collector poll", [&](Config& c) { collector(c, {.type = "m365", .poll_interval = -seconds(1), .tenant_id = "t", .client_id = "c", .client_secret = "s"}); }, nullptr},
  };
  for (const auto& tc : cases) {
    Config c = ValidConfig();
    tc.mutate(c);
    ScopedCapture log;
    auto st = c.Validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.name;
    }
  }
}

TEST(ValidateTest, Warnings) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::function<void(Config&)> mutate;
    std::vector<std::pair<std::string, Fields>> want;
  };
  const std::string http_warn = " does not use HTTPS \xE2\x80\x94 bearer tokens will be sent in plaintext";
  auto m365 = [](Duration poll) {
    return CollectorConfig{.type = "m365", .poll_interval = poll, .tenant_id = "t", .client_id = "c", .client_secret = "s"};
  };
  const Case cases[] = {
      {"plain http", [](Config& c) { c.ingestion_url = "http://ingest"; },
       {{"ingestion_url" + http_warn, {{"url", "http://ingest"}}}}},
      {"upper-case scheme", [](Config& c) { c.control_plane_url = "HTTPS://cp"; },
       {{"control_plane_url" + http_warn, {{"url", "HTTPS://cp"}}}}},
      {"both, then failure", [](Config& c) { c.ingestion_url = "i"; c.control_plane_url = "c"; c.collectors.clear(); },
       {{"ingestion_url" + http_warn, {{"url", "i"}}}, {"control_plane_url" + http_warn, {{"url", "c"}}}}},
      {"m365 30s", [&](Config& c) { c.collectors.push_back(m365(seconds(30))); },
       {{"m365 poll_interval is below recommended minimum of 2m", {{"collector", "1"}, {"poll_interval", "30s"}}}}},
      {"m365 2m", [&](Config& c) { c.collectors = {m365(minutes(2))}; }, {}},
      {"m365 none", [&](Config& c) { c.collectors = {m365(Duration{0})}; }, {}},
      {"gworkspace 1m", [](Config& c) { c.collectors = {{.type = "gworkspace", .poll_interval = minutes(1), .service_account_path = "/sa", .delegated_admin = "a"}}; },
       {{"gworkspace poll_interval is below recommended minimum of 2m", {{"collector", "0"}, {"poll_interval", "1m0s"}}}}},
  };
  for (const auto& tc : cases) {
    Config c = ValidConfig();
    tc.mutate(c);
    ScopedCapture log;
    (void)c.Validate();
    auto records = log.records();
    ASSERT_EQ(records.size(), tc.want.size()) << tc.name;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::kWarn) << tc.name;
      EXPECT_EQ(records[i].msg, tc.want[i].first) << tc.name;
      EXPECT_EQ(records[i].fields, tc.want[i].second) << tc.name;
    }
  }
}

TEST(ConfigTest, BearerToken) {
  Config c;
  c.agent_id = "agent-1";
  c.token = "s3cr3t";
  EXPECT_EQ(c.BearerToken(), "agent-1:s3cr3t");
  c.token.clear();
  EXPECT_EQ(c.BearerToken(), "agent-1:");
}

TEST(ParseMaxSizeTest, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"100MB", 104857600},        {" 2 gb ", 2147483648},      {"512kb", 524288},
      {"4096", 4096},              {"1.5GB", 104857600},        {"100B", 104857600},
      {"", 104857600},             {"ten", 104857600},          {"0", 0},
      {"-1MB", -1048576},          {"+3KB", 3072},              {"1TB", 104857600},
      {"5K", 104857600},           {"GB", 104857600},           {"\t7 mb\n", 7340032},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 104857600},  // does not fit in 64 bits
      {"17179869184GB", 0},                // 2^34 * 2^30 wraps to 0
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseMaxSize(text), want) << '"' << text << '"';
}

TEST(ParseByteSizeTest, Table) {
  const std::pair<const char*, uint64_t> good[] = {
      {"256MiB", 268435456}, {"64 MB", 67108864}, {"1gib", 1073741824}, {"2KB", 2048},
      {"1048576", 1048576},  {"7B", 7},           {" 3 KiB ", 3072},    {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, want] : good) {
    auto got = ParseByteSize(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid size \"\""},          {"1.5GB", "invalid size \"1.5GB\""},
      {"-1MB", "invalid size \"-1MB\""},  {"5K", "invalid size \"5K\""},
      {"MiB", "invalid size \"MiB\""},    {"17179869184GiB", "size \"17179869184GiB\" is too large"},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseByteSize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace talvo::config
