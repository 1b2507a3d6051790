// RS256-signed JSON Web Tokens (RFC 7515 compact form, RFC 7518 RS256) and the
// RSA private keys they are signed with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/error.h"

namespace talvo::cloud {

struct EVPKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using RSAPrivateKey = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

// Reads the first PEM block of `pem` (after turning every backslash-"n" pair
// into a line feed, for keys whose line breaks were escaped once too often):
//   "PRIVATE KEY"      PKCS #8; must hold an RSA key
//   "RSA PRIVATE KEY"  PKCS #1
// Errors: "failed to decode PEM block from private key",
// "parse PKCS8 private key: <cause>", "PKCS8 key is not RSA (got <type>)",
// "parse PKCS1 private key: <cause>",
// "unsupported PEM block type \"<label>\", expected PRIVATE KEY or RSA PRIVATE KEY".
// No error text contains key material.
Result<RSAPrivateKey> parseRSAPrivateKey(std::string_view pem);

// "<b64url(header)>.<b64url(claims)>.<b64url(signature)>", base64url without
// "=" fill. The header is {"alg":"RS256","kid":<key_id>,"typ":"JWT"};
// `claims_json` is used byte for byte. The signature is RSASSA-PKCS1-v1_5
// with SHA-256. Errors: "parse RSA private key: <cause>", "sign JWT: <cause>".
Result<std::string> buildSignedJWT(std::string_view key_id, std::string_view pem, std::string_view claims_json);

}  // namespace talvo::cloud
