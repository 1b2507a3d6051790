#include "collector/log_collector.h"

#include <thread>

#include <fmt/format.h>

namespace talvo::collector {

Result<LogCollectorConfig> ParseLogCollectorSettings(std::string_view type, const Settings& settings) {
  LogCollectorConfig config;
  config.logPath = std::string(Setting(settings, "log_path"));
  if (config.logPath.empty()) return Failf("{} collector: log_path is required", type);
  config.startFromEnd = Setting(settings, "start_from_end") == "true";
  config.stateDir = std::string(Setting(settings, "state_dir"));
  return config;
}

LogCollector::LogCollector(LogCollectorConfig config, bool expire) : config_(std::move(config)) {
  options_.expire = expire;
}

void LogCollector::adjustMetadata(std::string_view, RawEvent&) const {}

Status LogCollector::Start(const Context& ctx, Channel<RawEvent>& out) {
  Tailer tailer(config_.logPath, config_.startFromEnd, config_.stateDir, options_.tailer);
  std::unique_ptr<LineParser> parser = newParser();
  return RunLogLoop(
      ctx, out, tailer, *parser,
      [this](std::string_view line, RawEvent& ev) { adjustMetadata(line, ev); }, options_);
}

Status RunLogLoop(const Context& ctx, Channel<RawEvent>& out, Tailer& tailer, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  const LogRunOptions& options) {
  Channel<std::string> lines(LogRunOptions::kLineChannelCapacity);
  // The tailer's result. After Tail returns, its task closes the line channel:
  // the loop below drains the lines already read and then sees kClosed.
  std::optional<Status> tailResult;
  std::jthread tailTask([&] {
    Status st = tailer.Tail(ctx, lines);
    tailResult = std::move(st);
    lines.Close();
  });
  // The task watches the same context, so it ends soon after any return below;
  // joining here keeps `lines` and `tailer` alive for it.

  SteadyTime nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
  for (;;) {
    Received<std::string> r = options.expire ? lines.ReceiveUntil(ctx, nextExpiry) : lines.Receive(ctx);
    switch (r.status) {
      case RecvStatus::kCancelled:
        return std::unexpected(*ctx.Err());
      case RecvStatus::kClosed:
        tailTask.join();
        return *tailResult;
      case RecvStatus::kTimeout:
        parser.expireOld(options.max_age);
        nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
        continue;
      case RecvStatus::kItem:
        break;
    }
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    for (RawEvent& ev : parser.parseLine(*r.item)) {
      if (adjust) adjust(*r.item, ev);
      if (!out.Send(ctx, std::move(ev))) {
        if (auto err = ctx.Err()) return std::unexpected(*err);
        return Fail("event channel closed");
      }
    }
    if (options.expire && std::chrono::steady_clock::now() >= nextExpiry) {
      parser.expireOld(options.max_age);
      nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
    }
  }
}

}  // namespace talvo::collector
