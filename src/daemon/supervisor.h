// Supervised tasks: each runs on its own thread; a failure that escapes a task
// (an exception) is caught, logged with a bounded stack text, reported to a
// callback (the daemon counts it), and the task is not restarted.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::daemon {

// At most this many bytes of stack text go into a failure record.
inline constexpr size_t kMaxStackBytes = 4096;

// A stack trace of the calling thread as text, cut to `max_bytes`.
std::string CurrentStackText(size_t max_bytes = kMaxStackBytes);

// The description of the exception being handled (call inside a catch block).
std::string CurrentExceptionText();

// A group of supervised tasks with a wait group's semantics.
class TaskGroup {
 public:
  // Called with the task name when a failure escaped a task.
  using FailureHook = std::function<void(const std::string& task)>;

  explicit TaskGroup(FailureHook on_failure = nullptr) : on_failure_(std::move(on_failure)) {}
  // Waits for every task (like Wait()).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread, counted until it returns or fails. A failure
  // is logged at error as "task failed unexpectedly" with the keys "task",
  // "panic" and "stack", then reported to the failure hook.
  void Go(std::string name, std::function<void()> fn);

  // Blocks until every task started so far has ended.
  void Wait();

 private:
  FailureHook on_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::daemon
