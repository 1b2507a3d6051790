#include "webhook/webhook_collector.h"

#include "core/log.h"
#include "core/quote.h"
#include "core/uuid.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "webhook/mailgun.h"
#include "webhook/metrics.h"
#include "webhook/sendgrid.h"
#include "webhook/ses.h"

namespace talvo::webhook {
namespace {

using NormalizerMap = std::map<std::string, std::unique_ptr<WebhookNormalizer>, std::less<>>;

// The registry the metrics go to.
prometheus::Registry& registryOf(const WebhookCollector::Options& options) {
  return options.registry != nullptr ? *options.registry : *metrics::DefaultRegistry();
}

std::vector<std::string> splitProviders(std::string_view list) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t start = list.find_first_not_of(", ", pos);
    if (start == std::string_view::npos) break;
    size_t end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    names.emplace_back(list.substr(start, end - start));
    pos = end;
  }
  return names;
}

Result<std::unique_ptr<WebhookNormalizer>> newNormalizer(const std::string& name, std::string secret) {
  if (name == "ses") return std::make_unique<SESNormalizer>();
  if (name == "mailgun") return std::make_unique<MailgunNormalizer>(std::move(secret));
  if (name == "sendgrid") return std::make_unique<SendGridNormalizer>(std::move(secret));
  return Failf("webhook collector: unknown provider {}", Quote(name));
}

// Answers one request on the route.
class RequestHandler {
 public:
  RequestHandler(const NormalizerMap& providers, WebhookMetrics& metrics, Channel<collector::RawEvent>& out)
      : providers_(providers), metrics_(metrics), out_(out) {}

  http::ServerResponse operator()(const http::ServerRequest& r) const {
    const std::string& provider = r.wildcard;
    auto it = providers_.find(provider);
    if (it == providers_.end()) return fail(provider, "not_found", 404, "unknown provider");
    const WebhookNormalizer& normalizer = *it->second;
    if (const auto* signed_normalizer = dynamic_cast<const SignedWebhookNormalizer*>(&normalizer)) {
      if (auto ok = signed_normalizer->VerifySignature(r.headers, r.body); !ok) {
        log::Warn("webhook signature verification failed", {{"provider", provider}, {"error", ok.error()}});
        return fail(provider, "auth_failed", 401, "signature verification failed");
      }
    }
    auto events = normalizer.Normalize(r.body);
    if (!events) {
      log::Warn("webhook normalization failed", {{"provider", provider}, {"error", events.error()}});
      return fail(provider, "invalid", 400, "invalid payload");
    }
    for (collector::RawEvent& ev : *events) {
      if (ev.EventID.empty() && ev.SourceKey.empty()) ev.EventID = UUIDText::New();
    }
    // Waits while the channel is full; gives up at once when the client
    // goes away (its request context ends): the rest is dropped unanswered.
    if (out_.SendMany(r.ctx, std::span(*events)) < events->size()) return http::ServerResponse::Abort();
    metrics_.CountRequest(provider, "ok");
    metrics_.CountEvents(provider, static_cast<double>(events->size()));
    return http::ServerResponse{200, {}, "{\"ok\":true}"};
  }

 private:
  http::ServerResponse fail(std::string_view provider, std::string_view status, int code,
                            std::string_view message) const {
    metrics_.CountRequest(provider, status);
    return http::ServerResponse::Text(code, std::string(message) + "\n");
  }

  const NormalizerMap& providers_;
  WebhookMetrics& metrics_;
  Channel<collector::RawEvent>& out_;
};

}  // namespace

WebhookCollector::WebhookCollector(std::string listen_addr, NormalizerMap providers, Options options)
    : listenAddr(std::move(listen_addr)),
      providers(std::move(providers)),
      options_(std::move(options)),
      metrics_(registryOf(options_)) {}

Result<std::unique_ptr<WebhookCollector>> WebhookCollector::New(const collector::Settings& settings,
                                                                Options options) {
  std::string_view addr = collector::Setting(settings, "listen_addr");
  if (addr.empty()) return Fail("webhook collector: listen_addr is required");
  std::vector<std::string> names = splitProviders(collector::Setting(settings, "providers"));
  if (names.empty()) return Fail("webhook collector: at least one provider is required");
  NormalizerMap normalizers;
  for (const std::string& name : names) {
    auto normalizer = newNormalizer(name, std::string(collector::Setting(settings, "webhook_secret_" + name)));
    if (!normalizer) return std::unexpected(normalizer.error());
    normalizers[name] = std::move(*normalizer);
  }
  return std::unique_ptr<WebhookCollector>(
      new WebhookCollector(std::string(addr), std::move(normalizers), std::move(options)));
}

Status WebhookCollector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  http::Router router;
  router.Handle("POST", "/webhook/{provider}", RequestHandler(providers, metrics_, out));

  http::ServerOptions server_options;
  server_options.addr = listenAddr;
  server_options.max_body_bytes = kMaxWebhookBody;
  server_options.truncate_body = true;
  server_options.request_timeout = options_.request_timeout;
  server_options.connection_timeout = options_.request_timeout;
  server_options.connection_limit = options_.connection_limit;
  auto server = http::Server::Listen(std::move(server_options), std::move(router));
  if (!server) return Wrapped("webhook listen", server.error());
  log::Info("webhook listener started", {{"addr", listenAddr}});
  if (options_.on_listening) options_.on_listening((*server)->Port());
  // Closes the listener at once when ctx ends and waits for requests in
  // flight up to the grace time; destroying the server then cuts off the
  // rest, which must not outlive `out`.
  (*server)->Serve(ctx, options_.shutdown_grace);
  server->reset();
  return {};
}

Result<std::unique_ptr<collector::Collector>> newWebhookFromConfig(const collector::Settings& settings) {
  auto c = WebhookCollector::New(settings, {});
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<collector::Collector>(std::move(*c));
}

}  // namespace talvo::webhook
