#include "logs/postfix.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "logs/held_entries.h"
#include "logs/outbound.h"
#include "logs/postfix_line.h"
#include "logs/regex.h"

namespace talvo::logs {
namespace {

// Whether `needle` (not empty) occurs in `s`: memchr to each candidate first
// byte, then a comparison of the rest. Written out so that the per-line
// tests below do not depend on how the compiler splits string_view::find.
[[gnu::always_inline]] inline bool Contains(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  const char* p = s.data();
  const char* last = s.data() + (s.size() - needle.size());
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    ++p;
  }
  return false;
}

// A pattern with literals that every match contains: the cheap substring
// tests skip the regex search on most lines without changing any result.
struct Rule {
  Rule(std::string_view lit, std::string_view pattern, std::string_view lit2 = {})
      : literal(lit), literal2(lit2), re(pattern) {}
  std::string_view literal;
  std::string_view literal2;  // a second one, or empty
  Regex re;
  [[gnu::always_inline]] bool Search(std::string_view subject, RegexMatch& m) const {
    if (!Contains(subject, literal)) return false;
    if (!literal2.empty() && !Contains(subject, literal2)) return false;
    return re.Search(subject, m);
  }
};

// The queue line and the delivery line are matched by postfix_line.h. The
// queue line's service part accepts a multi-instance name
// ("postfix-out/smtp") and a master.cf service in front of the program
// ("postfix/submission/smtpd"), as Debian's default configuration logs it.
// The sender/size line and the SASL method (whose names hold hyphens:
// CRAM-MD5, SCRAM-SHA-256) are matched there too.
struct Patterns {
  Rule client{"connect from", R"(connect from\s+(\S+)\[([^\]]+)\])"};
  Rule tls{"connection established", R"((\S+TLS)\s+connection established)"};
  Rule dkim{"dkim=", R"(dkim=(\w+))"};
  Rule messageID{"message-id=<", R"(message-id=<([^>]+)>)"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Compiled when the program starts, not on the first line.
[[maybe_unused]] const Patterns& kCompileAtStart = P();

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "Mmm<spaces>d[d]<spaces>hh:mm:ss" at the start of `s`. Only spaces
// separate the fields (a tab fails); the day must exist in its month in a leap
// year (29 February is accepted). Returns the number of bytes read (the
// fields depend on those bytes alone), 0 when there is no such time.
size_t ReadSyslogTime(std::string_view s, int& month, int& day, int& hour, int& minute, int& second) {
  if (s.size() < 3) return 0;
  month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (Lower(s[0]) == kMonths[i][0] && Lower(s[1]) == kMonths[i][1] && Lower(s[2]) == kMonths[i][2]) {
      month = static_cast<int>(i) + 1;
      break;
    }
  }
  if (month == 0) return 0;
  size_t p = 3;
  auto spaces = [&] {
    size_t start = p;
    while (p < s.size() && s[p] == ' ') ++p;
    return p > start;
  };
  auto two = [&](int& v) {
    if (p + 2 > s.size() || !IsDigit(s[p]) || !IsDigit(s[p + 1])) return false;
    v = (s[p] - '0') * 10 + (s[p + 1] - '0');
    p += 2;
    return true;
  };
  if (!spaces()) return 0;
  if (p >= s.size() || !IsDigit(s[p])) return 0;
  day = s[p++] - '0';
  if (p < s.size() && IsDigit(s[p])) day = day * 10 + (s[p++] - '0');
  if (!spaces()) return 0;
  if (!two(hour) || p >= s.size() || s[p++] != ':' || !two(minute) || p >= s.size() ||
      s[p++] != ':' || !two(second)) {
    return 0;
  }
  if (hour > 23 || minute > 59 || second > 59) return 0;
  static constexpr std::array<int, 12> kDaysInLeapYear = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day >= 1 && day <= kDaysInLeapYear[month - 1] ? p : 0;
}

// Midnight of year/month/day, with a day past the month's end carried into
// the next month (29 February of a common year is 1 March).
std::chrono::sys_days CivilDays(int year, int month, int day) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(1)) +
         days(day - 1);
}

