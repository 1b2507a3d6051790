// Channel<T>: a bounded multi-producer, multi-consumer FIFO queue whose waits
// end early when a Context is done, like a Go channel used with select.
//
//   Send(ctx, v)            blocks while the channel is full; false when ctx ended
//                           first or the channel is closed (v is then dropped).
//   SendMany(ctx, values)   sends the values in order under as few lock
//                           round trips as the free space allows; returns how
//                           many were sent (fewer only when ctx ended or the
//                           channel closed; the values not sent are left in
//                           place, moved-from ones are the sent ones).
//   TrySend(v)              never blocks.
//   Receive(ctx)            waits for an item; the result tells item, closed or
//                           cancelled.
//   ReceiveUntil(ctx, t)    the same with a deadline ("timeout" result): the
//                           select over event, tick and cancel becomes one call.
//   ReceiveMany(ctx, t, out, max)
//                           waits like ReceiveUntil (no deadline when t is
//                           nullopt) for at least one item, then appends up to
//                           `max` (at least one) of the waiting items to `out`
//                           at once. Many
//                           items per wake-up keep producer and consumer from
//                           trading the CPU once per item.
//   TryReceive()            never blocks.
//   Close()                 no more sends; receivers drain what is left, then
//                           see kClosed.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/deadline.h"
#include "core/ring_queue.h"

namespace talvo {

enum class RecvStatus { kItem, kTimeout, kCancelled, kClosed };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> item;
  bool ok() const { return status == RecvStatus::kItem; }
};

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(const Context& ctx, T value) {
    {
      std::unique_lock lock(mu_);
      if (closed_) return false;
      if (items_.size() < capacity_) return PushLocked(std::move(value), lock);
      if (ctx.Expired()) return false;
    }
    // Registered without holding mu_: the callback takes mu_ itself.
    uint64_t id = ctx.AfterDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Expired(); });
    bool pushed = false;
    if (!closed_ && items_.size() < capacity_) {
      items_.push_back(std::move(value));
      pushed = true;
    }
    lock.unlock();
    if (pushed) not_empty_.notify_one();
    ctx.RemoveAfterDone(id);
    return pushed;
  }

  size_t SendMany(const Context& ctx, std::span<T> values) {
    size_t sent = 0;
    uint64_t id = 0;
    bool registered = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) break;
      size_t before = items_.size();
      while (sent < values.size() && items_.size() < capacity_) {
        items_.push_back(std::move(values[sent++]));
      }
      size_t pushed = items_.size() - before;
      if (pushed > 0) {
        // Several items may wait now: wake every receiver, not just one.
        lock.unlock();
        if (pushed == 1) {
          not_empty_.notify_one();
        } else {
          not_empty_.notify_all();
        }
        lock.lock();
      }
      if (sent == values.size() || ctx.Expired()) break;
      if (!registered) {
        lock.unlock();
        id = ctx.AfterDone([this] { Wake(); });
        registered = true;
        lock.lock();
        continue;
      }
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Expired(); });
    }
    lock.unlock();
    if (registered) ctx.RemoveAfterDone(id);
    return sent;
  }

  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value), lock);
  }

  Received<T> Receive(const Context& ctx) { return ReceiveImpl(ctx, std::nullopt); }
  Received<T> ReceiveUntil(const Context& ctx, SteadyTime deadline) { return ReceiveImpl(ctx, deadline); }
  Received<T> ReceiveFor(const Context& ctx, Duration d) {
    return ReceiveImpl(ctx, DeadlineIn(d));
  }

  RecvStatus ReceiveMany(const Context& ctx, std::optional<SteadyTime> deadline, std::vector<T>& out,
                         size_t max) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) return TakeLocked(lock, out, max);
    if (closed_) return RecvStatus::kClosed;
    if (ctx.Expired()) return RecvStatus::kCancelled;
    lock.unlock();
    uint64_t id = ctx.AfterDone([this] { Wake(); });
    lock.lock();
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Expired(); };
    if (deadline) {
      not_empty_.wait_until(lock, *deadline, ready);
    } else {
      not_empty_.wait(lock, ready);
    }
    RecvStatus status = RecvStatus::kTimeout;
    if (!items_.empty()) {
      status = TakeLocked(lock, out, max);
    } else {
      if (closed_) {
        status = RecvStatus::kClosed;
      } else if (ctx.Expired()) {
        status = RecvStatus::kCancelled;
      }
      lock.unlock();
    }
    ctx.RemoveAfterDone(id);
    return status;
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool PushLocked(T value, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }
  // Moves up to `max` items (at least one is there) to `out`; unlocks.
  RecvStatus TakeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, size_t max) {
    size_t taken = 0;
    while (taken < std::max<size_t>(max, 1) && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken;
    }
    lock.unlock();
    if (taken == 1) {
      not_full_.notify_one();
    } else {
      not_full_.notify_all();
    }
    return RecvStatus::kItem;
  }
  void Wake() {
    // Taking the lock orders the wake-up after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  Received<T> ReceiveImpl(const Context& ctx, std::optional<SteadyTime> deadline) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) return {RecvStatus::kItem, PopLocked(lock)};
    if (closed_) return {RecvStatus::kClosed, std::nullopt};
    if (ctx.Expired()) return {RecvStatus::kCancelled, std::nullopt};
    lock.unlock();
    uint64_t id = ctx.AfterDone([this] { Wake(); });
    lock.lock();
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Expired(); };
    bool woke = true;
    if (deadline) {
      woke = not_empty_.wait_until(lock, *deadline, ready);
    } else {
      not_empty_.wait(lock, ready);
    }
    Received<T> result{RecvStatus::kTimeout, std::nullopt};
    if (!items_.empty()) {
      result = {RecvStatus::kItem, PopLocked(lock)};
    } else if (closed_) {
      result.status = RecvStatus::kClosed;
    } else if (ctx.Expired()) {
      result.status = RecvStatus::kCancelled;
    } else if (!woke) {
      result.status = RecvStatus::kTimeout;
    }
    if (lock.owns_lock()) lock.unlock();
    ctx.RemoveAfterDone(id);
    return result;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  RingQueue<T> items_;
  bool closed_ = false;
};

}  // namespace talvo
