// Checking SNS envelope signatures with the certificate each one names.
//
// The certificate is fetched from the envelope's SigningCertURL (which must
// pass CheckSnsURL) and kept in memory, keyed by that URL, so that later
// envelopes signed with it need no fetch. Only its public key is used: its
// own validity dates are not checked, as AWS's validators do not check them.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"
#include "webhook/sns_envelope.h"

namespace talvo::webhook {

// Fetches what SNS envelopes name: certificates and subscription URLs.
class SnsFetcher {
 public:
  virtual ~SnsFetcher() = default;
  // The body of a 200 answer to GET `url`; any other status is an error.
  virtual Result<std::string> Get(const Context& ctx, const std::string& url) = 0;
};

// Answers to SNS fetches are small; more than this is refused.
inline constexpr size_t kMaxSnsAnswerBytes = 64 * 1024;

// A fetcher over the agent's HTTP client with `options` (its extra trusted
// certificates and connect_to entries), a 10 s limit per fetch and answers
// of at most kMaxSnsAnswerBytes.
Result<std::unique_ptr<SnsFetcher>> NewHttpSnsFetcher(http::ClientOptions options);

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using SnsKey = std::shared_ptr<EVP_PKEY>;

// The RSA public key of `pem`: one PEM "CERTIFICATE" block with nothing but
// white space around it. Errors: "certificate: not a single PEM
// certificate", "certificate: ...", "certificate: key is not RSA".
Result<SnsKey> ParseSnsCertificate(std::string_view pem);

class SnsVerifier {
 public:
  // Certificates kept at once; beyond it the oldest is forgotten.
  static constexpr size_t kCacheSize = 16;

  // `fetcher` must outlive the verifier.
  explicit SnsVerifier(SnsFetcher& fetcher) : fetcher_(fetcher) {}

  // Nothing when `envelope` is signed by the key of its certificate. Errors:
  // "unsupported SignatureVersion \"3\"", the URL rule's error, "fetch
  // certificate: ...", the certificate's error, "decode signature: ...",
  // "invalid RSA signature". Safe to call from many threads at once.
  Status Verify(const Context& ctx, const SnsEnvelope& envelope);

 private:
  Result<SnsKey> key(const Context& ctx, const std::string& url);

  SnsFetcher& fetcher_;
  std::mutex mu_;
  std::map<std::string, SnsKey, std::less<>> cache_;  // guarded by mu_
  std::deque<std::string> order_;                     // guarded by mu_; oldest first
};

// Whether `signature` (raw bytes) is `key`'s RSA PKCS#1 v1.5 signature over
// `data` with SHA-1 (`sha256` false) or SHA-256.
bool VerifyRsaSignature(EVP_PKEY* key, bool sha256, std::string_view data, std::string_view signature);

}  // namespace talvo::webhook
