// Postfix log parser and collector.
//
// Postfix logs one line per step of a message through its queue, tagged with
// the queue ID: the client connection (HELO name, TLS, SASL method), cleanup,
// the queue manager's sender and size, one line per delivery attempt per
// recipient, and "removed". postfixParser joins these lines by queue ID and
// emits one RawEvent per delivery-attempt line.
//
// A queue entry lives until its "removed" line, until it is older than the
// maximum message age (default 5 days, Postfix's own maximal_queue_lifetime)
// or until the table is full and it is the oldest (HeldLimits), so every
// recipient of a message and every retry, days later, carries the sender,
// size, HELO, TLS, DKIM, authentication and local uid fields. Delivery lines
// are recognised before any other kind, so a remote reply that mentions
// "dkim=" or "sasl_method=" neither hides the event nor overwrites the entry;
// cleanup's "message-id=<...>" line, which quotes the sender's own header, is
// read as nothing at all.
//
// Only mail leaving the server makes events (outbound.h): deliveries by the
// smtp program to a relay off loopback or to no relay at all (relay=none:
// the domain did not resolve, no MX answered; the event has no SendingIP),
// and deferrals of destinations found dead. Local deliveries (local,
// virtual, lmtp, pipe) and hand-overs to a content filter on loopback are
// counted as skipped; when the filter's reply names the queue ID the message
// came back as ("250 2.0.0 Ok: queued as <id>"), that entry takes over the
// HELO name, TLS, authentication method and local uid it lacks, so the
// outbound events still say who submitted the message. A pickup line's "uid=" (mail submitted with sendmail
// by a local user) goes into the message's events as "local_uid".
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
#include "logs/held_table.h"
#include "logs/log_collector.h"
#include "logs/packed_texts.h"
#include "logs/parser_counters.h"
#include "logs/parser_options.h"
#include "core/context.h"
#include "core/time.h"

namespace talvo::logs {

// What is known of one queue ID so far.
struct pendingDelivery {
  // The texts, "" until seen (the sender also for the null sender).
  enum Text : size_t { kQueueID, kFrom, kHelo, kTLS, kDKIM, kAuth, kLocalUID, kTexts };
  PackedTexts<kTexts> texts;  // kLocalUID: the pickup line's uid=, "" when not submitted locally
  int64_t size = 0;
  SteadyTime createdAt;  // local clock at creation; expiry counts from it
  // The first line that gave the entry a field (HeldLines::kNone while it
  // has none: an entry without fields loses nothing in a restart).
  HeldLines::Ticket held = HeldLines::kNone;

  std::string_view from() const { return texts[kFrom]; }
  std::string_view heloName() const { return texts[kHelo]; }
  std::string_view tlsStatus() const { return texts[kTLS]; }
  std::string_view dkimStatus() const { return texts[kDKIM]; }
  std::string_view authMethod() const { return texts[kAuth]; }
  std::string_view localUID() const { return texts[kLocalUID]; }
  // No field beyond the queue ID.
  bool Bare() const;
};

class postfixParser : public AppendingLineParser {
 public:
  using Clock = std::function<SteadyTime()>;
  // `clock` (tests) replaces the steady clock used for expiry; `now` replaces
  // the wall clock used for line times.
  explicit postfixParser(Clock clock = nullptr, std::function<Time()> now = nullptr,
                         ParserOptions options = {});

  // Zero or one event per line.
  void parseLineInto(std::string_view line, const ReadPosition& start, std::vector<RawEvent>& out) override;
  void expireOld(Duration maxAge) override;

  std::optional<ReadPosition> heldFrom(uint32_t generation) override;
  // {"kind":"postfix","entries":[{"queue_id","from","size","helo","tls",
  // "dkim","auth","uid","age_s"}, ...]}, entries without any field left out;
  // "age_s" is the entry's age in seconds, which a restored entry keeps.
  bool saveHeld(json::Writer& out) const override;
  size_t loadHeld(const nlohmann::json& saved) override;

  // Number of queue IDs currently held.
  size_t pendingCount() const;
  // Delivery lines left out as local, entries dropped for room (tests).
  uint64_t skippedLocal() const;
  uint64_t dropped() const;

 private:
  // Gives the entry of `queueID` (created when absent) the submitter fields
  // of `from` that it lacks. REQUIRES: mu_ is held.
  pendingDelivery& entryFor(std::string_view queueID);
  void inheritSubmitter(const pendingDelivery& from, std::string_view queueID, const ReadPosition& start);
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
  HeldLines held_;  // guarded by mu_
  HeldTable<pendingDelivery> pending_{held_};
  ParserOptions options_;
  ParserCounters counters_;  // guarded by mu_
  Clock clock_;
  std::function<Time()> now_;
  // Cached local zone offset (guarded by mu_).
  mutable int32_t localOffset_ = 0;
  mutable SysNanos offsetCheckedAt_{};
  syslogTimeCache timeCache_;  // guarded by mu_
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
    return std::make_unique<postfixParser>(nullptr, nullptr, parserOptions());
  }
};

Result<std::unique_ptr<Collector>> newPostfixFromConfig(const Settings& settings);

}  // namespace talvo::logs
