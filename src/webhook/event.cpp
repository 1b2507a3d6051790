/*
 * Builds the common start of a webhook event and converts provider timestamps to event times.
 */
#include "webhook/event.h"


namespace talvo::webhook {

// Whole seconds a nanosecond count since 1970 can hold, with a margin.
constexpr int64_t kMaxEventSeconds = INT64_MAX / 1'000'000'000 - 1;

collector::RawEvent NewWebhookEvent(std::string_view provider, std::string_view type, std::string source_key) {
  collector::RawEvent ev;
  ev.SourceKey = std::move(source_key);
  ev.Metadata.Set("collector", "webhook");
  ev.Metadata.Set("provider", provider);
  ev.Metadata.Set("type", type);
  return ev;
}

Result<Time> EventTimeFromUnix(int64_t seconds, std::string_view path) {
  if (seconds == 0) return Now();
  // The limit is 9223372036 - 1 = 9223372035 seconds. It must be tested before FromUnix, as a
  // larger count doesn't fit int64 nanoseconds.
  if (seconds > kMaxEventSeconds || seconds < -kMaxEventSeconds) {
    return Failf("{}: timestamp {} out of range", path, seconds);
  }
  return InLocal(FromUnix(seconds).instant);
}

}  // namespace talvo::webhook
