#include "buffer/line_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "core/codec.h"

namespace talvo::buffer {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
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

Result<const EVP_CIPHER*> CipherFor(const LineKey& key) {
  const EVP_CIPHER* cipher = GcmFor(key.Size());
  if (cipher == nullptr) {
    return Wrapped("create cipher", Error(fmt::format("crypto/aes: invalid key size {}", key.Size())));
  }
  return cipher;
}

Error OpenFailed() { return Error("cipher: message authentication failed"); }

}  // namespace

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
  if (EVP_DecryptUpdate(ctx.get(), U8(plain), &len, U8(sealed), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U8(plain) + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Wrapped("decrypt", OpenFailed());
  }
  return plain;
}

}  // namespace talvo::buffer
