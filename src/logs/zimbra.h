// Zimbra collector: Zimbra's MTA is Postfix, so this collector follows the
// Postfix-format log (zimbra.log) with postfixParser (postfix.h) and reports
// its events with "collector" set to "zimbra".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logs/log_collector.h"
#include "logs/postfix.h"

namespace talvo::logs {

class ZimbraCollector : public LogCollector {
 public:
  explicit ZimbraCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "zimbra"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<postfixParser>(nullptr, nullptr, parserOptions());
  }
  void adjustMetadata(std::string_view line, RawEvent& ev) const override;
};

Result<std::unique_ptr<Collector>> newZimbraFromConfig(const Settings& settings);

}  // namespace talvo::logs
