// Durations: signed 64-bit nanosecond counts, written as in the configuration
// file ("5s", "1m30s", "500ms", "1h0m0s", "250µs", "1.5s", "0s", "-2s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvo {

using Duration = std::chrono::nanoseconds;

// Parses one or more decimal numbers (fractions allowed), each followed by a
// unit: ns, us, µs (U+00B5 or U+03BC), ms, s, m, h; an optional leading sign.
// "0" alone is accepted (zero); any other bare number is an error.
// Errors read `time: invalid duration "<text>"` (or `time: missing unit in
// duration "<text>"`, `time: unknown unit "<u>" in duration "<text>"`).
Result<Duration> ParseDuration(std::string_view text);

// Formats like Go's time.Duration.String(): "1h0m0s", "1m30s", "1.5s",
// "500ms", "250µs", "10ns", "0s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace talvo
