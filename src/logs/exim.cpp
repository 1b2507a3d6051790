#include "logs/exim.h"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>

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
  // 6-6-2 (Exim up to 4.96) or 6-11-4 (4.97 and later).
  Regex messageID{R"(\s([0-9a-zA-Z]{6}-(?:[0-9a-zA-Z]{6}-[0-9a-zA-Z]{2}|[0-9a-zA-Z]{11}-[0-9a-zA-Z]{4}))\b)"};
  Regex sender{R"(^<=\s{1,64}+(\S{1,1024}+)\s)"};
  // The H= value may be followed by the HELO name in parentheses before the
  // bracketed address: Exim writes "H=name (helo) [ip]" whenever the host's
  // name and its HELO name differ.
  Regex host{R"(\sH=(\S{1,255}+)(?:\s{1,64}+\([^)]{0,255}+\))?\s{1,64}+\[([^\]]{1,255}+)\])"};
  Regex size{R"(\sS=(\d{1,20}+))"};
  Rule user{"U=", Regex(R"(\sU=(\S{1,255}+))")};
  Rule protocol{"P=", Regex(R"(\sP=(\S{1,255}+))")};
  Rule tls{"X=", Regex(R"(X=(\S+))")};
  Rule dkim{"DKIM:", Regex(R"(DKIM:\s+(\w+))")};
  Rule auth{"A=", Regex(R"(A=(\w+))")};
  Rule sender_on_delivery{"F=<", Regex(R"(\sF=<([^>]{0,1024}+)>)")};
  Rule transport{"T=", Regex(R"(\sT=(\S{1,255}+))")};
  Regex delivered{R"(^[=-]>\s{1,64}+(\S{1,1024}).*?R=(\S{1,255})\s{1,64}+T=(\S+))"};
  Regex failed{R"(^\*\*\s{1,64}+(\S{1,1024}).*?:\s+(.+))"};
  Regex deferred{R"(^==\s{1,64}+(\S{1,1024}).*?:\s+(.+))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Compiled when the program starts, not on the first line.
[[maybe_unused]] const Patterns& kCompileAtStart = P();

// The process id of a line written with the log selector +pid: "[digits]"
// between the time and the message ID (or the rest of a line without one).
std::string_view LinePid(std::string_view head) {
  size_t open = head.find(" [");
  if (open == std::string_view::npos) return {};
  size_t close = head.find(']', open + 2);
  if (close == std::string_view::npos || close == open + 2 || close - open - 2 > 10) return {};
  std::string_view pid = head.substr(open + 2, close - open - 2);
  for (char c : pid) {
    if (c < '0' || c > '9') return {};
  }
  return pid;
}

// The time text of a line ("YYYY-MM-DD hh:mm:ss"), "" when it has none.
std::string_view SecondOf(std::string_view line) {
  return line.size() >= 19 && line[4] == '-' && line[10] == ' ' ? line.substr(0, 19) : std::string_view();
}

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

// One delivery line's outcome and the fields the event needs.
struct eximParser::Delivery {
  EximOutcome outcome;
  std::string_view status;
  std::string_view recipient;
  std::string_view response;
  EximDeliveryFacts facts;
  std::string_view hostName;  // the H= value, when facts.hasHost
  bool hasSender = false;     // F=<...> on the line
  std::string_view sender;
};

eximParser::eximParser(Clock clock, std::function<Time()> now, ParserOptions options,
                       std::function<bool(std::string_view)> isHostingAccount)
    : options_(std::move(options)),
      counters_(options_.collector, clock),
      cwd_(std::move(isHostingAccount)),
      clock_(std::move(clock)),
      now_(std::move(now)) {}

SteadyTime eximParser::steadyNow() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Time eximParser::wallNow() const { return now_ ? now_() : Now(); }

void eximParser::parseLineInto(std::string_view line, const ReadPosition& start,
                               std::vector<RawEvent>& out) {
  std::lock_guard lock(mu_);
  held_.LineStarts(start);
  if (options_.cpanel) cwd_.LineStarts();
  const Patterns& p = P();
  // Read only for the lines that use it: the clock and the zone cost more
  // than matching most lines.
  auto lineTime = [&] { return parseEximTimestamp(line, wallNow()); };

  RegexMatch id;
  if (!p.messageID.Search(line, id)) {
    if (options_.cpanel) cwd_.Observe(line, LinePid(line), SecondOf(line));
    return;
  }
  std::string_view messageID = id[1];
  size_t idStart = static_cast<size_t>(messageID.data() - line.data());
  // What the line says follows the message ID and one space.
  std::string_view body = line.substr(idStart + messageID.size());
  if (!body.starts_with(' ')) return;
  body.remove_prefix(1);
  std::string_view pid = LinePid(line.substr(0, idStart));

  if (body.starts_with("<= ")) {
    recordArrival(body, messageID, pid, SecondOf(line), start);
    return;
  }
  RegexMatch m;
  Delivery d{};
  std::string_view fields;  // where the line's own fields are (not the reply)
  if (body.starts_with("=> ") || body.starts_with("-> ")) {
    if (!p.delivered.Search(body, m)) return;
    d.outcome = EximOutcome::kDelivered;
    d.status = "sent";
    d.recipient = m[1];
    // The remote server's own reply is not read from "=>" lines.
    d.response = "250 OK";
    fields = body.substr(0, body.find(" C=\""));
  } else if (body.starts_with("** ")) {
    if (!p.failed.Search(body, m)) return;
    d.outcome = EximOutcome::kFailed;
    d.status = "bounced";
    d.recipient = m[1];
    d.response = m[2];
    fields = body.substr(0, static_cast<size_t>(m[2].data() - body.data()));
  } else if (body.starts_with("== ")) {
    if (!p.deferred.Search(body, m)) return;
    d.outcome = EximOutcome::kDeferred;
    d.status = "deferred";
    d.recipient = m[1];
    d.response = m[2];
    fields = body.substr(0, static_cast<size_t>(m[2].data() - body.data()));
  } else {
    if (body.starts_with("Completed")) messages_.Erase(messageID);
    return;
  }
  RegexMatch f;
  if (p.host.Search(fields, f)) {
    d.facts.hasHost = true;
    d.hostName = f[1];
    d.facts.hostAddress = f[2];
  }
  if (p.transport.Search(fields, f)) {
    d.facts.hasTransport = true;
    d.facts.transport = f[1];
  }
  if (!EximDeliveryIsOutbound(d.outcome, d.facts)) {
    counters_.SkippedLocal();
    return;
  }
  if (p.sender_on_delivery.Search(fields, f)) {
    d.hasSender = true;
    d.sender = f[1];
  }
  emitEvent(messageID, d, lineTime(), out);
}

void eximParser::recordArrival(std::string_view body, std::string_view messageID, std::string_view pid,
                               std::string_view second, const ReadPosition& start) {
  const Patterns& p = P();
  RegexMatch m;
  if (!p.sender.Search(body, m)) return;
  eximMessage msg;
  std::array<std::string_view, eximMessage::kTexts> texts{};
  texts[eximMessage::kFrom] = m[1];
  std::string_view rest = body.substr(static_cast<size_t>(m[1].data() - body.data()) + m[1].size());
  // S= must be there; a value past 64 bits is kept as 0.
  if (!p.size.Search(rest, m)) return;
  std::string_view digits = m[1];
  int64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec == std::errc() && end == digits.data() + digits.size()) msg.size = size;
  bool local = !p.host.Search(rest, m);
  if (!local) {
    texts[eximMessage::kHelo] = m[1];
    texts[eximMessage::kIP] = m[2];
  }
  RegexMatch f;
  std::string_view user;
  if (p.user.Search(rest, f)) user = f[1];
  if (local) texts[eximMessage::kLocalUser] = user;
  if (p.protocol.Search(rest, f)) texts[eximMessage::kProtocol] = f[1];
  RegexMatch tls, dkim, auth;
  if (p.tls.Search(rest, tls)) texts[eximMessage::kTLS] = tls[1];
  if (p.dkim.Search(rest, dkim)) texts[eximMessage::kDKIM] = dkim[1];
  if (p.auth.Search(rest, auth)) texts[eximMessage::kAuth] = auth[1];
  std::optional<EximCwd> cwd;
  if (options_.cpanel && local) {
    cwd = cwd_.TakeFor(pid, second, user);
    if (cwd) {
      texts[eximMessage::kAccount] = cwd->account;
      texts[eximMessage::kScriptDir] = cwd->dir;
    } else if (cwd_.HostingAccount(user)) {
      texts[eximMessage::kAccount] = user;
    }
  }
  texts[eximMessage::kMessageID] = messageID;
  msg.texts.Assign(texts);
  msg.createdAt = steadyNow();
  msg.held = held_.Hold(start);
  messages_.Put(messageID, std::move(msg));
  counters_.Dropped(messages_.EvictBeyond(options_.limits.maxEntries));
}

