// A periodic schedule for tasks that wait with a deadline (Channel::ReceiveUntil,
// Context::WaitUntil) instead of a timer thread. Deadlines saturate: a period
// too long for the clock means a tick at the end of time, never one at once.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/deadline.h"
#include "core/duration.h"

namespace talvo::daemon {

class Ticker {
 public:
  // The first tick comes one period from now. REQUIRES: period > 0.
  explicit Ticker(Duration period) { Reset(period); }

  SteadyTime Next() const { return next_; }
  Duration Period() const { return period_; }
  bool Due() const { return std::chrono::steady_clock::now() >= next_; }

  // After a tick was handled: the next one is one period after it; ticks
  // missed while the task was busy are skipped.
  void Advance() {
    auto now = std::chrono::steady_clock::now();
    next_ = SaturatingAdd(next_, period_);
    if (next_ <= now) next_ = SaturatingAdd(now, period_);
  }

  // A new period; the next tick comes one new period from now.
  void Reset(Duration period) {
    period_ = period;
    next_ = DeadlineIn(period);
  }

 private:
  Duration period_{};
  SteadyTime next_{};
};

}  // namespace talvo::daemon
