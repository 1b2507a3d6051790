#include "daemon/ticker.h"

#include <gtest/gtest.h>

#include "core/deadline.h"

namespace talvo::daemon {
namespace {

using namespace std::chrono_literals;

// However long the period, the next tick is never in the past: a period the
// clock cannot add saturates at the end of time instead of wrapping into a
// tick that is due at once (a poll loop that never waits).
TEST(TickerTest, NextTickNeverWrapsIntoThePast) {
  const Duration huge = *ParseDuration("2562047h47m");
  struct Case {
    const char* name;
    Duration period;
    bool far;  // the tick is at least a year away
  } cases[] = {
      {"1s", 1s, false},
      {"2562047h47m", huge, true},
      {"max", Duration::max(), true},
      {"max - 1ns", Duration::max() - 1ns, true},
  };
  for (const Case& c : cases) {
    auto now = std::chrono::steady_clock::now();
    Ticker ticker(c.period);
    EXPECT_GT(ticker.Next(), now) << c.name;
    EXPECT_FALSE(ticker.Due()) << c.name;
    ticker.Advance();
    EXPECT_GT(ticker.Next(), now) << c.name;
    ticker.Reset(c.period);
    EXPECT_GT(ticker.Next(), now) << c.name;
    EXPECT_EQ(ticker.Next() - now > Duration(std::chrono::hours(24 * 365)), c.far) << c.name;
  }
}

TEST(DeadlineTest, SaturatingAdd) {
  SteadyTime t = SteadyTime(Duration(1000));
  EXPECT_EQ(SaturatingAdd(t, 5ns), SteadyTime(Duration(1005)));
  EXPECT_EQ(SaturatingAdd(t, Duration::max()), SteadyTime::max());
  EXPECT_EQ(SaturatingAdd(SteadyTime(Duration(-1000)), Duration::min()), SteadyTime::min());
  EXPECT_EQ(SaturatingAdd(SteadyTime::max(), -1ns), SteadyTime::max() - 1ns);
}

// Waits and timeouts with huge durations wait (or end with the context), and
// never return at once as "time is up".
TEST(DeadlineTest, HugeWaitsEndOnlyWithTheContext) {
  Context ctx = Context::Background().WithCancel();
  Context timed = ctx.WithTimeout(Duration::max());
  EXPECT_FALSE(timed.Expired());
  std::thread cancel([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(Duration::max()));  // ended by the cancel
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  cancel.join();
}

}  // namespace
}  // namespace talvo::daemon
