/*
 * Runs tasks on their own threads and turns an escaped exception into a log record and a hook call
 * instead of the end of the process. TaskGroup::Go wraps the task in a body that catches, reports
 * and then counts down. Wait sleeps until the count is zero, and the destructor joins the threads
 * after that. mu_ guards both the count and the thread list.
 */
#include "daemon/supervisor.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/log.h"
#include "core/thread_name.h"

namespace talvo::daemon {

namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, so it must be freed here; on failure the mangled
  // name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return text;
}

}  // namespace

Result<std::thread> StartThread(const ThreadStarter& starter, std::function<void()> fn) {
  try {
    if (starter) return starter(std::move(fn));
    return std::thread(std::move(fn));
  } catch (const std::exception& e) {  // std::system_error (EAGAIN) in practice
    return Failf("create thread: {}", e.what());
  }
}

std::string FailureStackText() { return "not available: the failure was caught after unwinding"; }

std::string CurrentExceptionText() {
  try {
    // Rethrows to recover the type; with no exception being handled this would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return TypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown failure";
    return "exception of type " + TypeName(*type);
  }
}

TaskGroup::~TaskGroup() {
  // Must come before the lock: a running task needs mu_ to count down, so joining it with mu_ held
  // would deadlock.
  Wait();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool TaskGroup::Go(std::string name, std::function<void()> fn) {
  auto body = [this, name, fn = std::move(fn)] {
    NameThisThread(name);
    try {
      fn();
    } catch (...) {
      std::string what = CurrentExceptionText();
      log::Error("task failed unexpectedly",
                 {{"task", name}, {"panic", what}, {"stack", FailureStackText()}});
      // Runs on the task's thread before the countdown, so Wait returns only after the hook has.
      if (on_failure_) on_failure_(name);
    }
    {
      std::lock_guard done_lock(mu_);
      --running_;
    }
    cv_.notify_all();
  };
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    {
      std::lock_guard lock(mu_);
      // Counted before the thread exists, and under the lock, so a task that ends at once cannot
      // count down before its thread is in threads_.
      ++running_;
      auto started = StartThread(starter_, body);
      if (started) {
        threads_.push_back(std::move(*started));
        return true;
      }
      --running_;
      log::Error("failed to start task", {{"task", name}, {"error", started.error()}, {"attempt", attempt}});
    }
    // A Wait that saw the failed attempt counted must be woken to check again.
    cv_.notify_all();
    if (attempt < kStartAttempts) std::this_thread::sleep_for(kStartRetryWait);
  }
  if (on_failure_) on_failure_(name);
  return false;
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace talvo::daemon
