/*
 * Turns a run of failures into a time until which circuitOpen answers true. No step closes the
 * breaker when a pause ends: the clock simply passes cbOpenUntil_. The count survives that, so a
 * further failure gets the longer pause, and only recordSuccess resets it.
 */
#include "apiclient/circuit_breaker.h"

#include <limits>
#include <utility>

#include "core/log.h"

namespace talvo::apiclient {
namespace {

constexpr int kOpenThreshold = 5;
constexpr Duration kFirstPause = std::chrono::seconds(10);
constexpr Duration kMaxPause = std::chrono::seconds(120);

}  // namespace

CircuitBreaker::CircuitBreaker(Clock clock) : clock_(std::move(clock)) {}

SteadyTime CircuitBreaker::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Duration CircuitBreaker::PauseFor(int failures) {
  if (failures < kOpenThreshold) return Duration::zero();
  Duration pause = kFirstPause;
  // Stopping at the cap keeps the doubling from overflowing for large counts. Seven failures
  // double 10 s twice to 40 s; nine reach 160 s, returned as 120 s.
  for (int i = kOpenThreshold; i < failures && pause < kMaxPause; ++i) pause *= 2;
  return pause < kMaxPause ? pause : kMaxPause;
}

bool CircuitBreaker::circuitOpen() const {
  const SteadyTime now = Now();
  std::lock_guard lock(cbMu_);
  return cbOpenUntil_ != SteadyTime{} && now < cbOpenUntil_;
}

void CircuitBreaker::recordSuccess() {
  std::lock_guard lock(cbMu_);
  consecutiveFails_ = 0;
  cbOpenUntil_ = SteadyTime{};
}

void CircuitBreaker::recordFailure() {
  // Read before locking, so an injected clock never runs under cbMu_.
  const SteadyTime now = Now();
  int failures = 0;
  {
    std::lock_guard lock(cbMu_);
    if (consecutiveFails_ < std::numeric_limits<int>::max()) ++consecutiveFails_;
    failures = consecutiveFails_;
    if (failures < kOpenThreshold) return;
    cbOpenUntil_ = now + PauseFor(failures);
  }
  log::Warn("circuit breaker opened",
            {{"consecutive_failures", failures}, {"pause", PauseFor(failures)}});
}

int CircuitBreaker::ConsecutiveFails() const {
  std::lock_guard lock(cbMu_);
  return consecutiveFails_;
}

}  // namespace talvo::apiclient
