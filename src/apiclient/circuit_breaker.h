// The circuit breaker shared by every call of one API client.
//
// It counts consecutive failures. From the 5th on, each failure opens the
// breaker for a pause of 10 s at the 5th failure, doubling with each further
// one (20 s, 40 s, 80 s) and never above 120 s. While open, requests are not
// sent. When the pause has passed the next request goes out again: its
// failure reopens the breaker with the next pause, its success closes it.
//
// Thread-safe; the lock is held only for the short reads and writes of the
// two fields, never while logging or during a request.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/duration.h"

namespace talvo::apiclient {

class CircuitBreaker {
 public:
  using Clock = std::function<SteadyTime()>;

  // `clock` defaults to the steady clock; tests pass a fake one.
  explicit CircuitBreaker(Clock clock = nullptr);

  // True while a pause is running.
  bool circuitOpen() const;
  // Clears the count and closes the breaker.
  void recordSuccess();
  // Counts a failure; from the 5th consecutive one, (re)opens the breaker and
  // logs "circuit breaker opened" with "consecutive_failures" and "pause".
  void recordFailure();

  int ConsecutiveFails() const;

  // The pause that the `failures`-th consecutive failure opens (zero below 5).
  static Duration PauseFor(int failures);

 private:
  SteadyTime Now() const;

  Clock clock_;
  mutable std::mutex cbMu_;
  int consecutiveFails_ = 0;       // guarded by cbMu_
  SteadyTime cbOpenUntil_{};       // guarded by cbMu_; the zero time means closed
};

}  // namespace talvo::apiclient
