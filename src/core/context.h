// Context: cancellation and deadlines that flow from a parent to the work it
// starts, in the manner of Go's context package.
//
// A Context is a cheap, copyable handle to shared state. It is done when it is
// cancelled, when its deadline passes, or when its parent is done; once done it
// stays done and Err() tells why (kErrCanceled or kErrDeadlineExceeded).
//
// Ways to wait on it:
//   - Done() for a quick check;
//   - WaitFor()/WaitUntil() to sleep until a time or the context ends;
//   - EventFd() for poll(): the descriptor becomes readable when done;
//   - AfterDone() to run a callback when done (used by Channel).
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/duration.h"
#include "core/error.h"

namespace talvo {

inline const Error kErrCanceled = Error::Sentinel("context canceled");
inline const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The root context: never done. Also what a default-constructed Context is.
  static Context Background();
  Context();

  // A child that is also done when Cancel() is called on it.
  Context WithCancel() const;
  // A child that is done at `deadline` (or earlier, when the parent is).
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration timeout) const;

  // Cancels this context and all its descendants (no effect on the parent).
  // Safe to call many times and on any context.
  void Cancel() const;

  bool Done() const;
  // As Done(), but never runs AfterDone callbacks on this thread: a deadline
  // that has passed counts as done even before the context is ended by the
  // process's deadline timer (which then runs them). For checks made while
  // holding a lock that such a callback takes.
  bool Expired() const;
  // kErrCanceled or kErrDeadlineExceeded when done; an empty optional otherwise.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Sleeps until `d` has passed or the context is done. Returns true when the
  // full time passed, false when the context ended first.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;

  // A descriptor that polls readable (POLLIN) once the context is done. Owned
  // by the context; never read from it or close it. Created on first use.
  int EventFd() const;

  // Registers `fn` to run once when the context becomes done (at once, on this
  // thread, if it already is). `fn` must be quick and must not block. Returns
  // an id for RemoveAfterDone(), which guarantees that `fn` is not running and
  // will not run after it returns (unless called from `fn` itself).
  uint64_t AfterDone(std::function<void()> fn) const;
  void RemoveAfterDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace talvo
