// Reading the expiry instant of an action: an RFC 3339 date-time such as
// 2030-01-01T08:00:00Z, 2030-01-01T10:00:00.5+02:00.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "actionsign/error.h"

namespace talvo::actionsign {

// An instant as whole seconds since the Unix epoch plus nanoseconds.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999999999

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Accepts: a four-digit year, "-", two-digit month, "-", two-digit day, "T",
// a one- or two-digit hour, ":", two-digit minute, ":", two-digit second, an
// optional fraction introduced by "." or "," with one or more digits (digits
// beyond nanoseconds are dropped), then "Z" or "+hh:mm" / "-hh:mm". Fields
// are range-checked (the day against its month). The error reads
// `parsing time "<text>" ...` and says what did not parse.
std::expected<Instant, Error> parseRFC3339(std::string_view text);

}  // namespace talvo::actionsign
