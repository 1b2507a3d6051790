// Plesk-native collector: the Plesk collector's log following (Postfix-format
// log, postfixParser, "collector" set to "plesk_native") plus two tools for
// acting on the panel, offered to other components through accessors:
//   - APIClient(): a client of the panel's REST interface, present only when
//     the settings carry "plesk_api_url" (and then "plesk_secret_key");
//   - CLIExecutor(): an executor of the panel's command-line utility, always
//     present, with a 30-second limit per command.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logs/log_collector.h"
#include "logs/postfix.h"
#include "plesk/cli_executor.h"
#include "plesk/client.h"

namespace talvo::logs {

class PleskNativeCollector : public LogCollector {
 public:
  PleskNativeCollector(LogCollectorConfig config, std::unique_ptr<plesk::Client> apiClient)
      : LogCollector(std::move(config)), apiClient_(std::move(apiClient)) {}
  std::string Name() const override { return "plesk_native"; }

  // The panel client; nullptr when "plesk_api_url" was not given.
  const plesk::Client* APIClient() const { return apiClient_.get(); }
  const plesk::CLIExecutor& CLIExecutor() const { return cliExecutor_; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<postfixParser>(nullptr, nullptr, parserOptions());
  }
  void adjustMetadata(std::string_view line, RawEvent& ev) const override;

 private:
  std::unique_ptr<plesk::Client> apiClient_;
  plesk::CLIExecutor cliExecutor_{plesk::CLIExecutor::kDefaultTimeout};
};

// The log collector settings of every log collector, plus "plesk_api_url" and
// "plesk_secret_key" (required when the address is set:
// "plesk_native collector: plesk_secret_key required when plesk_api_url set").
Result<std::unique_ptr<Collector>> newPleskNativeFromConfig(const Settings& settings);

}  // namespace talvo::logs
