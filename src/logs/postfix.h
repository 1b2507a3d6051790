// Postfix log parser and collector.
//
// Postfix logs one line per step of a message through its queue, tagged with
// the queue ID: the client connection (HELO name, TLS, SASL method), cleanup,
// the queue manager's sender and size, one line per delivery attempt per
// recipient, and "removed". postfixParser joins these lines by queue ID and
// emits one RawEvent per delivery-attempt line.
//
// A queue entry lives until its "removed" line or until it expires, so every
// recipient of a message and every retry within the expiry window carries the
// sender, size, HELO, TLS, DKIM and authentication fields. Delivery lines are
// recognised before any other kind, so a remote reply that mentions "dkim=" or
// "sasl_method=" neither hides the event nor overwrites the entry.
//
// The same parser serves the Plesk, Plesk-native and Zimbra collectors.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logs/held_lines.h"
#include "logs/log_collector.h"
#include "logs/queue_id_table.h"
#include "core/context.h"
#include "core/time.h"

namespace talvo::logs {

// What is known of one queue ID so far.
struct pendingDelivery {
  std::string queueID;
  std::string from;  // "" until seen, and for the null sender
  int64_t size = 0;
  std::string heloName;
  std::string tlsStatus;
  std::string dkimStatus;
  std::string authMethod;
  Time timestamp;        // time of the line that created the entry
  SteadyTime createdAt;  // local clock at creation; expiry counts from it
  // The first line that gave the entry a field (HeldLines::kNone while it
  // has none: an entry without fields loses nothing in a restart).
  HeldLines::Ticket held = HeldLines::kNone;
};

class postfixParser : public AppendingLineParser {
 public:
  using Clock = std::function<SteadyTime()>;
  // `clock` (tests) replaces the steady clock used for expiry; `now` replaces
  // the wall clock used for line times.
  explicit postfixParser(Clock clock = nullptr, std::function<Time()> now = nullptr);

  // Zero or one event per line.
  void parseLineInto(std::string_view line, const ReadPosition& start, std::vector<RawEvent>& out) override;
  void expireOld(Duration maxAge) override;

  std::optional<ReadPosition> heldFrom(uint32_t generation) override;
  // {"kind":"postfix","entries":[{"queue_id","from","size","helo","tls",
  // "dkim","auth"}, ...]}, entries without any field left out.
  bool saveHeld(json::Writer& out) const override;
  size_t loadHeld(const nlohmann::json& saved) override;

  // Number of queue IDs currently held.
  size_t pendingCount() const;

 private:
  SteadyTime steadyNow() const;
  Time wallNow() const;
  SysNanos coarseNow() const;
  // parsePostfixTimestamp(line, wallNow()), reusing the last syslog time read.
  Time lineTime(std::string_view line);

  // The last syslog time read: the bytes it was read from, the zone offset
  // and the span of `now` over which the same bytes give the same time (its
  // year, and the side of the "more than 24 hours ahead" rule). Lines of one
  // second share their time text, so most lines skip the date arithmetic.
  struct syslogTimeCache {
    static constexpr size_t kMaxText = 32;
    char text[kMaxText] = {};
    size_t length = 0;  // 0: empty
    int32_t offset = 0;
    SysNanos validFrom{};
    SysNanos validUntil{};  // exclusive
    Time result;
  };

  mutable std::mutex mu_;
  QueueIDTable<pendingDelivery> pending_;
  Clock clock_;
  std::function<Time()> now_;
  // Cached local zone offset (guarded by mu_).
  mutable int32_t localOffset_ = 0;
  mutable SysNanos offsetCheckedAt_{};
  syslogTimeCache timeCache_;  // guarded by mu_
  HeldLines held_;             // guarded by mu_
};

// The time of a syslog line: "Mmm dd hh:mm:ss" at the start of the line, in
// the current year (the previous one when that lies more than 24 hours ahead),
// reported in UTC; or an RFC 3339 time at the start of the line, with its own
// offset. Any other line gets `now`.
Time parsePostfixTimestamp(std::string_view line, const Time& now);
Time parsePostfixTimestamp(std::string_view line);

class PostfixCollector : public LogCollector {
 public:
  explicit PostfixCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "postfix"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<postfixParser>();
  }
};

Result<std::unique_ptr<Collector>> newPostfixFromConfig(const Settings& settings);

}  // namespace talvo::logs
