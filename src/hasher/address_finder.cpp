#include "hasher/address_finder.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace talvo::hasher {
namespace {

constexpr size_t kNone = std::string_view::npos;

constexpr bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct ByteClasses {
  std::array<bool, 128> local{};   // dot-atom characters of a local part
  std::array<bool, 128> domain{};  // characters of a domain name
  std::array<bool, 128> glued{};   // punctuation trimmed from the front of a local part
};

constexpr ByteClasses MakeByteClasses() {
  ByteClasses t;
  for (int c = 0; c < 128; ++c) {
    bool alnum = IsAsciiAlnum(static_cast<unsigned char>(c));
    t.local[c] = alnum;
    t.domain[c] = alnum;
  }
  for (char c : std::string_view("!#$%&'*+-/=?^_`{|}~.")) t.local[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-_.")) t.domain[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view(".'`{|}/=?!")) t.glued[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr ByteClasses kClasses = MakeByteClasses();

// Letters, marks and numbers of any script can be part of an internationalised
// address; punctuation, symbols and spaces (guillemets, curly quotes, the
// ideographic full stop) end it.
bool IsWordCodePoint(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Decodes the code point that starts at `i`. Returns its length in bytes and
// sets `c`, or returns 1 with `c` negative for a byte that does not start a
// valid UTF-8 sequence.
size_t DecodeForward(std::string_view s, size_t i, UChar32& c) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
  int32_t len = static_cast<int32_t>(std::min<size_t>(4, s.size() - i));
  int32_t k = 0;
  U8_NEXT(p, k, len, c);
  return c < 0 ? 1 : static_cast<size_t>(k);
}

// Decodes the code point that ends just before `i` (no earlier than `lo`).
// Returns its length in bytes and sets `c`, or returns 1 with `c` negative
// for a byte that does not end a valid UTF-8 sequence.
size_t DecodeBackward(std::string_view s, size_t lo, size_t i, UChar32& c) {
  size_t window = std::min<size_t>(4, i - lo);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + (i - window));
  int32_t k = static_cast<int32_t>(window);
  U8_PREV(p, 0, k, c);
  return c < 0 ? 1 : window - static_cast<size_t>(k);
}

// Start of the dot-atom local part that ends at `at` (no earlier than
// `bound`), without glued leading punctuation; `at` when there is none or
// when the "@" belongs to a URL.
size_t ScanDotAtomLeft(std::string_view s, size_t at, size_t bound) {
  size_t i = at;
  while (i > bound) {
    auto b = static_cast<unsigned char>(s[i - 1]);
    if (b < 0x80) {
      if (!kClasses.local[b]) break;
      --i;
      continue;
    }
    UChar32 c;
    size_t len = DecodeBackward(s, bound, i, c);
    if (c >= 0 && !IsWordCodePoint(c)) break;
    i -= len;
  }
  // "scheme://user@host" and "https://host/@name" are parts of a URL.
  if (i >= 1 && s[i - 1] == ':' && s.substr(i, 2) == "//") return at;
  while (i < at) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || !kClasses.glued[b]) break;
    ++i;
  }
  return i;
}

// Start (the opening quote) of a quoted local part that ends at `at` (its
// closing quote is s[at - 1]), or kNone. The opening quote is the nearest
// unescaped one, within kMaxQuotedLocalPart bytes and not before `bound`; the
// text between may not break the line.
size_t ScanQuotedLeft(std::string_view s, size_t at, size_t bound) {
  if (at < bound + 2 || s[at - 1] != '"') return kNone;
  const size_t close = at - 1;
  const size_t lo = std::max(bound, at > kMaxQuotedLocalPart ? at - kMaxQuotedLocalPart : size_t{0});
  auto backslashes_before = [&](size_t q) {
    size_t k = q;
    while (k > lo && s[k - 1] == '\\') --k;
    return q - k;
  };
  if (backslashes_before(close) % 2 != 0) return kNone;  // the quote is escaped
  size_t j = close;
  while (j > lo) {
    --j;
    char c = s[j];
    if (c == '\r' || c == '\n') return kNone;
    if (c != '"') continue;
    size_t escapes = backslashes_before(j);
    if (escapes % 2 == 0) return j;
    j -= escapes;
  }
  return kNone;
}

