/*
 * Converts between nanosecond instants and calendar text. For printing, ToCivil shifts an instant
 * by its zone offset and splits it into fields, which the formatters put together with FormatBase
 * and FormatZone. Parsing runs the other way: ParseRFC3339 reads fields at fixed positions and
 * CivilInstant checks them and takes the offset off again. FromUnix and CivilInstant share one
 * range in whole seconds, which the first clamps to and the second refuses to leave.
 */
#include "core/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace talvo {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(const Time& t) {
  SysNanos local = t.instant + seconds(t.offset_seconds);
  // Rounding down, not toward zero, keeps the time since midnight non-negative before 1970: -1 ns
  // in UTC falls on 1969-12-31, at 23:59:59.999999999.
  auto day_point = floor<days>(local);
  std::chrono::year_month_day ymd{day_point};
  auto since_midnight = local - day_point;
  int64_t secs = floor<seconds>(since_midnight).count();
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanos = (since_midnight - seconds(secs)).count();
  return c;
}

std::string FormatZone(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -19800
  // gives 5 and 30, printed "-05:30".
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::string FormatBase(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Reads exactly n decimal digits, with no sign or space allowed. On failure *out is left
// untouched. Callers ask for at most four digits, so the int cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

int64_t Time::UnixSeconds() const {
  return floor<seconds>(instant).time_since_epoch().count();
}

Time InLocal(SysNanos instant) {
  time_t secs = static_cast<time_t>(floor<seconds>(instant).time_since_epoch().count());
  struct tm tm_local {};
  // The offset is the one in force at this instant, not now, so a summer instant gets the summer
  // offset even in winter.
  localtime_r(&secs, &tm_local);
  return Time{instant, static_cast<int32_t>(tm_local.tm_gmtoff)};
}

Time Now() {
  return InLocal(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

Time NowUTC() {
  return Time{std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0};
}

namespace {

// The whole seconds a SysNanos can hold, leaving two days of room so that a
// fraction and a zone offset can still be added to any accepted instant.
constexpr int64_t kMinUnixSeconds = std::numeric_limits<int64_t>::min() / 1000000000 + 172800;
constexpr int64_t kMaxUnixSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 172800;

}  // namespace

Time FromUnix(int64_t secs, int64_t nanos) {
  // Clamping has to precede the conversion to nanoseconds, which would overflow for large seconds.
  secs = std::clamp(secs, kMinUnixSeconds, kMaxUnixSeconds);
  // A negative fraction is allowed and counts backwards: 5 s and -1 ns give 4.999999999 s.
  nanos = std::clamp<int64_t>(nanos, -999999999, 999999999);
  return Time{SysNanos(seconds(secs) + nanoseconds(nanos)), 0};
}

std::optional<SysNanos> CivilInstant(int year, int month, int day, int hour, int minute,
                                     int second, int64_t nanos, int32_t offset_seconds) {
  // Checked before the casts below, because the chrono month and day types hold only small values
  // and could turn 257 into a valid month.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 30 February. Second 60 is refused too, so leap
  // seconds are not accepted.
  if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || nanos < 0 || nanos > 999999999) {
    return std::nullopt;
  }
  // Whole seconds first: they hold any four-digit year without overflow.
  int64_t unix = std::chrono::sys_seconds(std::chrono::sys_days(ymd)).time_since_epoch().count() +
                 hour * 3600 + minute * 60 + second - offset_seconds;
  // The offset is already subtracted here: 12:00 at +7200 is tested as 10:00 UTC. The test must
  // stay ahead of the nanosecond conversion, which could overflow.
  if (unix < kMinUnixSeconds || unix > kMaxUnixSeconds) return std::nullopt;
  return SysNanos(seconds(unix) + nanoseconds(nanos));
}

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = ToCivil(t);
  std::string out = FormatBase(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 becomes "050000000", then "05"
    // after trimming.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += FormatZone(t.offset_seconds);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  return FormatBase(ToCivil(t)) + FormatZone(t.offset_seconds);
}

std::string FormatRFC3339Millis(const Time& t) {
  Civil c = ToCivil(t);
  // The division cuts off instead of rounding, so 999999999 ns prints as .999 and never carries
  // into the next second.
  return fmt::format("{}.{:03}{}", FormatBase(c), c.nanos / 1000000, FormatZone(t.offset_seconds));
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", text)); };
  int year, month, day, hour, minute, second;
  // The size test must come before the single-character reads, which go up to index 16 unchecked.
  // Digits checks its own bounds.
  if (!Digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is an error, not dropped precision.
      if (pos - start >= 9) return bad();
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // The zone is mandatory: a text that ends after the seconds or the fraction fails.
  if (pos >= text.size()) return bad();
  int32_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  auto instant = CivilInstant(year, month, day, hour, minute, second, nanos, offset);
  if (!instant) return bad();
  return Time{*instant, offset};
}

}  // namespace talvo
