// WebhookCollector: the collector type "webhook". It listens for provider
// event posts on "POST /webhook/{provider}" (plain HTTP), checks each
// request's signature where the provider signs them, refuses replays, and
// sends the events into the daemon's event channel.
//
// Answers (error bodies are plain text ending in a line feed):
//   unknown provider name        404 "unknown provider"               status "not_found"
//   signature check failed       401 "signature verification failed"  status "auth_failed" (warn log)
//   signed too long ago/ahead    401 "signature expired"              status "stale" (warn log)
//   request already taken        409 "request already received"       status "replay" (warn log)
//   replay memory full in flight 503 "busy"                           status "busy" (warn log)
//   SNS topic not allowed        403 "topic not allowed"              status "forbidden_topic" (warn log)
//   unsigned SES body refused    401 "signature verification failed"  status "unsigned" (warn log)
//   body rejected                400 "invalid payload"                status "invalid" (warn log)
//   more than 10,000 events      413 "too many events"                status "too_many_events" (warn log)
//   all events delivered         200 {"ok":true}                      status "ok"
//   SNS subscription confirmed   200 {"ok":true}                      status "subscription_confirmed" (info log)
//   SNS confirmation failed      502 "subscription confirmation failed" status "confirm_failed" (warn log)
//   SNS unsubscribe confirmation 200 {"ok":true}                      status "unsubscribe_confirmation" (info log)
//   client gone while waiting    no answer, nothing counted
// Other paths get 404 "404 page not found", other methods 405 with
// "Allow: POST". Bodies are cut at 10 MiB (the rest is ignored). Logs never
// hold a request body.
//
// SES ("/webhook/ses") takes two forms. An SNS envelope (told by its "Type"
// or the x-amz-sns-message-type header) is checked as sns_gate.h says; a
// Notification's "Message" is the SES notification, a confirmation is
// answered by fetching its SubscribeURL. A bare SES body (SNS raw message
// delivery) carries no signature: it is taken only while "sns_topic_arns"
// is not set, and a warning at start says so.
//
// Replay window ("signature_max_age", default 15m, "0" = off): a Mailgun
// timestamp further than that from the receiver's clock is "stale"; a
// Mailgun token, a SendGrid (timestamp, signature) pair or an SNS MessageId
// taken within the window is a "replay". Only requests whose events were all
// delivered are remembered. The memory holds at most kReplayCapacity
// requests (see replay_guard.h for what happens at the bound).
//
// Back-pressure: a request waits while the event channel is full, for as
// long as its client stays connected; the server's slow-client limits do not
// count that time. Events go to the channel in slices of 256 as they are
// made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "collector/collector.h"
#include "core/duration.h"
#include "webhook/metrics.h"
#include "webhook/normalizer.h"
#include "webhook/replay_guard.h"
#include "webhook/sns_gate.h"

namespace talvo::webhook {

// Request bodies longer than this are cut to it.
inline constexpr size_t kMaxWebhookBody = 10 * 1024 * 1024;

// Requests the replay memory holds (some 15 MB at most): a whole window of
// 15 minutes at 110 signed requests a second.
inline constexpr size_t kReplayCapacity = 100'000;

// The replay window when "signature_max_age" is not set.
inline constexpr Duration kDefaultSignatureMaxAge = std::chrono::minutes(15);

// The memory budget of requests in flight ("max_inflight_bytes") when not
// set, and its least value; one client address may hold a quarter of it.
inline constexpr uint64_t kDefaultMaxInflightBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMinInflightBytes = uint64_t{1} << 20;
// Connections one client address may hold ("max_connections_per_address").
inline constexpr unsigned kDefaultMaxConnectionsPerAddress = 64;

class WebhookCollector : public collector::Collector {
 public:
  struct Options {
    // How long a stop waits for requests in flight before cutting them off.
    Duration shutdown_grace = std::chrono::seconds(5);
    // The server's slow-client limits (see http/server.h).
    Duration request_timeout = std::chrono::seconds(30);
    unsigned connection_limit = 1024;
    // Where the metrics go; nullptr = the process-wide registry.
    prometheus::Registry* registry = nullptr;
    // Called with the bound port once the listener is open (tests use ":0").
    std::function<void(uint16_t)> on_listening;
    // Fetches SNS certificates and subscription URLs; nullptr = over HTTPS
    // with the agent's HTTP client (tests put their own).
    std::unique_ptr<SnsFetcher> sns_fetcher;
  };

  // Errors: "webhook collector: listen_addr is required", "webhook
  // collector: at least one provider is required", "webhook collector:
  // unknown provider \"<name>\"", "webhook collector: signature_max_age:
  // ...". Settings: "listen_addr", "providers" (names separated by any run
  // of "," and " "), "webhook_secret_<provider>", "sns_topic_arns" (ARNs
  // separated likewise), "signature_max_age" (a duration; "0" = off),
  // "extra_ca_file" and "sns_connect_to" (curl CONNECT_TO entries separated
  // by ",": test services standing in for SNS) for the SNS fetches.
  static Result<std::unique_ptr<WebhookCollector>> New(const collector::Settings& settings, Options options);

  std::string Name() const override { return "webhook"; }

  // Listens until `ctx` ends; then the listener closes at once, requests in
  // flight get up to Options::shutdown_grace to finish, and those still
  // running are cut off (their clients get no answer) before Start returns,
  // so no request outlives it. A taken address returns "webhook listen: ...".
  Status Start(const Context& ctx, Channel<collector::RawEvent>& out) override;

 private:
  using NormalizerMap = std::map<std::string, std::unique_ptr<WebhookNormalizer>, std::less<>>;
  struct Limits {
    bool allow_unsigned_ses = false;
    uint64_t max_inflight_bytes = kDefaultMaxInflightBytes;
    unsigned max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  };
  WebhookCollector(std::string listen_addr, NormalizerMap providers, Duration max_age,
                   std::unique_ptr<SnsGate> sns, Limits limits, Options options);

  const std::string listenAddr;
  const NormalizerMap providers;
  const Duration maxAge;
  const std::unique_ptr<SnsGate> sns_;  // null when "ses" is not a provider
  const bool allowUnsignedSes_;
  const uint64_t maxInflightBytes_;
  const unsigned maxConnectionsPerAddress_;
  const Options options_;
  WebhookMetrics metrics_;
  ReplayGuard replay_{kReplayCapacity};
};

// The registry's factory for "webhook" (default options). The environment
// variable TALVO_SNS_CONNECT_TO, when set, gives "sns_connect_to".
Result<std::unique_ptr<collector::Collector>> newWebhookFromConfig(const collector::Settings& settings);

}  // namespace talvo::webhook
