// A counting semaphore whose wait ends when a Context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace talvo::daemon {

class Slots {
 public:
  explicit Slots(int capacity) : free_(capacity) {}

  // Takes a slot, waiting for one; false (nothing taken) when `ctx` ends first.
  bool Acquire(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
        return true;
      }
    }
    uint64_t id = ctx.AfterDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0 || ctx.Expired(); });
      if (free_ > 0 && !ctx.Expired()) {
        --free_;
        taken = true;
      }
    }
    ctx.RemoveAfterDone(id);
    return taken;
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace talvo::daemon
