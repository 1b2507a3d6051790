#include "json/writer.h"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace talvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF are not).
size_t ValidUTF8At(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

namespace {

// What AppendString does with each byte value.
enum ByteClass : uint8_t {
  kCopy = 0,     // copied as it is
  kEscape = 1,   // an ASCII byte written as an escape
  kNonAscii = 2, // the start (or a stray part) of a multi-byte sequence
};

struct ByteTable {
  uint8_t cls[256];
  // Escape text of each ASCII byte of class kEscape.
  char esc[128][7];
  uint8_t esc_len[128];
};

constexpr ByteTable MakeByteTable() {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t.cls[c] = kNonAscii;
    } else if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t.cls[c] = kEscape;
    } else {
      t.cls[c] = kCopy;
    }
  }
  for (int c = 0; c < 128; ++c) {
    if (t.cls[c] != kEscape) continue;
    char two = 0;
    switch (c) {
      case '"': two = '"'; break;
      case '\\': two = '\\'; break;
      case '\b': two = 'b'; break;
      case '\f': two = 'f'; break;
      case '\n': two = 'n'; break;
      case '\r': two = 'r'; break;
      case '\t': two = 't'; break;
      default: break;
    }
    t.esc[c][0] = '\\';
    if (two != 0) {
      t.esc[c][1] = two;
      t.esc_len[c] = 2;
    } else {
      const char* u = "u00";
      for (int k = 0; k < 3; ++k) t.esc[c][1 + k] = u[k];
      t.esc[c][4] = kHex[c >> 4];
      t.esc[c][5] = kHex[c & 0xF];
      t.esc_len[c] = 6;
    }
  }
  return t;
}

constexpr ByteTable kBytes = MakeByteTable();

// The index of the first byte at or after `i` whose class is not kCopy, or
// `n` when there is none.
size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 catches both control
  // characters and bytes of 0x80 and above (negative as signed bytes).
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, amp)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  const uint8_t* cls = kBytes.cls;
  while (i + 4 <= n && (cls[p[i]] | cls[p[i + 1]] | cls[p[i + 2]] | cls[p[i + 3]]) == 0) i += 4;
  while (i < n && cls[p[i]] == kCopy) ++i;
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Room for the common case (nothing to escape) in one step.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // beginning of the run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (true) {
    i = SkipPlain(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i];
    if (kBytes.cls[c] == kEscape) {
      flush();
      out.append(kBytes.esc[c], kBytes.esc_len[c]);
      start = ++i;
      continue;
    }
    size_t len = ValidUTF8At(s, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      flush();
      out += (p[i + 2] == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

namespace {

// Plain notation from the shortest round-trip digits, as Go's 'f' format with
// precision -1 gives it: 2^64 prints as 18446744073709552000, not with the
// exact binary value's digits that std::to_chars(fixed) would give.
void AppendFixed(std::string& out, const char* sci, size_t n) {
  std::string_view s(sci, n);
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

}  // namespace

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    AppendFixed(out, buf, n);
    return;
  }
  // to_chars writes at least two exponent digits ("1e-07"); JSON output keeps
  // the shortest form ("1e-7").
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Push() {
  if (depth_ < kShallowLevels) {
    shallow_ &= ~(uint64_t{1} << depth_);
  } else {
    deep_.push_back(false);
  }
  ++depth_;
}

void Writer::Pop() {
  if (depth_ == 0) return;
  --depth_;
  if (depth_ >= kShallowLevels) deep_.pop_back();
}

void Writer::BeforeDeepValue() {
  if (deep_.back()) out_.push_back(',');
  deep_.back() = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  Push();
}

void Writer::EndObject() {
  out_.push_back('}');
  Pop();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  Push();
}

void Writer::EndArray() {
  out_.push_back(']');
  Pop();
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(out_, v);
}

void Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Null();
      break;
    case T::boolean:
      Bool(v.get<bool>());
      break;
    case T::number_integer:
      Int(v.get<int64_t>());
      break;
    case T::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case T::number_float:
      Double(v.get<double>());
      break;
    case T::string:
      String(v.get_ref<const std::string&>());
      break;
    case T::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      EndArray();
      break;
    case T::object:
      // nlohmann's object is a std::map: its keys iterate in ascending byte order.
      BeginObject();
      for (const auto& [key, item] : v.items()) {
        Key(key);
        Value(item);
      }
      EndObject();
      break;
    case T::binary:
      Null();
      break;
  }
}

std::string Encode(const nlohmann::json& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  return out;
}

}  // namespace talvo::json
