/*
 * Reads metric text line by line into a map from name to value. Each line is trimmed, matched
 * against one pattern and converted; a line that fails any step is skipped, so parsing has no
 * error result. Labels are matched but dropped, so series that share a name share one entry.
 */
#include "promparse/promparse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "logs/regex.h"

namespace talvo::promparse {
namespace {

const logs::Regex& samplePattern() {
  static const logs::Regex pattern(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{[^}]*\})?\s+([0-9eE.+\-]+(?:NaN)?)$)");
  return pattern;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A finite decimal number with an optional sign; anything else is nullopt.
std::optional<double> parseValue(std::string_view text) {
  // from_chars refuses a leading "+", so "+5" becomes "5"; "+-5" keeps its sign and is refused
  // below.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects partly read text: "1.2.3" stops before ".3".
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as (nearly) zero; too large is no value.
    std::string copy(text);
    // from_chars leaves value unset here. strtod turns 1e-400 into about 0 and 1e999 into
    // infinity, which the next check drops.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::map<std::string, double> Parse(std::string_view text) {
  std::map<std::string, double> samples;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    logs::RegexMatch m;
    if (!samplePattern().Search(line, m)) continue;
    std::optional<double> value = parseValue(m[2]);
    if (!value) continue;
    samples[std::string(m[1])] = *value;
  }
  return samples;
}

}  // namespace talvo::promparse
