/*
 * Reduces Prometheus-style metrics text to a map from metric name to value, one line at a time.
 * Blank lines, comments, lines the sample pattern does not match and values that are not finite
 * numbers are skipped, so bad input gives fewer entries rather than an error.
 */
#include "cli/metrics_text.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "detect/text.h"
#include "logs/regex.h"

namespace talvo::cli::promparse {
namespace {

const logs::Regex& samplePattern() {
  static const logs::Regex pattern(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{[^}]*\})?\s+([0-9eE.+\-]+(?:NaN)?)$)");
  return pattern;
}

// A finite decimal number with an optional sign; anything else is nullopt.
std::optional<double> parseValue(std::string_view text) {
  // std::from_chars takes no leading plus, so "+5" is cut to "5"; "+-5" keeps its plus and is
  // refused.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::map<std::string, double> Parse(std::string_view text) {
  std::map<std::string, double> samples;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line = detect::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    logs::RegexMatch m;
    if (!samplePattern().Search(line, m)) continue;
    std::optional<double> value = parseValue(m[2]);
    if (!value) continue;
    // The pattern matches labels without capturing them, so a{x="1"} 2 followed by a{x="2"} 3
    // leaves a = 3.
    samples[std::string(m[1])] = *value;
  }
  return samples;
}

}  // namespace talvo::cli::promparse
