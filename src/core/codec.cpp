#include "core/codec.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace talvo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::unexpected<Error> IllegalBase64(size_t at) {
  return Failf("illegal base64 data at input byte {}", at);
}

// Checks that `text` is standard padded Base64: groups of four characters of
// the alphabet, with one or two "=" only at the very end. Returns the number of
// padding characters, or the position of the first bad byte.
Result<size_t> CheckPadded(std::string_view text) {
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (IsBase64Char(c)) continue;
    if (c != '=') return IllegalBase64(i);
    // "=" may only stand at the third or fourth place of the last group.
    size_t in_group = i % 4;
    if (in_group < 2) return IllegalBase64(i);
    if (in_group == 2) {
      if (i + 1 >= n) return IllegalBase64(n);
      if (text[i + 1] != '=') return IllegalBase64(i + 1);
      if (i + 2 != n) return IllegalBase64(i + 2);
      return size_t{2};
    }
    if (i + 1 != n) return IllegalBase64(i + 1);
    return size_t{1};
  }
  if (n % 4 != 0) return IllegalBase64(n - n % 4);
  return size_t{0};
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  for (char c : text) {
    if (HexValue(c) < 0) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7f) {
        return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned>(u), c);
      }
      return Failf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(u));
    }
  }
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock accepts things we must refuse (white space, missing
  // padding is rejected but surrounding blanks are skipped) and returns the
  // padded length, so the input is checked here first.
  auto padding = CheckPadded(text);
  if (!padding) return std::unexpected(padding.error());
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return IllegalBase64(0);
  out.resize(static_cast<size_t>(n) - *padding);
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string std_text(text);
  for (size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return IllegalBase64(i);
    }
  }
  if (std_text.size() % 4 == 1) return IllegalBase64(std_text.size() - 1);
  while (std_text.size() % 4 != 0) std_text.push_back('=');
  return Base64Decode(std_text);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a secure random source nothing the agent does is safe.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace talvo
