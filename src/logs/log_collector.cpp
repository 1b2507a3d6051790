#include "logs/log_collector.h"

#include <charconv>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "logs/held_entries.h"
#include "core/thread_name.h"

namespace talvo::logs {

Result<LogCollectorConfig> ParseLogCollectorSettings(std::string_view type, const Settings& settings) {
  LogCollectorConfig config;
  config.logPath = std::string(Setting(settings, "log_path"));
  if (config.logPath.empty()) return Failf("{} collector: log_path is required", type);
  config.startFromEnd = Setting(settings, "start_from_end") == "true";
  config.stateDir = std::string(Setting(settings, "state_dir"));
  if (std::string_view age = Setting(settings, "max_message_age"); !age.empty()) {
    auto d = ParseDuration(age);
    if (!d) return Failf("{} collector: max_message_age: {}", type, d.error().Message());
    if (*d <= Duration::zero()) return Failf("{} collector: max_message_age must be above 0", type);
    config.limits.maxAge = *d;
  }
  if (std::string_view cap = Setting(settings, "max_held_messages"); !cap.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), n);
    if (ec != std::errc() || end != cap.data() + cap.size() || n == 0) {
      return Failf("{} collector: max_held_messages must be a whole number above 0", type);
    }
    config.limits.maxEntries = static_cast<size_t>(n);
  }
  return config;
}

LogCollector::LogCollector(LogCollectorConfig config, bool expire) : config_(std::move(config)) {
  options_.expire = expire;
}

void LogCollector::adjustMetadata(std::string_view, RawEvent&) const {}

ParserOptions LogCollector::parserOptions() const {
  ParserOptions options;
  options.limits = config_.limits;
  options.collector = Name();
  return options;
}

Status LogCollector::Start(const Context& ctx, Channel<RawEvent>& out) {
  Tailer tailer(config_.logPath, config_.startFromEnd, config_.stateDir, options_.tailer);
  // The read position is saved only past lines whose events are done.
  if (!config_.stateDir.empty()) tailer.SetAcks(std::make_shared<ReadAcks>());
  std::unique_ptr<LineParser> parser = newParser();
  LogRunOptions options = options_;
  options.source_kind = Name();
  if (!runOptionsSet_) options.max_age = entryMaxAge();
  return RunLogLoop(
      ctx, out, tailer, *parser,
      [this](std::string_view line, RawEvent& ev) { adjustMetadata(line, ev); }, options);
}

void LinePositions::Assign(int64_t lineStart, const FileIdentity* file, std::span<RawEvent> events) {
  if (file == nullptr || !file->FirstLine) return;
  if (!file_ || *file_ != *file) {
    // The name of the file generation, made once per generation.
    const std::string whole =
        collector::MakeSourceKey({kind_, path_, fmt::format_int(file->Inode).c_str(),
                                  fmt::format_int(file->FirstLine->Length).c_str(),
                                  fmt::format("{:016x}", file->FirstLine->Hash)});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(whole.data(), whole.size(), digest, &size, EVP_sha256(), nullptr) != 1) return;
    std::memcpy(generation_.data(), digest, generation_.size());
    file_ = *file;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    RawEvent& ev = events[i];
    if (!ev.SourceKey.empty() || ev.SourcePosition.Known()) continue;
    ev.SourcePosition = {.File = generation_, .Line = lineStart, .Index = static_cast<uint32_t>(i)};
  }
}

namespace {

// Lines taken from the line channel per wake-up: enough to make the hand-over
// cost vanish next to parsing, small enough to keep events flowing steadily.
constexpr size_t kLinesPerWake = 512;

// Where the events of one run go: the event channel, waited on through the
// run's context, and after that context has ended, through a grace context
// started at the first such wait (lines already read still become events).
struct EventSink {
  const Context& ctx;
  Duration grace_period;
  Channel<RawEvent>& out;
  std::optional<Context> grace;

