// A batch of hashed events held in the JSON form of the ingest request,
//
//   {"schema_version":"1.0","events":[<payload>,<payload>,...]}
//
// Each event is encoded when it is added, so a batch of thousands of events is
// one growing string rather than thousands of payload records, and the request
// body is that string itself, sent without a copy. Each event's own JSON stays
// reachable (Event) for the disk buffer when a send fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hasher/event_payload.h"

namespace talvo::apiclient {

class IngestBatch {
 public:
  IngestBatch();

  // Appends the payload's JSON form (the one the buffer and the service read).
  void Add(const hasher::EventPayload& payload);
  // Appends an event already in that JSON form (one JSON object).
  void AddEncoded(std::string_view event_json);
  // Appends the event that `write(out)` appends to `out` (exactly one JSON
  // object in that form), written straight into the batch.
  template <typename Write>
  void AddWritten(Write&& write) {
    StartEvent();
    size_t start = json_.size();
    write(json_);
    spans_.emplace_back(start, json_.size() - start);
  }

  size_t Size() const { return spans_.size(); }
  bool Empty() const { return spans_.empty(); }
  // The JSON object of the i-th event, as added.
  std::string_view Event(size_t i) const {
    return std::string_view(json_).substr(spans_[i].first, spans_[i].second);
  }
  // Empties the batch; its memory is kept for the next one.
  void Clear();
  // Makes room for `events` events of a usual size at once, so that a large
  // batch does not grow by copying itself (a copy briefly needs the old and
  // the new memory). Room never shrinks; pages of it that are never written
  // cost no memory.
  void Reserve(size_t events);

 private:
  friend class Client;
  // The complete request body (the header, the events and the closing "]}")
  // while `Client::Ingest` sends it; the batch is unchanged afterwards.
  std::string TakeBody();
  void ReturnBody(std::string body);
  void StartEvent();

  std::string json_;  // the header and the events joined by ",", not closed
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length of each event
};

}  // namespace talvo::apiclient
