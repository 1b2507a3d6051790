#include "webhook/webhook_collector.h"

#include <charconv>
#include <cstdlib>

#include "core/log.h"
#include "core/quote.h"
#include "core/uuid.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "webhook/json_body.h"
#include "webhook/mailgun.h"
#include "webhook/metrics.h"
#include "webhook/sendgrid.h"
#include "webhook/ses.h"

namespace talvo::webhook {
namespace {

using NormalizerMap = std::map<std::string, std::unique_ptr<WebhookNormalizer>, std::less<>>;
using Clock = ReplayGuard::Clock;

constexpr std::string_view kAuthFailed = "signature verification failed\n";

// The registry the metrics go to.
prometheus::Registry& registryOf(const WebhookCollector::Options& options) {
  return options.registry != nullptr ? *options.registry : *metrics::DefaultRegistry();
}

// Names separated by any run of "," and " ".
std::vector<std::string> splitList(std::string_view list) {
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

// The provider name of a "/webhook/<name>" path (as the route reads it), or
// "" for any other path.
std::string providerOfPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/webhook/";
  if (!path.starts_with(kPrefix)) return {};
  path.remove_prefix(kPrefix.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return {};
  return std::string(path);
}

// A whole number setting within [min, max]; `fallback` when absent.
Result<uint64_t> countOf(const collector::Settings& settings, std::string_view key, uint64_t fallback,
                         uint64_t min, uint64_t max) {
  std::string_view text = collector::Setting(settings, key);
  if (text.empty()) return fallback;
  uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < min || n > max) {
    return Failf("webhook collector: {}: {} is not a whole number from {} to {}", key, Quote(text), min, max);
  }
  return n;
}

Result<Duration> maxAgeOf(const collector::Settings& settings) {
  std::string_view text = collector::Setting(settings, "signature_max_age");
  if (text.empty()) return kDefaultSignatureMaxAge;
  auto d = ParseDuration(text);
  if (!d) return Wrapped("webhook collector: signature_max_age", d.error());
  if (*d < Duration::zero()) return Fail("webhook collector: signature_max_age: must not be negative");
  return *d;
}

Result<std::unique_ptr<SnsGate>> newSnsGate(const collector::Settings& settings,
                                            std::unique_ptr<SnsFetcher> fetcher) {
  if (!fetcher) {
    http::ClientOptions client;
    client.extra_ca_file = std::string(collector::Setting(settings, "extra_ca_file"));
    client.connect_to = splitList(collector::Setting(settings, "sns_connect_to"));
    auto made = NewHttpSnsFetcher(std::move(client));
    if (!made) return Wrapped("webhook collector: sns client", made.error());
    fetcher = std::move(*made);
  }
  return std::make_unique<SnsGate>(std::move(fetcher), splitList(collector::Setting(settings, "sns_topic_arns")));
}

// A refused request: its answer, its status label, and why (logged).
struct Refusal {
  int code;
  std::string_view label;
  std::string_view answer;
  std::string_view log_message;
  std::optional<Error> why;
};

// Answers one request on the route.
class RequestHandler {
 public:
  RequestHandler(const NormalizerMap& providers, Duration max_age, SnsGate* sns, bool allow_unsigned_ses,
                 ReplayGuard& replay, WebhookMetrics& metrics, Channel<collector::RawEvent>& out)
      : providers_(providers),
        maxAge_(max_age),
        sns_(sns),
        allowUnsignedSes_(allow_unsigned_ses),
        replay_(replay),
        metrics_(metrics),
        out_(out) {}

