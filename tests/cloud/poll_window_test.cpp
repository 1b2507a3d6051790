/*
 * Exercises how a poller picks time windows over a service whose rows can show up late, and how it
 * recognises rows it already delivered. The window tests drive one PollWindow through a cycle:
 * Next offers a window, Finish closes it or keeps it open with a page token, and the watermark
 * that Finish moves decides where the following window starts. Time is passed in as an argument,
 * so the cases run without a real clock. The remaining tests cover the bounded set of seen
 * identities, its encoding, and the parsing of settings and addresses.
 */
#include "cloud/poll_window.h"

#include <gtest/gtest.h>

#include "cloud/poll_state.h"
#include "cloud/poll_support.h"

namespace talvo::cloud {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kT = 1767261600;  // 2026-01-01T10:00:00Z
// Expected values below are built from these in seconds: 600 for the lag and 7200 for the
// lookback.
const WindowSettings kSettings{.lag = minutes(10), .lookback = hours(2)};

Time At(int64_t offset) { return FromUnix(kT + offset); }
RowDigest Id(const std::string& name) { return DigestOf(name); }

TEST(PollWindowTest, WindowsReachBackTheLookbackAndStopShortByTheLag) {
  PollWindow w(At(0), kSettings);
  // Within the lag of the origin: nothing to ask for yet.
  EXPECT_FALSE(w.Next(At(300), Duration::max()).has_value());
  // The first windows start at the origin (nothing before it is ours).
  auto first = w.Next(At(900), Duration::max());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->start, At(0));
  EXPECT_EQ(first->end, At(300));
  // The window's end less the lookback would be 300 - 7200, before the origin, so the watermark
  // stays at the origin.
  w.Finish(*first, std::nullopt, At(900));
  EXPECT_EQ(w.Watermark(), At(0));
  // Three hours on, one window covers the gap; the next reaches back the
  // lookback from its end.
  auto later = w.Next(At(3 * 3600), Duration::max());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->start, At(0));
  EXPECT_EQ(later->end, At(3 * 3600 - 600));
  w.Finish(*later, std::nullopt, At(3 * 3600));
  // 10200 - 7200 = 3000, which is also where the steady window starts, so consecutive windows
  // overlap by the lookback.
  EXPECT_EQ(w.Watermark(), At(3600 - 600));
  auto steady = w.Next(At(3 * 3600 + 300), Duration::max());
  ASSERT_TRUE(steady.has_value());
  EXPECT_FALSE(steady->catch_up);
  EXPECT_EQ(steady->start, At(3600 - 600));
  EXPECT_EQ(steady->end, At(3 * 3600 + 300 - 600));
  // The watermark trails now by 8100 s, but 7800 of that is lookback plus lag; only the other 300
  // s count against the ten minutes.
  EXPECT_FALSE(w.Behind(At(3 * 3600 + 300), minutes(10)));
}

TEST(PollWindowTest, CatchUpWindowsAreCutToTheSpanUntilTheWatermarkIsBack) {
  PollWindow w(At(0), kSettings);
  const Time now = At(30 * 3600);
  auto first = w.Next(now, hours(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->catch_up);
  EXPECT_EQ(first->end, At(10 * 3600));
  EXPECT_TRUE(w.Behind(now, minutes(10)));
  w.Finish(*first, "page-2", now);  // page limit: the window stays open
  // An unfinished window is offered again with its page token, and the watermark must not move
  // until the last page is done.
  EXPECT_EQ(w.Next(now, hours(10))->page, "page-2");
  EXPECT_EQ(w.Watermark(), At(0));
  w.Finish(*w.Next(now, hours(10)), std::nullopt, now);
  EXPECT_EQ(w.Watermark(), At(8 * 3600));  // the lookback before its end
  std::vector<int64_t> starts;
  // With now held fixed, a 10 h span less the 2 h lookback gains 8 h a round: 8 h to 18 h, then 16
  // h to 26 h. From 24 h the rest fits in one span, so catch_up turns false and the loop ends.
  for (auto next = w.Next(now, hours(10)); next && next->catch_up; next = w.Next(now, hours(10))) {
    starts.push_back(next->start.UnixSeconds() - kT);
    w.Finish(*next, std::nullopt, now);
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{8 * 3600, 16 * 3600}));
  auto last = w.Next(now, hours(10));
  EXPECT_EQ(last->start, At(24 * 3600));
  w.Finish(*last, std::nullopt, now);
  EXPECT_EQ(w.Watermark(), At(30 * 3600 - 600 - 7200));
  EXPECT_FALSE(w.Behind(now, minutes(10)));
}

TEST(PollWindowTest, RowsAreToldByIdentityLookbackAndOrigin) {
  PollWindow w(At(0), kSettings);
  const Time now = At(5 * 3600);
  // Built by hand rather than taken from Next, so the verdicts can be checked against a known
  // start and end.
  const Window read{.start = At(3 * 3600), .end = At(5 * 3600 - 600)};
  w.Delivered(At(4 * 3600), Id("delivered"), now);
  struct Case {
    std::string name;
    int64_t at;
    RowVerdict want;
  } cases[] = {
      {"delivered", 4 * 3600, RowVerdict::kSeen},
      {"new in the window", 4 * 3600, RowVerdict::kDeliver},
      {"on the window's start", 3 * 3600, RowVerdict::kDeliver},
      {"after the window, inside the lookback", 5 * 3600 - 60, RowVerdict::kDeliver},
      {"older than the lookback", 2 * 3600, RowVerdict::kMissed},
      {"older than the origin", -60, RowVerdict::kBeforeOrigin},
  };
  for (const Case& c : cases) EXPECT_EQ(w.Classify(At(c.at), Id(c.name), read, now), c.want) << c.name;
  EXPECT_TRUE(w.Missed(Id("x")));
  EXPECT_FALSE(w.Missed(Id("x")));  // counted once
}

