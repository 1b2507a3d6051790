/*
 * Checks the two parts that pace retries: nextBackoff, which turns the current delay and a random
 * draw into the next delay, and CircuitBreaker, which turns a run of failures into a pause. Fixed
 * draws make the back-off results exact, and a second test holds the default source to the same
 * bounds. The breaker tests that need time to pass run on a clock variable moved by hand, so no
 * pause is slept. The threaded test uses the breaker's default clock instead.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apiclient/backoff.h"
#include "apiclient/circuit_breaker.h"
#include "log_capture.h"

namespace talvo::apiclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

RandomSource Fixed(uint64_t bits) {
  return [bits] { return bits; };
}

TEST(NextBackoffTest, GrowsByOneAndAHalfToTwoAndAHalfUpToTheMaximum) {
  // The next delay is current * (1.5 + u), cut to the maximum, with u in [0, 1) taken from the
  // draw: for 1 << 62, u is 2^62 / 2^64 = 0.25 and 1 s becomes 1.75 s. A zero delay stays zero,
  // since the growth is a pure product.
  struct Case {
    Duration current;
    uint64_t bits;
    Duration want;
  } cases[] = {
      {seconds(1), 0, milliseconds(1500)},
      {seconds(1), uint64_t{1} << 63, seconds(2)},  // u = 0.5
      // u just below 1: 1.5 + u rounds to 2.5 in double precision.
      {seconds(1), ~uint64_t{0}, milliseconds(2500)},
      {seconds(1), uint64_t{1} << 62, milliseconds(1750)},  // u = 0.25
      {nanoseconds(3), 0, nanoseconds(4)},  // 4.5 ns truncates to 4
      {seconds(20), 0, seconds(30)},        // 30 s is the maximum
      {seconds(30), ~uint64_t{0}, seconds(30)},
      {Duration::zero(), ~uint64_t{0}, Duration::zero()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextBackoff(c.current, seconds(30), Fixed(c.bits)), c.want)
        << c.current.count() << "ns, bits " << c.bits;
  }
  // Only the top 53 bits count: the low 11 bits change nothing.
  EXPECT_EQ(nextBackoff(seconds(1), seconds(30), Fixed(0x7FF)), milliseconds(1500));
}

TEST(NextBackoffTest, DefaultSourceStaysWithinBounds) {
  RandomSource random = DefaultRandomSource();
  for (int i = 0; i < 1000; ++i) {
    Duration d = nextBackoff(seconds(1), seconds(30), random);
    EXPECT_GE(d, milliseconds(1500));
    EXPECT_LE(d, milliseconds(2500));
  }
}

TEST(CircuitBreakerTest, PauseDoublesFromTenSecondsUpTo120) {
  // No pause below five failures, then 10 s * 2^(failures - 5) cut to 120 s: eight give 80 s, nine
  // would give 160 s and get 120 s. The million checks that the doubling does not overflow.
  const std::pair<int, Duration> cases[] = {{1, Duration::zero()}, {4, Duration::zero()},
                                            {5, seconds(10)},      {6, seconds(20)},
                                            {7, seconds(40)},      {8, seconds(80)},
                                            {9, seconds(120)},     {10, seconds(120)},
                                            {1000000, seconds(120)}};
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(CircuitBreaker::PauseFor(failures), pause) << failures;
  }
}

TEST(CircuitBreakerTest, OpensAtFifthFailureAndRecoversAfterThePause) {
  testing::LogCapture logs;
  SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  // The lambda reads now by reference, so each now += below moves the breaker's clock.
  CircuitBreaker breaker([&] { return now; });

  for (int i = 0; i < 4; ++i) breaker.recordFailure();
  EXPECT_FALSE(breaker.circuitOpen());
  EXPECT_TRUE(logs.WithMessage("circuit breaker opened").empty());

  breaker.recordFailure();
  EXPECT_TRUE(breaker.circuitOpen());
  auto opened = logs.WithMessage("circuit breaker opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, log::Level::kWarn);
  EXPECT_EQ(std::get<int64_t>(*opened[0].Get("consecutive_failures")), 5);
  EXPECT_EQ(std::get<Duration>(*opened[0].Get("pause")), seconds(10));

  now += seconds(10) - nanoseconds(1);
  EXPECT_TRUE(breaker.circuitOpen());
  now += nanoseconds(1);  // the pause has passed: requests go out again
  EXPECT_FALSE(breaker.circuitOpen());

  // The elapsed pause left the count at five, so this is the sixth failure and 10 s doubles to 20
  // s.
  breaker.recordFailure();  // the first failure after the pause: 20 s
  EXPECT_TRUE(breaker.circuitOpen());
  now += seconds(19);
  EXPECT_TRUE(breaker.circuitOpen());
  EXPECT_EQ(std::get<Duration>(*logs.WithMessage("circuit breaker opened").back().Get("pause")),
            seconds(20));

  breaker.recordSuccess();
  EXPECT_FALSE(breaker.circuitOpen());
  EXPECT_EQ(breaker.ConsecutiveFails(), 0);
  for (int i = 0; i < 4; ++i) breaker.recordFailure();
  EXPECT_FALSE(breaker.circuitOpen()) << "a success restarts the count";
}

TEST(CircuitBreakerTest, ConcurrentUseKeepsAnExactCount) {
  testing::LogCapture logs;
  CircuitBreaker breaker;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)breaker.circuitOpen();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) breaker.recordFailure();
    });
  }
  // Writers are joined before stop is set, so the reader can keep calling circuitOpen while they
  // count, and before the total is read: 8 * 200 = 1600.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(breaker.ConsecutiveFails(), kThreads * kPerThread);
  EXPECT_TRUE(breaker.circuitOpen());
}

}  // namespace
}  // namespace talvo::apiclient
