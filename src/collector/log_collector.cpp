#include "collector/log_collector.h"

#include <span>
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

namespace {

// Lines taken from the line channel per wake-up: enough to make the hand-over
// cost vanish next to parsing, small enough to keep events flowing steadily.
constexpr size_t kLinesPerWake = 512;

// Parses `lines` and hands their events to `out` in one batch. False when not
// every event could be handed over (the context ended or `out` closed).
bool ParseAndSend(const Context& ctx, std::span<const std::string> lines, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  std::vector<RawEvent>& events, Channel<RawEvent>& out) {
  events.clear();
  for (const std::string& line : lines) {
    for (RawEvent& ev : parser.parseLine(line)) {
      if (adjust) adjust(line, ev);
      events.push_back(std::move(ev));
    }
  }
  if (events.empty()) return true;
  return out.SendMany(ctx, std::span<RawEvent>(events)) == events.size();
}

}  // namespace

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

  auto stopped = [&]() -> Status {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return Fail("event channel closed");
  };
  std::vector<std::string> batch;
  std::vector<RawEvent> events;
  batch.reserve(kLinesPerWake);
  SteadyTime nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
  for (;;) {
    batch.clear();
    std::optional<SteadyTime> deadline;
    if (options.expire) deadline = nextExpiry;
    switch (lines.ReceiveMany(ctx, deadline, batch, kLinesPerWake)) {
      case RecvStatus::kCancelled: {
        // Lines already read are parsed and handed over while the event
        // channel has room, so that a shutdown keeps their events.
        do {
          if (!ParseAndSend(ctx, batch, parser, adjust, events, out)) break;
          batch.clear();
        } while (lines.ReceiveMany(ctx, std::nullopt, batch, kLinesPerWake) == RecvStatus::kItem);
        return std::unexpected(*ctx.Err());
      }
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
    if (!ParseAndSend(ctx, batch, parser, adjust, events, out)) return stopped();
    if (options.expire && std::chrono::steady_clock::now() >= nextExpiry) {
      parser.expireOld(options.max_age);
      nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
    }
  }
}

}  // namespace talvo::collector