TEST(PollWindowTest, IdentitiesAreKeptForTheLookbackAndFutureRowsUntilTheyPass) {
  PollWindow w(At(0), kSettings);
  w.Delivered(At(100), Id("early"), At(700));
  // Subtracting kT cancels the one At adds, leaving the absolute Unix time 4102444800.
  w.Delivered(At(4102444800 - kT), Id("year-2100"), At(700));
  w.Finish(*w.Next(At(700), Duration::max()), std::nullopt, At(700));
  EXPECT_EQ(w.SeenCount(), 2u);
  // Two hours and more later the early row can no longer be listed by a window.
  const Time later = At(3 * 3600);
  // Finishing moves the watermark to 10200 - 7200 = 3000, past the early row at 100, so its
  // identity is dropped. The row dated 2100 is still ahead and stays.
  w.Finish(*w.Next(later, Duration::max()), std::nullopt, later);
  EXPECT_EQ(w.SeenCount(), 1u);
  EXPECT_EQ(w.Classify(At(4102444800 - kT), Id("year-2100"), Window{}, later), RowVerdict::kSeen);
}

TEST(SeenRowsTest, BoundsAndEncoding) {
  SeenRows seen;
  // Rows are stamped 2000 with now at 1000, so they count as future. The names differ, so the size
  // stops growing because of the cap and not because of duplicates.
  for (size_t i = 0; i < kMaxFutureRows + 5; ++i) seen.Add(DigestOf("f" + std::to_string(i)), 2000, 1000);
  EXPECT_EQ(seen.Size(), kMaxFutureRows);  // future rows are bounded
  // A row stamped exactly now is not a future row, so it is accepted even though the future rows
  // are at their limit.
  EXPECT_TRUE(seen.Add(DigestOf("now"), 1000, 1000));
  auto decoded = SeenRows::Decode(seen.Encode(), 1000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Size(), seen.Size());
  EXPECT_TRUE(decoded->Contains(DigestOf("now")));
  EXPECT_FALSE(SeenRows::Decode(std::string(23, 'x'), 1000).has_value());
  // The cutoff of 1001 drops the row stamped 1000 and keeps those stamped 2000.
  seen.Prune(1001, 1000);
  EXPECT_FALSE(seen.Contains(DigestOf("now")));
  EXPECT_EQ(seen.Size(), kMaxFutureRows);
}

TEST(PollSupportTest, LagAndLookbackSettings) {
  struct Case {
    std::string lag, lookback, error;
    Duration want_lag{0}, want_lookback{0};
  } cases[] = {
      {"", "", "", minutes(10), hours(2)},
      {"1m", "30m", "", minutes(1), minutes(30)},
      {"5m", "5m", "", minutes(5), minutes(5)},
      {"ten", "", "m365 collector: invalid lag \"ten\": time: invalid duration \"ten\""},
      {"-1m", "", "m365 collector: lag must not be negative"},
      {"20m", "10m", "m365 collector: lookback 10m0s is shorter than lag 20m0s"},
      {"", "241h", "m365 collector: lookback 241h0m0s is longer than the service's limit of 240h0m0s"},
  };
  for (const Case& c : cases) {
    collector::Settings s;
    // Unset values are left out of the settings altogether, so the defaults are what gets tested.
    if (!c.lag.empty()) s["lag"] = c.lag;
    if (!c.lookback.empty()) s["lookback"] = c.lookback;
    auto got = windowSettings("m365", s, minutes(10), hours(240));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.lag << " " << c.lookback << ": " << got.error().Message();
      EXPECT_EQ(got->lag, c.want_lag);
      EXPECT_EQ(got->lookback, c.want_lookback);
    } else {
      ASSERT_FALSE(got.has_value()) << c.lag << " " << c.lookback;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(PollSupportTest, OriginsAndAddresses) {
  EXPECT_EQ(originOf("https://Graph.Example:8443/v1.0/x?y"), "https://graph.example:8443");
  EXPECT_EQ(originOf("https://graph.example"), "https://graph.example");
  EXPECT_EQ(originOf("/relative"), "");
  // Text before the @ is user info, so the first address really points at evil.example and must
  // not compare equal to the second.
  EXPECT_NE(originOf("https://graph.example@evil.example/"), originOf("https://graph.example/"));
  EXPECT_TRUE(isHTTPSURL("https://login.example"));
  EXPECT_FALSE(isHTTPSURL("http://login.example"));
  EXPECT_FALSE(isHTTPSURL("https:///path"));
  EXPECT_FALSE(isHTTPSURL("https://a b"));
  // The limit applies to the kept text, so a cut string is 203 characters long with its dots.
  EXPECT_EQ(truncate(std::string(201, 'x')), std::string(200, 'x') + "...");
  EXPECT_EQ(truncate("  short "), "  short ");
}

}  // namespace
}  // namespace talvo::cloud