int LocalYear(const Time& now) {
  using namespace std::chrono;
  auto local = now.instant + seconds(now.offset_seconds);
  return static_cast<int>(year_month_day(floor<days>(local)).year());
}

int64_t DelayMillis(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  double ms = std::trunc(seconds * 1000);
  if (!(ms < static_cast<double>(std::numeric_limits<int64_t>::max()))) return 0;
  return static_cast<int64_t>(ms);
}

// Sets a new event's (empty) text field: most of an event's optional
// fields are empty, and skipping those saves a call per field.
inline void FillText(std::string& field, std::string_view text) {
  if (!text.empty()) field.append(text.data(), text.size());
}

// The fields of a delivery's event from its line and its message's entry.
// Out of line: the parse function around it stays small enough for its
// text searches to be inlined.
[[gnu::noinline]] void FillEvent(RawEvent& ev, const pendingDelivery& entry, const PostfixDelivery& d,
                                 std::string_view queueID) {
  FillText(ev.SenderEmail, entry.from());
  ev.RecipientDomain = DomainOf(d.recipient);
  ev.EnvelopeFrom = ev.SenderEmail;
  FillText(ev.HeloName, entry.heloName());
  FillText(ev.SendingIP, d.relayAddress);
  ev.MessageSize = entry.size;
  FillText(ev.SMTPResponse, d.reply);
  ev.QueueTimeMs = DelayMillis(d.delay);
  FillText(ev.TLSStatus, entry.tlsStatus());
  FillText(ev.DKIMStatus, entry.dkimStatus());
  FillText(ev.AuthMethod, entry.authMethod());
  // Keys in their sorted order: each goes in at the end without a search.
  ev.Metadata.Set("collector", "postfix");
  ev.Metadata.Set("delivery_status", d.status);
  if (std::string_view uid = entry.localUID(); !uid.empty()) ev.Metadata.Set("local_uid", uid);
  ev.Metadata.Set("queue_id", queueID);
}

// The digits of a pickup line's "uid=N from=<...>", "" when the rest is
// not one.
std::string_view PickupUID(std::string_view rest) {
  constexpr std::string_view kUID = "uid=";
  if (!rest.starts_with(kUID)) return {};
  size_t end = kUID.size();
  while (end < rest.size() && IsDigit(rest[end])) ++end;
  if (end == kUID.size() || end - kUID.size() > 10 || !rest.substr(end).starts_with(" from=<")) return {};
  return rest.substr(kUID.size(), end - kUID.size());
}

// The queue ID at the end of a reply "... queued as 4TqD4b4CdefN", "" when
// the reply does not end so.
std::string_view QueuedAs(std::string_view reply) {
  constexpr std::string_view kMark = "queued as ";
  size_t at = reply.rfind(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view id = reply.substr(at + kMark.size());
  if (id.empty() || id.size() > 32) return {};
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
  }
  return id;
}

// A delivery line whose relay has no bracketed address and port and is not
// "none": local, virtual, a pipe's service name, an LMTP or pipe socket.
bool IsRelayedLocally(std::string_view rest) {
  size_t at = rest.find(", relay=");
  if (at == std::string_view::npos || rest.find("to=<") > at) return false;
  std::string_view relay = rest.substr(at + 8);
  relay = relay.substr(0, relay.find(','));
  if (relay == "none") return false;
  size_t open = relay.find('[');
  if (open == std::string_view::npos) return true;
  std::string_view inside = relay.substr(open + 1);
  return inside.starts_with("private/") || inside.starts_with("public/") || inside.starts_with("/");
}

}  // namespace

bool pendingDelivery::Bare() const {
  if (size != 0) return false;
  for (size_t i = kFrom; i < kTexts; ++i) {
    if (!texts[i].empty()) return false;
  }
  return true;
}

Time parsePostfixTimestamp(std::string_view line, const Time& now) {
  // RFC 3339 ("2024-05-14T08:00:00.481532+00:00 host ..."), as rsyslog writes
  // by default on current Debian: the time keeps its own offset.
  if (!line.empty() && IsDigit(line[0])) {
    std::string_view token = line.substr(0, line.find(' '));
    if (auto t = ParseRFC3339(token)) return *t;
    return now;
  }
  int month, day, hour, minute, second;
  if (ReadSyslogTime(line, month, day, hour, minute, second) == 0) return now;
  using namespace std::chrono;
  auto timeOfDay = hours(hour) + minutes(minute) + seconds(second);
  int year = LocalYear(now);
  SysNanos t = CivilDays(year, month, day) + timeOfDay;
  if (t > now.instant + hours(24)) t = CivilDays(year - 1, month, day) + timeOfDay;
  return Time{t, 0};
}

