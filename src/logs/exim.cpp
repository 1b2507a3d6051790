#include "logs/exim.h"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "logs/held_entries.h"
#include "logs/regex.h"

namespace talvo::logs {
namespace {

// A pattern with a literal that every match contains: the cheap substring
// test skips the regex search on most lines without changing any result.
struct Rule {
  std::string_view literal;
  Regex re;
  bool Search(std::string_view subject, RegexMatch& m) const {
    return subject.find(literal) != std::string_view::npos && re.Search(subject, m);
  }
};

// Lines are matched whole. The lazy ".*?" scans are bounded by the match
// limit, but PCRE2 does not count the give-back of a greedy character-class
// repeat against it: an unbounded repeat that a later item can fail after
// ("H=x" followed by anything but a bracketed address) would cost up to the
// rest of the line at every candidate, the square of the line's length in
// all. So every such repeat is bounded (far above any address, host name or
// protocol that Exim writes), and made possessive where giving back can never
// help the next item (a run of blanks before a token, a bracketed address).
struct Patterns {
  Regex lineTime{R"(^(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}))"};
  // Exim 4.97 and later write 6-11-4 message ids (1xeQHI-000000000XJ-34Rp),
  // earlier releases 6-6-2 ones (1aaaaa-000000-AA).
  Regex messageID{R"(\s([0-9a-zA-Z]{6}-(?:[0-9a-zA-Z]{11}-[0-9a-zA-Z]{4}|[0-9a-zA-Z]{6}-[0-9a-zA-Z]{2}))\b)"};
  // The H= value may be followed by the HELO name in parentheses before the
  // bracketed address: Exim writes "H=name (helo) [ip]" whenever the host's
  // name and its HELO name differ.
  Regex arrival{
      R"(<=\s{1,64}+(\S{1,1024})\s{1,64}+.*?H=(\S{1,255}+)(?:\s{1,64}+\([^)]{0,255}+\))?\s{1,64}+)"
      R"(\[([^\]]{1,255}+)\].*?P=(\S{1,255}).*?S=(\d{1,20}+))"};
  Rule tls{"X=", Regex(R"(X=(\S+))")};
  Rule dkim{"DKIM:", Regex(R"(DKIM:\s+(\w+))")};
  Rule auth{"A=", Regex(R"(A=(\w+))")};
  Regex delivered{R"(=>\s{1,64}+(\S{1,1024}).*?R=(\S{1,255})\s{1,64}+T=(\S+))"};
  Regex failed{R"(\*\*\s{1,64}+(\S{1,1024}).*?:\s+(.+))"};
  Regex deferred{R"(==\s{1,64}+(\S{1,1024}).*?:\s+(.+))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Compiled when the program starts, not on the first line.
[[maybe_unused]] const Patterns& kCompileAtStart = P();

bool ReadDigits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Time> parseDateTimeUTC(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!ReadDigits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day)) {
    return std::nullopt;
  }
  size_t pos = 10;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos == 10 || s.size() - pos != 8) return std::nullopt;
  if (!ReadDigits(s, pos, 2, hour) || s[pos + 2] != ':' || !ReadDigits(s, pos + 3, 2, minute) ||
      s[pos + 5] != ':' || !ReadDigits(s, pos + 6, 2, second)) {
    return std::nullopt;
  }
  auto instant = CivilInstant(year, month, day, hour, minute, second);
  if (!instant) return std::nullopt;
  return Time{*instant, 0};
}

Time parseEximTimestamp(std::string_view line, const Time& now) {
  RegexMatch m;
  if (!P().lineTime.Search(line, m)) return now;
  return parseDateTimeUTC(m[1]).value_or(now);
}

Time parseEximTimestamp(std::string_view line) { return parseEximTimestamp(line, Now()); }

eximParser::eximParser(Clock clock, std::function<Time()> now)
    : clock_(std::move(clock)), now_(std::move(now)) {}

SteadyTime eximParser::steadyNow() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Time eximParser::wallNow() const { return now_ ? now_() : Now(); }

void eximParser::parseLineInto(std::string_view line, const ReadPosition& start,
                               std::vector<RawEvent>& out) {
  std::lock_guard lock(mu_);
  held_.LineStarts(start);
  const Patterns& p = P();
  // Read only for the lines that use it: the clock and the zone cost more
  // than matching most lines.
  auto lineTime = [&] { return parseEximTimestamp(line, wallNow()); };

  RegexMatch id;
  if (!p.messageID.Search(line, id)) return;
  std::string_view messageID = id[1];

  RegexMatch m;
  if (line.find(" <= ") != std::string_view::npos) {
    if (!p.arrival.Search(line, m)) return;
    eximMessage msg;
    msg.messageID = std::string(messageID);
    msg.from = std::string(m[1]);
    msg.heloName = std::string(m[2]);
    msg.ip = std::string(m[3]);
    std::string_view digits = m[5];
    int64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec == std::errc() && end == digits.data() + digits.size()) msg.size = size;
    msg.timestamp = lineTime();
    msg.createdAt = steadyNow();
    RegexMatch f;
    if (p.tls.Search(line, f)) msg.tlsStatus = std::string(f[1]);
    if (p.dkim.Search(line, f)) msg.dkimStatus = std::string(f[1]);
    if (p.auth.Search(line, f)) msg.authMethod = std::string(f[1]);
    if (auto it = messages_.find(msg.messageID); it != messages_.end()) held_.Release(it->second.held);
    msg.held = held_.Hold(start);
    messages_.insert_or_assign(msg.messageID, std::move(msg));
    return;
  }
  if (line.find(" => ") != std::string_view::npos) {
    if (!p.delivered.Search(line, m)) return;
    // The remote server's own reply is not read from "=>" lines.
    emitEvent(messageID, m[1], "sent", "250 OK", lineTime(), out);
    return;
  }
  if (line.find(" ** ") != std::string_view::npos) {
    if (!p.failed.Search(line, m)) return;
    emitEvent(messageID, m[1], "bounced", m[2], lineTime(), out);
    return;
  }
  if (line.find(" == ") != std::string_view::npos) {
    if (!p.deferred.Search(line, m)) return;
    emitEvent(messageID, m[1], "deferred", m[2], lineTime(), out);
    return;
  }
  if (line.find("Completed") != std::string_view::npos) {
    if (auto it = messages_.find(messageID); it != messages_.end()) {
      held_.Release(it->second.held);
      messages_.erase(it);
    }
  }
}

