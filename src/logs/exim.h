// Exim main-log parser and collector.
//
// Exim writes one line when a message arrives ("<=": sender, submitting host,
// size, TLS, DKIM, authenticator), one line per delivery attempt ("=>"
// delivered, "**" failed permanently, "==" deferred) and a final "Completed",
// all tagged with the message ID. eximParser keeps what the arrival line says
// under the message ID and emits one RawEvent for each delivery line of a
// message it has seen arrive. An entry lives until "Completed" or expiry, so
// every recipient and every retry within the expiry window is reported.
//
// Arrival lines name the submitting host as "H=name [ip]", "H=(helo) [ip]" or,
// when the host's name and its HELO name differ, "H=name (helo) [ip]"; all
// three are recorded, with the H= value as the HELO name.
//
// The cPanel collector (cpanel.h) uses the same parser.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/held_lines.h"
#include "logs/log_collector.h"
#include "logs/queue_id_table.h"
#include "core/context.h"
#include "core/time.h"

namespace talvo::logs {

// What the arrival line says of one message.
struct eximMessage {
  std::string messageID;
  std::string from;  // as written after "<=" (the null sender is "<>")
  int64_t size = 0;  // S=; 0 when it does not read as a decimal integer
  std::string ip;    // the bracketed address after the H= value
  std::string heloName;  // the H= value
  std::string authMethod;
  std::string tlsStatus;
  std::string dkimStatus;
  Time timestamp;        // the arrival line's time
  SteadyTime createdAt;  // local clock when stored; expiry counts from it
  HeldLines::Ticket held = HeldLines::kNone;  // the arrival line
};

class eximParser : public AppendingLineParser {
 public:
  using Clock = std::function<SteadyTime()>;
  // `clock` (tests) replaces the steady clock used for expiry; `now` replaces
  // the wall clock used for lines whose time can't be read.
  explicit eximParser(Clock clock = nullptr, std::function<Time()> now = nullptr);

  // Zero or one event per line.
  void parseLineInto(std::string_view line, const ReadPosition& start, std::vector<RawEvent>& out) override;
  // Removes entries stored more than `maxAge` ago (one exactly that old stays).
  void expireOld(Duration maxAge) override;

  std::optional<ReadPosition> heldFrom(uint32_t generation) override;
  // {"kind":"exim","entries":[{"message_id","from","size","ip","helo",
  // "auth","tls","dkim"}, ...]}.
  bool saveHeld(json::Writer& out) const override;
  size_t loadHeld(const nlohmann::json& saved) override;

  // Number of messages currently held.
  size_t messageCount() const;

 private:
  // Appends the delivery's event to `out` when the message is known.
  // REQUIRES: mu_ is held.
  void emitEvent(std::string_view messageID, std::string_view recipient, std::string_view status,
                 std::string_view response, const Time& lineTime, std::vector<RawEvent>& out);
  SteadyTime steadyNow() const;
  Time wallNow() const;

  mutable std::mutex mu_;
  QueueIDTable<eximMessage> messages_;
  Clock clock_;
  std::function<Time()> now_;
  HeldLines held_;  // guarded by mu_
};

// Reads "YYYY-MM-DD<one or more spaces>hh:mm:ss" (24-hour clock, all fields
// of two digits but the four-digit year) as UTC. The whole text must be that
// form; nullopt for anything else, or for a date or time that doesn't exist.
std::optional<Time> parseDateTimeUTC(std::string_view text);

// The time at the start of an Exim line ("2024-03-05 10:00:00 ..."), as UTC;
// `now` when the line does not start with a readable time.
Time parseEximTimestamp(std::string_view line, const Time& now);
Time parseEximTimestamp(std::string_view line);

class EximCollector : public LogCollector {
 public:
  explicit EximCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "exim"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override { return std::make_unique<eximParser>(); }
};

Result<std::unique_ptr<Collector>> newEximFromConfig(const Settings& settings);

}  // namespace talvo::logs