  http::ServerResponse operator()(const http::ServerRequest& r) const {
    const std::string& provider = r.wildcard;
    auto it = providers_.find(provider);
    if (it == providers_.end()) return refuse(provider, {404, "not_found", "unknown provider\n", "", {}});
    // Every body that is taken is parsed (to check a signature, read an SNS
    // envelope or make events): the tree it makes is counted in the memory
    // budget before the first parse, the SES route's envelope copy of the
    // message with it. A signature checked without parsing comes first.
    http::BudgetLease unbounded;
    http::BudgetLease& memory = r.memory != nullptr ? *r.memory : unbounded;
    bool counted = false;
    auto countParse = [&] {
      counted = counted || memory.Grow(ParseCost(r.body) + (provider == "ses" ? r.body.size() : 0));
      return counted;
    };
    const WebhookNormalizer& normalizer = *it->second;
    const auto* signed_normalizer = dynamic_cast<const SignedWebhookNormalizer*>(&normalizer);
    if ((signed_normalizer == nullptr || signed_normalizer->VerifyParsesBody()) && !countParse()) {
      return overloaded(provider);
    }
    if (provider == "ses" && sns_ != nullptr) return ses(r, memory, static_cast<const SESNormalizer&>(normalizer));
    std::optional<RequestStamp> stamp;
    if (signed_normalizer != nullptr) {
      Status verified = signed_normalizer->VerifySignature(r.headers, r.body);
      // The stamp is read only when the replay window is on.
      Result<RequestStamp> stamped = !verified ? Result<RequestStamp>(std::unexpected(verified.error()))
                                     : maxAge_ == Duration::zero() ? Result<RequestStamp>(RequestStamp{})
                                                                   : signed_normalizer->Stamp(r.headers, r.body);
      if (!stamped) {
        return refuse(provider, {401, "auth_failed", kAuthFailed, "webhook signature verification failed",
                                 stamped.error()});
      }
      stamp = std::move(*stamped);
    }
    if (!countParse()) return overloaded(provider);
    if (!stamp || maxAge_ == Duration::zero()) {
      return deliver(r, provider, [&](const EventSink& sink) { return normalizer.Emit(r.body, sink); });
    }
    if (stamp->signed_at) {
      auto age = std::chrono::seconds(ToUnixSeconds(Now()) - *stamp->signed_at);
      if (age > maxAge_ || age < -maxAge_) {
        return refuse(provider, {401, "stale", "signature expired\n", "webhook signature too old or too new",
                                 Error(fmt::format("signed {}s from now, window {}", -age.count(),
                                                   FormatDuration(maxAge_)))});
      }
    }
    return guarded(r, provider, stamp->identity, expiryOf(*stamp),
                   [&](const EventSink& sink) { return normalizer.Emit(r.body, sink); });
  }

