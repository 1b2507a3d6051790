#include "hasher/canonical.h"

#include <punycode.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <cstdint>
#include <vector>

namespace talvo::hasher {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Decodes one code point of strict UTF-8 at `s[i]` (no overlong forms, no
// surrogates, nothing above U+10FFFF). On success advances `i` past it; on a
// malformed sequence returns U+FFFD and advances one byte, so that every
// offending byte is replaced on its own.
UChar32 NextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  UChar32 cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + need >= s.size()) {  // truncated sequence
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += need + 1;
  return cp;
}

bool IsWhiteSpace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

const icu::Normalizer2* Nfc() {
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfc;
}

// Scratch space reused by every call on one thread.
struct Scratch {
  std::vector<UChar32> code_points;
  icu::UnicodeString lowered;
  icu::UnicodeString normalized;
  std::vector<punycode_uint> puny_in;
  std::string puny_out;
  std::string canonical;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// ASCII upper-case letters to lower case; every other byte unchanged.
constexpr std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return t;
}

constexpr std::array<unsigned char, 256> kLower = MakeLowerTable();

// The canonical form of pure ASCII text, where White_Space is the ASCII
// white space, the simple lower-case mapping is A-Z to a-z and NFC changes
// nothing. Writes it over `out` and returns true; returns false (with `out`
// in an unspecified state) when `in` holds a byte of 0x80 or above.
bool CanonicalizeAscii(std::string_view in, std::string& out) {
  size_t begin = 0, end = in.size();
  while (begin < end && IsAsciiSpace(in[begin])) ++begin;
  while (end > begin && IsAsciiSpace(in[end - 1])) --end;
  const size_t n = end - begin;
  out.resize(n);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data()) + begin;
  char* dst = out.data();
  unsigned char seen = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = src[i];
    seen |= c;
    dst[i] = static_cast<char>(kLower[c]);
  }
  // Only ASCII white space was trimmed, so the trimmed part can't hide a
  // non-ASCII byte.
  return (seen & 0x80) == 0;
}

void CanonicalizeUnicode(std::string_view in, std::string& out) {
  Scratch& s = ThreadScratch();
  s.code_points.clear();
  for (size_t i = 0; i < in.size();) s.code_points.push_back(NextCodePoint(in, i));

  size_t begin = 0, end = s.code_points.size();
  while (begin < end && IsWhiteSpace(s.code_points[begin])) ++begin;
  while (end > begin && IsWhiteSpace(s.code_points[end - 1])) --end;

  s.lowered.remove();
  for (size_t i = begin; i < end; ++i) s.lowered.append(u_tolower(s.code_points[i]));

  const icu::UnicodeString* result = &s.lowered;
  const icu::Normalizer2* nfc = Nfc();
  UErrorCode status = U_ZERO_ERROR;
  if (nfc != nullptr && !nfc->isNormalized(s.lowered, status) && U_SUCCESS(status)) {
    s.normalized.remove();
    nfc->normalize(s.lowered, s.normalized, status);
    if (U_SUCCESS(status)) result = &s.normalized;
  }
  out.clear();
  result->toUTF8String(out);
}

// Punycode of `code_points` into `out`; false on overflow.
bool PunyEncode(const std::vector<punycode_uint>& code_points, std::string& out) {
  // Each code point costs at most a handful of digits; the limit only guards
  // against overflow reports for absurdly long labels.
  size_t cap = 16 + code_points.size() * 8;
  out.resize(cap);
  size_t len = cap;
  int rc = punycode_encode(code_points.size(), code_points.data(), nullptr, &len, out.data());
  if (rc != PUNYCODE_SUCCESS) return false;
  out.resize(len);
  return true;
}

// Converts one label that begins with "xn--" and appends its ASCII form.
// libidn's decoder accepts some inputs that are not the canonical encoding of
// any text (for example deltas that insert plain ASCII), so the label is
// valid only when encoding the decoded text reproduces it exactly.
bool AppendAceLabel(std::string_view label, std::string& out) {
  Scratch& s = ThreadScratch();
  std::string_view encoded = label.substr(4);
  for (char c : encoded) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u < 0x20) return false;
  }
  s.puny_in.resize(encoded.size());
  size_t len = s.puny_in.size();
  if (punycode_decode(encoded.size(), encoded.data(), &len, s.puny_in.data(), nullptr) !=
      PUNYCODE_SUCCESS) {
    return false;
  }
  s.puny_in.resize(len);
  bool ascii = true;
  for (punycode_uint cp : s.puny_in) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80) ascii = false;
  }
  if (!PunyEncode(s.puny_in, s.puny_out) || s.puny_out != encoded) return false;
  if (ascii) {
    for (punycode_uint cp : s.puny_in) out += static_cast<char>(cp);
  } else {
    out.append(label);
  }
  return true;
}

// Converts one label holding non-ASCII characters (valid UTF-8) and appends
// "xn--" plus its Punycode.
bool AppendUnicodeLabel(std::string_view label, std::string& out) {
  Scratch& s = ThreadScratch();
  s.puny_in.clear();
  for (size_t i = 0; i < label.size();) {
    s.puny_in.push_back(static_cast<punycode_uint>(NextCodePoint(label, i)));
  }
  if (!PunyEncode(s.puny_in, s.puny_out)) return false;
  out += "xn--";
  out += s.puny_out;
  return true;
}

// ToASCII of `c` label by label into `out`; false when a label fails.
bool ToAscii(std::string_view c, std::string& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    size_t dot = c.find('.', start);
    std::string_view label = c.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--")) {
      if (!AppendAceLabel(label, out)) return false;
    } else if (!IsAscii(label)) {
      if (!AppendUnicodeLabel(label, out)) return false;
    } else {
      out.append(label);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return true;
}

}  // namespace

void canonicalize(std::string_view in, std::string& out) {
  if (!CanonicalizeAscii(in, out)) CanonicalizeUnicode(in, out);
}

void canonicalizeDomain(std::string_view in, std::string& out) {
  if (CanonicalizeAscii(in, out)) {
    // Pure ASCII labels stay as they are; only "xn--" labels need work.
    if (out.find("xn--") == std::string::npos) return;
  } else {
    CanonicalizeUnicode(in, out);
  }
  std::string& c = ThreadScratch().canonical;
  c.swap(out);
  if (!ToAscii(c, out)) out.assign(c);
}

void canonicalizeGeneral(std::string_view in, std::string& out) { CanonicalizeUnicode(in, out); }

void canonicalizeDomainGeneral(std::string_view in, std::string& out) {
  std::string c;
  CanonicalizeUnicode(in, c);
  if (!ToAscii(c, out)) out = std::move(c);
}

}  // namespace talvo::hasher
