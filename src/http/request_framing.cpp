/*
 * Decides from the headers whether a request's body length is unambiguous, reads that length, and
 * screens the raw path. ListOf flattens repeated fields and comma lists into one sequence, which
 * CheckBodyFraming judges and ContentLength then reads. ContentLength relies on the framing check
 * having passed, since it does not validate digits itself. The path check stands alone and shares
 * no state with the others.
 */
#include "http/request_framing.h"

#include <optional>

namespace talvo::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of every field named `name`, trimmed; empty
// elements are left out (RFC 9110 section 5.6.1).
std::vector<std::string_view> ListOf(const std::vector<HeaderField>& headers, std::string_view name) {
  // The items are views into the header values, so `headers` must outlive them unchanged.
  std::vector<std::string_view> items;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      // With no comma left, substr takes the whole remainder. "5, ,7" yields "5" and "7".
      std::string_view item = Trim(rest.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "007" and "7" are the same length; "0" stays "0".
std::string_view WithoutLeadingZeros(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

FramingFault CheckBodyFraming(const std::vector<HeaderField>& headers) {
  bool has_length = false;
  // Looks for the field itself rather than its elements, so a Content-Length with an empty value
  // is still reported as bad.
  for (const auto& [key, value] : headers) has_length = has_length || key == "content-length";
  std::vector<std::string_view> codings = ListOf(headers, "transfer-encoding");
  if (has_length && !codings.empty()) return FramingFault::kLengthAndEncoding;
  if (has_length) {
    // Repeats of one value are one length (RFC 9110 section 8.6).
    std::vector<std::string_view> lengths = ListOf(headers, "content-length");
    if (lengths.empty()) return FramingFault::kBadContentLength;
    for (std::string_view length : lengths) {
      // Comparing text rather than numbers avoids overflow on long values: "007, 7" passes, "7, 8"
      // does not.
      if (!IsDigits(length) || WithoutLeadingZeros(length) != WithoutLeadingZeros(lengths[0])) {
        return FramingFault::kBadContentLength;
      }
    }
  }
  if (!codings.empty()) {
    if (!EqualsNoCase(codings.back(), "chunked")) return FramingFault::kChunkedNotLast;
    // "gzip, chunked" ends here, while "chunked, gzip" already failed the test above.
    if (codings.size() > 1) return FramingFault::kUnknownCoding;
  }
  return FramingFault::kNone;
}

std::optional<uint64_t> ContentLength(const std::vector<HeaderField>& headers) {
  std::vector<std::string_view> lengths = ListOf(headers, "content-length");
  if (lengths.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : WithoutLeadingZeros(lengths[0])) {
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a next digit of 5
    // still fits exactly, while 6 saturates.
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

bool IsRoutablePath(std::string_view raw_path) {
  for (size_t i = 0; i < raw_path.size(); ++i) {
    auto c = static_cast<unsigned char>(raw_path[i]);
    if (IsControl(c)) return false;
    // An escape cut off by the end of the path is treated as plain characters, as is one with
    // invalid hex digits below.
    if (c != '%' || i + 2 >= raw_path.size()) continue;
    std::optional<int> hi = HexValue(raw_path[i + 1]);
    std::optional<int> lo = HexValue(raw_path[i + 2]);
    if (!hi || !lo) continue;
    // Decodes one level only: "%2F" gives 2 * 16 + 15 = 47, a slash, and is refused, but "%252F"
    // decodes to a percent sign and passes.
    auto decoded = static_cast<unsigned char>(*hi * 16 + *lo);
    if (IsControl(decoded) || decoded == '/') return false;
  }
  return true;
}

}  // namespace talvo::http
