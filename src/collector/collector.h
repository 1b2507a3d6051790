// The Collector contract, the collector settings map and UnknownTypeError.
//
// A collector watches one source (a log file, a webhook endpoint, a cloud
// API) and turns what it sees into RawEvent records sent into a channel that
// its caller owns. Collectors are built by the registry (registry/registry.h) from a
// type name and a settings map.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/raw_event.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"

namespace talvo::collector {

// Collector settings: text keys to text values, built by the caller for one
// collector. Keys: "log_path", "start_from_end", "state_dir", "listen_addr",
// "providers", "webhook_secret_<provider>", "tenant_id", "client_id",
// "client_secret", "poll_interval", "lag", "lookback", "service_account_path",
// "delegated_admin", "plesk_api_url", "plesk_secret_key", "login_url",
// "graph_url", "reports_url", "extra_ca_file" (PEM file of extra trusted
// certificates for the cloud collectors' and the webhook collector's HTTPS
// clients), "sns_topic_arns", "signature_max_age", "sns_connect_to".
using Settings = std::map<std::string, std::string, std::less<>>;

// The value of `key`; a key that was not set reads as "".
std::string_view Setting(const Settings& settings, std::string_view key);

class Collector {
 public:
  virtual ~Collector() = default;

  // The type name under which the registry knows this collector.
  virtual std::string Name() const = 0;

  // Runs the collector until `ctx` ends or it cannot go on:
  //   - blocks for as long as the collector runs (callers give it a thread);
  //   - sends each event with a blocking Send abandoned when `ctx` ends, and
  //     never closes `out` (the caller's channel, shared by all collectors);
  //   - on cancellation a log collector returns the context's error, webhook
  //     and cloud collectors return success: callers tell a requested stop
  //     from a failure by looking at `ctx`;
  //   - may be called again after it returned; a log collector then starts
  //     afresh, only the tailer's state file carries over.
  virtual Status Start(const Context& ctx, Channel<RawEvent>& out) = 0;
};

// The registry does not know the requested type name.
// Message: "unknown collector type: " followed by the name.
struct UnknownTypeError {
  std::string Type;

  // The error value carrying this failure (recognisable with
  // AsUnknownTypeError, also when wrapped).
  Error ToError() const;
};

// Identity shared by every UnknownTypeError value.
inline const Error kErrUnknownCollectorType = Error::Sentinel("unknown collector type");

// The UnknownTypeError inside `err`'s chain, if there is one.
std::optional<UnknownTypeError> AsUnknownTypeError(const Error& err);

}  // namespace talvo::collector
