// Sending one request with retries, jittered back-off, "Retry-After" and the
// shared circuit breaker.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apiclient/client.h"
#include "core/log.h"

namespace talvo::apiclient {

Duration Client::RetryAfterWait(const http::Response& resp, Duration current) {
  int64_t seconds = 0;
  auto header = resp.Header("Retry-After");
  // A negative count is as unreadable as a date: the header counts as absent
  // (a zero wait would send the remaining attempts back to back).
  if (!header || !parseRetryAfterSeconds(*header, seconds) || seconds < 0) {
    return nextBackoff(current, maxBackoff_, random_);
  }
  // Zero means "now"; a count beyond the maximum (even one too large to
  // convert to nanoseconds) means the maximum.
  if (seconds == 0) return Duration::zero();
  const int64_t max_seconds = std::chrono::ceil<std::chrono::seconds>(maxBackoff_).count();
  if (seconds >= max_seconds) return maxBackoff_;
  return std::min<Duration>(std::chrono::seconds(seconds), maxBackoff_);
}

talvo::Result<http::Response> Client::doWithRetry(const Context& ctx, const http::Request& req) {
  if (breaker_.circuitOpen()) {
    return std::unexpected(Error(
        fmt::format("circuit breaker open, skipping request: {} {}", req.method, req.url),
        kErrCircuitOpen));
  }
  Duration delay = initialBackoff_;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1 && !wait_(ctx, delay)) return Fail(ctx.Err().value_or(kErrCanceled));

    auto resp = httpClient_->Do(ctx, req);
    if (!resp) {
      breaker_.recordFailure();
      log::Warn("request failed", {{"attempt", attempt}, {"error", resp.error()}, {"url", req.url}});
      delay = nextBackoff(delay, maxBackoff_, random_);
      continue;
    }
    if (resp->status == 429) {
      // Rate limiting counts neither as a success nor as a failure.
      delay = RetryAfterWait(*resp, delay);
      log::Warn("rate limited", {{"attempt", attempt}, {"retry_after", delay}});
      continue;
    }
    if (resp->status >= 500) {
      breaker_.recordFailure();
      std::string_view body = resp->body;
      log::Warn("server error", {{"attempt", attempt},
                                 {"status", resp->status},
                                 {"body", body.substr(0, kMaxErrorBody)}});
      delay = nextBackoff(delay, maxBackoff_, random_);
      continue;
    }
    if (resp->status >= 300 && resp->status < 400) {
      // The HTTP client follows the redirects it may; one left over (too
      // many, to another origin over plain http, without a Location) means
      // the service cannot be reached where it is configured.
      breaker_.recordFailure();
      return Failf("unexpected redirect status {}: {} {}", resp->status, req.method, req.url);
    }
    breaker_.recordSuccess();
    return std::move(*resp);
  }
  return Failf("request failed after {} attempts: {} {}", kMaxAttempts, req.method, req.url);
}

}  // namespace talvo::apiclient
