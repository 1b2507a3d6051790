/*
 * Counts webhook requests, emitted events and refused connections, and gauges the bytes held, as
 * Prometheus metrics. The constructor registers the families and keeps references into the
 * registry; the counting methods then pick the series by its labels.
 */
#include "webhook/metrics.h"

#include <string>

#include "metrics/metrics.h"

namespace talvo::webhook {

// requests_ and events_ keep the whole family because their labels are known only at each call.
// The other two have no labels, so Add({}) makes their single series here and they are exported as
// 0 before first use.
WebhookMetrics::WebhookMetrics(prometheus::Registry& registry)
    : requests_(prometheus::BuildCounter()
                    .Name(std::string(metrics::kNamespace) + "_webhook_requests_total")
                    .Help("Total webhook requests received")
                    .Register(registry)),
      events_(prometheus::BuildCounter()
                  .Name(std::string(metrics::kNamespace) + "_webhook_events_emitted_total")
                  .Help("Total events emitted from webhook normalization")
                  .Register(registry)),
      inflight_(prometheus::BuildGauge()
                    .Name(std::string(metrics::kNamespace) + "_webhook_inflight_bytes")
                    .Help("Bytes of webhook request bodies and their parsing held now")
                    .Register(registry)
                    .Add({})),
      refused_(prometheus::BuildCounter()
                   .Name(std::string(metrics::kNamespace) + "_webhook_connections_refused_total")
                   .Help("Webhook connections closed at accept: their address held too many")
                   .Register(registry)
                   .Add({})) {}

// The match is exact, so "Mailgun" gives "unknown". A known name is returned as a view of the
// caller's own text and lives no longer than that.
std::string_view WebhookMetrics::ProviderLabel(std::string_view provider) {
  if (provider == "mailgun" || provider == "sendgrid" || provider == "ses") return provider;
  return "unknown";
}

void WebhookMetrics::CountRequest(std::string_view provider, std::string_view status) {
  // Add returns the existing counter when these labels were seen before. status is used as given,
  // so callers must keep to a small set of values.
  requests_.Add({{"provider", std::string(ProviderLabel(provider))}, {"status", std::string(status)}}).Increment();
}

void WebhookMetrics::CountEvents(std::string_view provider, double n) {
  events_.Add({{"provider", std::string(ProviderLabel(provider))}}).Increment(n);
}

}  // namespace talvo::webhook
