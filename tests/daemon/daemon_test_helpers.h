// Shared pieces of the daemon tests: a configuration that NewDaemon accepts
// and a logger that keeps the records it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log.h"

namespace talvo::daemon::testing {

inline constexpr const char* kHmacKeyHex = "00112233445566778899aabbccddeeff";
inline constexpr const char* kSignKeyHex =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A valid configuration whose services are unreachable (nothing is sent by the
// code under test) and whose buffer lives in `buffer_dir`.
config::Config TestConfig(const std::string& buffer_dir);

struct CapturedRecord {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text
};

// Installs itself as the process logger while it lives.
class LogCapture : public log::Logger {
 public:
  static std::shared_ptr<LogCapture> Install();
  ~LogCapture() override = default;
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string_view msg, std::span<const log::Field> fields) override;

  std::vector<CapturedRecord> Records() const;
  // The first record with this message, or nullptr.
  bool Has(std::string_view msg) const;
  std::string Field(std::string_view msg, std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace talvo::daemon::testing
