// Plesk collector: Plesk servers send mail through Postfix, so this collector
// follows the Postfix-format mail log with postfixParser (postfix.h) and
// reports its events with "collector" set to "plesk".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logs/log_collector.h"
#include "logs/postfix.h"

namespace talvo::logs {

class PleskCollector : public LogCollector {
 public:
  explicit PleskCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "plesk"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<postfixParser>(nullptr, nullptr, parserOptions());
  }
  void adjustMetadata(std::string_view line, RawEvent& ev) const override;
};

Result<std::unique_ptr<Collector>> newPleskFromConfig(const Settings& settings);

}  // namespace talvo::logs