void eximParser::emitEvent(std::string_view messageID, const Delivery& d, const Time& lineTime,
                           std::vector<RawEvent>& out) {
  const eximMessage* msg = messages_.Find(messageID);
  if (msg == nullptr && !d.hasSender) return;
  RawEvent& ev = out.emplace_back();
  ev.Timestamp = lineTime;
  ev.RecipientDomain = DomainOf(d.recipient);
  ev.SMTPResponse = std::string(d.response);
  // Keys in their sorted order: each goes in at the end without a search.
  if (msg == nullptr) {
    ev.SenderEmail = d.sender.empty() ? std::string("<>") : std::string(d.sender);
    ev.EnvelopeFrom = ev.SenderEmail;
    if (d.facts.hasHost) ev.SendingIP = std::string(d.facts.hostAddress);
    ev.Metadata.Set("collector", "exim");
    ev.Metadata.Set("delivery_status", std::string(d.status));
    ev.Metadata.Set("message_id", std::string(messageID));
    if (d.facts.hasHost) ev.Metadata.Set("remote_host", std::string(d.hostName));
    return;
  }
  using T = eximMessage::Text;
  ev.SenderEmail = msg->text(T::kFrom);
  ev.EnvelopeFrom = ev.SenderEmail;
  ev.HeloName = msg->text(T::kHelo);
  ev.SendingIP = msg->text(T::kIP);
  ev.MessageSize = msg->size;
  ev.TLSStatus = msg->text(T::kTLS);
  ev.DKIMStatus = msg->text(T::kDKIM);
  ev.AuthMethod = msg->text(T::kAuth);
  auto setIfAny = [&](std::string_view key, T t) {
    if (std::string_view v = msg->text(t); !v.empty()) ev.Metadata.Set(key, v);
  };
  ev.Metadata.Set("collector", "exim");
  setIfAny("cpanel_account", T::kAccount);
  ev.Metadata.Set("delivery_status", std::string(d.status));
  setIfAny("local_user", T::kLocalUser);
  ev.Metadata.Set("message_id", std::string(messageID));
  setIfAny("protocol", T::kProtocol);
  setIfAny("script_dir", T::kScriptDir);
}

