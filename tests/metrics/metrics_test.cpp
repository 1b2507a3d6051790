/*
 * Checks the agent's metric set mainly through the text that a Prometheus scrape would read. A
 * test makes its own registry, so counts never carry over from one test to another, passes it to
 * New and changes metrics through the object it gets back. ExpositionText then renders the
 * registry, and whole lines are searched for in the result. The sharing test instead compares what
 * two New calls on one registry return.
 */
#include "metrics/metrics.h"
#include "metrics/known_series.h"

#include <gtest/gtest.h>

namespace talvo::metrics {
namespace {

TEST(MetricsTest, ExposesTheSetWithNamesHelpAndLabels) {
  prometheus::Registry registry;
  auto m = New(registry);
  m->EventsCollected.Increment(3);
  m->EventsDropped.Add({{"reason", "buffer_full"}}).Increment();
  // The labels go in with type first, but the expected line has status first, because the label
  // map is sorted by name.
  m->ActionsExecuted.Add({{"type", "hold_queue"}, {"status", "completed"}}).Increment();
  m->ActionsPolled.Increment();
  // This one value decides all the histogram lines below. Buckets are cumulative, so 0.2 leaves
  // le="0.01" at 0 and counts once in 0.25, 10 and +Inf alike.
  m->IngestLatency.Observe(0.2);
  m->BufferSize.Set(1024);

  std::string text = ExpositionText(registry);
  // Each entry but the sum ends in a newline, so that a value of 3 cannot match 30; the sum may
  // print more digits. The buffered gauge and the drain counter are not touched above, yet their
  // header lines must appear.
  for (const char* expected : {
           "# HELP talvo_agent_events_collected_total Total events collected from log sources\n",
           "# TYPE talvo_agent_events_collected_total counter\n",
           "talvo_agent_events_collected_total 3\n",
           "talvo_agent_events_dropped_total{reason=\"buffer_full\"} 1\n",
           "talvo_agent_actions_executed_total{status=\"completed\",type=\"hold_queue\"} 1\n",
           "talvo_agent_actions_polled_total 1\n",
           "# TYPE talvo_agent_events_buffered gauge\n",
           "talvo_agent_buffer_size_bytes 1024\n",
           "# TYPE talvo_agent_ingest_latency_seconds histogram\n",
           "talvo_agent_ingest_latency_seconds_bucket{le=\"0.01\"} 0\n",
           "talvo_agent_ingest_latency_seconds_bucket{le=\"0.25\"} 1\n",
           "talvo_agent_ingest_latency_seconds_bucket{le=\"10\"} 1\n",
           "talvo_agent_ingest_latency_seconds_bucket{le=\"+Inf\"} 1\n",
           "talvo_agent_ingest_latency_seconds_sum 0.2",
           "talvo_agent_ingest_latency_seconds_count 1\n",
           "# HELP talvo_agent_buffer_drain_events_total Total events drained from buffer\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << text;
  }
}

TEST(MetricsTest, SecondNewSharesTheMetrics) {
  prometheus::Registry registry;
  auto first = New(registry);
  auto second = New(registry);
  first->BatchesSent.Increment();
  // The addresses are compared, not only the values: the second New has to return the counter
  // already in the registry.
  EXPECT_EQ(&first->BatchesSent, &second->BatchesSent);
  EXPECT_DOUBLE_EQ(second->BatchesSent.Value(), 1);
}

TEST(MetricsTest, KnownSeriesStartAtZeroAndKeepTheirCounts) {
  prometheus::Registry registry;
  auto m = New(registry);
  // Counted before the known series are added, so postfix must still read 2 afterwards, while exim
  // is new and starts at 0.
  m->CollectorErrors.Add({{"collector", "postfix"}}).Increment(2);
  // Types and statuses are combined: 2 types with 2 statuses give the four actions_executed lines
  // expected below.
  AddKnownSeries(*m, {.drop_reasons = {kDropReasonBufferFull},
                      .action_types = {"hold_queue", "rate_limit_sender"},
                      .action_statuses = {"completed", "failed"},
                      .collectors = {"postfix", "exim"}});

  std::string text = ExpositionText(registry);
  for (const char* expected : {
           "talvo_agent_events_dropped_total{reason=\"buffer_full\"} 0\n",
           "talvo_agent_actions_executed_total{status=\"completed\",type=\"hold_queue\"} 0\n",
           "talvo_agent_actions_executed_total{status=\"failed\",type=\"hold_queue\"} 0\n",
           "talvo_agent_actions_executed_total{status=\"completed\",type=\"rate_limit_sender\"} 0\n",
           "talvo_agent_actions_executed_total{status=\"failed\",type=\"rate_limit_sender\"} 0\n",
           "talvo_agent_collector_errors_total{collector=\"exim\"} 0\n",
           "talvo_agent_collector_errors_total{collector=\"postfix\"} 2\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << text;
  }
  // Only the known values: no series of an empty label value or a lone type.
  EXPECT_EQ(text.find("type=\"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("status=\"\""), std::string::npos) << text;
}

}  // namespace
}  // namespace talvo::metrics
