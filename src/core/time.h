// Wall-clock instants that keep the zone offset they were read or made with,
// and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvo {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysNanos instant{};          // the instant (UTC based)
  int32_t offset_seconds = 0;  // zone offset east of UTC, used when printing

  bool IsZero() const { return instant.time_since_epoch().count() == 0; }
  int64_t UnixSeconds() const;
  int64_t UnixNanos() const { return instant.time_since_epoch().count(); }
  Time UTC() const { return Time{instant, 0}; }
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// The current time with the local zone's offset (TZ / /etc/localtime).
Time Now();
// The current time in UTC.
Time NowUTC();
// `t` shifted into the local zone (same instant, local offset).
Time InLocal(SysNanos instant);
// An instant from Unix seconds (+ nanoseconds), printed in UTC. Seconds
// outside the range an instant holds (about 1678 to 2261) are clamped to its
// ends.
Time FromUnix(int64_t seconds, int64_t nanos = 0);

// The instant of a civil date and time read at a zone offset (seconds east of
// UTC). nullopt when the date or time of day is not a real one, or when the
// instant lies outside the range a SysNanos holds (about 1678 to 2261).
std::optional<SysNanos> CivilInstant(int year, int month, int day, int hour, int minute,
                                     int second, int64_t nanos = 0, int32_t offset_seconds = 0);

// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros trimmed
// (none when zero), "Z" for offset 0, else "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00" (whole seconds).
std::string FormatRFC3339(const Time& t);
// Milliseconds always present: "2006-01-02T15:04:05.000Z07:00" (log records).
std::string FormatRFC3339Millis(const Time& t);

// Parses RFC 3339 with an optional fraction introduced by "." or "," (1 to 9
// digits) and "Z"/"z" or "+hh:mm"/"-hh:mm". The result keeps the offset.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace talvo
