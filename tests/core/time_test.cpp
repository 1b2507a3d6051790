/*
 * Pins down how a Time is written and read as RFC 3339 text. A Time pairs an instant, counted in
 * nanoseconds, with an offset in seconds that changes only how the instant is shown. Parsing
 * refuses a date outside the range of the instant, whereas FromUnix moves it to the nearer end.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(TimeTest, FormatsWithTrimmedFractionAndOffset) {
  Time t = FromUnix(1136214245, 0);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2006-01-02T15:04:05.000Z");

  // The fraction loses its trailing zeros in the Nano form, keeps three digits in the Millis form
  // and is dropped by the plain one.
  t = FromUnix(1136214245, 120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "2006-01-02T15:04:05.120Z");

  t = FromUnix(1136214245, 1);
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05.000000001Z");

  // Only the offset changes, so the same instant reads seven hours earlier: 15:04:05 becomes
  // 08:04:05.
  t.offset_seconds = -7 * 3600;
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T08:04:05.000000001-07:00");
  t.offset_seconds = 5 * 3600 + 30 * 60;
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T20:34:05+05:30");
}

TEST(TimeTest, FormatsBeforeEpoch) {
  // One second before the epoch plus half a second is -0.5 s, which lies in the last second of
  // 1969; rounding towards zero would show 1970.
  Time t = FromUnix(-1, 500000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.5Z");
}

TEST(TimeTest, ParsesFractionsAndZones) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
    int32_t offset;
    const char* reformatted;
  };
  // unix_nanos is counted in UTC: 08:04:05 at -25200 seconds is 15:04:05Z. A lower-case z, a comma
  // and +00:00 are accepted but written back as Z, a dot and Z.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245000000000, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05z", 1136214245000000000, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", 1136214245500000000, 0, "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05,25Z", 1136214245250000000, 0, "2006-01-02T15:04:05.25Z"},
      {"2006-01-02T15:04:05.123456789+00:00", 1136214245123456789, 0,
       "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T08:04:05-07:00", 1136214245000000000, -25200, "2006-01-02T08:04:05-07:00"},
      {"2006-01-02T20:34:05.100+05:30", 1136214245100000000, 19800,
       "2006-01-02T20:34:05.1+05:30"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->UnixNanos(), c.unix_nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.reformatted);
  }
}

TEST(TimeTest, RejectsMalformed) {
  for (const char* text : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-01-02 15:04:05Z",
                           "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z", "2006-01-02T24:00:00Z",
                           "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05.1234567890Z",
                           "2006-01-02T15:04:05+0700", "2006-01-02T15:04:05+07:00x",
                           "2006-01-02T15:04:05Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

// An instant counts nanoseconds in 64 bits: years a log line may name but
// that lie outside that range are rejected, not wrapped around.
TEST(TimeTest, RejectsYearsOutsideTheInstantRange) {
  for (const char* text : {"0000-01-01T00:00:00Z", "1551-03-01T10:00:00Z", "1677-01-01T00:00:00Z",
                           "2263-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
  // The range applies to the UTC instant: this one is 1699-12-31T00:01:00Z and the late one below
  // is 2262-01-01T23:58:59Z. Both fit, as 64 bits reach from September 1677 to April 2262.
  auto early = ParseRFC3339("1700-01-01T00:00:00+23:59");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(FormatRFC3339(*early), "1700-01-01T00:00:00+23:59");
  auto late = ParseRFC3339("2261-12-31T23:59:59-23:59");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(FormatRFC3339(*late), "2261-12-31T23:59:59-23:59");
}

TEST(TimeTest, FromUnixClampsToTheInstantRange) {
  // In nanoseconds this is about 2.5e20, beyond the 9.2e18 that fits. 9000000000 seconds still
  // fit, so the clamped instant must be the later one.
  Time far = FromUnix(253402300799);  // 9999-12-31T23:59:59Z
  EXPECT_GT(far.instant, FromUnix(9000000000).instant);
  EXPECT_EQ(FormatRFC3339(far).substr(0, 4), "2262");
  Time before = FromUnix(-62135596800);  // 0001-01-01T00:00:00Z
  EXPECT_EQ(FormatRFC3339(before).substr(0, 4), "1677");
}

TEST(TimeTest, NowCarriesLocalOffset) {
  Time a = NowUTC();
  Time b = Now();
  EXPECT_EQ(a.offset_seconds, 0);
  EXPECT_GE(b.instant, a.instant);
  // A zone's offset can change with the date, so InLocal is asked about the moment just read.
  EXPECT_EQ(InLocal(a.instant).offset_seconds, b.offset_seconds);
}

}  // namespace
}  // namespace talvo
