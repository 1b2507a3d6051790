/*
 * Turns JSON parameter values into text and checks that text before it is used in a command.
 * sanitizeParams drives the work: valueText renders each value, then sanitizeParam applies the
 * general checks followed by the one the name selects, and the first failure ends the run. The
 * checks see the rendered text, not the JSON type, so null, arrays and objects are refused through
 * the "<", "[" or "]" in their text. refuseOptionLike stands apart and is not called by the
 * others.
 */
#include "executor/sanitize.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/quote.h"

namespace talvo::executor {

namespace {

bool HasNonASCII(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// inet_pton reads a NUL-terminated string, hence the copy, and would stop at a NUL inside the
// text; sanitizeParam refuses those before calling this. It returns 1 only for a valid address,
// and 16 bytes hold the larger, IPv6 result.
bool IsValidIP(std::string_view text) {
  std::string copy(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, copy.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

bool IsAccountName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '@' || c == '-';
  });
}

bool IsNumeric(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes the shortest digits that read back as the same double, first in scientific form to learn
// the exponent. 250000 gives "2.5e+05", exponent 5, so it is rewritten as "250000"; 1500000 gives
// "1.5e+06" and stays that way.
std::string DoubleText(double v) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  auto e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf or nan
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a "+" is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(s);
  char fixed[64];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

void AppendValueText(std::string& out, const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      out += "<nil>";
      return;
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Kind::number_integer:
      // Integers go through double too, so 3 and 3.0 give the same text, and integers beyond 2^53
      // may be rounded.
      out += DoubleText(static_cast<double>(value.get<int64_t>()));
      return;
    case Kind::number_unsigned:
      out += DoubleText(static_cast<double>(value.get<uint64_t>()));
      return;
    case Kind::number_float:
      out += DoubleText(value.get<double>());
      return;
    case Kind::string:
      out += value.get_ref<const std::string&>();
      return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, element);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
      // Pointers let the members be sorted without copying them; they stay valid because value is
      // not changed here.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += *members[i].first;
        out += ':';
        AppendValueText(out, *members[i].second);
      }
      out += ']';
      return;
    }
    case Kind::binary:
      out += value.dump();
      return;
  }
}

}  // namespace

paramType paramTypeOf(std::string_view name) {
  if (name == "IP" || name == "Ip") return paramType::kIPAddress;
  if (name == "Account") return paramType::kAccountName;
  if (name == "Limit" || name == "Rate" || name == "Port") return paramType::kNumeric;
  return paramType::kUnclassified;
}

std::string valueText(const nlohmann::json& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

// Independent of sanitizeParam, which accepts a leading "-" in account names and unclassified
// parameters, so a caller that needs both checks must call both.
Status refuseOptionLike(std::string_view name, std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    return Failf("parameter {} begins with \"-\": {}", Quote(name), Quote(text));
  }
  return {};
}

Status sanitizeParam(std::string_view name, std::string_view text) {
  // Checked first, so that the scans below and the error messages that quote the text deal with at
  // most kMaxParamLength bytes.
  if (text.size() > kMaxParamLength) {
    return Failf("parameter {} exceeds max length ({} > {})", Quote(name), text.size(),
                 kMaxParamLength);
  }
  for (char c : kForbiddenChars) {
    if (text.find(c) != std::string_view::npos) {
      return Failf("parameter {} contains forbidden character {}", Quote(name),
                   Quote(std::string_view(&c, 1)));
    }
  }
  // A NUL byte would end the command line at that point when it is handed to
  // the shell, cutting off whatever the template puts after the value.
  if (text.find('\0') != std::string_view::npos) {
    return Failf("parameter {} contains forbidden character {}", Quote(name),
                 Quote(std::string_view("\0", 1)));
  }
  const paramType type = paramTypeOf(name);
  // Numeric parameters skip this test because IsNumeric refuses such bytes itself, with its own
  // message.
  if (type != paramType::kNumeric && HasNonASCII(text)) {
    return Failf("parameter {} contains non-ASCII characters: {}", Quote(name), Quote(text));
  }
  switch (type) {
    case paramType::kIPAddress:
      if (!IsValidIP(text)) {
        return Failf("parameter {} is not a valid IP address: {}", Quote(name), Quote(text));
      }
      break;
    case paramType::kAccountName:
      if (!IsAccountName(text)) {
        return Failf("parameter {} is not a valid account name: {}", Quote(name), Quote(text));
      }
      break;
    case paramType::kNumeric:
      if (!IsNumeric(text)) {
        return Failf("parameter {} is not numeric: {}", Quote(name), Quote(text));
      }
      break;
    case paramType::kUnclassified:
      break;
  }
  return {};
}

Result<std::map<std::string, std::string>> sanitizeParams(const nlohmann::json& params) {
  std::map<std::string, std::string> out;
  // Null, or any other value that is not an object, gives an empty map and no error.
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    std::string text = valueText(it.value());
    if (auto ok = sanitizeParam(it.key(), text); !ok) return Fail(ok.error());
    out.emplace(it.key(), std::move(text));
  }
  return out;
}

}  // namespace talvo::executor