// End of the domain that starts at `start` (an address literal, or labels
// without a trailing dot or hyphen); `start` when there is none.
size_t ScanDomainRight(std::string_view s, size_t start) {
  const size_t n = s.size();
  if (start < n && s[start] == '[') {
    size_t limit = std::min(n, start + kMaxAddressLiteral);
    for (size_t i = start + 1; i < limit; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == ']') return i > start + 1 ? i + 1 : start;
      if (!(IsAsciiAlnum(c) || c == '.' || c == ':' || c == '-')) return start;
    }
    return start;
  }
  size_t i = start;
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kClasses.domain[b]) break;
      ++i;
      continue;
    }
    UChar32 c;
    size_t len = DecodeForward(s, i, c);
    if (c >= 0 && !IsWordCodePoint(c)) break;
    i += len;
  }
  while (i > start && (s[i - 1] == '.' || s[i - 1] == '-' || s[i - 1] == '_')) --i;
  if (i > start && (s[start] == '.' || s[start] == '-')) return start;
  return i;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kMessageIdLabels[] = {"message-id", "message id", "messageid", "msgid",
                                                 "msg-id",     "msg id",     "mid",       "queued as"};

// Whether a message-id label (see the header) ends right before `begin`.
bool FollowsMessageIdLabel(std::string_view s, size_t begin) {
  size_t p = begin;
  for (int skipped = 0; p > 0 && skipped < 8; ++skipped) {
    char c = s[p - 1];
    if (c != ' ' && c != '\t' && c != ':' && c != '=') break;
    --p;
  }
  for (std::string_view label : kMessageIdLabels) {
    if (p < label.size()) continue;
    size_t from = p - label.size();
    if (!IEquals(s.substr(from, label.size()), label)) continue;
    if (from == 0 || !IsAsciiAlnum(static_cast<unsigned char>(s[from - 1]))) return true;
  }
  return false;
}

// The reply code and enhanced status code at the start of an SMTP response
// ("250 2.6.0 ...", "(250 ...", "smtp;250 ..."): whether it is a positive
// completion reply whose enhanced code, if any, is not of the addressing class.
bool IsPositiveNonAddressingReply(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '(')) ++i;
  if (IEquals(s.substr(i, std::min<size_t>(5, s.size() - i)), "smtp;")) i += 5;
  while (i < s.size() && s[i] == ' ') ++i;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (!(i < s.size() && s[i] == '2' && digit(i + 1) && digit(i + 2))) return false;
  i += 3;
  if (i < s.size() && s[i] != ' ' && s[i] != '-') return false;
  ++i;
  return s.substr(std::min(i, s.size()), 4) != "2.1.";
}

// Whether `local` begins with a message-id label and "=" ("msgid=..."): "="
// is a local-part character, so the label is scanned into the local part.
bool StartsWithMessageIdLabel(std::string_view local) {
  for (std::string_view label : kMessageIdLabels) {
    if (local.size() > label.size() && local[label.size()] == '=' &&
        IEquals(local.substr(0, label.size()), label)) {
      return true;
    }
  }
  return false;
}

bool IsMessageId(std::string_view s, const AddressMatch& m) {
  std::string_view local = s.substr(m.address_begin, m.address_end - m.address_begin);
  local = local.substr(0, local.rfind('@'));
  if (FollowsMessageIdLabel(s, m.begin) || StartsWithMessageIdLabel(local)) return true;
  if (!m.bracketed) return false;
  if (std::none_of(local.begin(), local.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (s.substr(m.end, 3) == "...") return false;
  return IsPositiveNonAddressingReply(s);
}

}  // namespace

void FindAddresses(std::string_view text, std::vector<AddressMatch>& out) {
  out.clear();
  size_t bound = 0;  // nothing before this belongs to a new address
  size_t pos = 0;
  for (;;) {
    size_t at = text.find('@', pos);
    if (at == kNone) return;
    pos = at + 1;
    size_t domain_end = ScanDomainRight(text, at + 1);
    if (domain_end == at + 1) continue;
    size_t local_begin = ScanQuotedLeft(text, at, bound);
    if (local_begin == kNone) local_begin = ScanDotAtomLeft(text, at, bound);
    if (local_begin == at) continue;

    AddressMatch m{local_begin, domain_end, local_begin, domain_end, false};
    if (local_begin > bound && text[local_begin - 1] == '<' && domain_end < text.size() &&
        text[domain_end] == '>') {
      m.begin = local_begin - 1;
      m.end = domain_end + 1;
      m.bracketed = true;
    }
    pos = m.end;
    bound = m.end;
    if (!IsMessageId(text, m)) out.push_back(m);
  }
}

}  // namespace talvo::hasher
