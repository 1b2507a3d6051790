// BatchSender: sends full batches on a thread of its own, so that the
// batching task fills the next batch while the last one is on the wire.
//
// One batch at a time is handed over: Hand waits while the previous batch is
// still being sent. So batches leave in the order they were built, and at
// most one batch more than the one being built is in memory. The batch and
// the acknowledgements it owes travel together; the send function (send, or
// buffer, then acknowledge) runs on the sender's thread.
//
// The batching task is the only caller of Hand and WaitIdle.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "apiclient/ingest_batch.h"
#include "daemon/ack_runs.h"

namespace talvo::daemon {

class BatchSender {
 public:
  // Sends or buffers `batch` and acknowledges `acks`; must not throw.
  using SendFn = std::function<void(apiclient::IngestBatch& batch, AckRuns& acks)>;

  explicit BatchSender(SendFn send);
  // Waits for the batch in hand, then stops the thread.
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Waits until the previous batch is done, then takes `batch` and `acks`
  // over; both come back empty (`batch` with the memory of an earlier batch,
  // for reuse: fresh pages cost a fault each). An empty batch is not handed
  // over.
  void Hand(apiclient::IngestBatch& batch, AckRuns& acks);
  // Waits until the batch in hand (if any) is done.
  void WaitIdle();

 private:
  void run();

  SendFn send_;
  std::mutex mu_;
  std::condition_variable cv_;
  apiclient::IngestBatch batch_;  // the batch in hand, or a spare one
  AckRuns acks_;
  bool busy_ = false;  // batch_ holds a batch to send, or being sent
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace talvo::daemon
