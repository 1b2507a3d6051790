#include "hasher/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace talvo::hasher {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 32;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The SHA-256 implementation, fetched once for the process.
const EVP_MD* Sha256() {
  static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

// A failing digest call means the crypto library itself is broken (out of
// memory or a missing provider); there is no meaningful hash to return.
void Check(int ok) {
  if (ok != 1) std::abort();
}

// One scratch context per thread, reused for every MAC computed there.
EVP_MD_CTX* ScratchContext() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  return ctx.get();
}

}  // namespace

struct HmacSha256::State {
  MdCtx inner;  // SHA-256 state after absorbing key ^ ipad
  MdCtx outer;  // SHA-256 state after absorbing key ^ opad
};

HmacSha256::HmacSha256(std::string_view key) {
  uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    unsigned int len = 0;
    Check(EVP_Digest(key.data(), key.size(), block, &len, Sha256(), nullptr));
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
  state->inner.reset(EVP_MD_CTX_new());
  state->outer.reset(EVP_MD_CTX_new());
  if (!state->inner || !state->outer) std::abort();
  Check(EVP_DigestInit_ex2(state->inner.get(), Sha256(), nullptr));
  Check(EVP_DigestUpdate(state->inner.get(), ipad, kBlockSize));
  Check(EVP_DigestInit_ex2(state->outer.get(), Sha256(), nullptr));
  Check(EVP_DigestUpdate(state->outer.get(), opad, kBlockSize));
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  state_ = std::move(state);
}

std::array<uint8_t, 32> HmacSha256::Sum(std::string_view data) const {
  EVP_MD_CTX* ctx = ScratchContext();
  uint8_t inner_digest[kDigestSize];
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  Check(EVP_MD_CTX_copy_ex(ctx, state_->inner.get()));
  Check(EVP_DigestUpdate(ctx, data.data(), data.size()));
  Check(EVP_DigestFinal_ex(ctx, inner_digest, &len));
  Check(EVP_MD_CTX_copy_ex(ctx, state_->outer.get()));
  Check(EVP_DigestUpdate(ctx, inner_digest, kDigestSize));
  Check(EVP_DigestFinal_ex(ctx, out.data(), &len));
  return out;
}

void HmacSha256::SumHex(std::string_view data, std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  auto mac = Sum(data);
  out.resize(2 * kDigestSize);
  for (size_t i = 0; i < kDigestSize; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 0xF];
  }
}

}  // namespace talvo::hasher
