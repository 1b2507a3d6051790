// AckRuns: the acknowledgements owed for the events of the batch being built.
//
// Events of one source arrive in runs; a run is kept as one entry (the
// source's EventAck and a count), so a batch owes a handful of entries
// however many events it holds. Used by the batching task only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "collector/raw_event.h"

namespace talvo::daemon {

class AckRuns {
 public:
  // One more event of the source behind `ack` (none when it is empty).
  void Add(const std::shared_ptr<collector::EventAck>& ack) {
    if (!ack) return;
    if (!runs_.empty() && runs_.back().first == ack) {
      ++runs_.back().second;
    } else {
      runs_.emplace_back(ack, 1);
    }
  }
  // The events added since the last call are done: tells their sources.
  void Acknowledge() {
    for (auto& [ack, count] : runs_) ack->Acknowledge(count);
    runs_.clear();
  }

 private:
  std::vector<std::pair<std::shared_ptr<collector::EventAck>, uint64_t>> runs_;
};

}  // namespace talvo::daemon
