/*
 * Registers the metrics through helpers that prefix the name and ask the registry for the family.
 * A metric without labels is resolved at once to its one series; a labelled one stays a family,
 * and its series appear as callers add label values. Metrics holds references into the registry,
 * so the registry must outlive it.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

namespace talvo::metrics {

namespace {

// "events_sent_total" becomes "talvo_agent_events_sent_total"; callers pass the name without the
// prefix.
std::string FullName(const char* name) { return std::string(kNamespace) + "_" + name; }

// Adding an empty label set yields the family's single unlabelled series, so a repeated call with
// the same registry and name returns the same counter.
prometheus::Counter& Counter(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(FullName(name)).Help(help).Register(r).Add({});
}

prometheus::Family<prometheus::Counter>& CounterFamily(prometheus::Registry& r, const char* name,
                                                       const char* help) {
  return prometheus::BuildCounter().Name(FullName(name)).Help(help).Register(r);
}

prometheus::Gauge& Gauge(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(FullName(name)).Help(help).Register(r).Add({});
}

}  // namespace

// The local static is built once, even if several threads make the first call together, and it
// keeps the registry alive until the process exits.
std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  static auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

std::unique_ptr<Metrics> New(prometheus::Registry& r) {
  // Inclusive upper bounds in seconds, which must stay in ascending order. A call of 0.3 s is
  // first counted in the 0.5 bucket; one of 12 s only in the implicit +Inf bucket.
  const prometheus::Histogram::BucketBoundaries latency_buckets{0.01, 0.05, 0.1, 0.25, 0.5,
                                                                 1,    2.5,  5,   10};
  // The initialisers are matched to the members of Metrics by position, so both lists must keep
  // the same order. Swapping two counters here would still compile, but counts would appear under
  // the wrong names.
  return std::unique_ptr<Metrics>(new Metrics{
      Counter(r, "events_collected_total", "Total events collected from log sources"),
      Counter(r, "events_sent_total", "Total events successfully sent to ingestion"),
      Gauge(r, "events_buffered", "Events currently in disk buffer"),
      CounterFamily(r, "events_dropped_total", "Total events dropped"),
      Counter(r, "batches_sent_total", "Total batches sent to ingestion"),
      Counter(r, "batch_errors_total", "Total batch send errors"),
      Counter(r, "heartbeats_sent_total", "Total heartbeats sent"),
      Counter(r, "heartbeat_errors_total", "Total heartbeat errors"),
      Counter(r, "actions_polled_total", "Total actions received from poll"),
      CounterFamily(r, "actions_executed_total", "Total actions executed"),
      prometheus::BuildHistogram()
          .Name(FullName("ingest_latency_seconds"))
          .Help("Latency of ingest API calls")
          .Register(r)
          .Add({}, latency_buckets),
      Gauge(r, "buffer_size_bytes", "Current disk buffer size in bytes"),
      CounterFamily(r, "collector_errors_total", "Total collector errors"),
      Counter(r, "buffer_drains_total", "Total buffer drain operations"),
      Counter(r, "buffer_drain_errors_total", "Total failed buffer drain operations"),
      Counter(r, "buffer_drain_events_total", "Total events drained from buffer"),
      Counter(r, "buffer_rejected_total", "Total undecodable buffer records moved to the rejected file"),
  });
}

prometheus::Counter& LogLinesTooLong(prometheus::Registry& r) {
  return Counter(r, "log_lines_too_long_total", "Total log lines longer than the line length cap");
}

// Each new pair of collector and reason creates another series that stays in the registry, so
// reasons should come from a small fixed set, not from log text.
prometheus::Counter& LogLinesSkipped(const std::string& collector, const std::string& reason,
                                     prometheus::Registry& r) {
  return CounterFamily(r, "log_lines_skipped_total", "Total delivery log lines that made no event, by reason")
      .Add({{"collector", collector}, {"reason", reason}});
}

prometheus::Counter& ParserEntriesDropped(const std::string& collector, prometheus::Registry& r) {
  return CounterFamily(r, "parser_entries_dropped_total",
                       "Total held message entries dropped because the parser's table was full")
      .Add({{"collector", collector}});
}

std::string ExpositionText(prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

}  // namespace talvo::metrics
