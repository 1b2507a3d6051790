// Series of label values known before anything is counted.
//
// A labelled family shows no series until a label value is first used, so a
// dashboard or an increase() alert sees nothing, rather than 0, until the
// first dropped event, executed action or collector error. The daemon
// creates the series it can name in advance at zero: the drop reasons, the
// configured action types with every status an action ends in, and the
// configured collectors.
#pragma once

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace talvo::metrics {

// The reason of events_dropped_total when the disk buffer is full.
inline constexpr const char* kDropReasonBufferFull = "buffer_full";

struct KnownLabelValues {
  std::vector<std::string> drop_reasons;     // events_dropped_total{reason}
  std::vector<std::string> action_types;     // actions_executed_total{type,status}:
  std::vector<std::string> action_statuses;  //   every type with every status
  std::vector<std::string> collectors;       // collector_errors_total{collector}
};

// Creates the series of `known` at zero where they do not exist yet; existing
// series keep their counts.
void AddKnownSeries(Metrics& m, const KnownLabelValues& known);

}  // namespace talvo::metrics
