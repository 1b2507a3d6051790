#include "logs/postfix_line.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace talvo::logs {
namespace {

constexpr size_t npos = std::string_view::npos;

// The classes as bits of one table entry per byte: one load per byte tested.
enum : uint8_t { kDigit = 1, kAlnum = 2, kWord = 4, kSpace = 8, kDelay = 16, kHyphen = 32 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool digit = c >= '0' && c <= '9';
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    uint8_t bits = 0;
    if (digit) bits |= kDigit | kDelay;
    if (digit || alpha) bits |= kAlnum | kWord;
    if (c == '_') bits |= kWord;
    if (c == '.') bits |= kDelay;
    if (c == '-') bits |= kHyphen;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') bits |= kSpace;
    t[static_cast<size_t>(c)] = bits;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// The first index at or after `from` whose byte is not of `cls` (size() if
// none).
size_t SkipWhile(std::string_view s, size_t from, uint8_t cls) {
  while (from < s.size() && (kClasses[static_cast<unsigned char>(s[from])] & cls) != 0) ++from;
  return from;
}

// Where `needle` first starts at or after `from`, ending by `end`; npos if
// not. (memchr on the first byte beats memmem for these short needles.)
size_t Find(std::string_view s, std::string_view needle, size_t from, size_t end) {
  return s.substr(0, end).find(needle, from);
}

// The first `c` at or after a position, remembering the last answer: the
// searches of one line start at growing positions, and an answer stays right
// for every start up to it, so no byte is scanned twice.
class NextByte {
 public:
  explicit NextByte(char c) : c_(c) {}
  size_t From(std::string_view s, size_t from) {
    if (valid_ && from >= start_ && (at_ == npos || from <= at_)) return at_;
    valid_ = true;
    start_ = from;
    at_ = s.find(c_, from);
    return at_;
  }

