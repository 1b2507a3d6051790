/*
 * Verifies the RSA signature of an SNS envelope with the key of the certificate it names. Verify
 * checks the version, the URL and the base64 before it asks key() for the public key, which comes
 * from a cache or is fetched and parsed. The cache and its insertion order are shared between
 * requests under one mutex, which is not held during a fetch. The HTTP fetcher defined here is
 * also what a gate can use to confirm subscriptions.
 */
#include "webhook/sns_verifier.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/codec.h"
#include "core/quote.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Lets ParseSnsCertificate test the first and last characters of the PEM text despite a trailing
// newline.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class HttpSnsFetcher : public SnsFetcher {
 public:
  explicit HttpSnsFetcher(std::unique_ptr<http::Client> client) : client_(std::move(client)) {}

  Result<std::string> Get(const Context& ctx, const std::string& url) override {
    auto resp = client_->Do(ctx, {.method = "GET", .url = url});
    // The client's errors quote the whole URL; the query is left out here.
    if (!resp) {
      std::string message = resp.error().Message();
      // Replaces the URL by its part before '?' or '#', so the token in a SubscribeURL's query
      // does not reach the logs this way.
      if (size_t at = message.find(url); at != std::string::npos) {
        message.replace(at, url.size(), WithoutQuery(url));
      }
      return Fail(message);
    }
    // Only 200 counts as success; another 2xx such as 204 is an error too.
    if (resp->status != 200) return Failf("GET {}: status {}", Quote(WithoutQuery(url)), resp->status);
    return std::move(resp->body);
  }

 private:
  std::unique_ptr<http::Client> client_;
};

}  // namespace

Result<std::unique_ptr<SnsFetcher>> NewHttpSnsFetcher(http::ClientOptions options) {
  // These four settings replace whatever the caller put in `options`; the rest is kept.
  options.timeout = std::chrono::seconds(10);
  options.max_body_bytes = kMaxSnsAnswerBytes;
  // CheckSnsURL has approved the host of the given URL only. Following a redirect would lead to a
  // host that never went through that check.
  options.max_redirects = 0;
  options.max_idle = 2;
  auto client = http::Client::New(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::unique_ptr<SnsFetcher>(std::make_unique<HttpSnsFetcher>(std::move(*client)));
}

Result<SnsKey> ParseSnsCertificate(std::string_view pem) {
  std::string_view text = trimSpace(pem);
  // After trimming, the text must begin and end with the markers and hold no second BEGIN, so a
  // chain of certificates is refused, as is text around the certificate.
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd) ||
      text.find(kBegin, kBegin.size()) != std::string_view::npos) {
    return Fail("certificate: not a single PEM certificate");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) {
    // OpenSSL keeps errors in a queue per thread; clearing it keeps this failure from showing up
    // in later, unrelated calls.
    ERR_clear_error();
    return Fail("certificate: does not parse");
  }
  // X509_get_pubkey returns a reference the caller owns, so the key stays valid after the
  // certificate is freed at the end of the function.
  SnsKey key(X509_get_pubkey(cert.get()), PkeyDeleter());
  ERR_clear_error();
  if (!key) return Fail("certificate: no public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail("certificate: key is not RSA");
  return key;
}

bool VerifyRsaSignature(EVP_PKEY* key, bool sha256, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // The order of the chain matters: EVP_DigestVerifyInit sets pctx, which the padding call needs.
  // pctx belongs to md and is not freed separately. A setup failure and a signature that does not
  // match both give false.
  bool ok = md != nullptr &&
            EVP_DigestVerifyInit(md.get(), &pctx, sha256 ? EVP_sha256() : EVP_sha1(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<SnsKey> SnsVerifier::key(const Context& ctx, const std::string& url) {
  {
    std::lock_guard lock(mu_);
    // The copy handed out stays usable even if the entry is evicted later. Only keys that parsed
    // are cached, so a failed fetch is tried again on the next request.
    if (auto it = cache_.find(url); it != cache_.end()) return it->second;
  }
  // Fetched without the lock: a slow certificate host holds up only the
  // requests that need its certificate.
  auto pem = fetcher_.Get(ctx, url);
  if (!pem) return Wrapped("fetch certificate", pem.error());
  auto parsed = ParseSnsCertificate(*pem);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(mu_);
  // Two requests may fetch the same certificate at once. The second emplace then inserts nothing,
  // and order_ is left alone so that it lists each cached URL once.
  if (cache_.emplace(url, *parsed).second) {
    order_.push_back(url);
    // Evicts the entry inserted first; a cache hit does not move an entry back in the order.
    if (order_.size() > kCacheSize) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
  }
  return *parsed;
}

Status SnsVerifier::Verify(const Context& ctx, const SnsEnvelope& e) {
  bool sha256 = false;
  if (e.signature_version == "2") {
    sha256 = true;
  } else if (e.signature_version != "1") {
    return Failf("unsupported SignatureVersion {}", Quote(e.signature_version));
  }
  // Must come before key(), which fetches whatever URL it is given.
  if (auto ok = CheckSnsURL(e.signing_cert_url, true); !ok) return ok;
  auto signature = Base64Decode(e.signature);
  if (!signature) return Wrapped("decode signature", signature.error());
  auto k = key(ctx, e.signing_cert_url);
  if (!k) return std::unexpected(k.error());
  if (!VerifyRsaSignature(k->get(), sha256, SnsStringToSign(e), *signature)) return Fail("invalid RSA signature");
  return {};
}

}  // namespace talvo::webhook
