// The shared skeleton of the log-file collectors: settings, construction and
// the run loop
//
//   tailer task -> line channel (4096) -> parser -> metadata adjustment -> out
//
// with an expiry ticker (every 60 s) for parsers that correlate lines: the
// Postfix and Exim parsers hold a message until its end, at most
// "max_message_age" (default 5 days); OpenSMTPD's envelopes for 5 minutes.
//
// With acknowledgements (a state directory), the position announced after a
// chunk of lines is capped at the first line of the earliest queue entry the
// parser still holds (LineParser::heldFrom), so that a restart after a crash
// reads that line again and rebuilds the entry; the events of the lines after
// it are then sent again (duplicates, never gaps). When a run ends after its
// last line was parsed (a graceful stop), the held entries are saved beside
// the state file (held_entries.h) and the position past the last line is
// announced instead: an ordinary restart neither resends nor loses anything.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collector/collector.h"
#include "logs/parser_options.h"
#include "logs/tailer.h"
#include "core/duration.h"
#include "json/writer.h"

namespace talvo::logs {

// The collector contract's types, used throughout the log collectors.
using collector::Collector;
using collector::DomainOf;
using collector::MetadataMap;
using collector::RawEvent;
using collector::Setting;
using collector::Settings;

// A log parser: turns one line into zero or more events. Called from one task
// at a time; implementations still guard their tables with their own lock.
class LineParser {
 public:
  virtual ~LineParser() = default;
  // `line` comes without its line feed. Never fails: an unusable line yields
  // no event.
  virtual std::vector<RawEvent> parseLine(std::string_view line) = 0;
  // The same for a line that begins at `start` in the file being read (the
  // log loop's call), with the events appended to `out`: one vector serves a
  // whole chunk of lines. Parsers that hold entries across lines remember,
  // per entry, the start of the first line it depends on (see heldFrom).
  virtual void parseLineInto(std::string_view line, const ReadPosition& /*start*/,
                             std::vector<RawEvent>& out) {
    for (RawEvent& ev : parseLine(line)) out.push_back(std::move(ev));
  }
  // Drops correlation entries created more than `maxAge` ago.
  virtual void expireOld(Duration maxAge) = 0;

  // The start of the earliest line of `generation` that an entry still held
  // depends on: a restart that resumes after it would rebuild the entry
  // without its fields. nullopt when no entry holds a line of `generation`.
  virtual std::optional<ReadPosition> heldFrom(uint32_t /*generation*/) { return std::nullopt; }
  // Writes the entries held now as one JSON value, for the next run (see
  // held_entries.h); false (nothing written) when there are none.
  virtual bool saveHeld(json::Writer& /*out*/) const { return false; }
  // Restores entries written by saveHeld of the same kind of parser; they
  // hold the first line parsed after this call. Returns how many.
  virtual size_t loadHeld(const nlohmann::json& /*saved*/) { return 0; }
};

// A parser that appends each line's events to a vector (parseLineInto);
// parseLine, for callers that want the events of a single line, is made from
// it.
class AppendingLineParser : public LineParser {
 public:
  std::vector<RawEvent> parseLine(std::string_view line) final {
    std::vector<RawEvent> events;
    parseLineInto(line, {}, events);
    return events;
  }
  void parseLineInto(std::string_view line, const ReadPosition& start, std::vector<RawEvent>& out) override = 0;
};

// The settings of every log collector.
struct LogCollectorConfig {
  std::string logPath;
  bool startFromEnd = false;
  std::string stateDir;
  HeldLimits limits;  // of the parsers that hold messages
};

// Reads "log_path" (required: "<type> collector: log_path is required"),
// "start_from_end" (true only for the exact text "true"), "state_dir",
// "max_message_age" (a duration above 0, default 5 days: "<type> collector:
// max_message_age: ...") and "max_held_messages" (an integer above 0,
// default 200000: "<type> collector: max_held_messages: ..."); an empty
// value is the default.
Result<LogCollectorConfig> ParseLogCollectorSettings(std::string_view type, const Settings& settings);

// The positions of the events of a log (RawEvent::SourcePosition):
//   the file generation: the first 16 bytes of the SHA-256 of source_kind,
//     the log path, the inode and the first-line fingerprint
//     (FileIdentity), as MakeSourceKey parts;
//   the offset where the line that completed the event begins;
//   the index of the event among the events of that line.
// Reading the same line of the same file content again (a restart after a
// crash reads again from the saved position) gives the same positions;
// another line, another file or new content at the same path, another kind
// of collector, or another event of the same line give others. A line whose
// file identity is unknown gives none: its events go out with random ids.
class LinePositions {
 public:
  LinePositions(std::string_view kind, std::string_view path) : kind_(kind), path_(path) {}
  // Sets the SourcePosition of each of `events` that has no identity yet
  // (neither a SourceKey nor a position): the events, in the order the
  // parser gave them, of the line that begins at `lineStart` in `file`
  // (nullptr: not known).
  void Assign(int64_t lineStart, const FileIdentity* file, std::span<RawEvent> events);

