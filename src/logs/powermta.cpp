/*
 * Turns each comma-separated delivery record into at most one RawEvent. A line is trimmed, split
 * into fields and mapped by its type field to sent, bounced or deferred; a rejected line gives
 * nullopt. The line parser wraps that result in a vector of zero or one event, and the collector
 * creates such parsers through newParser.
 */
#include "logs/powermta.h"

#include <vector>

#include "logs/csv_reader.h"
#include "logs/exim.h"

namespace talvo::logs {
namespace {

// The highest field read is 9, so ten fields keep every index below in range.
constexpr size_t kMinFields = 10;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = s.find_first_not_of(kSpace);
  // For an all-blank text begin is npos, and substr would throw on it.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Feeds the run loop of the log collectors; the parser has no table, so
// there is nothing to expire.
class powerMTALineParser : public LineParser {
 public:
  std::vector<RawEvent> parseLine(std::string_view line) override {
    std::vector<RawEvent> events;
    if (auto ev = parser_.parseLine(line)) events.push_back(std::move(*ev));
    return events;
  }
  void expireOld(Duration) override {}

 private:
  powerMTAParser parser_;
};

}  // namespace

Time parsePowerMTATimestamp(std::string_view field, const Time& now) {
  return parseDateTimeUTC(TrimSpace(field)).value_or(now);
}

Time parsePowerMTATimestamp(std::string_view field) { return parsePowerMTATimestamp(field, Now()); }

std::optional<RawEvent> powerMTAParser::parseLine(std::string_view line) const {
  line = TrimSpace(line);
  if (line.empty() || line.starts_with('#') || line.starts_with("type,")) return std::nullopt;

  // Kept per thread so that its storage can be reused from line to line. The views taken below
  // point into it, so the event copies them into strings before the next call on this thread.
  thread_local std::vector<std::string> fields;
  if (!ReadCSVRecord(line, fields) || fields.size() < kMinFields) return std::nullopt;

  std::string_view type = TrimSpace(fields[0]);
  std::string_view status;
  if (type == "d") {
    status = "sent";
  } else if (type == "b") {
    status = "bounced";
  } else if (type == "t") {
    status = "deferred";
  } else {
    return std::nullopt;
  }
  std::string_view vmta = TrimSpace(fields[4]);
  std::string_view sender = TrimSpace(fields[5]);
  std::string_view recipient = TrimSpace(fields[6]);
  std::string_view dsnStatus = TrimSpace(fields[8]);
  std::string_view diagnostic = TrimSpace(fields[9]);

  RawEvent ev;
  std::optional<Time> logged = parseDateTimeUTC(TrimSpace(fields[1]));
  // An unreadable time doesn't drop the record: the event gets the injected clock's time, or Now()
  // when none was given.
  ev.Timestamp = logged ? *logged : (now_ ? now_() : Now());
  ev.SenderEmail = std::string(sender);
  ev.EnvelopeFrom = std::string(sender);
  ev.RecipientDomain = DomainOf(recipient);
  // With an empty diagnostic and a DSN status of 5.1.1, the response becomes 5.1.1.
  ev.SMTPResponse = std::string(diagnostic.empty() ? dsnStatus : diagnostic);
  ev.Metadata.Set("collector", "powermta");
  ev.Metadata.Set("delivery_status", std::string(status));
  ev.Metadata.Set("dsn_status", std::string(dsnStatus));
  ev.Metadata.Set("vmta", std::string(vmta));
  return ev;
}

std::unique_ptr<LineParser> PowerMTACollector::newParser() const {
  return std::make_unique<powerMTALineParser>();
}

Result<std::unique_ptr<Collector>> newPowerMTAFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("powermta", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<PowerMTACollector>(std::move(*config));
}

}  // namespace talvo::logs
