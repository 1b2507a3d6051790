#include "cloud/poll_window.h"

#include <gtest/gtest.h>

#include "cloud/poll_support.h"

namespace talvo::cloud {
namespace {

TEST(PollWindowTest, WatermarkMoves) {
  PollWindow w(FromUnix(1000));
  Window first = w.Next(FromUnix(1300));
  EXPECT_EQ(first.start, FromUnix(1000));
  w.Finish(first, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1270));  // nothing delivered: end minus 30 s

  Window second = w.Next(FromUnix(1600));
  w.Delivered(FromUnix(1500), "a", second.end);
  w.Delivered(FromUnix(1400), "b", second.end);
  w.Finish(second, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1500));
  EXPECT_TRUE(w.AlreadyDelivered(FromUnix(1500), "a"));
  EXPECT_FALSE(w.AlreadyDelivered(FromUnix(1500), "c"));

  // An end not later than the watermark leaves it.
  Window third = w.Next(FromUnix(1490));
  w.Finish(third, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1500));
}

TEST(PollWindowTest, AnOpenWindowIsResumedAndAbandonedRowsDoNotCount) {
  PollWindow w(FromUnix(1000));
  Window first = w.Next(FromUnix(1300));
  w.Delivered(FromUnix(1290), "a", first.end);
  w.Finish(first, "page-6");
  EXPECT_EQ(w.Watermark(), FromUnix(1000));
  Window resumed = w.Next(FromUnix(1900));
  EXPECT_EQ(resumed.page, "page-6");
  EXPECT_EQ(resumed.end, FromUnix(1300));
  auto before = w.LatestDelivered();
  w.Delivered(FromUnix(1299), "cut-short", resumed.end);
  w.Abandon(before);
  w.Finish(resumed, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1290));
}

TEST(PollWindowTest, RowsAfterTheWindowsEndDoNotMoveItPastThatEnd) {
  PollWindow w(FromUnix(1000));
  Window first = w.Next(FromUnix(1300));
  w.Delivered(FromUnix(1301), "skewed", first.end);          // the service's clock a second ahead
  w.Delivered(FromUnix(4102444800), "year-2100", first.end);
  w.Delivered(FromUnix(1200), "a", first.end);
  w.Finish(first, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1300));
  // Both are remembered while the watermark has not passed them, also after
  // rows of the next window have been recorded.
  Window second = w.Next(FromUnix(1600));
  w.Delivered(FromUnix(1500), "b", second.end);
  EXPECT_TRUE(w.AlreadyDelivered(FromUnix(1301), "skewed"));
  EXPECT_TRUE(w.AlreadyDelivered(FromUnix(4102444800), "year-2100"));
  w.Finish(second, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1500));
  EXPECT_FALSE(w.AlreadyDelivered(FromUnix(1301), "skewed"));  // passed: not asked for again
  EXPECT_TRUE(w.AlreadyDelivered(FromUnix(4102444800), "year-2100"));
}

TEST(PollWindowTest, LongWindowsAreCutToTheSpanAndCatchUp) {
  PollWindow w(FromUnix(0));
  Window first = w.Next(FromUnix(1000), std::chrono::seconds(400));
  EXPECT_EQ(first.end, FromUnix(400));
  EXPECT_TRUE(first.catch_up);
  w.Delivered(FromUnix(10), "old", first.end);
  w.Finish(first, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(370));  // not 10: every catch-up window makes progress
  Window last = w.Next(FromUnix(700), std::chrono::seconds(400));
  EXPECT_EQ(last.end, FromUnix(700));
  EXPECT_FALSE(last.catch_up);
}

TEST(PollSupportTest, OriginsAndAddresses) {
  EXPECT_EQ(originOf("https://Graph.Example:8443/v1.0/x?y"), "https://graph.example:8443");
  EXPECT_EQ(originOf("https://graph.example"), "https://graph.example");
  EXPECT_EQ(originOf("/relative"), "");
  EXPECT_NE(originOf("https://graph.example@evil.example/"), originOf("https://graph.example/"));
  EXPECT_TRUE(isHTTPSURL("https://login.example"));
  EXPECT_FALSE(isHTTPSURL("http://login.example"));
  EXPECT_FALSE(isHTTPSURL("https:///path"));
  EXPECT_FALSE(isHTTPSURL("https://a b"));
  EXPECT_EQ(truncate(std::string(201, 'x')), std::string(200, 'x') + "...");
  EXPECT_EQ(truncate("  short "), "  short ");
}

}  // namespace
}  // namespace talvo::cloud
