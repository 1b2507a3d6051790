#include "daemon/batch_sender.h"

#include <utility>

#include "core/thread_name.h"

namespace talvo::daemon {

BatchSender::BatchSender(SendFn send)
    : send_(std::move(send)), thread_([this] {
        NameThisThread("batchSender");
        run();
      }) {}

BatchSender::~BatchSender() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BatchSender::Hand(apiclient::IngestBatch& batch, AckRuns& acks) {
  if (batch.Empty()) return;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    std::swap(batch_, batch);
    std::swap(acks_, acks);
    busy_ = true;
  }
  cv_.notify_all();
  batch.Clear();
}

void BatchSender::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
}

void BatchSender::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return busy_ || stop_; });
    if (!busy_) return;  // stop_, nothing in hand
    // batch_ and acks_ belong to this thread until busy_ is cleared.
    lock.unlock();
    send_(batch_, acks_);
    lock.lock();
    busy_ = false;
    // Notified under the lock: the destructor may be waiting for this and
    // must not see busy_ false before the notification is out.
    cv_.notify_all();
  }
}

}  // namespace talvo::daemon