void eximParser::expireOld(Duration maxAge) {
  std::lock_guard lock(mu_);
  messages_.Expire(steadyNow(), maxAge);
}

std::optional<ReadPosition> eximParser::heldFrom(uint32_t generation) {
  std::lock_guard lock(mu_);
  return held_.Earliest(generation);
}

bool eximParser::saveHeld(json::Writer& out) const {
  std::lock_guard lock(mu_);
  if (messages_.Size() == 0) return false;
  const SteadyTime now = steadyNow();
  out.BeginObject();
  out.Field("kind", "exim");
  out.Key("entries");
  out.BeginArray();
  messages_.ForEach([&](std::string_view id, const eximMessage& m) {
    using T = eximMessage::Text;
    auto fieldIfAny = [&](std::string_view key, T t) {
      if (std::string_view v = m.text(t); !v.empty()) out.Field(key, v);
    };
    out.BeginObject();
    out.Field("message_id", id);
    out.Field("from", m.text(T::kFrom));
    out.Field("size", m.size);
    out.Field("ip", m.text(T::kIP));
    out.Field("helo", m.text(T::kHelo));
    out.Field("auth", m.text(T::kAuth));
    out.Field("tls", m.text(T::kTLS));
    out.Field("dkim", m.text(T::kDKIM));
    fieldIfAny("user", T::kLocalUser);
    fieldIfAny("proto", T::kProtocol);
    fieldIfAny("account", T::kAccount);
    fieldIfAny("script_dir", T::kScriptDir);
    out.Field("age_s", AgeSeconds(now, m.createdAt));
    out.EndObject();
  });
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
  const SteadyTime now = steadyNow();
  for (const nlohmann::json& e : *entries) {
    HeldEntryReader r(e);
    eximMessage msg;
    std::string id = r.Text("message_id");
    std::string from = r.Text("from"), ip = r.Text("ip"), helo = r.Text("helo"), auth = r.Text("auth"),
                tls = r.Text("tls"), dkim = r.Text("dkim"), user = r.Text("user"), proto = r.Text("proto"),
                account = r.Text("account"), scriptDir = r.Text("script_dir");
    msg.texts.Assign({id, from, ip, helo, auth, tls, dkim, user, proto, account, scriptDir});
    msg.size = r.Int("size");
    msg.createdAt = RestoredCreatedAt(now, r.Int("age_s"));
    if (!r.ok() || id.empty() || messages_.Contains(id)) continue;
    // Oldest first, as saved: the table's order stays the age order.
    msg.held = held_.HoldNextLine();
    messages_.Put(id, std::move(msg));
    ++loaded;
  }
  counters_.Dropped(messages_.EvictBeyond(options_.limits.maxEntries));
  return loaded;
}

size_t eximParser::messageCount() const {
  std::lock_guard lock(mu_);
  return messages_.Size();
}

uint64_t eximParser::skippedLocal() const {
  std::lock_guard lock(mu_);
  return counters_.skippedLocal();
}

uint64_t eximParser::dropped() const {
  std::lock_guard lock(mu_);
  return counters_.dropped();
}

Result<std::unique_ptr<Collector>> newEximFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("exim", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<EximCollector>(std::move(*config));
}

}  // namespace talvo::logs
