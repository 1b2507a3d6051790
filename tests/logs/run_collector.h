// Test helper: runs a log collector built by the registry over a fixture file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"

namespace talvo::logs {

// Builds a collector of `type` reading `path` from its start, collects events
// until `count` have arrived (the caller knows what the file yields; the last
// event comes from the file's last delivery line), then stops it and checks
// that it returned the context's error.
inline std::vector<RawEvent> RunCollector(const std::string& type, const std::string& path,
                                          size_t count, Settings extra = {}) {
  Settings settings = {{"log_path", path}, {"start_from_end", "false"}};
  settings.merge(extra);
  auto collector = registry::New(type, settings);
  EXPECT_TRUE(collector.has_value()) << collector.error().Message();
  if (!collector) return {};
  Channel<RawEvent> out(64);
  Context ctx = Context::Background().WithCancel();
  Status result;
  std::jthread run([&] { result = (*collector)->Start(ctx, out); });
  std::vector<RawEvent> events;
  while (events.size() < count) {
    auto r = out.ReceiveFor(ctx, std::chrono::seconds(10));
    if (!r.ok()) break;
    events.push_back(std::move(*r.item));
  }
  ctx.Cancel();
  run.join();
  EXPECT_FALSE(result.has_value());
  if (!result) {
    EXPECT_TRUE(result.error().Is(kErrCanceled)) << result.error().Message();
  }
  return events;
}

}  // namespace talvo::logs
