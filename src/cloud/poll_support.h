// Pieces both cloud pollers share: the poll interval setting, base address
// settings, the same-origin rule for next-page links, body truncation for
// error texts, the poll schedule and the pollers' metrics.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "cloud/poll_window.h"
#include "collector/collector.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

inline constexpr Duration kDefaultPollInterval = std::chrono::minutes(5);
inline constexpr Duration kMinPollInterval = std::chrono::minutes(2);
// Report and activity answers are read up to this many bytes.
inline constexpr size_t kMaxAPIAnswerBytes = 10u << 20;
// Whole-request time limit of a poller's HTTP client.
inline constexpr Duration kAPIRequestTimeout = std::chrono::seconds(60);

// The "poll_interval" setting of collector `type`: 5 minutes when empty, at
// least 2 minutes (a shorter one logs "<type> poll_interval below minimum 2m,
// using 2m"). Error: "<type> collector: invalid poll_interval \"<text>\": <cause>".
Result<Duration> pollIntervalSetting(std::string_view type, std::string_view text);

// The base address setting `key` of collector `type`: `fallback` when empty;
// otherwise it must be an absolute https address with a host. A trailing "/"
// is dropped. Error: "<type> collector: <key> must be an https address".
Result<std::string> baseURLSetting(std::string_view type, const collector::Settings& settings,
                                   std::string_view key, std::string_view fallback);

// True when `url` is https, has a host and holds no white space or control
// characters.
bool isHTTPSURL(std::string_view url);

// "<scheme>://<host[:port]>" of an absolute address, lower-cased; "" when the
// address has no scheme or host.
std::string originOf(std::string_view url);

// The untrimmed body, cut to its first 200 bytes followed by "..." when longer.
std::string truncate(std::string_view body);

// How long to wait after a 429 answer: its "Retry-After" in seconds (a
// fraction allowed, rounded up to the millisecond) or as an HTTP date;
// kDefaultRetryAfter when absent or unreadable; at most kMaxRetryAfter.
inline constexpr Duration kDefaultRetryAfter = std::chrono::seconds(60);
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(1);
Duration retryAfterDelay(std::optional<std::string_view> header, Time now);

// The "lag" and "lookback" settings of collector `type`: `default_lag` and
// kDefaultLookback when empty; lag at least 0, lookback at least the lag and
// at most `max_lookback`. Errors: "<type> collector: invalid lag \"<text>\":
// <cause>", "<type> collector: lag must not be negative", "<type> collector:
// lookback <d> is shorter than lag <d>", "<type> collector: lookback <d> is
// longer than the service's limit of <d>".
inline constexpr Duration kDefaultLookback = std::chrono::hours(2);
Result<WindowSettings> windowSettings(std::string_view type, const collector::Settings& settings,
                                      Duration default_lag, Duration max_lookback);

// Catching up (after downtime, or a window left open at its page limit),
// a poller polls again after this pause instead of a whole interval.
inline constexpr Duration kCatchUpPause = std::chrono::minutes(1);

// Runs `poll` at once and then every `interval` until `ctx` ends; when a poll
// returns true (it is catching up) the next one comes after kCatchUpPause
// if that is sooner. A tick that falls due while a poll runs is kept (at
// most one), not queued up.
void runPollSchedule(const Context& ctx, Duration interval, const std::function<bool()>& poll,
                     Duration catch_up_pause = kCatchUpPause);

struct PollerMetrics {
  prometheus::Family<prometheus::Counter>& polls;  // <type>_polls_total{status}
  prometheus::Counter& emitted;                   // <type>_events_emitted_total
  // <type>_rows_skipped_total{reason="late_row_missed"}: rows listed later
  // than the lookback, not delivered.
  prometheus::Counter& late_missed;

  void CountPoll(std::string_view status) { polls.Add({{"status", std::string(status)}}).Increment(); }
};

// Logs what a cycle of collector `type` delivered ("<type> poll complete"),
// rows dated after the window (warn) and rows listed beyond the lookback
// (warn, counted).
void logDelivery(std::string_view type, PollerMetrics& metrics, const Delivery& delivery, const Window& window);

// The pollers' metrics in the process-wide registry, registered on first use.
PollerMetrics& m365Metrics();
PollerMetrics& gworkspaceMetrics();

}  // namespace talvo::cloud