  // Hands `events` over in order; false when not all of them could be (the
  // grace ran out, or `out` was closed).
  bool Send(std::span<RawEvent> events) {
    size_t sent = grace ? 0 : out.SendMany(ctx, events);
    if (sent == events.size()) return true;
    if (!grace) {
      if (!ctx.Done()) return false;  // closed
      grace = Context::Background().WithTimeout(grace_period);
    }
    return out.SendMany(*grace, events.subspan(sent)) == events.size() - sent;
  }
};

// Where a line begins: its text and line feed end at `End`.
ReadPosition LineStart(const TailLine& line) {
  return {line.End.Generation, line.End.Offset - static_cast<int64_t>(line.Text.size()) - 1};
}

// The position that may be acknowledged once the lines up to `end` are done:
// `end`, or the start of the earliest line that an entry the parser still
// holds depends on, so that a restart after a crash reads it again.
ReadPosition AckablePosition(LineParser& parser, const ReadPosition& end) {
  std::optional<ReadPosition> held = parser.heldFrom(end.Generation);
  if (held && held->Offset < end.Offset) return *held;
  return end;
}

// Parses `lines` and hands their events to `sink` in order, announcing them
// to `acks` (when set) first; `lastEnd` becomes the end of the last line.
// Returns false when not every event could be handed over.
bool ParseAndSend(std::span<const TailLine> lines, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  const std::shared_ptr<ReadAcks>& acks, LinePositions& positions, std::vector<RawEvent>& events,
                  EventSink& sink, std::optional<ReadPosition>& lastEnd) {
  events.clear();
  for (const TailLine& line : lines) {
    size_t first = events.size();
    const ReadPosition start = LineStart(line);
    parser.parseLineInto(line.Text, start, events);
    if (events.size() == first) continue;
    positions.Assign(start.Offset, line.File(), std::span(events).subspan(first));
    for (size_t i = first; i < events.size(); ++i) {
      if (adjust) adjust(line.Text, events[i]);
      if (acks) events[i].Ack = acks;
    }
  }
  if (!lines.empty()) lastEnd = lines.back().End;
  if (acks && lastEnd) acks->Sent(events.size(), AckablePosition(parser, *lastEnd));
  if (events.empty()) return true;
  return sink.Send(std::span<RawEvent>(events));
}

// After the last line of a run was parsed and its events handed over: the
// entries the parser holds are saved beside the state file, and then the
// position past the last line is announced, so that the next run neither
// reads those lines again nor loses the entries. When they can't be saved
// the position stays where a restart rebuilds them. A run that parsed no
// line leaves the position where it was, and saves the entries it restored
// for that position again as they are now (expired ones gone).
void FinishRun(const Tailer& tailer, LineParser& parser, const std::shared_ptr<ReadAcks>& acks,
               const std::string& heldPath, const std::optional<ReadPosition>& lastEnd,
               const std::optional<tailerState>& restoredFor) {
  if (!acks) return;
  if (!lastEnd) {
    if (restoredFor) (void)SaveHeldEntries(heldPath, *restoredFor, parser);
    return;
  }
  if (lastEnd->Generation != tailer.lastGeneration()) return;
  tailerState state = tailer.lastFile();
  if (state.Inode == 0) return;
  state.Offset = lastEnd->Offset;
  if (SaveHeldEntries(heldPath, state, parser)) acks->Sent(0, *lastEnd);
}

}  // namespace

Status RunLogLoop(const Context& ctx, Channel<RawEvent>& out, Tailer& tailer, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  const LogRunOptions& options) {
  Channel<TailLine> lines(LogRunOptions::kLineChannelCapacity);
  std::shared_ptr<ReadAcks> acks = tailer.acks();
  // Entries held when the last run stopped, if this run resumes where they
  // were taken.
  std::string heldPath = acks ? HeldEntriesPath(tailer.statePath()) : std::string();
  std::optional<tailerState> restoredFor;  // the state the restored entries belong to
  if (!heldPath.empty()) {
    std::optional<tailerState> saved = tailer.loadState();
    if (LoadHeldEntries(heldPath, saved, parser) > 0) restoredFor = saved;
  }
  // Acknowledgements that arrive after the run (the last events of a
  // shutdown are flushed once the collectors stopped) still save the
  // position.
  struct CloseAcks {
    const std::shared_ptr<ReadAcks>& acks;
    Tailer& tailer;
    ~CloseAcks() {
      if (acks) acks->Close(tailer.finalSaver());
    }
  } closeAcks{acks, tailer};
  // The tailer's result. After Tail returns, its task closes the line channel:
  // the loop below drains the lines already read and then sees kClosed.
  std::optional<Status> tailResult;
  std::jthread tailTask([&] {
    NameThisThread("tailer");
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
  EventSink sink{ctx, options.shutdown_grace, out, std::nullopt};
  LinePositions positions(options.source_kind, tailer.path());
  std::vector<TailLine> batch;
  std::vector<RawEvent> events;
  batch.reserve(kLinesPerWake);
  std::optional<ReadPosition> lastEnd;  // of the last line parsed
  SteadyTime nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
  // Expired entries hold no line any more: the position may move on even
  // when no new line comes.
  auto expire = [&] {
    parser.expireOld(options.max_age);
    nextExpiry = std::chrono::steady_clock::now() + options.expiry_tick;
    if (acks && lastEnd) acks->Sent(0, AckablePosition(parser, *lastEnd));
  };
  for (;;) {
    batch.clear();
    std::optional<SteadyTime> deadline;
    if (options.expire) deadline = nextExpiry;
    switch (lines.ReceiveMany(ctx, deadline, batch, kLinesPerWake)) {
      case RecvStatus::kCancelled:
        // The tailer stops at the cancel too, and then closes the line
        // channel; the lines it handed over last are still taken below.
        tailTask.join();
        continue;
      case RecvStatus::kClosed:
        if (tailTask.joinable()) tailTask.join();
        FinishRun(tailer, parser, acks, heldPath, lastEnd, restoredFor);
        if (auto err = ctx.Err()) return std::unexpected(*err);
        return *tailResult;
      case RecvStatus::kTimeout:
        expire();
        continue;
      case RecvStatus::kItem:
        break;
    }
    // After a cancel the loop goes on with the lines already read (the
    // tailer has counted them as read), so that a shutdown keeps their events.
    if (!ParseAndSend(batch, parser, adjust, acks, positions, events, sink, lastEnd)) return stopped();
    if (options.expire && std::chrono::steady_clock::now() >= nextExpiry) expire();
  }
}

}  // namespace talvo::logs