 private:
  char c_;
  bool valid_ = false;
  size_t start_ = 0;
  size_t at_ = npos;
};

// The part of the queue pattern after "postfix", tried at `i`.
bool QueueLineAt(std::string_view s, size_t i, PostfixQueueLine& out) {
  const size_t n = s.size();
  // (?:-\w+)?/ : a word after "-" must be followed by "/".
  if (i < n && s[i] == '-') {
    size_t k = SkipWhile(s, i + 1, kWord);
    if (k == i + 1) return false;
    i = k;
  }
  if (i >= n || s[i] != '/') return false;
  ++i;
  // (?:\w+/)?\w+\[ : one or two words, "/" between them.
  size_t k = SkipWhile(s, i, kWord);
  if (k == i || k >= n) return false;
  if (s[k] == '/') {
    i = k + 1;
    k = SkipWhile(s, i, kWord);
    if (k == i || k >= n) return false;
  }
  if (s[k] != '[') return false;
  out.program = s.substr(i, k - i);
  // \d+\]:\s+
  i = k + 1;
  k = SkipWhile(s, i, kDigit);
  if (k == i || k + 1 >= n || s[k] != ']' || s[k + 1] != ':') return false;
  i = k + 2;
  k = SkipWhile(s, i, kSpace);
  if (k == i) return false;
  // ([0-9A-Za-z]+):\s+(.*)
  i = k;
  k = SkipWhile(s, i, kAlnum);
  if (k == i || k >= n || s[k] != ':') return false;
  out.queueID = s.substr(i, k - i);
  i = k + 1;
  k = SkipWhile(s, i, kSpace);
  if (k == i) return false;
  size_t end = s.find('\n', k);
  out.rest = s.substr(k, (end == npos ? n : end) - k);
  return true;
}

// The delivery pattern from ".*?delay=" on, with the port's digits ending at
// `i`: the first "delay=" with a value, then the first "status=" after it
// that is followed by a word, "(" and a later ")". Later "delay=" texts
// cannot succeed where the first failed: they only see fewer "status=" texts.
bool DelayStatusReplyFrom(std::string_view s, size_t i, PostfixDelivery& out) {
  const size_t n = s.size();
  // ".*?" does not cross a line feed.
  size_t lineEnd = s.find('\n', i);
  if (lineEnd == npos) lineEnd = n;
  size_t e = Find(s, "delay=", i, lineEnd);
  size_t g = 0;
  for (; e != npos; e = Find(s, "delay=", e + 1, lineEnd)) {
    g = SkipWhile(s, e + 6, kDelay);
    if (g > e + 6) break;
  }
  if (e == npos) return false;
  // The reply runs to the last ")" before the line feed that ends "(.+)".
  size_t replyLineEnd = npos;
  size_t lastParen = npos;
  for (size_t h = Find(s, "status=", g, lineEnd); h != npos; h = Find(s, "status=", h + 1, lineEnd)) {
    size_t k = h + 7;
    size_t l = SkipWhile(s, k, kWord);
    if (l == k) continue;
    size_t m = SkipWhile(s, l, kSpace);  // \s* may cross line feeds
    if (m >= n || s[m] != '(') continue;
    size_t end = s.find('\n', m + 1);
    if (end == npos) end = n;
    if (end != replyLineEnd) {
      replyLineEnd = end;
      size_t r = s.substr(0, end).rfind(')');
      lastParen = r;
    }
    if (lastParen == npos || lastParen < m + 2) continue;
    out.delay = s.substr(e + 6, g - (e + 6));
    out.status = s.substr(k, l - k);
    out.reply = s.substr(m + 1, lastParen - (m + 1));
    return true;
  }
  return false;
}

// What the rest of a pattern found after one "<open>value>,\s+<label>".
enum class Rest { kMatched, kNotHere, kNowhere };

// Tries a pattern that starts "<open>([^>]*)>,\s+<label>" at each "<open>"
// in `s`, leftmost first: `rest(value, i)` gets the text between "<open>" and
// the first ">" after it, and the index just past `label`, and says whether
// the rest of the pattern matched there, or cannot match at any later
// "<open>" either. Every "<open>" before the same ">" reads the same text from
// there on, so only the first of them is tried.
template <typename RestFn>
bool MatchBracketedField(std::string_view s, std::string_view open, std::string_view label, RestFn&& rest) {
  const size_t n = s.size();
  NextByte nextGt('>');
  size_t t = Find(s, open, 0, n);
  while (t != npos) {
    size_t a = t + open.size();
    size_t b = nextGt.From(s, a);
    if (b == npos) return false;  // no later "<open>" has a ">" either
    size_t next = Find(s, open, b + 1, n);
    size_t i = b + 1;
    if (i < n && s[i] == ',') {
      size_t k = SkipWhile(s, i + 1, kSpace);
      if (k > i + 1 && s.substr(k, label.size()) == label) {
        switch (rest(s.substr(a, b - a), k + label.size())) {
          case Rest::kMatched:
            return true;
          case Rest::kNowhere:
            return false;
          case Rest::kNotHere:
            break;
        }
      }
    }
    t = next;
  }
  return false;
}

}  // namespace

bool MatchPostfixQueueLine(std::string_view line, PostfixQueueLine& out) {
  for (size_t p = Find(line, "postfix", 0, line.size()); p != npos; p = Find(line, "postfix", p + 1, line.size())) {
    if (QueueLineAt(line, p + 7, out)) return true;
  }
  return false;
}

bool MatchPostfixDelivery(std::string_view s, PostfixDelivery& out) {
  const size_t n = s.size();
  NextByte nextOpen('['), nextClose(']');
  size_t deadUntil = npos;  // the line feed ending the last failed ".*?delay=" search
  // (none), : the attempt reached no relay. The ".*?delay=" search from here
  // fails at every later "to=<" as well when it fails here (the later ones
  // only see fewer "delay=" texts), so a failure ends nothing by itself.
  bool noRelayDead = false;
  auto noRelay = [&](std::string_view recipient, size_t nameStart) {
    constexpr std::string_view kNone = "none,";
    if (noRelayDead || s.substr(nameStart, kNone.size()) != kNone) return false;
    if (!DelayStatusReplyFrom(s, nameStart + kNone.size(), out)) {
      // Within one line (no line feed between), later tries fail too.
      noRelayDead = s.find('\n', nameStart) == npos;
      return false;
    }
    out.recipient = recipient;
    out.relayName = s.substr(nameStart, 4);
    out.relayAddress = {};
    out.relayPort = {};
    return true;
  };
  return MatchBracketedField(s, "to=<", "relay=", [&](std::string_view recipient, size_t nameStart) {
    // ([^\[]*)\[([^\]]+)\]:(\d+)
    size_t c = nextOpen.From(s, nameStart);
    size_t d = c == npos ? npos : nextClose.From(s, c + 1);
    if (d == npos || d <= c + 1 || d + 1 >= n || s[d + 1] != ':') {
      return noRelay(recipient, nameStart) ? Rest::kMatched : Rest::kNotHere;
    }
    size_t portEnd = SkipWhile(s, d + 2, kDigit);
    if (portEnd == d + 2) return noRelay(recipient, nameStart) ? Rest::kMatched : Rest::kNotHere;
    // A later "to=<" that gets this far ends its port at or after an earlier
    // one; within the same line (up to a line feed) it finds no more than the
    // search that failed there.
    if (deadUntil != npos && portEnd <= deadUntil) {
      return noRelay(recipient, nameStart) ? Rest::kMatched : Rest::kNotHere;
    }
    if (!DelayStatusReplyFrom(s, portEnd, out)) {
      if (noRelay(recipient, nameStart)) return Rest::kMatched;
      deadUntil = s.find('\n', portEnd);
      if (deadUntil == npos) deadUntil = n;
      return Rest::kNotHere;
    }
    out.recipient = recipient;
    out.relayName = s.substr(nameStart, c - nameStart);
    out.relayAddress = s.substr(c + 1, d - (c + 1));
    out.relayPort = s.substr(d + 2, portEnd - (d + 2));
    return Rest::kMatched;
  });
}

bool MatchPostfixSenderSize(std::string_view s, PostfixSenderSize& out) {
  return MatchBracketedField(s, "from=<", "size=", [&](std::string_view sender, size_t digits) {
    // (\d+)
    size_t end = SkipWhile(s, digits, kDigit);
    if (end == digits) return Rest::kNotHere;
    out.sender = sender;
    out.size = s.substr(digits, end - digits);
    return Rest::kMatched;
  });
}

bool MatchPostfixSaslMethod(std::string_view s, std::string_view& method) {
  constexpr std::string_view kKey = "sasl_method=";
  for (size_t t = Find(s, kKey, 0, s.size()); t != npos; t = Find(s, kKey, t + 1, s.size())) {
    size_t start = t + kKey.size();
    size_t end = SkipWhile(s, start, kWord | kHyphen);
    if (end > start) {
      method = s.substr(start, end - start);
      return true;
    }
  }
  return false;
}

}  // namespace talvo::logs
