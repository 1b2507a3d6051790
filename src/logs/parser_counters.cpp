/*
 * Keeps running totals of skipped lines and dropped entries, mirrors them in metrics and limits
 * how often drops are logged. It has no lock of its own; postfixParser calls it with its mutex
 * held.
 */
#include "logs/parser_counters.h"

#include <chrono>

#include "core/log.h"
#include "metrics/metrics.h"

namespace talvo::logs {

ParserCounters::ParserCounters(std::string collector, Clock clock)
    : collector_(std::move(collector)), clock_(std::move(clock)) {
  if (!collector_.empty()) {
    skippedCounter_ = &metrics::LogLinesSkipped(collector_, "local_delivery");
    droppedCounter_ = &metrics::ParserEntriesDropped(collector_);
  }
}

void ParserCounters::SkippedLocal() {
  ++skippedLocal_;
  if (skippedCounter_ != nullptr) skippedCounter_->Increment();
}

void ParserCounters::Dropped(uint64_t n) {
  if (n == 0) return;
  dropped_ += n;
  unlogged_ += n;
  if (droppedCounter_ != nullptr) droppedCounter_->Increment(static_cast<double>(n));
  SteadyTime now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // With 5 dropped at 0 s, 3 at 20 s and 2 at 70 s, the log says 5, nothing, then 5.
  if (logged_ && now - lastLog_ < std::chrono::minutes(1)) return;
  log::Warn("held message table full, oldest entries dropped",
            {{"collector", collector_}, {"dropped", static_cast<int64_t>(unlogged_)}});
  logged_ = true;
  lastLog_ = now;
  unlogged_ = 0;
}

}  // namespace talvo::logs
