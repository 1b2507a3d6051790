// The shared skeleton of the log-file collectors: settings, construction and
// the run loop
//
//   tailer task -> line channel (4096) -> parser -> metadata adjustment -> out
//
// with an expiry ticker (every 60 s, entries older than 5 min) for parsers that
// correlate lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "logs/tailer.h"
#include "core/duration.h"

namespace talvo::logs {

// The collector contract's types, used throughout the log collectors.
using collector::Collector;
using collector::DomainOf;
using collector::MetadataMap;
using collector::RawEvent;
using collector::Setting;
using collector::Settings;

// A log parser: turns one line into zero or more events. Called from one task
// at a time; implementations still guard their tables with their own lock.
class LineParser {
 public:
  virtual ~LineParser() = default;
  // `line` comes without its line feed. Never fails: an unusable line yields
  // no event.
  virtual std::vector<RawEvent> parseLine(std::string_view line) = 0;
  // Drops correlation entries created more than `maxAge` ago.
  virtual void expireOld(Duration maxAge) = 0;
};

// The three settings of every log collector.
struct LogCollectorConfig {
  std::string logPath;
  bool startFromEnd = false;
  std::string stateDir;
};

// Reads "log_path" (required: "<type> collector: log_path is required"),
// "start_from_end" (true only for the exact text "true") and "state_dir".
Result<LogCollectorConfig> ParseLogCollectorSettings(std::string_view type, const Settings& settings);

// Intervals of the run loop; tests shorten them.
struct LogRunOptions {
  static constexpr size_t kLineChannelCapacity = 4096;
  Duration expiry_tick = std::chrono::seconds(60);
  Duration max_age = std::chrono::minutes(5);
  bool expire = true;  // false for parsers without a correlation table
  // When the run is cancelled, the events of lines already read wait up to
  // this long for room in the event channel (the daemon goes on taking
  // events while its collectors stop); what still finds no room is dropped.
  Duration shutdown_grace = std::chrono::seconds(2);
  TailerOptions tailer;
};

// Base of the eight log collectors. Immutable after construction; every call
// of Start makes a fresh line channel, parser and tailer.
class LogCollector : public Collector {
 public:
  Status Start(const Context& ctx, Channel<RawEvent>& out) override;

  const std::string& logPath() const { return config_.logPath; }
  bool startFromEnd() const { return config_.startFromEnd; }
  const std::string& stateDir() const { return config_.stateDir; }

  // Replaces the run loop's intervals (tests, benchmarks).
  void SetRunOptions(const LogRunOptions& options) { options_ = options; }

 protected:
  explicit LogCollector(LogCollectorConfig config, bool expire = true);

  // A parser with an empty correlation table.
  virtual std::unique_ptr<LineParser> newParser() const = 0;
  // Applied to each event before it is sent (e.g. the "collector" value of a
  // collector that reuses another's parser). `line` is the line it came from.
  virtual void adjustMetadata(std::string_view line, RawEvent& ev) const;

 private:
  LogCollectorConfig config_;
  LogRunOptions options_;
};

// The run loop itself: follows `tailer`, parses each line with `parser`,
// adjusts and sends the events. Returns the context's error when `ctx` ends
// (also while an event waits for room in `out`: the rest are dropped), or the
// tailer's own result when it returns first.
Status RunLogLoop(const Context& ctx, Channel<RawEvent>& out, Tailer& tailer, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  const LogRunOptions& options);

}  // namespace talvo::logs