Time parsePostfixTimestamp(std::string_view line) { return parsePostfixTimestamp(line, Now()); }

postfixParser::postfixParser(Clock clock, std::function<Time()> now, ParserOptions options)
    : options_(std::move(options)), counters_(options_.collector, clock), clock_(std::move(clock)), now_(std::move(now)) {}

SteadyTime postfixParser::steadyNow() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The current time with the local zone's offset. Reading the zone costs far
// more than reading the clock, so the offset is refreshed once per second.
Time postfixParser::wallNow() const {
  if (now_) return now_();
  Time utc = NowUTC();
  if (utc.instant - offsetCheckedAt_ >= std::chrono::seconds(1) || utc.instant < offsetCheckedAt_) {
    localOffset_ = Now().offset_seconds;
    offsetCheckedAt_ = utc.instant;
  }
  return Time{utc.instant, localOffset_};
}

// The system clock as the kernel last ticked it: a few milliseconds behind at
// most, and several times cheaper to read than the exact clock.
SysNanos postfixParser::coarseNow() const {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return SysNanos(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Time postfixParser::lineTime(std::string_view line) {
  syslogTimeCache& c = timeCache_;
  // Most lines repeat the last time text: the cached time holds while the
  // clock stays in its span. The span ends at a year's end or a day before
  // the line's time, where a few milliseconds of the coarse clock's lag
  // cannot matter; the zone offset is checked once per second.
  if (!now_ && c.length != 0 && line.size() >= c.length &&
      std::memcmp(line.data(), c.text, c.length) == 0) {
    SysNanos coarse = coarseNow();
    if (coarse >= c.validFrom && coarse < c.validUntil && coarse >= offsetCheckedAt_ &&
        coarse - offsetCheckedAt_ < std::chrono::seconds(1) && c.offset == localOffset_) {
      return c.result;
    }
  }
  Time now = wallNow();
  if (line.empty() || IsDigit(line[0])) return parsePostfixTimestamp(line, now);
  if (c.length != 0 && line.size() >= c.length && c.offset == now.offset_seconds &&
      now.instant >= c.validFrom && now.instant < c.validUntil &&
      std::memcmp(line.data(), c.text, c.length) == 0) {
    return c.result;
  }
  Time result = parsePostfixTimestamp(line, now);
  int month, day, hour, minute, second;
  size_t length = ReadSyslogTime(line, month, day, hour, minute, second);
  if (length == 0 || length > syslogTimeCache::kMaxText) return result;

  // The same bytes give the same time while `now` stays in the same local
  // year and on the same side of "the time lies more than 24 hours ahead".
  using namespace std::chrono;
  int year = LocalYear(now);
  auto offset = seconds(now.offset_seconds);
  SysNanos yearStart = SysNanos(sys_days(std::chrono::year(year) / 1 / 1)) - offset;
  SysNanos yearEnd = SysNanos(sys_days(std::chrono::year(year + 1) / 1 / 1)) - offset;
  SysNanos lastYearBefore = CivilDays(year, month, day) + hours(hour) + minutes(minute) + seconds(second) - hours(24);
  if (now.instant < lastYearBefore) {
    c.validFrom = yearStart;
    c.validUntil = std::min(yearEnd, lastYearBefore);
  } else {
    c.validFrom = std::max(yearStart, lastYearBefore);
    c.validUntil = yearEnd;
  }
  std::memcpy(c.text, line.data(), length);
  c.length = length;
  c.offset = now.offset_seconds;
  c.result = result;
  return result;
}

void postfixParser::parseLineInto(std::string_view line, const ReadPosition& start,
                                  std::vector<RawEvent>& out) {
  std::lock_guard lock(mu_);
  held_.LineStarts(start);
  const Patterns& p = P();
  PostfixQueueLine q;
  if (!MatchPostfixQueueLine(line, q)) return;
  std::string_view queueID = q.queueID;
  std::string_view rest = q.rest;
  // cleanup's "message-id=<...>" carries the sender's own Message-ID header,
  // free text that could spell any of the markers below: it gives nothing.
  if (rest.starts_with("message-id=")) return;
  if (rest == "removed") {
    pending_.Erase(queueID);
    return;
  }

  pendingDelivery& entry = entryFor(queueID);
  // The lines below give the entry a field: from the first of them on, a
  // restart must read again to rebuild it.
  auto keep = [&] {
    if (entry.held == HeldLines::kNone) entry.held = held_.Hold(start);
  };

  // Delivery first: its remote reply is free text and may contain any of the
  // markers below. The entry stays: other recipients and later retries of
  // the same message need its fields. ("status=" too: NOQUEUE rejects carry
  // "to=<" but are no deliveries.)
  if (Contains(rest, "status=")) {
    PostfixDelivery d;
    if (MatchPostfixDelivery(rest, d)) {
      if (!PostfixDeliveryIsOutbound(q.program, d.relayAddress, d.status, d.reply)) {
        counters_.SkippedLocal();
        // A content filter on loopback hands the message back as a new queue
        // entry ("... queued as <id>)"): that entry's outbound deliveries
        // keep who submitted it.
        std::string_view next = QueuedAs(d.reply);
        if (d.status == "sent" && !next.empty() && next != queueID) inheritSubmitter(entry, next, start);
        return;
      }
      RawEvent& ev = out.emplace_back();
      ev.Timestamp = lineTime(line);
      FillEvent(ev, entry, d, queueID);
      return;
    }
    // relay=local, relay=virtual, relay=dovecot (pipe), an LMTP socket: no
    // bracketed address and port. (relay=none without a reply is not local.)
    if (IsRelayedLocally(rest)) counters_.SkippedLocal();
  }
  PostfixSenderSize fromSize;
  if (MatchPostfixSenderSize(rest, fromSize)) {
    entry.texts.Set(pendingDelivery::kFrom, fromSize.sender);
    std::string_view digits = fromSize.size;
    int64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec == std::errc() && end == digits.data() + digits.size()) entry.size = size;
    keep();
    return;
  }
  if (std::string_view uid = PickupUID(rest); !uid.empty()) {
    entry.texts.Set(pendingDelivery::kLocalUID, uid);
    keep();
    return;
  }
  std::string_view saslMethod;
  if (MatchPostfixSaslMethod(rest, saslMethod)) {
    entry.texts.Set(pendingDelivery::kAuth, saslMethod);
    keep();
    return;
  }
  RegexMatch m;
  if (p.client.Search(rest, m)) {
    entry.texts.Set(pendingDelivery::kHelo, m[1]);
    keep();
    return;
  }
  if (p.tls.Search(rest, m)) {
    entry.texts.Set(pendingDelivery::kTLS, m[1]);
    keep();
    return;
  }
  if (p.dkim.Search(rest, m)) {
    entry.texts.Set(pendingDelivery::kDKIM, m[1]);
    keep();
    return;
  }
  // Any other line that starts "removed" ends the message, unless it also
  // names a Message-ID (only such a line needs the search).
  if (rest.starts_with("removed") && !p.messageID.Search(rest, m)) pending_.Erase(queueID);
}

// The held entry of a queue ID, made (and the oldest dropped beyond the
// cap) when there is none.
pendingDelivery& postfixParser::entryFor(std::string_view queueID) {
  if (pendingDelivery* found = pending_.Find(queueID)) return *found;
  pendingDelivery fresh;
  // Room for the fields that most messages get (sender, SASL method, uid)
  // without another allocation.
  constexpr size_t kRoom = 64;
  fresh.texts.Assign({queueID}, kRoom);
  fresh.createdAt = steadyNow();
  pendingDelivery& made = pending_.Create(queueID, std::move(fresh));
  counters_.Dropped(pending_.EvictBeyond(options_.limits.maxEntries));
  return made;
}

void postfixParser::inheritSubmitter(const pendingDelivery& from, std::string_view queueID,
                                     const ReadPosition& start) {
  constexpr std::array<size_t, 4> kSubmitter = {pendingDelivery::kHelo, pendingDelivery::kTLS,
                                                pendingDelivery::kAuth, pendingDelivery::kLocalUID};
  if (std::all_of(kSubmitter.begin(), kSubmitter.end(), [&](size_t i) { return from.texts[i].empty(); })) return;
  // Copied first: making the new entry may drop the oldest one for room,
  // and that may be `from`.
  std::array<std::string, kSubmitter.size()> texts;
  for (size_t k = 0; k < kSubmitter.size(); ++k) texts[k] = from.texts[kSubmitter[k]];
  pendingDelivery& to = entryFor(queueID);
  for (size_t k = 0; k < kSubmitter.size(); ++k) {
    if (to.texts[kSubmitter[k]].empty() && !texts[k].empty()) to.texts.Set(kSubmitter[k], texts[k]);
  }
  if (to.held == HeldLines::kNone) to.held = held_.Hold(start);
}

void postfixParser::expireOld(Duration maxAge) {
  std::lock_guard lock(mu_);
  pending_.Expire(steadyNow(), maxAge);
}

std::optional<ReadPosition> postfixParser::heldFrom(uint32_t generation) {
  std::lock_guard lock(mu_);
  return held_.Earliest(generation);
}

bool postfixParser::saveHeld(json::Writer& out) const {
  std::lock_guard lock(mu_);
  bool any = false;
  const SteadyTime now = steadyNow();
  pending_.ForEach([&](std::string_view queueID, const pendingDelivery& e) {
    if (e.Bare()) return;
    if (!any) {
      out.BeginObject();
      out.Field("kind", "postfix");
      out.Key("entries");
      out.BeginArray();
      any = true;
    }
    out.BeginObject();
    out.Field("queue_id", queueID);
    out.Field("from", e.from());
    out.Field("size", e.size);
    out.Field("helo", e.heloName());
    out.Field("tls", e.tlsStatus());
    out.Field("dkim", e.dkimStatus());
    out.Field("auth", e.authMethod());
    if (!e.localUID().empty()) out.Field("uid", e.localUID());
    out.Field("age_s", AgeSeconds(now, e.createdAt));
    out.EndObject();
  });
  if (any) {
    out.EndArray();
    out.EndObject();
  }
  return any;
}

size_t postfixParser::loadHeld(const nlohmann::json& saved) {
  std::lock_guard lock(mu_);
  if (!saved.is_object() || saved.value("kind", "") != "postfix") return 0;
  auto entries = saved.find("entries");
  if (entries == saved.end() || !entries->is_array()) return 0;
  size_t loaded = 0;
  const SteadyTime now = steadyNow();
  for (const nlohmann::json& e : *entries) {
    HeldEntryReader r(e);
    std::string queueID = r.Text("queue_id");
    if (!r.ok() || queueID.empty() || pending_.Contains(queueID)) continue;
    pendingDelivery entry;
    std::string from = r.Text("from"), helo = r.Text("helo"), tls = r.Text("tls"), dkim = r.Text("dkim"),
                auth = r.Text("auth"), uid = r.Text("uid");
    entry.texts.Assign({queueID, from, helo, tls, dkim, auth, uid});
    entry.size = r.Int("size");
    entry.createdAt = RestoredCreatedAt(now, r.Int("age_s"));
    if (!r.ok()) continue;
    // Oldest first, as saved: the table's order stays the age order.
    entry.held = held_.HoldNextLine();
    pending_.Put(queueID, std::move(entry));
    ++loaded;
  }
  counters_.Dropped(pending_.EvictBeyond(options_.limits.maxEntries));
  return loaded;
}

size_t postfixParser::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.Size();
}

uint64_t postfixParser::skippedLocal() const {
  std::lock_guard lock(mu_);
  return counters_.skippedLocal();
}

uint64_t postfixParser::dropped() const {
  std::lock_guard lock(mu_);
  return counters_.dropped();
}

Result<std::unique_ptr<Collector>> newPostfixFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("postfix", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<PostfixCollector>(std::move(*config));
}

}  // namespace talvo::logs
