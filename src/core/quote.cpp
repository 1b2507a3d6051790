/*
 * Builds the quoted text in one left-to-right pass. Bytes below 0x80 are copied or escaped one at
 * a time; a byte from 0x80 up goes to ValidSequenceAt, whose result decides whether a whole
 * sequence is copied unchanged or a single byte is escaped.
 */
#include "core/quote.h"

#include <fmt/format.h>

namespace talvo {
namespace {

// Length of the valid UTF-8 sequence at s[i] (non-ASCII lead byte), or 0.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // Bounds for the second byte only. The narrowed ones refuse overlong forms (E0 80 80),
  // surrogates (ED A0 80) and code points above U+10FFFF (F4 90 80 80).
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
  // The length test comes first, so a sequence cut off by the end of the text gives 0 before a
  // byte past it is read.
  if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidSequenceAt(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        // Steps over one byte only, so that scanning resumes right after it: E2 82 41 becomes
        // \xe2\x82A.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace talvo
