/*
 * Runs cancellation and deadlines on shared State objects that Context handles point to. A context
 * ends through Finish(), which records the reason once, wakes sleepers and the event descriptor,
 * then runs callbacks; a child hooks itself to its parent with such a callback. Passed deadlines
 * are noticed by whichever comes first, a caller reaching CheckDone() or the process-wide timer
 * thread. A child holds its parent strongly, while the timer and the parent's callback hold the
 * child weakly, so neither keeps an abandoned child alive.
 */
#include "core/context.h"
#include "core/deadline.h"
#include "core/thread_name.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

namespace {
enum Reason : int { kNotDone = 0, kCanceledReason = 1, kDeadlineReason = 2 };
}  // namespace

struct Context::State {
  bool cancellable = true;
  std::shared_ptr<State> parent;
  // Zero means nothing is registered with the parent, either because this is a root or because the
  // parent was already done.
  uint64_t parent_registration = 0;
  std::optional<SteadyTime> deadline;

  std::atomic<int> reason{kNotDone};
  std::mutex mu;
  std::condition_variable cv;  // signalled when done and when callbacks finish
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool running_callbacks = false;
  std::thread::id callback_thread;
  // Stays -1 until EventFd() is first called.
  int event_fd = -1;

  ~State() {
    // The parent outlives this call because the member `parent` is released only after the
    // destructor body.
    if (parent && parent_registration != 0) RemoveCallback(*parent, parent_registration);
    if (event_fd >= 0) ::close(event_fd);
  }

  // An id still in the map is erased and will not run. Otherwise it may be running, so wait for
  // the whole batch to end, except on the thread running that batch, which would wait for itself.
  static void RemoveCallback(State& s, uint64_t id) {
    std::unique_lock lock(s.mu);
    if (s.callbacks.erase(id) > 0) return;
    if (s.running_callbacks && s.callback_thread != std::this_thread::get_id()) {
      s.cv.wait(lock, [&] { return !s.running_callbacks; });
    }
  }

  void Finish(int why) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      // The first reason wins; a later cancel or deadline changes nothing.
      if (reason.load(std::memory_order_relaxed) != kNotDone) return;
      reason.store(why, std::memory_order_release);
      if (event_fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
      }
      // Taking the callbacks out under the lock makes each run once and lets them run unlocked, so
      // they may use this context again.
      to_run.swap(callbacks);
      running_callbacks = true;
      callback_thread = std::this_thread::get_id();
    }
    // Sleepers in WaitUntil() wake here, before the callbacks run; the second notify is for
    // RemoveCallback().
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }

  // May run the callbacks on the calling thread, and takes mu through Finish(), so it must not be
  // called with mu held.
  bool CheckDone() {
    if (reason.load(std::memory_order_acquire) != kNotDone) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Finish(kDeadlineReason);
      return true;
    }
    return false;
  }
};

namespace {

// One thread for the whole process ends contexts whose deadline passes, so that
// waiters blocked in poll() or on a channel wake up on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(when, std::move(state));
      // The thread starts with the first deadline, under mu_, so two callers cannot both start it.
      if (!thread_.joinable()) {
        thread_ = std::thread([this] {
          NameThisThread("deadlineTimer");
          Loop();
        });
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Waiting ends in another look at the map, since Add() may have put in an earlier deadline.
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      // CheckDone() can run callbacks, and one that creates a context with a deadline calls Add(),
      // which needs mu_.
      lock.unlock();
      if (auto state = weak.lock()) state->CheckDone();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> entries_;
  std::thread thread_;
};

std::shared_ptr<Context::State> BackgroundState() {
  static std::shared_ptr<Context::State> state = [] {
    auto s = std::make_shared<Context::State>();
    s->cancellable = false;
    return s;
  }();
  return state;
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }
Context::Context() : state_(BackgroundState()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  std::shared_ptr<State> parent = state_;
  Context result(child);
  if (child->deadline) DeadlineTimer::Instance().Add(*child->deadline, weak);
  // The callback also holds the parent, a cycle through its callback map that ends when the
  // callback runs or the child's destructor removes it.
  child->parent_registration = Context(parent).AfterDone([weak, parent] {
    if (auto c = weak.lock()) c->Finish(parent->reason.load(std::memory_order_acquire));
  });
  return result;
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context child = WithCancel();
  // The earlier deadline wins: with a parent ending in 5s, asking for 10s keeps 5s.
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
    DeadlineTimer::Instance().Add(deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(DeadlineIn(timeout));
}

void Context::Cancel() const {
  if (state_->cancellable) state_->Finish(kCanceledReason);
}

bool Context::Done() const { return state_->CheckDone(); }

bool Context::Expired() const {
  if (state_->reason.load(std::memory_order_acquire) != kNotDone) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!state_->CheckDone()) return std::nullopt;
  return state_->reason.load(std::memory_order_acquire) == kDeadlineReason ? kErrDeadlineExceeded
                                                                           : kErrCanceled;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Duration d) const { return WaitUntil(DeadlineIn(d)); }

bool Context::WaitUntil(SteadyTime t) const {
  for (;;) {
    if (state_->CheckDone()) return false;
    if (std::chrono::steady_clock::now() >= t) return true;
    SteadyTime until = t;
    // Waking at the context's own deadline lets the next CheckDone() end it even if the timer
    // thread has not yet run.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    std::unique_lock lock(state_->mu);
    // Finish() sets the reason under mu and then notifies: checked here under
    // the same lock, a cancellation cannot slip between the check and the wait.
    if (state_->reason.load(std::memory_order_acquire) != kNotDone) return false;
    state_->cv.wait_until(lock, until);
  }
}

int Context::EventFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    state_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Finish() writes only to a descriptor that exists, so one created after the end must be made
    // readable here.
    if (state_->reason.load(std::memory_order_acquire) != kNotDone && state_->event_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(state_->event_fd, &one, sizeof one);
    }
  }
  return state_->event_fd;
}

uint64_t Context::AfterDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    // Checked under the lock that Finish() takes, so `fn` is either in the batch or run below, not
    // lost between them.
    if (state_->reason.load(std::memory_order_acquire) == kNotDone) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAfterDone(uint64_t id) const {
  if (id != 0) State::RemoveCallback(*state_, id);
}

}  // namespace talvo