void eximParser::emitEvent(std::string_view messageID, std::string_view recipient,
                           std::string_view status, std::string_view response, const Time& lineTime,
                           std::vector<RawEvent>& out) {
  auto it = messages_.find(messageID);
  if (it == messages_.end()) return;
  const eximMessage& msg = it->second;
  RawEvent& ev = out.emplace_back();
  ev.Timestamp = lineTime;
  ev.SenderEmail = msg.from;
  ev.RecipientDomain = DomainOf(recipient);
  ev.EnvelopeFrom = msg.from;
  ev.HeloName = msg.heloName;
  ev.SendingIP = msg.ip;
  ev.MessageSize = msg.size;
  ev.SMTPResponse = std::string(response);
  ev.TLSStatus = msg.tlsStatus;
  ev.DKIMStatus = msg.dkimStatus;
  ev.AuthMethod = msg.authMethod;
  ev.Metadata.Set("collector", "exim");
  ev.Metadata.Set("delivery_status", std::string(status));
  ev.Metadata.Set("message_id", msg.messageID);
}

void eximParser::expireOld(Duration maxAge) {
  std::lock_guard lock(mu_);
  DropExpired(messages_, held_, steadyNow(), maxAge);
}

std::optional<ReadPosition> eximParser::heldFrom(uint32_t generation) {
  std::lock_guard lock(mu_);
  return held_.Earliest(generation);
}

bool eximParser::saveHeld(json::Writer& out) const {
  std::lock_guard lock(mu_);
  if (messages_.empty()) return false;
  out.BeginObject();
  out.Field("kind", "exim");
  out.Key("entries");
  out.BeginArray();
  for (const auto& [id, m] : messages_) {
    out.BeginObject();
    out.Field("message_id", m.messageID);
    out.Field("from", m.from);
    out.Field("size", m.size);
    out.Field("ip", m.ip);
    out.Field("helo", m.heloName);
    out.Field("auth", m.authMethod);
    out.Field("tls", m.tlsStatus);
    out.Field("dkim", m.dkimStatus);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return true;
}

size_t eximParser::loadHeld(const nlohmann::json& saved) {
  std::lock_guard lock(mu_);
  if (!saved.is_object() || saved.value("kind", "") != "exim") return 0;
  auto entries = saved.find("entries");
  if (entries == saved.end() || !entries->is_array()) return 0;
  size_t loaded = 0;
  for (const nlohmann::json& e : *entries) {
    HeldEntryReader r(e);
    eximMessage msg;
    msg.messageID = r.Text("message_id");
    msg.from = r.Text("from");
    msg.size = r.Int("size");
    msg.ip = r.Text("ip");
    msg.heloName = r.Text("helo");
    msg.authMethod = r.Text("auth");
    msg.tlsStatus = r.Text("tls");
    msg.dkimStatus = r.Text("dkim");
    if (!r.ok() || msg.messageID.empty() || messages_.contains(msg.messageID)) continue;
    msg.timestamp = wallNow();
    msg.createdAt = steadyNow();
    msg.held = held_.HoldNextLine();
    std::string key = msg.messageID;
    messages_.emplace(std::move(key), std::move(msg));
    ++loaded;
  }
  return loaded;
}

size_t eximParser::messageCount() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

Result<std::unique_ptr<Collector>> newEximFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("exim", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<EximCollector>(std::move(*config));
}

}  // namespace talvo::logs
