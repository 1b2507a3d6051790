// The prepared inner and outer states are kept as SHA256_CTX values of
// OpenSSL's low-level SHA-256 interface, which OpenSSL 3 marks deprecated in
// favour of EVP. The EVP route needs EVP_MD_CTX_copy_ex per state (provider
// dispatch into a separately allocated algorithm context) plus a cleanse on
// every final, which costs several times the two compression rounds an HMAC
// of a short input takes. The low-level functions run the same CPU-specific
// SHA code without that overhead, and a SHA256_CTX copies as a plain value,
// so they are used here, with the deprecation warnings silenced for this
// file only (the macro must come before the first OpenSSL header).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "hasher/hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>

namespace talvo::hasher {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 32;

// The two lower-case hexadecimal digits of every byte value.
struct HexPairs {
  char pairs[256][2];
};

constexpr HexPairs MakeHexPairs() {
  constexpr char kHex[] = "0123456789abcdef";
  HexPairs t{};
  for (int b = 0; b < 256; ++b) {
    t.pairs[b][0] = kHex[b >> 4];
    t.pairs[b][1] = kHex[b & 0xF];
  }
  return t;
}

constexpr HexPairs kHexPairs = MakeHexPairs();

}  // namespace

struct HmacSha256::State {
  SHA256_CTX inner;  // after absorbing key ^ ipad
  SHA256_CTX outer;  // after absorbing key ^ opad

  ~State() { OPENSSL_cleanse(this, sizeof *this); }
};

HmacSha256::HmacSha256(std::string_view key) {
  uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t ipad[kBlockSize];
  uint8_t opad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  auto state = std::make_shared<State>();
  SHA256_Init(&state->inner);
  SHA256_Update(&state->inner, ipad, kBlockSize);
  SHA256_Init(&state->outer);
  SHA256_Update(&state->outer, opad, kBlockSize);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  state_ = std::move(state);
  id_ = NextId();
}

uint64_t HmacSha256::NextId() {
  static std::atomic<uint64_t> last_id{0};
  return last_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

HmacSha256 HmacSha256::WithPrefix(std::string_view prefix) const {
  auto state = std::make_shared<State>(*state_);
  SHA256_Update(&state->inner, prefix.data(), prefix.size());
  HmacSha256 prefixed;
  prefixed.state_ = std::move(state);
  prefixed.id_ = NextId();
  return prefixed;
}

std::array<uint8_t, 32> HmacSha256::Sum(std::string_view data) const {
  std::array<uint8_t, 32> out;
  uint8_t inner_digest[kDigestSize];
  SHA256_CTX ctx = state_->inner;
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(inner_digest, &ctx);
  ctx = state_->outer;
  SHA256_Update(&ctx, inner_digest, kDigestSize);
  SHA256_Final(out.data(), &ctx);
  return out;
}

void HmacSha256::SumHex(std::string_view data, char* out) const {
  auto mac = Sum(data);
  for (size_t i = 0; i < kDigestSize; ++i) std::memcpy(out + 2 * i, kHexPairs.pairs[mac[i]], 2);
}

void HmacSha256::SumHex(std::string_view data, std::string& out) const {
  out.resize(2 * kDigestSize);
  SumHex(data, out.data());
}

}  // namespace talvo::hasher
