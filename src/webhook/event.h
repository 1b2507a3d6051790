// Pieces shared by the provider normalisers: a fresh event with its origin
// and source identity, and event times from Unix seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::webhook {

// An event with Metadata "collector" = "webhook", "provider" = `provider`,
// "type" = `type`, the given SourceKey and an empty EventID (derived from
// the SourceKey later).
collector::RawEvent NewWebhookEvent(std::string_view provider, std::string_view type, std::string source_key);

// The instant `seconds` after 1970 held in the host's local zone; 0 gives
// the time of receipt (now). Seconds outside the range an event time holds
// (about 1678 to 2261) are an error naming `path`.
Result<Time> EventTimeFromUnix(int64_t seconds, std::string_view path);

}  // namespace talvo::webhook
