/*
 * Checks that an action is meant for this MSP, has not expired and carries the right HMAC-SHA256
 * signature. NewVerifierWithKey decodes the hex key once, and the Verifier keeps it for later
 * calls. Verify takes the current time and passes it to VerifyAt, which goes through the cheap
 * field checks first and computes the MAC last. sign computes the expected signature from the
 * canonical payload as hex text, and that text is compared with the received one.
 */
#include "actionsign/verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "actionsign/canonical.h"

namespace talvo::actionsign {

namespace {

// Takes both letter cases, so the signing key may be written in either; -1 marks a character that
// is not hex.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the byte by its code and adds the character when it is printable: "g" gives U+0067 'g'.
Error InvalidHexByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kHex[c >> 4];
  text += kHex[c & 15];
  if (c >= 0x20 && c < 0x7f) {
    text += " '";
    text += static_cast<char>(c);
    text += '\'';
  }
  return Error(std::move(text));
}

// Hex text to bytes. Invalid characters are reported before an odd length.
std::expected<std::vector<uint8_t>, Error> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Stops before a lone last character, which is handled below: "abc" is reported as an odd
  // length, but "abg" as an invalid byte.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return std::unexpected(InvalidHexByte(text[i]));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return std::unexpected(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (HexValue(text[i]) < 0) return std::unexpected(InvalidHexByte(text[i]));
    return std::unexpected(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

// Equal lengths and equal bytes, without an early exit on the first
// differing byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. The early return reveals no more than the length, which is
  // not secret for a signature of fixed size.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::expected<Verifier, Error> NewVerifierWithKey(std::string_view signing_key_hex,
                                                  std::string_view msp_id) {
  auto key = DecodeHex(signing_key_hex);
  if (!key) return std::unexpected(Error::Wrap("invalid signing key", key.error()));
  // Requires 64 hex digits, and the copy into the 32-byte array below relies on it.
  if (key->size() != 32) {
    return std::unexpected(
        Error("signing key must be 32 bytes, got " + std::to_string(key->size())));
  }
  std::array<uint8_t, 32> raw;
  std::copy(key->begin(), key->end(), raw.begin());
  // Overwrites the decoded bytes, because freeing the vector alone would leave the key in released
  // memory.
  OPENSSL_cleanse(key->data(), key->size());
  return Verifier(raw, std::string(msp_id));
}

Instant NowInstant() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // For a clock before 1970 the division rounds towards zero: -500000000 ns gives 0 s and
  // -500000000 ns, corrected here to -1 s and 500000000 ns, so nanos stays within its range.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return Instant{seconds, static_cast<int32_t>(nanos)};
}

Status Verifier::Verify(const Action& action) const { return VerifyAt(action, NowInstant()); }

Status Verifier::VerifyAt(const Action& action, Instant now) const {
  if (action.MSPID != mspID_) {
    return std::unexpected(kErrMSPMismatch);
  }
  // Must stay ahead of the comparison, because sign returns empty text on failure and that would
  // equal an empty signature.
  if (action.Signature.empty()) return std::unexpected(kErrSignatureMissing);
  if (action.ExpiresAt.empty()) return std::unexpected(kErrExpiresAtMissing);
  auto expires = parseRFC3339(action.ExpiresAt);
  if (!expires) return std::unexpected(Error::Wrap("invalid expires_at format", expires.error()));
  // The expiry instant itself is still accepted; one nanosecond later is not.
  if (now > *expires) return std::unexpected(kErrActionExpired);
  // Compares hex text, so a signature in upper-case letters is refused. The MAC covers expires_at
  // as received, so the same instant written differently needs a different signature.
  if (!ConstantTimeEqual(sign(action), action.Signature)) {
    return std::unexpected(kErrInvalidSignature);
  }
  return {};
}

// Returns two lower-case digits for each MAC byte, 64 characters for the 32 bytes of SHA-256.
std::string Verifier::sign(const Action& action) const {
  std::string payload = buildCanonicalPayload(action);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, signingKey_.data(),
                signingKey_.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                payload.size(), mac, sizeof mac, &mac_len) == nullptr) {
    // No MAC could be computed: an empty expected signature matches nothing
    // (Verify has already rejected an empty one).
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac_len * 2);
  for (size_t i = 0; i < mac_len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace talvo::actionsign
