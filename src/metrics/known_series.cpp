/*
 * Creates the zero series by asking each family for a label set and ignoring the returned
 * reference. Two action types with three statuses give six series; if either list is empty, there
 * are none.
 */
#include "metrics/known_series.h"

namespace talvo::metrics {

void AddKnownSeries(Metrics& m, const KnownLabelValues& known) {
  // Family::Add returns the series already present for equal labels.
  for (const std::string& reason : known.drop_reasons) m.EventsDropped.Add({{"reason", reason}});
  for (const std::string& type : known.action_types) {
    for (const std::string& status : known.action_statuses) {
      m.ActionsExecuted.Add({{"type", type}, {"status", status}});
    }
  }
  for (const std::string& collector : known.collectors) m.CollectorErrors.Add({{"collector", collector}});
}

}  // namespace talvo::metrics
