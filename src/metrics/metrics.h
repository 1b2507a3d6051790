// The daemon's metric set, exposed as "talvo_agent_<name>" in the Prometheus
// text format.
//
// Every metric lives in one process-wide registry (DefaultRegistry()), where
// collectors may register metrics of their own. New() creates and registers
// the set; calling it again returns the same underlying metrics (families with
// equal names are merged), so tests may build several daemons in one process.
//
// Updates are atomic and may come from any thread while a scrape runs.
#pragma once

#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace talvo::metrics {

inline constexpr const char* kNamespace = "talvo_agent";

struct Metrics {
  prometheus::Counter& EventsCollected;                     // events_collected_total
  prometheus::Counter& EventsSent;                          // events_sent_total
  prometheus::Gauge& EventsBuffered;                        // events_buffered
  prometheus::Family<prometheus::Counter>& EventsDropped;   // events_dropped_total{reason}
  prometheus::Counter& BatchesSent;                         // batches_sent_total
  prometheus::Counter& BatchErrors;                         // batch_errors_total
  prometheus::Counter& HeartbeatsSent;                      // heartbeats_sent_total
  prometheus::Counter& HeartbeatErrors;                     // heartbeat_errors_total
  prometheus::Counter& ActionsPolled;                       // actions_polled_total
  prometheus::Family<prometheus::Counter>& ActionsExecuted; // actions_executed_total{type,status}
  prometheus::Histogram& IngestLatency;                     // ingest_latency_seconds
  prometheus::Gauge& BufferSize;                            // buffer_size_bytes
  prometheus::Family<prometheus::Counter>& CollectorErrors; // collector_errors_total{collector}
  prometheus::Counter& BufferDrains;                        // buffer_drains_total
  prometheus::Counter& BufferDrainErrors;                   // buffer_drain_errors_total
  prometheus::Counter& BufferDrainEvents;                   // buffer_drain_events_total
  prometheus::Counter& BufferRejected;                      // buffer_rejected_total
};

// The process-wide registry.
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// Creates (or finds) the seventeen metrics in `registry`.
std::unique_ptr<Metrics> New(prometheus::Registry& registry = *DefaultRegistry());

// Log lines cut at the line length cap ("log_lines_too_long_total"), counted
// by the log tailers, which hold no Metrics set.
prometheus::Counter& LogLinesTooLong(prometheus::Registry& registry = *DefaultRegistry());

// Delivery lines a log collector left out, by reason ("local_delivery":
// mail that did not leave the server), as
// "log_lines_skipped_total{collector,reason}".
prometheus::Counter& LogLinesSkipped(const std::string& collector, const std::string& reason,
                                     prometheus::Registry& registry = *DefaultRegistry());

// Held message entries a log parser dropped because its table was full
// ("parser_entries_dropped_total{collector}").
prometheus::Counter& ParserEntriesDropped(const std::string& collector,
                                          prometheus::Registry& registry = *DefaultRegistry());

// Every metric of `registry` in the Prometheus text exposition format.
std::string ExpositionText(prometheus::Registry& registry = *DefaultRegistry());

}  // namespace talvo::metrics
