#include "json/writer.h"

#include <charconv>
#include <cmath>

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

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // beginning of the run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = ValidUTF8At(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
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

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!needs_comma_.empty()) {
    if (needs_comma_.back()) out_.push_back(',');
    needs_comma_.back() = true;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  needs_comma_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!needs_comma_.empty()) needs_comma_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  needs_comma_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!needs_comma_.empty()) needs_comma_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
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

void Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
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
