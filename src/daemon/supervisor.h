// Supervised tasks: each runs on its own thread; a failure that escapes a task
// (an exception) is caught, logged with its type and message, reported to a
// callback (the daemon counts it), and the task is not restarted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace talvo::daemon {

// The "stack" text of a failure record. A failure is caught after the stack
// has unwound, so a trace taken at the catch would show the handler, not the
// place of the throw: the record says so instead of showing a wrong trace.
std::string FailureStackText();

// The description of the exception being handled (call inside a catch block):
// the exception's type, then ": " and its message when it has one
// ("std::runtime_error: boom", "exception of type int").
std::string CurrentExceptionText();

// Makes a thread; a seam for tests that need thread creation to fail. The
// default makes a std::thread, which throws std::system_error (EAGAIN when the
// process may not have more threads).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Starts `fn` on a new thread with `starter` (the default when empty); the
// failure to make the thread as an error instead of an exception.
Result<std::thread> StartThread(const ThreadStarter& starter, std::function<void()> fn);

// A group of supervised tasks with a wait group's semantics.
class TaskGroup {
 public:
  // Called with the task name when a failure escaped a task.
  using FailureHook = std::function<void(const std::string& task)>;

  // Attempts to make a task's thread, and the wait between them.
  static constexpr int kStartAttempts = 5;
  static constexpr std::chrono::milliseconds kStartRetryWait{100};

  explicit TaskGroup(FailureHook on_failure = nullptr, ThreadStarter starter = nullptr)
      : on_failure_(std::move(on_failure)), starter_(std::move(starter)) {}
  // Waits for every task (like Wait()).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread, counted until it returns or fails. A failure
  // is logged at error as "task failed unexpectedly" with the keys "task",
  // "panic" and "stack", then reported to the failure hook.
  // A thread that cannot be made is logged at error ("failed to start task",
  // keys "task", "error", "attempt") and tried again up to kStartAttempts
  // times; when every attempt fails the task is reported to the failure hook
  // and false is returned. Only tasks whose thread exists are counted.
  bool Go(std::string name, std::function<void()> fn);

  // Blocks until every task started so far has ended.
  void Wait();

 private:
  FailureHook on_failure_;
  ThreadStarter starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::daemon
