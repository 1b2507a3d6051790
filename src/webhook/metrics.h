// The webhook receiver's metrics, in the process-wide registry:
//   talvo_agent_webhook_requests_total{provider,status}
//   talvo_agent_webhook_events_emitted_total{provider}
//   talvo_agent_webhook_inflight_bytes           (gauge: memory budget held)
//   talvo_agent_webhook_connections_refused_total (one address over its limit)
// The provider label is the name from the request path when it is one of the
// known providers ("mailgun", "sendgrid", "ses"), else "unknown": paths come
// from anyone, and each distinct label value would be a new series kept for
// the life of the process.
#pragma once

#include <string_view>

#include <cstdint>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

namespace talvo::webhook {

class WebhookMetrics {
 public:
  // Registers the two families in `registry`, or finds them when they are
  // there already (families with equal names are merged). `registry` must
  // outlive this object.
  explicit WebhookMetrics(prometheus::Registry& registry);

  void CountRequest(std::string_view provider, std::string_view status);
  void CountEvents(std::string_view provider, double n);
  void SetInflightBytes(uint64_t n) { inflight_.Set(static_cast<double>(n)); }
  void CountRefusedConnection() { refused_.Increment(); }

  // The label value for a provider name from a request path.
  static std::string_view ProviderLabel(std::string_view provider);

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& events_;
  prometheus::Gauge& inflight_;
  prometheus::Counter& refused_;
};

}  // namespace talvo::webhook
