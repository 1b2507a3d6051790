#include "daemon/supervisor.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "daemon_test_helpers.h"

namespace talvo::daemon {
namespace {

using testing::LogCapture;

ThreadStarter RefuseFirst(std::atomic<int>& calls, int refused) {
  return [&calls, refused](std::function<void()> fn) {
    if (calls.fetch_add(1) < refused) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(fn));
  };
}

// A thread that cannot be made is not counted: Wait() returns, the failure is
// logged and reported, and a later attempt that succeeds runs the task.
TEST(TaskGroupTest, FailedThreadStartsAreRetriedAndNeverCounted) {
  struct Case {
    int refused;
    bool started;
  } cases[] = {{0, true}, {2, true}, {TaskGroup::kStartAttempts, false}};
  for (const Case& c : cases) {
    auto capture = LogCapture::Install();
    std::atomic<int> calls{0};
    std::vector<std::string> failed;
    std::atomic<bool> ran{false};
    {
      TaskGroup tasks([&](const std::string& name) { failed.push_back(name); },
                      RefuseFirst(calls, c.refused));
      EXPECT_EQ(tasks.Go("pollLoop", [&] { ran = true; }), c.started) << c.refused;
      tasks.Wait();
    }
    EXPECT_EQ(ran.load(), c.started) << c.refused;
    EXPECT_EQ(failed.empty(), c.started) << c.refused;
    EXPECT_EQ(capture->Has("failed to start task"), c.refused > 0) << c.refused;
    if (c.refused > 0) {
      EXPECT_EQ(capture->Field("failed to start task", "task"), "pollLoop");
    }
  }
}

// The record of a failed task names the exception's type and message, and
// shows no stack trace taken after unwinding (it would show the handler).
TEST(TaskGroupTest, FailureRecordNamesTheExceptionAndNoMisleadingTrace) {
  auto capture = LogCapture::Install();
  {
    TaskGroup tasks;
    tasks.Go("batchLoop", [] { throw std::runtime_error("boom"); });
    tasks.Go("heartbeatLoop", [] { throw 7; });
  }
  std::vector<std::string> panics;
  for (const auto& r : capture->Records()) {
    if (r.msg != "task failed unexpectedly") continue;
    for (const auto& [key, value] : r.fields) {
      if (key == "panic") panics.push_back(value);
      if (key == "stack") {
        EXPECT_EQ(value.find("TaskGroup"), std::string::npos) << value;
        EXPECT_EQ(value.find("0x"), std::string::npos) << value;
      }
    }
  }
  std::sort(panics.begin(), panics.end());
  EXPECT_EQ(panics, (std::vector<std::string>{"exception of type int", "std::runtime_error: boom"}));
}

// Each task's thread carries the task's name, cut to the 15 bytes Linux
// keeps, so that `top -H` tells the tasks apart.
TEST(TaskGroupTest, TaskThreadsAreNamedAfterTheirTasks) {
  std::string short_name, long_name;
  auto own_name = [] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  };
  {
    TaskGroup tasks;
    tasks.Go("batchLoop", [&] { short_name = own_name(); });
    tasks.Go("collector:postfix", [&] { long_name = own_name(); });
    tasks.Wait();
  }
  EXPECT_EQ(short_name, "batchLoop");
  EXPECT_EQ(long_name, "collector:postf");
}

}  // namespace
}  // namespace talvo::daemon
