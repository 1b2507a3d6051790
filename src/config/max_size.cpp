/*
 * Turns size texts into byte counts, in a lenient and a strict form. Both trim and uppercase the
 * text, cut off a unit, trim again and accept decimal digits. They part on bad input: parseMaxSize
 * falls back to its default, while ParseByteSize returns an error that quotes the trimmed text.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include "config/config.h"

namespace talvo::config {
namespace {

constexpr int64_t kDefaultMaxSize = 100 * 1024 * 1024;

std::string_view TrimSpace(std::string_view s) {
  // isspace is undefined for negative char values, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

int64_t parseMaxSize(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view rest = s;
  int64_t multiplier = 1;
  // Only these three units are known here, so "100MiB" or "100B" keeps its letters, fails the
  // digit check and gives the default. "2 GB" becomes 2 * 2^30 = 2147483648.
  if (rest.ends_with("GB")) {
    multiplier = int64_t{1} << 30;
    rest.remove_suffix(2);
  } else if (rest.ends_with("MB")) {
    multiplier = int64_t{1} << 20;
    rest.remove_suffix(2);
  } else if (rest.ends_with("KB")) {
    multiplier = 1024;
    rest.remove_suffix(2);
  }
  rest = TrimSpace(rest);
  // An optional sign and digits only.
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultMaxSize;
  }
  uint64_t magnitude = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (r.ec != std::errc() || magnitude > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return kDefaultMaxSize;
  }
  // Negating as unsigned keeps a magnitude of 2^63 well defined.
  uint64_t value = neg ? 0 - magnitude : magnitude;
  // 64-bit multiplication that wraps on overflow.
  return static_cast<int64_t>(value * static_cast<uint64_t>(multiplier));
}

Result<uint64_t> ParseByteSize(std::string_view text) {
  std::string upper(TrimSpace(text));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view rest = upper;
  uint64_t multiplier = 1;
  // "B" must come last: the others end in it too, and "64MB" would be left as "64M" and rejected.
  const std::pair<std::string_view, uint64_t> units[] = {
      {"KIB", uint64_t{1} << 10}, {"MIB", uint64_t{1} << 20}, {"GIB", uint64_t{1} << 30}, {"KB", uint64_t{1} << 10},
      {"MB", uint64_t{1} << 20},  {"GB", uint64_t{1} << 30},  {"B", 1},
  };
  for (const auto& [unit, factor] : units) {
    if (rest.ends_with(unit)) {
      multiplier = factor;
      rest.remove_suffix(unit.size());
      break;
    }
  }
  rest = TrimSpace(rest);
  uint64_t n = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Checked before r.ec, so that a malformed text is not reported as too large.
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return Failf("invalid size \"{}\"", TrimSpace(text));
  }
  // Dividing first avoids overflow: with GB, 17179869183 passes and 17179869184 does not.
  if (r.ec != std::errc() || n > UINT64_MAX / multiplier) return Failf("size \"{}\" is too large", TrimSpace(text));
  return n * multiplier;
}

}  // namespace talvo::config
