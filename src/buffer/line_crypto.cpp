/*
 * Seals plain text into Base64 lines with AES-GCM, opens them again, and derives the key with HKDF
 * from hex input. DecryptLine cuts the decoded bytes at the same sizes with which EncryptLine and
 * LineSealer::Seal lay them out. EncryptLine sets up a context and draws a nonce per call, while a
 * LineSealer keeps one keyed context, a nonce pool and a record buffer between calls. The
 * process-wide fork counter tells a sealer that its pool came from the parent process.
 */
#include "buffer/line_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/codec.h"

namespace talvo::buffer {
namespace {

// Writer and reader share these sizes: a plain text of 100 bytes gives a record of 12 + 100 + 16 =
// 128 bytes, which is 172 Base64 characters.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Goes into the key derivation: another text here gives another key, and lines sealed under the
// old one no longer decrypt.
constexpr std::string_view kKeyInfo = "talvo-buffer-encryption";

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// The GCM cipher for a key length, fetched once; nullptr for other lengths.
const EVP_CIPHER* GcmFor(size_t key_size) {
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  switch (key_size) {
    case 16: return aes128.get();
    case 24: return aes192.get();
    case 32: return aes256.get();
    default: return nullptr;
  }
}

const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The cipher returned is owned by the statics in GcmFor, so callers must not free it.
Result<const EVP_CIPHER*> CipherFor(const LineKey& key) {
  const EVP_CIPHER* cipher = GcmFor(key.Size());
  if (cipher == nullptr) {
    return Wrapped("create cipher", Error(fmt::format("crypto/aes: invalid key size {}", key.Size())));
  }
  return cipher;
}

Error OpenFailed() { return Error("cipher: message authentication failed"); }

// Bumped in a child process after fork(), so that a LineSealer there drops
// the nonces it inherited from its parent instead of reusing them.
std::atomic<uint64_t> fork_generation{0};

void RegisterForkHandler() {
  static std::once_flag once;
  // Handlers added with pthread_atfork can't be taken back, so call_once keeps it at one however
  // many sealers are built.
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 characters of every 12-bit value.
struct Base64Pairs {
  char pairs[4096][2];
};

// Runs at compile time. Row v holds the characters for its upper and lower six bits: 1238 is 19 *
// 64 + 22, which gives "TW".
constexpr Base64Pairs MakeBase64Pairs() {
  Base64Pairs t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v][0] = kBase64Alphabet[v >> 6];
    t.pairs[v][1] = kBase64Alphabet[v & 63];
  }
  return t;
}

constexpr Base64Pairs kBase64Pairs = MakeBase64Pairs();

// Appends the standard padded Base64 form of `in` (the same text as
// Base64Encode) to `out`.
void AppendBase64(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  const size_t old = out.size();
  out.resize(old + 4 * ((n + 2) / 3));
  char* d = out.data() + old;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, looked up as two 12-bit halves: "Man" is 0x4D616E, so rows 0x4D6
    // and 0x16E give "TW" and "Fu".
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    std::memcpy(d, kBase64Pairs.pairs[v >> 12], 2);
    std::memcpy(d + 2, kBase64Pairs.pairs[v & 0xFFF], 2);
    d += 4;
  }
  // One byte left over fills one character and the top two bits of the next, so two "=" complete
  // the group; two bytes left over need one.
  if (i + 1 == n) {
    uint32_t v = uint32_t{p[i]} << 16;
    d[0] = kBase64Alphabet[v >> 18];
    d[1] = kBase64Alphabet[(v >> 12) & 63];
    d[2] = '=';
    d[3] = '=';
  } else if (i + 2 == n) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    d[0] = kBase64Alphabet[v >> 18];
    d[1] = kBase64Alphabet[(v >> 12) & 63];
    d[2] = kBase64Alphabet[(v >> 6) & 63];
    d[3] = '=';
  }
}

}  // namespace

struct LineSealer::Impl {
  // Nonces fetched per refill of the pool.
  static constexpr size_t kPoolNonces = 256;

  CipherCtx ctx;
  std::optional<Error> init_error;  // set when the key or context is unusable
  unsigned char pool[kPoolNonces * kNonceSize];
  size_t pool_next = kPoolNonces;  // index of the next unused nonce
  // Value of fork_generation at construction or at the last refill; a different value now means
  // the pool was inherited through a fork.
  uint64_t pool_generation = 0;
  std::string record;  // nonce + ciphertext + tag of the current line

  ~Impl() { OPENSSL_cleanse(pool, sizeof pool); }

  // The next unused nonce, or nullptr when the random source failed.
  const unsigned char* NextNonce() {
    uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    // Refills when all 256 nonces are used or a fork happened since the last fill. Parent and
    // child hold the same key, and GCM loses its protection when a nonce repeats under one key, so
    // the child must drop what is left.
    if (pool_next == kPoolNonces || generation != pool_generation) {
      if (RAND_bytes(pool, sizeof pool) != 1) {
        // A failed fill leaves nothing to rely on in the pool; marking it used up makes the next
        // call try again.
        pool_next = kPoolNonces;
        return nullptr;
      }
      pool_next = 0;
      pool_generation = generation;
    }
    unsigned char* nonce = pool + pool_next * kNonceSize;
    ++pool_next;
    return nonce;
  }
};

