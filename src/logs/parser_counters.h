// ParserCounters: what a message parser reports about the delivery lines it
// leaves out and the held entries it drops, for one collector.
//
// Skipped local deliveries count in
// talvo_agent_log_lines_skipped_total{collector,reason="local_delivery"};
// entries dropped because the table was full count in
// talvo_agent_parser_entries_dropped_total{collector} and are logged at most
// once a minute (with the number dropped since the last such record).
// A parser built without a collector name (tests, benchmarks) counts in no
// metric but still keeps the totals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"

namespace prometheus {
class Counter;
}

namespace talvo::logs {

class ParserCounters {
 public:
  using Clock = std::function<SteadyTime()>;
  // `collector` "" counts in no metric.
  explicit ParserCounters(std::string collector = {}, Clock clock = nullptr);

  void SkippedLocal();
  void Dropped(uint64_t n);

  uint64_t skippedLocal() const { return skippedLocal_; }
  uint64_t dropped() const { return dropped_; }

 private:
  std::string collector_;
  Clock clock_;
  prometheus::Counter* skippedCounter_ = nullptr;
  prometheus::Counter* droppedCounter_ = nullptr;
  uint64_t skippedLocal_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unlogged_ = 0;  // dropped since the last log record
  bool logged_ = false;
  SteadyTime lastLog_{};
};

}  // namespace talvo::logs
