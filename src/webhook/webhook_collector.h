// WebhookCollector: the collector type "webhook". It listens for provider
// event posts on "POST /webhook/{provider}" (plain HTTP), checks each
// request's signature where the provider signs them, and sends the events
// into the daemon's event channel.
//
// Answers (error bodies are plain text ending in a line feed):
//   unknown provider name        404 "unknown provider"               status "not_found"
//   signature check failed       401 "signature verification failed"  status "auth_failed" (warn log)
//   body rejected                400 "invalid payload"                status "invalid" (warn log)
//   all events delivered         200 {"ok":true}                      status "ok"
//   client gone while waiting    no answer, nothing counted
// Other paths get 404 "404 page not found", other methods 405 with
// "Allow: POST". Bodies are cut at 10 MiB (the rest is ignored).
//
// Back-pressure: a request waits while the event channel is full, for as
// long as its client stays connected; the server's slow-client limits do not
// count that time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "collector/collector.h"
#include "core/duration.h"
#include "webhook/metrics.h"
#include "webhook/normalizer.h"

namespace talvo::webhook {

// Request bodies longer than this are cut to it.
inline constexpr size_t kMaxWebhookBody = 10 * 1024 * 1024;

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
  };

  // Errors: "webhook collector: listen_addr is required", "webhook
  // collector: at least one provider is required", "webhook collector:
  // unknown provider \"<name>\"". Settings: "listen_addr", "providers" (names
  // separated by any run of "," and " "), "webhook_secret_<provider>".
  static Result<std::unique_ptr<WebhookCollector>> New(const collector::Settings& settings, Options options);

  std::string Name() const override { return "webhook"; }

  // Listens until `ctx` ends; then the listener closes at once, requests in
  // flight get up to Options::shutdown_grace to finish, and those still
  // running are cut off (their clients get no answer) before Start returns,
  // so no request outlives it. A taken address returns "webhook listen: ...".
  Status Start(const Context& ctx, Channel<collector::RawEvent>& out) override;

 private:
  using NormalizerMap = std::map<std::string, std::unique_ptr<WebhookNormalizer>, std::less<>>;
  WebhookCollector(std::string listen_addr, NormalizerMap providers, Options options);

  const std::string listenAddr;
  const NormalizerMap providers;
  const Options options_;
  WebhookMetrics metrics_;
};

// The registry's factory for "webhook" (default options).
Result<std::unique_ptr<collector::Collector>> newWebhookFromConfig(const collector::Settings& settings);

}  // namespace talvo::webhook
