// Channel<T>: a bounded multi-producer, multi-consumer FIFO queue whose waits
// end early when a Context is done, like a Go channel used with select.
//
//   Send(ctx, v)            blocks while the channel is full; false when ctx ended
//                           first or the channel is closed (v is then dropped).
//   TrySend(v)              never blocks.
//   Receive(ctx)            waits for an item; the result tells item, closed or
//                           cancelled.
//   ReceiveUntil(ctx, t)    the same with a deadline ("timeout" result): the
//                           select over event, tick and cancel becomes one call.
//   TryReceive()            never blocks.
//   Close()                 no more sends; receivers drain what is left, then
//                           see kClosed.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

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
      if (ctx.Done()) return false;
    }
    // Registered without holding mu_: the callback takes mu_ itself.
    uint64_t id = ctx.AfterDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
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

  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(value), lock);
  }

  Received<T> Receive(const Context& ctx) { return ReceiveImpl(ctx, std::nullopt); }
  Received<T> ReceiveUntil(const Context& ctx, SteadyTime deadline) { return ReceiveImpl(ctx, deadline); }
  Received<T> ReceiveFor(const Context& ctx, Duration d) {
    return ReceiveImpl(ctx, std::chrono::steady_clock::now() + d);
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
    if (ctx.Done()) return {RecvStatus::kCancelled, std::nullopt};
    lock.unlock();
    uint64_t id = ctx.AfterDone([this] { Wake(); });
    lock.lock();
    auto ready = [&] { return !items_.empty() || closed_ || ctx.Done(); };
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
    } else if (ctx.Done()) {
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
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace talvo
