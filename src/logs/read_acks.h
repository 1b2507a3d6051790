// ReadAcks: the acknowledged read position of one tailer run.
//
// A position is committed only once every event from the lines before it is
// done (accepted by the ingestion service or written to the disk buffer), so
// that after any crash a restart delivers every line at least once. Lines
// whose parsing produced no event are done once the lines before them are.
//
//   log loop:      Sent(n, end)      before handing out the n events of a
//                                    chunk of lines that ends at `end` (or
//                                    at the first line of a queue entry the
//                                    parser still holds: see log_collector.h)
//   batching task: Acknowledge(c)    (through RawEvent::Ack) per flush
//   tailer:        TakeCommitted()   per tick, to save the position
//
// Events are acknowledged in the order they were sent (one batching task
// takes them from one channel in order), so counts are enough: one lock per
// chunk of lines and per flush, nothing per line.
//
// After the run ends (Close), acknowledgements that still arrive save the
// position themselves through the given function: the last events of a
// shutdown are flushed after the tailer has stopped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "collector/raw_event.h"

namespace talvo::logs {

// Just past a line: the file (by its generation within one tailer run: a
// reopen or a truncation starts a new one) and the offset.
struct ReadPosition {
  uint32_t Generation = 0;
  int64_t Offset = 0;
  bool operator==(const ReadPosition&) const = default;
};

class ReadAcks : public collector::EventAck {
 public:
  using Saver = std::function<void(const ReadPosition&)>;

  // `events` events, for the lines up to `end`, are about to be handed out.
  void Sent(uint64_t events, const ReadPosition& end);
  void Acknowledge(uint64_t count) override;
  // The committed position when it moved since the last call; nullopt
  // otherwise.
  std::optional<ReadPosition> TakeCommitted();
  // From now on each move of the committed position is handed to `save`
  // (once right away when it moved since the last TakeCommitted).
  void Close(Saver save);

 private:
  void commit(const ReadPosition& pos);  // REQUIRES: mu_ held

  std::mutex mu_;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  // Positions waiting for their events: done once acked_ reaches `first`.
  std::deque<std::pair<uint64_t, ReadPosition>> waiting_;
  std::optional<ReadPosition> committed_;
  std::optional<ReadPosition> taken_;
  Saver save_;
};

}  // namespace talvo::logs