 private:
  static int64_t ToUnixSeconds(const Time& t) { return t.UnixNanos() / 1'000'000'000; }

  // When a taken request is forgotten: a window after its signing time when
  // it has one (so that a stamp is remembered for as long as it is not
  // stale), else a window from now.
  Clock::time_point expiryOf(const RequestStamp& stamp) const {
    Clock::time_point now = Clock::now();
    if (!stamp.signed_at) return now + maxAge_;
    auto left = std::chrono::seconds(*stamp.signed_at - ToUnixSeconds(Now())) + maxAge_;
    return now + std::max<Duration>(left, Duration::zero()) + std::chrono::seconds(1);
  }

  // Runs `emit` when `identity` was not taken within the window, and
  // remembers it when every event was delivered.
  template <typename Emit>
  http::ServerResponse guarded(const http::ServerRequest& r, std::string_view provider, const std::string& identity,
                               Clock::time_point expires, const Emit& emit) const {
    switch (replay_.Reserve(identity, Clock::now())) {
      case ReplayGuard::Reservation::kReplay:
        return refuse(provider, {409, "replay", "request already received\n", "webhook request replayed", {}});
      case ReplayGuard::Reservation::kBusy:
        return refuse(provider, {503, "busy", "busy\n", "webhook replay memory full of requests in flight", {}});
      case ReplayGuard::Reservation::kReserved:
        break;
    }
    bool delivered = false;
    http::ServerResponse answer = deliver(r, provider, emit, &delivered);
    if (delivered) {
      replay_.Commit(identity, expires);
    } else {
      replay_.Release(identity);
    }
    return answer;
  }

  // Hands the events `emit` makes to the channel as they come. Answers 200
  // once all are delivered; nothing when the client went away while waiting.
  template <typename Emit>
  http::ServerResponse deliver(const http::ServerRequest& r, std::string_view provider, const Emit& emit,
                               bool* delivered = nullptr) const {
    bool gone = false;
    EventSink sink = [&](std::span<collector::RawEvent> slice) {
      for (collector::RawEvent& ev : slice) {
        // Sources without a record identity get a random id here.
        if (ev.EventID.empty() && ev.SourceKey.empty()) ev.EventID = UUIDText::New();
      }
      // Waits while the channel is full; gives up at once when the client
      // goes away (its request context ends): the rest is dropped unanswered.
      if (out_.SendMany(r.ctx, slice) < slice.size()) gone = true;
      return !gone;
    };
    Result<size_t> made = emit(sink);
    if (!made) {
      if (made.error().Is(kErrTooManyEvents)) {
        return refuse(provider, {413, "too_many_events", "too many events\n", "webhook request has too many events",
                                 made.error()});
      }
      return refuse(provider, {400, "invalid", "invalid payload\n", "webhook normalization failed", made.error()});
    }
    if (gone) return http::ServerResponse::Abort();
    metrics_.CountRequest(provider, "ok");
    metrics_.CountEvents(provider, static_cast<double>(*made));
    if (delivered != nullptr) *delivered = true;
    return ok();
  }

  http::ServerResponse ses(const http::ServerRequest& r, http::BudgetLease& memory,
                           const SESNormalizer& normalizer) const {
    constexpr std::string_view provider = "ses";
    auto doc = ParseBody(r.body);
    bool envelope = doc ? IsSnsEnvelope(r.headers, *doc) : IsSnsEnvelope(r.headers, Json());
    if (!doc) {
      if (envelope) {
        return refuse(provider, {401, "auth_failed", kAuthFailed, "webhook signature verification failed",
                                 Error::Wrap("sns envelope", doc.error())});
      }
      return refuse(provider, {400, "invalid", "invalid payload\n", "webhook normalization failed", doc.error()});
    }
    if (!envelope) {
      if (!allowUnsignedSes_) {
        return refuse(provider, {401, "unsigned", kAuthFailed,
                                 "unsigned SES body refused (only signed SNS messages are taken)", {}});
      }
      return deliver(r, provider, [&](const EventSink& sink) { return normalizer.EmitDocument(*doc, sink); });
    }
    auto checked = sns_->Check(r.ctx, r.headers, *doc);
    if (!checked) {
      const SnsRefusal& why = checked.error();
      return refuse(provider, {why.code, why.label, why.answer,
                               why.code == 403 ? "SNS topic not allowed" : "webhook signature verification failed",
                               why.why});
    }
    const SnsEnvelope& env = *checked;
    switch (env.type) {
      case SnsType::kSubscriptionConfirmation:
        if (auto ok = sns_->Confirm(r.ctx, env); !ok) {
          return refuse(provider, {502, "confirm_failed", "subscription confirmation failed\n",
                                   "SNS subscription confirmation failed", ok.error()});
        }
        log::Info("SNS subscription confirmed", {{"topic", env.topic_arn}});
        metrics_.CountRequest(provider, "subscription_confirmed");
        return ok();
      case SnsType::kUnsubscribeConfirmation:
        log::Info("SNS subscription ended (UnsubscribeConfirmation); nothing fetched", {{"topic", env.topic_arn}});
        metrics_.CountRequest(provider, "unsubscribe_confirmation");
        return ok();
      case SnsType::kNotification:
        break;
    }
    // The message is a second document: its tree is counted too.
    if (!memory.Grow(ParseCost(env.message))) return overloaded(provider);
    auto emit = [&](const EventSink& sink) -> Result<size_t> {
      auto message = ParseBody(env.message);
      if (!message) return Wrapped("sns message is not an SES notification", message.error());
      auto made = normalizer.EmitNotification(*message, env.message_id, sink);
      if (!made && !made.error().Is(kErrTooManyEvents)) {
        return Wrapped("sns message is not an SES notification", made.error());
      }
      return made;
    };
    if (maxAge_ == Duration::zero()) return deliver(r, provider, emit);
    return guarded(r, provider, collector::MakeSourceKey({"sns", env.topic_arn, env.message_id}),
                   Clock::now() + maxAge_, emit);
  }

  static http::ServerResponse ok() { return http::ServerResponse{200, {}, "{\"ok\":true}"}; }

  // No room in the memory budget: 503 with Retry-After (providers retry).
  http::ServerResponse overloaded(std::string_view provider) const {
    metrics_.CountRequest(provider, "overloaded");
    return http::ServerResponse::Overloaded();
  }

  http::ServerResponse refuse(std::string_view provider, const Refusal& refusal) const {
    if (!refusal.log_message.empty()) {
      if (refusal.why) {
        log::Warn(refusal.log_message, {{"provider", provider}, {"error", *refusal.why}});
      } else {
        log::Warn(refusal.log_message, {{"provider", provider}});
      }
    }
    metrics_.CountRequest(provider, refusal.label);
    return http::ServerResponse::Text(refusal.code, std::string(refusal.answer));
  }

  const NormalizerMap& providers_;
  const Duration maxAge_;
  SnsGate* sns_;
  const bool allowUnsignedSes_;
  ReplayGuard& replay_;
  WebhookMetrics& metrics_;
  Channel<collector::RawEvent>& out_;
};

}  // namespace

WebhookCollector::WebhookCollector(std::string listen_addr, NormalizerMap providers, Duration max_age,
                                   std::unique_ptr<SnsGate> sns, Limits limits, Options options)
    : listenAddr(std::move(listen_addr)),
      providers(std::move(providers)),
      maxAge(max_age),
      sns_(std::move(sns)),
      allowUnsignedSes_(limits.allow_unsigned_ses),
      maxInflightBytes_(limits.max_inflight_bytes),
      maxConnectionsPerAddress_(limits.max_connections_per_address),
      options_(std::move(options)),
      metrics_(registryOf(options_)) {}

Result<std::unique_ptr<WebhookCollector>> WebhookCollector::New(const collector::Settings& settings,
                                                                Options options) {
  std::string_view addr = collector::Setting(settings, "listen_addr");
  if (addr.empty()) return Fail("webhook collector: listen_addr is required");
  std::vector<std::string> names = splitList(collector::Setting(settings, "providers"));
  if (names.empty()) return Fail("webhook collector: at least one provider is required");
  NormalizerMap normalizers;
  for (const std::string& name : names) {
    auto normalizer = newNormalizer(name, std::string(collector::Setting(settings, "webhook_secret_" + name)));
    if (!normalizer) return std::unexpected(normalizer.error());
    normalizers[name] = std::move(*normalizer);
  }
  auto max_age = maxAgeOf(settings);
  if (!max_age) return std::unexpected(max_age.error());
  Limits limits;
  auto inflight = countOf(settings, "max_inflight_bytes", kDefaultMaxInflightBytes, kMinInflightBytes, UINT64_MAX);
  if (!inflight) return std::unexpected(inflight.error());
  limits.max_inflight_bytes = *inflight;
  auto per_address = countOf(settings, "max_connections_per_address", kDefaultMaxConnectionsPerAddress, 1,
                             options.connection_limit);
  if (!per_address) return std::unexpected(per_address.error());
  limits.max_connections_per_address = static_cast<unsigned>(*per_address);
  std::string_view unsigned_ses = collector::Setting(settings, "allow_unsigned_ses");
  if (!unsigned_ses.empty() && unsigned_ses != "true" && unsigned_ses != "false") {
    return Failf("webhook collector: allow_unsigned_ses: {} is not true or false", Quote(unsigned_ses));
  }
  limits.allow_unsigned_ses = unsigned_ses == "true";
  std::unique_ptr<SnsGate> sns;
  if (normalizers.contains("ses")) {
    auto gate = newSnsGate(settings, std::move(options.sns_fetcher));
    if (!gate) return std::unexpected(gate.error());
    sns = std::move(*gate);
  }
  return std::unique_ptr<WebhookCollector>(new WebhookCollector(std::string(addr), std::move(normalizers), *max_age,
                                                                std::move(sns), limits, std::move(options)));
}

Status WebhookCollector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  http::Router router;
  router.Handle("POST", "/webhook/{provider}",
                 RequestHandler(providers, maxAge, sns_.get(), allowUnsignedSes_, replay_, metrics_, out));

