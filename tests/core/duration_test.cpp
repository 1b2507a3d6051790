/*
 * Checks the conversion between durations and their text form in both directions. Tables pair each
 * text with an exact nanosecond count or an exact error message, and a last test feeds formatted
 * values back through the parser. The formatter's output is one normal form, while the parser also
 * takes looser spellings such as ".5s" or "+2s".
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace talvo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(ParseDurationTest, AcceptsEveryForm) {
  // The last two rows are the limits of a signed 64-bit nanosecond count. The negative limit is
  // one larger in magnitude (ending in 808, not 807), so its magnitude does not fit the signed
  // type and cannot be parsed as a positive value and then negated.
  const ParseCase cases[] = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"5s", seconds(5)},
      {"2m", minutes(2)},
      {"1h30m", hours(1) + minutes(30)},
      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)},
      {"250us", microseconds(250)},
      {"250\xC2\xB5s", microseconds(250)},  // U+00B5 micro sign
      {"250\xCE\xBCs", microseconds(250)},  // U+03BC Greek mu
      {"10ns", nanoseconds(10)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.5h", minutes(90)},
      {"0.000000001s", nanoseconds(1)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {"-1m30s", -seconds(90)},
      {"1h0m0s", hours(1)},
      {"2562047h47m16.854775807s", Duration{INT64_MAX}},
      {"-2562047h47m16.854775808s", Duration{INT64_MIN}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDurationTest, RejectsWithGoStyleMessages) {
  // Messages quote the whole input, and unit errors also quote the unit as read. In "1s-2s" the
  // unit runs on to the next digit, giving "s-", since a sign is accepted just at the front.
  // Values too large for 64 bits are reported as invalid, not wrapped: the 808 row is one
  // nanosecond past the positive limit.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"-5", "time: missing unit in duration \"-5\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(FormatDurationTest, PrintsConfigurationForm) {
  // From one second up, smaller units are printed even when zero, as in "1h0m0s". Below that a
  // single unit with a fraction is used, so 1500ns becomes "1.5" microseconds.
  const std::pair<Duration, const char*> cases[] = {
      {Duration{0}, "0s"},
      {seconds(90), "1m30s"},
      {milliseconds(500), "500ms"},
      {hours(1), "1h0m0s"},
      {hours(72), "72h0m0s"},
      {milliseconds(1500), "1.5s"},
      {microseconds(250), "250\xC2\xB5s"},
      {nanoseconds(10), "10ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(123), "123ms"},
      {seconds(-2), "-2s"},
      {-milliseconds(500), "-500ms"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {Duration{INT64_MAX}, "2562047h47m16.854775807s"},
      {Duration{INT64_MIN}, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(FormatDurationTest, RoundTripsThroughParse) {
  // 86400000000123 is 24 hours plus 123ns, so it needs a nine-digit fraction to survive the trip.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{86400000000123},
                    int64_t{-3600000000000}, int64_t{123456789}}) {
    auto back = ParseDuration(FormatDuration(Duration{n}));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace talvo
