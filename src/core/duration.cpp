/*
 * Converts duration text to nanosecond counts and back. Parsing takes number and unit pairs from
 * the front of the text and adds them up as an unsigned magnitude, applying the sign last.
 * Formatting works the other way round, filling a buffer from its end towards its start, so the
 * helpers take a write position and return the new, lower one.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace talvo {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is the magnitude of the lowest int64_t, one more than the highest positive value, so it is
// valid only with a minus sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::unexpected<Error> Invalid(std::string_view orig) {
  return Fail("time: invalid duration " + Quote(orig));
}

// The nanoseconds of one unit, or 0 when `unit` is not a unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // Both UTF-8 spellings of the micro prefix count, U+00B5 and U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too.
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Keeps v * 10 plus a digit within 64 bits; the check after it then rejects results just
      // above the limit.
      if (v > (kMaxMagnitude - 1) / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t f = 0;
    // Ten to the number of fraction digits kept, so the fraction equals f / scale.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Extra digits are still consumed, or they would be taken for the start of the unit.
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." has digits on neither side; "1.s" and ".5s" are both accepted.
    if (!pre && !post) return Invalid(orig);

    // The unit runs up to the next digit or dot, so "1m30s" gives "m" first and leaves "30s" for
    // the next round.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    s.remove_prefix(u);
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (v > kMaxMagnitude / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, which adds 500000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(orig);
  }
  // Unsigned negation also handles 2^63, which becomes the lowest int64_t.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Writes the fraction v/10^prec into buf ending at w, omitting trailing zeros
// and the dot when the fraction is zero. Returns the new w and v/10^prec.
size_t FormatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first nonzero digit and kept
    // from then on.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned avoids signed overflow for the lowest int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < kSecond) {
    // Below one second: a single unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µs" in UTF-8.
      w -= 2;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Ninety seconds leave no fraction and u = 90; 90 % 60 writes 30, then 90 / 60 writes 1,
    // giving "1m30s".
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when needed, but smaller ones are kept even at zero, so an hour
    // reads "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace talvo
