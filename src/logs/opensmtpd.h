// OpenSMTPD log parser and collector.
//
// OpenSMTPD logs a client connection with its address, the envelopes of each
// message (each with an envelope ID, "evpid"), and one "mta delivery" line per
// envelope with its result. openSMTPDParser remembers sender and client
// address per envelope and emits one RawEvent per delivery line. Connections
// and envelopes are linked by proximity: an envelope takes the address of the
// latest connection seen before it (kept under the pseudo-key "__last_ip__").
//
// Values may be written bare (result=Ok stat=250 ...) or quoted, as current
// OpenSMTPD releases do (result="Ok" stat="250 ..."); both read the same, and
// the status text loses its surrounding quotes. Line times may be syslog's
// "Mmm dd hh:mm:ss" or RFC 3339 with an offset (see parsePostfixTimestamp).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log_collector.h"
#include "logs/queue_id_table.h"
#include "core/context.h"
#include "core/time.h"

namespace talvo::logs {

struct openSMTPDEnvelope {
  std::string envelopeID;  // "" for the "__last_ip__" pseudo-entry
  std::string from;
  std::string to;
  std::string sourceIP;  // client address (pseudo-entry: latest connection)
  Time timestamp;        // time of the line that created the entry
  SteadyTime createdAt;  // local clock at creation; expiry counts from it
};

class openSMTPDParser : public LineParser {
 public:
  using Clock = std::function<SteadyTime()>;
  static constexpr std::string_view kLastIPKey = "__last_ip__";

  // `clock` (tests) replaces the steady clock used for expiry; `now` replaces
  // the wall clock used for lines whose time can't be read.
  explicit openSMTPDParser(Clock clock = nullptr, std::function<Time()> now = nullptr);

  // Zero or one event.
  std::vector<RawEvent> parseLine(std::string_view line) override;
  // Removes entries (the pseudo-entry included) created more than `maxAge`
  // ago; one exactly that old stays.
  void expireOld(Duration maxAge) override;

  // Number of entries, the pseudo-entry included.
  size_t envelopeCount() const;

 private:
  // The entry for `envelopeID`, created (with the latest connection's address)
  // when absent. REQUIRES: mu_ is held.
  openSMTPDEnvelope& getOrCreate(std::string_view envelopeID, const Time& lineTime);
  SteadyTime steadyNow() const;
  Time wallNow() const;

  mutable std::mutex mu_;
  QueueIDTable<openSMTPDEnvelope> envelopes_;
  Clock clock_;
  std::function<Time()> now_;
};

// The line's time, read exactly as parsePostfixTimestamp reads it.
Time parseOpenSMTPDTimestamp(std::string_view line, const Time& now);
Time parseOpenSMTPDTimestamp(std::string_view line);

class OpenSMTPDCollector : public LogCollector {
 public:
  explicit OpenSMTPDCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "opensmtpd"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    return std::make_unique<openSMTPDParser>();
  }
  // Envelopes and the latest connection are linked by proximity, not held
  // for a message's life.
  Duration entryMaxAge() const override { return std::chrono::minutes(5); }
};

Result<std::unique_ptr<Collector>> newOpenSMTPDFromConfig(const Settings& settings);

}  // namespace talvo::logs
