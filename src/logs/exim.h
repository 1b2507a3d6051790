// Exim main-log parser and collector.
//
// Exim writes one line when a message arrives ("<=": sender, submitting host
// or local user, protocol, size, TLS, DKIM, authenticator), one line per
// delivery attempt ("=>" delivered, "->" delivered to a further address of
// the same transaction, "**" failed permanently, "==" deferred) and a final
// "Completed", all tagged with the message ID: 16 characters (6-6-2) up to
// Exim 4.96, 23 (6-11-4) from 4.97 on; both are read, since old spool files
// keep old IDs after an upgrade. eximParser keeps what the arrival line says
// under the message ID and emits one RawEvent for each outbound delivery line
// of a message it has seen arrive. An entry lives until "Completed", until it
// is older than the maximum message age (default 5 days, Exim's
// timeout_frozen_after/retry limit of 4 days and more) or until the table is
// full and it is the oldest (HeldLimits), so every recipient and every retry,
// hours or days later, is reported.
//
// Arrival lines name the submitting host as "H=name [ip]", "H=(helo) [ip]" or,
// when the host's name and its HELO name differ, "H=name (helo) [ip]"; all
// three are recorded, with the H= value as the HELO name. Locally submitted
// messages (sendmail from a script or cron job, Exim's own bounces "<= <>
// R=<id> U=mailnull P=local") have no H=: they are recorded without a sending
// IP and HELO name, and their events carry "local_user" (the U= value); every
// event carries "protocol" (the P= value) when the arrival names one.
//
// Only mail leaving the server makes events (outbound.h): a delivery to a
// host off loopback, or a failure or deferral of an SMTP transport or of
// routing. Deliveries to local mailboxes, pipes and LMTP, and hand-overs to a
// content filter on loopback, are counted as skipped.
//
// A delivery line of a message whose arrival is unknown (the agent started
// while it was queued, or its entry was dropped) makes an event when it
// carries the sender (log selector +sender_on_delivery: F=<sender>): sender
// from F=, SendingIP the delivery's H= address and "remote_host" its name,
// the rest empty.
//
// With ParserOptions::cpanel the events also carry "cpanel_account" and
// "script_dir" from the process's cwd= line (exim_cwd.h), or
// "cpanel_account" from U= when there is no such line and U= is a hosting
// account.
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

#include "logs/exim_cwd.h"
#include "logs/held_lines.h"
#include "logs/held_table.h"
#include "logs/log_collector.h"
#include "logs/packed_texts.h"
#include "logs/outbound.h"
#include "logs/parser_counters.h"
#include "logs/parser_options.h"
#include "core/context.h"
#include "core/time.h"

namespace talvo::logs {

// What the arrival line says of one message.
struct eximMessage {
  enum Text : size_t {
    kMessageID,
    kFrom,     // as written after "<=" (the null sender is "<>")
    kIP,       // the bracketed address after the H= value; "" for local
    kHelo,     // the H= value; "" for local submissions
    kAuth,
    kTLS,
    kDKIM,
    kLocalUser,  // U= of a local submission (no H=)
    kProtocol,   // P=
    kAccount,    // cPanel: the submitting hosting account
    kScriptDir,  // cPanel: the submitting process's directory
    kTexts
  };
  PackedTexts<kTexts> texts;
  int64_t size = 0;  // S=; 0 when it does not read as a decimal integer
  SteadyTime createdAt;  // local clock when stored; expiry counts from it
  HeldLines::Ticket held = HeldLines::kNone;  // the arrival line

  std::string_view text(Text t) const { return texts[t]; }
};

class eximParser : public AppendingLineParser {
 public:
  using Clock = std::function<SteadyTime()>;
  // `clock` (tests) replaces the steady clock used for expiry; `now` replaces
  // the wall clock used for lines whose time can't be read.
  explicit eximParser(Clock clock = nullptr, std::function<Time()> now = nullptr, ParserOptions options = {},
                      std::function<bool(std::string_view)> isHostingAccount = nullptr);

  // Zero or one event per line.
  void parseLineInto(std::string_view line, const ReadPosition& start, std::vector<RawEvent>& out) override;
  // Removes entries stored more than `maxAge` ago (one exactly that old stays).
  void expireOld(Duration maxAge) override;

  std::optional<ReadPosition> heldFrom(uint32_t generation) override;
  // {"kind":"exim","entries":[{"message_id","from","size","ip","helo",
  // "auth","tls","dkim","user","proto","account","script_dir","age_s"},
  // ...]}, oldest first.
  bool saveHeld(json::Writer& out) const override;
  size_t loadHeld(const nlohmann::json& saved) override;

  // Number of messages currently held.
  size_t messageCount() const;
  // Delivery lines left out as local, entries dropped for room (tests).
  uint64_t skippedLocal() const;
  uint64_t dropped() const;

 private:
  struct Delivery;
  // REQUIRES: mu_ is held.
  // `body` is the arrival line from "<=" on; `pid` and `second` the line's
  // process id ("" when none) and time text.
  void recordArrival(std::string_view body, std::string_view messageID, std::string_view pid,
                     std::string_view second, const ReadPosition& start);
  // Appends the delivery's event to `out` when it is outbound and the
  // message is known or the line names its sender. REQUIRES: mu_ is held.
  void emitEvent(std::string_view messageID, const Delivery& d, const Time& lineTime,
                 std::vector<RawEvent>& out);
  SteadyTime steadyNow() const;
  Time wallNow() const;

  mutable std::mutex mu_;
  HeldLines held_;  // guarded by mu_
  HeldTable<eximMessage> messages_{held_};
  ParserOptions options_;
  ParserCounters counters_;  // guarded by mu_
  EximCwdTracker cwd_;       // guarded by mu_
  Clock clock_;
  std::function<Time()> now_;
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
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<eximParser>(nullptr, nullptr, parserOptions());
  }
};

Result<std::unique_ptr<Collector>> newEximFromConfig(const Settings& settings);

}  // namespace talvo::logs