 private:
  std::string kind_;
  std::string path_;
  std::optional<FileIdentity> file_;  // the file generation_ names
  collector::LogPosition::FileName generation_{};
};

// Intervals of the run loop; tests shorten them.
struct LogRunOptions {
  static constexpr size_t kLineChannelCapacity = 4096;
  Duration expiry_tick = std::chrono::seconds(60);
  Duration max_age = std::chrono::minutes(5);
  bool expire = true;  // false for parsers without a correlation table
  // The first part of the name of the events' file generation: the collector's type.
  std::string source_kind = "log";
  // When the run is cancelled, the events of lines already read wait up to
  // this long for room in the event channel (the daemon goes on taking
  // events while its collectors stop); what still finds no room is dropped.
  Duration shutdown_grace = std::chrono::seconds(2);
  TailerOptions tailer;
};

// Base of the eight log collectors. Immutable after construction; every call
// of Start makes a fresh line channel, parser and tailer.
class LogCollector : public Collector {
 public:
  Status Start(const Context& ctx, Channel<RawEvent>& out) override;

  const std::string& logPath() const { return config_.logPath; }
  bool startFromEnd() const { return config_.startFromEnd; }
  const std::string& stateDir() const { return config_.stateDir; }

  // Replaces the run loop's intervals (tests, benchmarks); max_age is then
  // the one given, not the configured maximum message age.
  void SetRunOptions(const LogRunOptions& options) {
    options_ = options;
    runOptionsSet_ = true;
  }

 protected:
  explicit LogCollector(LogCollectorConfig config, bool expire = true);

  // A parser with an empty correlation table.
  virtual std::unique_ptr<LineParser> newParser() const = 0;
  // The options of a message parser: the configured limits, and the
  // collector's name as the label of its metrics.
  ParserOptions parserOptions() const;
  // How long the run loop keeps correlation entries: the configured maximum
  // message age; parsers that hold other things than messages shorten it.
  virtual Duration entryMaxAge() const { return config_.limits.maxAge; }
  // Applied to each event before it is sent (e.g. the "collector" value of a
  // collector that reuses another's parser). `line` is the line it came from.
  virtual void adjustMetadata(std::string_view line, RawEvent& ev) const;

 private:
  LogCollectorConfig config_;
  LogRunOptions options_;
  bool runOptionsSet_ = false;
};

// The run loop itself: follows `tailer`, parses each line with `parser`,
// adjusts and sends the events. Each event that has no identity gets the
// position of the line that completed it (see LinePositions). Returns the context's error when `ctx` ends
// (also while an event waits for room in `out`: the rest are dropped), or the
// tailer's own result when it returns first.
Status RunLogLoop(const Context& ctx, Channel<RawEvent>& out, Tailer& tailer, LineParser& parser,
                  const std::function<void(std::string_view, RawEvent&)>& adjust,
                  const LogRunOptions& options);

}  // namespace talvo::logs
