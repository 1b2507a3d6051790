/*
 * Signs ready-made claims into an RS256 token with an RSA key given as PEM text. The text first
 * has its escaped line breaks restored, then is decoded, and the block's label chooses the PKCS #8
 * or PKCS #1 reader. The resulting key handle signs the encoded header and claims joined by a dot.
 * The repaired text and the decoded bytes are wiped when they go out of scope, on error returns
 * too.
 */
#include "cloud/jwt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/quote.h"

namespace talvo::cloud {
namespace {

// The text of the oldest queued OpenSSL error (the queue is cleared), or
// `fallback` when there is none.
Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // The rest of the queue goes too, so an entry left from this failure cannot be reported as the
  // cause of a later one on the same thread.
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

// A copy of `pem` with every backslash-"n" pair replaced by a line feed.
std::string RepairEscapedNewlines(std::string_view pem) {
  std::string out;
  out.reserve(pem.size());
  for (size_t i = 0; i < pem.size(); ++i) {
    // The bound check keeps a lone backslash at the very end as it is. The four characters a, \,
    // n, b become a, line feed, b.
    if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(pem[i]);
    }
  }
  return out;
}

// Key material in memory is wiped before it is released.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct PEMBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PEMBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    // These bytes are the decoded private key, so they are zeroed over their whole length before
    // the release.
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

std::string KeyTypeName(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

}  // namespace

Result<RSAPrivateKey> parseRSAPrivateKey(std::string_view pem) {
  SecretText repaired{RepairEscapedNewlines(pem)};
  // The BIO reads straight from `repaired.text` without copying it, so `repaired` is declared
  // first and outlives it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(repaired.text.data(), static_cast<int>(repaired.text.size())), &BIO_free);
  if (!bio) return Fail("failed to decode PEM block from private key");
  PEMBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len) != 1) {
    ERR_clear_error();
    return Fail("failed to decode PEM block from private key");
  }
  std::string_view label(block.name);
  // The d2i readers advance the pointer they are given; this copy leaves `block.data` at the start
  // for the destructor to free.
  const unsigned char* p = block.data;
  if (label == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.len), &PKCS8_PRIV_KEY_INFO_free);
    if (!info) return Wrapped("parse PKCS8 private key", OpenSSLError("malformed PKCS #8 data"));
    RSAPrivateKey key(EVP_PKCS82PKEY(info.get()));
    if (!key) return Wrapped("parse PKCS8 private key", OpenSSLError("unsupported key algorithm"));
    // A PKCS #8 block names its own algorithm, so an EC key gets this far without an error and has
    // to be turned away here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      return Failf("PKCS8 key is not RSA (got {})", KeyTypeName(key.get()));
    }
    return key;
  }
  if (label == "RSA PRIVATE KEY") {
    RSAPrivateKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, block.len));
    if (!key) return Wrapped("parse PKCS1 private key", OpenSSLError("malformed PKCS #1 data"));
    return key;
  }
  return Failf("unsupported PEM block type {}, expected PRIVATE KEY or RSA PRIVATE KEY", Quote(label));
}

Result<std::string> buildSignedJWT(std::string_view key_id, std::string_view pem, std::string_view claims_json) {
  auto key = parseRSAPrivateKey(pem);
  if (!key) return Wrapped("parse RSA private key", key.error());

  // Members in ascending order; dump() escapes the identifier as JSON.
  std::string header = R"({"alg":"RS256","kid":)" +
                       nlohmann::json(std::string(key_id)).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace) +
                       R"(,"typ":"JWT"})";
  // The signature covers exactly these bytes, and the returned token begins with the same string.
  std::string signing_input = Base64URLEncode(header) + "." + Base64URLEncode(claims_json);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t sig_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return Wrapped("sign JWT", OpenSSLError("signing failed"));
  }
  // The call with a null buffer gave an upper bound for the size; the next one signs and sets the
  // actual length. A 2048-bit key gives 256 bytes, or 342 base64url characters.
  std::string signature(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return Wrapped("sign JWT", OpenSSLError("signing failed"));
  }
  signature.resize(sig_len);
  return signing_input + "." + Base64URLEncode(signature);
}

}  // namespace talvo::cloud
