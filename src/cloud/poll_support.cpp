/*
 * Holds what the cloud pollers have in common: checking settings, judging addresses, timing polls
 * and reporting results. An empty setting takes its default and a bad one becomes an error naming
 * the collector, while a poll interval that is too short is raised with a warning. runPollSchedule
 * runs the polls on its caller's thread by the steady clock, whereas retryAfterDelay compares
 * dates with the wall-clock time it is given. logDelivery feeds the counters that m365Metrics and
 * gworkspaceMetrics register on first use.
 */
#include "cloud/poll_support.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <prometheus/registry.h>

#include "core/log.h"
#include "core/quote.h"
#include "metrics/metrics.h"

namespace talvo::cloud {

Result<Duration> pollIntervalSetting(std::string_view type, std::string_view text) {
  if (text.empty()) return kDefaultPollInterval;
  auto interval = ParseDuration(text);
  if (!interval) {
    return std::unexpected(
        Error(fmt::format("{} collector: invalid poll_interval {}: {}", type, Quote(text), interval.error().Message()),
              interval.error()));
  }
  // Too short is not an error: "30s" is raised to 2 minutes and the collector still starts.
  if (*interval < kMinPollInterval) {
    log::Warn(fmt::format("{} poll_interval below minimum 2m, using 2m", type));
    return kMinPollInterval;
  }
  return *interval;
}

bool isHTTPSURL(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  // Taking the bytes as unsigned keeps those from 0x80 up from comparing as negative and counting
  // as control characters.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return false;
  std::string_view rest = url.substr(8);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

Result<std::string> baseURLSetting(std::string_view type, const collector::Settings& settings,
                                   std::string_view key, std::string_view fallback) {
  std::string_view value = collector::Setting(settings, key);
  if (value.empty()) return std::string(fallback);
  // A query or fragment is refused although isHTTPSURL allows it: a path appended to such a base
  // would become part of the query or fragment.
  if (!isHTTPSURL(value) || value.find_first_of("?#") != std::string_view::npos) {
    return Failf("{} collector: {} must be an https address", type, key);
  }
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

std::string originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string origin(url.substr(0, end == std::string_view::npos ? url.size() : end));
  // Nothing follows "://", so there is no host.
  if (origin.size() == sep + 3) return "";
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// The limit counts bytes, not characters; a cut text is 203 bytes long with its dots.
std::string truncate(std::string_view body) {
  if (body.size() <= 200) return std::string(body);
  return std::string(body.substr(0, 200)) + "...";
}

Duration retryAfterDelay(std::optional<std::string_view> header, Time now) {
  if (!header) return kDefaultRetryAfter;
  std::string text(*header);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  if (text.empty()) return kDefaultRetryAfter;
  // Only digits and points count as seconds. A sign or an exponent, as in "-5" or "1e3", leads to
  // the date branch, fails there and yields the default.
  if (std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // strtod stops early on text such as "1.2.3", which then counts as unreadable.
    if (end != text.c_str() + text.size() || !std::isfinite(seconds)) return kDefaultRetryAfter;
    // Capped while still a double, because a huge value would not fit the integer cast below.
    if (seconds >= std::chrono::duration<double>(kMaxRetryAfter).count()) return kMaxRetryAfter;
    // Rounding up keeps the wait from being shorter than asked: 0.0001 seconds becomes 1 ms, not
    // 0.
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
  }
  // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return kDefaultRetryAfter;
  // timegm takes the fields as UTC, which "GMT" calls for; mktime would apply the local zone.
  Time at = FromUnix(timegm(&tm));
  if (at.instant <= now.instant) return Duration::zero();
  return std::min<Duration>(at.instant - now.instant, kMaxRetryAfter);
}

Result<WindowSettings> windowSettings(std::string_view type, const collector::Settings& settings,
                                      Duration default_lag, Duration max_lookback) {
  WindowSettings w{.lag = default_lag, .lookback = kDefaultLookback};
  // Both settings are parsed before any comparison, as the checks below relate one to the other.
  for (auto [key, field] : {std::pair{"lag", &w.lag}, std::pair{"lookback", &w.lookback}}) {
    std::string_view text = collector::Setting(settings, key);
    if (text.empty()) continue;
    auto d = ParseDuration(text);
    if (!d) {
      return std::unexpected(Error(
          fmt::format("{} collector: invalid {} {}: {}", type, key, Quote(text), d.error().Message()), d.error()));
    }
    *field = *d;
  }
  if (w.lag < Duration::zero()) return Failf("{} collector: lag must not be negative", type);
  // Defaults are held to this as well: a lag of 3h with no lookback set fails against the default
  // of 2h. Equal values pass.
  if (w.lookback < w.lag) {
    return Failf("{} collector: lookback {} is shorter than lag {}", type, FormatDuration(w.lookback),
                 FormatDuration(w.lag));
  }
  if (w.lookback > max_lookback) {
    return Failf("{} collector: lookback {} is longer than the service's limit of {}", type,
                 FormatDuration(w.lookback), FormatDuration(max_lookback));
  }
  return w;
}

// `interval` must be above zero, since the missed ticks are found by dividing by it. The first
// poll runs without a look at `ctx`, and an end of `ctx` during a poll takes effect once that poll
// returns.
void runPollSchedule(const Context& ctx, Duration interval, const std::function<bool()>& poll,
                     Duration catch_up_pause) {
  // Set before the first poll, so its running time does not shift the later ticks.
  auto next = std::chrono::steady_clock::now() + interval;
  bool behind = poll();
  for (;;) {
    auto wake = next;
    if (behind) wake = std::min(wake, std::chrono::steady_clock::now() + catch_up_pause);
    if (!ctx.WaitUntil(wake)) return;
    behind = poll();
    auto now = std::chrono::steady_clock::now();
    // A catch-up poll that ends before the tick leaves the tick where it is.
    if (now >= next) next += interval;
    // Ticks missed during a long poll collapse into the one pending now.
    if (next + interval <= now) {
      // With a 5 minute interval, a poll started at minute 5 and ending at 17 first moves `next`
      // to 10; one missed interval then moves it to 15. That tick is already due, so one poll
      // follows at once and the next is at 20.
      auto missed = (now - next) / interval;
      next += missed * interval;
    }
  }
}

// The caller must set `latest_future` when `future` is above zero, and `first_missed` when
// `missed` is. Rows dated ahead are only logged; missed and sent ones are counted too.
void logDelivery(std::string_view type, PollerMetrics& metrics, const Delivery& delivery, const Window& window) {
  if (delivery.future > 0) {
    log::Warn(fmt::format("{} rows dated after the poll's clock", type),
              {{"rows", delivery.future},
               {"latest", FormatRFC3339(*delivery.latest_future)},
               {"window_end", FormatRFC3339(window.end)}});
  }
  if (delivery.missed > 0) {
    metrics.late_missed.Increment(static_cast<double>(delivery.missed));
    log::Warn(fmt::format("{} rows listed later than the lookback, not delivered", type),
              {{"reason", "late_row_missed"},
               {"rows", delivery.missed},
               {"oldest", FormatRFC3339(*delivery.first_missed)}});
  }
  if (delivery.sent > 0) {
    metrics.emitted.Increment(static_cast<double>(delivery.sent));
    log::Debug(fmt::format("{} poll complete", type), {{"events", delivery.sent},
                                                       {"start", FormatRFC3339(window.start.UTC())},
                                                       {"end", FormatRFC3339(window.end.UTC())}});
  }
}

namespace {

PollerMetrics NewPollerMetrics(const std::string& type, const std::string& polls_help,
                               const std::string& emitted_help) {
  prometheus::Registry& registry = *metrics::DefaultRegistry();
  std::string prefix = std::string(metrics::kNamespace) + "_" + type;
  auto& polls = prometheus::BuildCounter().Name(prefix + "_polls_total").Help(polls_help).Register(registry);
  auto& emitted =
      prometheus::BuildCounter().Name(prefix + "_events_emitted_total").Help(emitted_help).Register(registry);
  auto& skipped = prometheus::BuildCounter()
                      .Name(prefix + "_rows_skipped_total")
                      .Help("Rows read and not delivered, by reason")
                      .Register(registry);
  // The two counters with fixed labels are created here, so they are exported as 0 before anything
  // happens. `polls` stays a family because CountPoll supplies the status label.
  return PollerMetrics{.polls = polls, .emitted = emitted.Add({}),
                       .late_missed = skipped.Add({{"reason", "late_row_missed"}})};
}

}  // namespace

// The local static registers the metrics once, even when first calls come from several threads.
PollerMetrics& m365Metrics() {
  static PollerMetrics m = NewPollerMetrics("m365", "Total M365 API poll attempts",
                                            "Total events emitted from M365 collector");
  return m;
}

// Has its own static, so these series appear only once this function has been called.
PollerMetrics& gworkspaceMetrics() {
  static PollerMetrics m = NewPollerMetrics("gworkspace", "Total Google Workspace API poll attempts",
                                            "Total events emitted from Google Workspace collector");
  return m;
}

}  // namespace talvo::cloud