LineSealer::LineSealer(const LineKey& key) : impl_(std::make_unique<Impl>()) {
  RegisterForkHandler();
  impl_->pool_generation = fork_generation.load(std::memory_order_relaxed);
  auto cipher = CipherFor(key);
  if (!cipher) {
    impl_->init_error = cipher.error();
    return;
  }
  impl_->ctx.reset(EVP_CIPHER_CTX_new());
  // Sets cipher and key but no nonce: the key is expanded once here, and Seal supplies a nonce for
  // each line.
  if (!impl_->ctx || EVP_EncryptInit_ex2(impl_->ctx.get(), *cipher, U8(key.Bytes()), nullptr, nullptr) != 1) {
    impl_->ctx.reset();
    impl_->init_error = Error::Wrap("create GCM", Error("cipher initialisation failed"));
  }
}

LineSealer::~LineSealer() = default;

Status LineSealer::Seal(std::string_view plain, std::string& out) {
  Impl& s = *impl_;
  if (s.init_error) return std::unexpected(*s.init_error);
  const unsigned char* nonce = s.NextNonce();
  if (nonce == nullptr) return Wrapped("generate nonce", Error("random source failed"));
  s.record.resize(kNonceSize + plain.size() + kTagSize);
  unsigned char* rec = U8(s.record);
  std::memcpy(rec, nonce, kNonceSize);
  int len = 0;
  EVP_CIPHER_CTX* ctx = s.ctx.get();
  // Null cipher and key keep those set in the constructor, while the new nonce starts a new
  // message. GCM's final step adds no bytes but completes the tag, so the tag can be read only
  // after it.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, rec, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, rec + kNonceSize, &len, U8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, rec + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, rec + kNonceSize + plain.size()) != 1) {
    return Wrapped("create GCM", Error("encryption failed"));
  }
  // Comes last, so that every failure above leaves `out` untouched.
  AppendBase64(s.record, out);
  return {};
}

LineKey::~LineKey() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<LineKey> DeriveBufferKey(std::string_view hmac_key) {
  if (hmac_key.empty()) return Fail("hmac_key must not be empty");
  auto ikm = HexDecode(hmac_key);
  if (!ikm) return Wrapped("hmac_key is not valid hex", ikm.error());

  std::string out(32, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  bool ok = false;
  if (ctx != nullptr) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string("key", ikm->data(), ikm->size()),
        OSSL_PARAM_construct_octet_string("info", const_cast<char*>(kKeyInfo.data()), kKeyInfo.size()),
        OSSL_PARAM_construct_end(),
    };
    ok = EVP_KDF_derive(ctx, U8(out), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
  }
  // Wipes the decoded key material before the outcome is checked, so that the failure path is
  // covered too.
  OPENSSL_cleanse(ikm->data(), ikm->size());
  if (!ok) return Fail("derive buffer key: hkdf failed");
  return LineKey(std::move(out));
}

Result<std::string> EncryptLine(const LineKey& key, std::string_view plain) {
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), *cipher, U8(key.Bytes()), nullptr, nullptr) != 1) {
    return Wrapped("create GCM", Error("cipher initialisation failed"));
  }

  std::string record(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = U8(record);
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return Wrapped("generate nonce", Error("random source failed"));
  }
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, U8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, nonce + kNonceSize + plain.size()) != 1) {
    return Wrapped("create GCM", Error("encryption failed"));
  }
  return Base64Encode(record);
}

Result<std::string> DecryptLine(const LineKey& key, std::string_view line) {
  auto data = Base64Decode(line);
  if (!data) return Wrapped("base64 decode", data.error());
  if (data->size() < kNonceSize) return Failf("ciphertext too short: {} bytes", data->size());
  auto cipher = CipherFor(key);
  if (!cipher) return std::unexpected(cipher.error());
  // 12 to 27 bytes hold a nonce but no whole tag, which is reported like a failed tag check. From
  // 28 bytes on the subtraction below can't wrap; exactly 28 is an empty plain text.
  if (data->size() < kNonceSize + kTagSize) return Wrapped("decrypt", OpenFailed());

  std::string_view all(*data);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view sealed = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), *cipher, U8(key.Bytes()), U8(nonce), nullptr) != 1) {
    return Wrapped("create GCM", Error("cipher initialisation failed"));
  }
  std::string plain(sealed.size(), '\0');
  int len = 0;
  // The tag must be set before the final step, which compares it. Until that step succeeds the
  // decrypted bytes are unverified, so on failure they are wiped and not returned.
  if (EVP_DecryptUpdate(ctx.get(), U8(plain), &len, U8(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U8(plain) + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Wrapped("decrypt", OpenFailed());
  }
  return plain;
}

}  // namespace talvo::buffer
