/*
 * Turns OpenSMTPD delivery lines into events, filling their gaps from what earlier lines left in a
 * table keyed by envelope ID. A connection line stores its address under a pseudo-key, an envelope
 * line makes or updates an entry that copied this address when made, and a delivery line reads its
 * entry and erases it. Lines must therefore be parsed in log order: an envelope read before its
 * connection keeps the previous address, or none. One mutex guards the table in parsing, expiry
 * and counting.
 */
#include "logs/opensmtpd.h"

#include "logs/postfix.h"
#include "logs/regex.h"

namespace talvo::logs {
namespace {

// parseLine reads the captures by number: in delivery, 1 is the envelope ID, 2 the sender, 3 the
// recipient, 4 source, 5 relay, 6 the result and 7 the status text. A new capturing group would
// shift those after it.
struct Patterns {
  // result=, stat=, source= and relay= may carry double quotes (a quoted
  // relay holds a blank: relay="mx.example [192.0.2.1]"); the capture of
  // result= is the bare word either way, the others are unquoted after.
  Regex delivery{
      R"(mta delivery evpid=(\w+)\s+from=<([^>]*)>\s+to=<([^>]*)>(?:\s+rcpt=<[^>]*>)?(?:\s+source=("[^"]*"|\S+))?(?:\s+relay=("[^"]*"|\S+))?.*\bresult="?(\w+).*\bstat=(.+))"};
  Regex envelopeFrom{R"(smtp envelope evpid=(\w+)\s+from=<([^>]*)>)"};
  Regex envelopeTo{R"(smtp envelope evpid=(\w+)\s+to=<([^>]*)>)"};
  Regex connection{R"(smtp connected address=(\S+))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Compiled when the program starts, not on the first line.
[[maybe_unused]] const Patterns& kCompileAtStart = P();

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The status text without surrounding white space and, when it is quoted,
// without its quotes.
std::string_view StatusText(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  // One pair of quotes goes, so "250 ok" in quotes gives 250 ok. The size test keeps a lone quote,
  // which is both front and back, from being cut as a pair.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Folds only `a`, and only ASCII letters, so `b` must be given in lower case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

Time parseOpenSMTPDTimestamp(std::string_view line, const Time& now) {
  return parsePostfixTimestamp(line, now);
}

Time parseOpenSMTPDTimestamp(std::string_view line) { return parsePostfixTimestamp(line); }

openSMTPDParser::openSMTPDParser(Clock clock, std::function<Time()> now)
    : clock_(std::move(clock)), now_(std::move(now)) {}

SteadyTime openSMTPDParser::steadyNow() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Time openSMTPDParser::wallNow() const { return now_ ? now_() : Now(); }

openSMTPDEnvelope& openSMTPDParser::getOrCreate(std::string_view envelopeID, const Time& lineTime) {
  auto it = envelopes_.find(envelopeID);
  if (it != envelopes_.end()) return it->second;
  openSMTPDEnvelope env;
  env.envelopeID = std::string(envelopeID);
  env.timestamp = lineTime;
  env.createdAt = steadyNow();
  // The address is copied once, at creation. A later connection doesn't change existing envelopes,
  // and with no connection held the address stays empty.
  if (auto last = envelopes_.find(kLastIPKey); last != envelopes_.end()) {
    env.sourceIP = last->second.sourceIP;
  }
  std::string key = env.envelopeID;
  return envelopes_.emplace(std::move(key), std::move(env)).first->second;
}

std::vector<RawEvent> openSMTPDParser::parseLine(std::string_view line) {
  std::lock_guard lock(mu_);
  const Patterns& p = P();
  Time lineTime = parseOpenSMTPDTimestamp(line, wallNow());

  RegexMatch m;
  // The plain substring test spares other lines the costlier regex search.
  if (line.find("mta delivery") != std::string_view::npos && p.delivery.Search(line, m)) {
    std::string_view envelopeID = m[1];
    std::string sender(m[2]);
    std::string source(StatusText(m[4]));
    auto it = envelopes_.find(envelopeID);
    // The line's own values win. An empty sender (from=<>) or source falls back to what the
    // envelope and connection lines left, and stays empty when the envelope is unknown.
    if (it != envelopes_.end()) {
      if (sender.empty()) sender = it->second.from;
      if (source.empty()) source = it->second.sourceIP;
    }
    std::vector<RawEvent> events(1);
    RawEvent& ev = events[0];
    ev.Timestamp = lineTime;
    ev.SenderEmail = sender;
    ev.EnvelopeFrom = std::move(sender);
    ev.RecipientDomain = DomainOf(m[3]);
    ev.SendingIP = std::move(source);
    ev.SMTPResponse = std::string(StatusText(m[7]));
    ev.Metadata.Set("collector", "opensmtpd");
    ev.Metadata.Set("delivery_status", EqualsIgnoreCase(m[6], "ok") ? "sent" : "bounced");
    ev.Metadata.Set("envelope_id", std::string(envelopeID));
    ev.Metadata.Set("relay", std::string(StatusText(m[5])));
    // Nothing is inserted after the lookup, so `it` is still valid here. A second delivery line
    // for the same ID finds no entry and has only its own fields.
    if (it != envelopes_.end()) envelopes_.erase(it);
    return events;
  }
  if (line.find("smtp envelope") != std::string_view::npos) {
    if (p.envelopeFrom.Search(line, m)) {
      getOrCreate(m[1], lineTime).from = std::string(m[2]);
      return {};
    }
    if (p.envelopeTo.Search(line, m)) {
      getOrCreate(m[1], lineTime).to = std::string(m[2]);
      return {};
    }
  }
  if (line.find("smtp connected") != std::string_view::npos && p.connection.Search(line, m)) {
    openSMTPDEnvelope last;
    last.sourceIP = std::string(m[1]);
    last.timestamp = lineTime;
    last.createdAt = steadyNow();
    // Replacing the whole entry also renews createdAt, so the address expires by the age of the
    // latest connection, not the first.
    envelopes_.insert_or_assign(std::string(kLastIPKey), std::move(last));
  }
  return {};
}

void openSMTPDParser::expireOld(Duration maxAge) {
  std::lock_guard lock(mu_);
  SteadyTime now = steadyNow();
  // Once the connection entry has gone, new envelopes get no address until another client
  // connects.
  std::erase_if(envelopes_, [&](const auto& kv) { return now - kv.second.createdAt > maxAge; });
}

size_t openSMTPDParser::envelopeCount() const {
  std::lock_guard lock(mu_);
  return envelopes_.size();
}

Result<std::unique_ptr<Collector>> newOpenSMTPDFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("opensmtpd", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<OpenSMTPDCollector>(std::move(*config));
}

}  // namespace talvo::logs
