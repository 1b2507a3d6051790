// PowerMTA accounting-file parser and collector.
//
// PowerMTA writes one comma-separated record per delivery outcome, so each
// line stands alone: powerMTAParser keeps no state and turns a record into at
// most one RawEvent. Fields read (positions from 0; a record has at least 10):
//   0 type ("d" delivered, "b" bounced, "t" transient failure), 1 time logged,
//   4 virtual MTA, 5 originator, 6 recipient, 8 DSN status, 9 DSN diagnostic.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logs/log_collector.h"
#include "core/time.h"

namespace talvo::logs {

class powerMTAParser {
 public:
  // `now` (tests) replaces the wall clock used for unreadable record times.
  explicit powerMTAParser(std::function<Time()> now = nullptr) : now_(std::move(now)) {}

  // One event, or none for blank, comment ("#"), header ("type,"), unreadable,
  // short (fewer than 10 fields) and unknown-type records. Thread-safe.
  std::optional<RawEvent> parseLine(std::string_view line) const;

 private:
  std::function<Time()> now_;
};

// "YYYY-MM-DD<spaces>hh:mm:ss" (surrounding white space ignored) as UTC; any
// other text, including one with a zone offset or a fraction, gives `now`.
Time parsePowerMTATimestamp(std::string_view field, const Time& now);
Time parsePowerMTATimestamp(std::string_view field);

class PowerMTACollector : public LogCollector {
 public:
  explicit PowerMTACollector(LogCollectorConfig config)
      : LogCollector(std::move(config), /*expire=*/false) {}
  std::string Name() const override { return "powermta"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override;
};

Result<std::unique_ptr<Collector>> newPowerMTAFromConfig(const Settings& settings);

}  // namespace talvo::logs
