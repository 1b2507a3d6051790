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
  w.Delivered(FromUnix(1500), "a");
  w.Delivered(FromUnix(1400), "b");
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
  w.Delivered(FromUnix(1290), "a");
  w.Finish(first, "page-6");
  EXPECT_EQ(w.Watermark(), FromUnix(1000));
  Window resumed = w.Next(FromUnix(1900));
  EXPECT_EQ(resumed.page, "page-6");
  EXPECT_EQ(resumed.end, FromUnix(1300));
  auto before = w.LatestDelivered();
  w.Delivered(FromUnix(1299), "cut-short");
  w.Abandon(before);
  w.Finish(resumed, std::nullopt);
  EXPECT_EQ(w.Watermark(), FromUnix(1290));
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
