/*
 * Splits, trims and lowers text byte by byte with ASCII rules, independent of the locale, and
 * escapes text for display. The first three leave bytes of multi-byte UTF-8 characters alone,
 * while ForTerminal decodes code points to tell control characters from printable ones. No state
 * is kept between calls.
 */
#include "detect/text.h"

#include <unicode/utf8.h>

#include <fmt/format.h>

namespace talvo::detect {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing white space leaves start at the end of the text, so no empty word is added: " a  b
    // " gives "a" and "b".
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < length;) {
    const int64_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and makes c negative when that is ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (int64_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", bytes[k]);
      continue;
    }
    switch (c) {
      // Doubling the backslash keeps a literal "\n" in the input distinct from an escaped line
      // break. Each continue here goes on with the for loop.
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace talvo::detect
