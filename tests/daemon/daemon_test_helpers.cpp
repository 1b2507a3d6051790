/*
 * Turns log fields into plain text so that tests can compare them as strings. Write appends
 * records under a mutex that the reading methods also take, so a test may poll them while daemon
 * threads are still logging. Messages are matched whole, not by substring.
 */
#include "daemon_test_helpers.h"

#include <variant>

#include "core/duration.h"

namespace talvo::daemon::testing {

config::Config TestConfig(const std::string& buffer_dir) {
  config::Config cfg;
  cfg.agent_id = "agent-1";
  cfg.token = "secret-token";
  cfg.msp_id = "msp-1";
  cfg.hmac_key = kHmacKeyHex;
  cfg.sign_key = kSignKeyHex;
  cfg.ingestion_url = "http://127.0.0.1:1";
  cfg.control_plane_url = "http://127.0.0.1:1";
  cfg.buffer.path = buffer_dir;
  cfg.SetDefaults();
  return cfg;
}

namespace {

std::string ValueText(const log::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The bool branch must come before the fallback, where std::to_string would give "1"
        // instead of "true".
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, Error>) {
          return x.Message();
        } else {
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto capture = std::make_shared<LogCapture>();
  log::SetDefault(capture);
  return capture;
}

void LogCapture::Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) {
  // The message and fields are only borrowed for this call, so they are copied, and this happens
  // before the lock is taken.
  CapturedRecord r{level, std::string(msg), {}};
  for (const log::Field& f : fields) r.fields.emplace_back(f.key, ValueText(f.value));
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool LogCapture::Has(std::string_view msg) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.msg == msg) return true;
  }
  return false;
}

// Returns the value from the earliest matching record that has the key; "<absent>" keeps a missing
// field distinct from an empty one.
std::string LogCapture::Field(std::string_view msg, std::string_view key) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.msg != msg) continue;
    for (const auto& [k, v] : r.fields) {
      if (k == key) return v;
    }
  }
  return "<absent>";
}

}  // namespace talvo::daemon::testing
