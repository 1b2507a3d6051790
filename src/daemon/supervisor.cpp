#include "daemon/supervisor.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/log.h"

namespace talvo::daemon {

std::string CurrentStackText(size_t max_bytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text;
  if (symbols != nullptr) {
    for (int i = 0; i < n && text.size() < max_bytes; ++i) {
      text.append(symbols[i]).push_back('\n');
    }
    std::free(symbols);
  }
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown failure";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = std::string("exception of type ") + (status == 0 && name ? name : type->name());
    std::free(name);
    return text;
  }
}

TaskGroup::~TaskGroup() {
  Wait();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      std::string what = CurrentExceptionText();
      log::Error("task failed unexpectedly",
                 {{"task", name}, {"panic", what}, {"stack", CurrentStackText()}});
      if (on_failure_) on_failure_(name);
    }
    {
      std::lock_guard done_lock(mu_);
      --running_;
    }
    cv_.notify_all();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace talvo::daemon