  http::ServerOptions server_options;
  server_options.addr = listenAddr;
  server_options.max_body_bytes = kMaxWebhookBody;
  server_options.truncate_body = true;
  server_options.request_timeout = options_.request_timeout;
  server_options.connection_timeout = options_.request_timeout;
  server_options.connection_limit = options_.connection_limit;
  server_options.max_inflight_bytes = maxInflightBytes_;
  server_options.max_connections_per_address = maxConnectionsPerAddress_;
  server_options.on_overloaded = [this](const http::ServerRequest& r) {
    metrics_.CountRequest(providerOfPath(r.path), "overloaded");
  };
  server_options.on_connection_refused = [this] { metrics_.CountRefusedConnection(); };
  server_options.on_inflight_bytes = [this](uint64_t n) { metrics_.SetInflightBytes(n); };
  auto server = http::Server::Listen(std::move(server_options), std::move(router));
  if (!server) return Wrapped("webhook listen", server.error());
  log::Info("webhook listener started", {{"addr", listenAddr}});
  if (sns_ != nullptr && allowUnsignedSes_) {
    log::Warn("allow_unsigned_ses is on: /webhook/ses takes unsigned SES bodies that anyone who reaches it can "
              "forge; use it only for tests or on a trusted network",
              {{"addr", listenAddr}});
  }
  if (sns_ != nullptr && !sns_->HasTopics()) {
    log::Warn("sns_topic_arns is empty: /webhook/ses confirms no SNS subscription and takes no SNS message; "
              "list the SES events topic in sns_topic_arns",
              {{"addr", listenAddr}});
  }
  if (options_.on_listening) options_.on_listening((*server)->Port());
  // Closes the listener at once when ctx ends and waits for requests in
  // flight up to the grace time; destroying the server then cuts off the
  // rest, which must not outlive `out`.
  (*server)->Serve(ctx, options_.shutdown_grace);
  server->reset();
  return {};
}

Result<std::unique_ptr<collector::Collector>> newWebhookFromConfig(const collector::Settings& settings) {
  collector::Settings with_env = settings;
  if (const char* connect_to = std::getenv("TALVO_SNS_CONNECT_TO"); connect_to != nullptr && *connect_to != '\0') {
    with_env["sns_connect_to"] = connect_to;
  }
  auto c = WebhookCollector::New(with_env, {});
  if (!c) return std::unexpected(c.error());
  return std::unique_ptr<collector::Collector>(std::move(*c));
}

}  // namespace talvo::webhook
