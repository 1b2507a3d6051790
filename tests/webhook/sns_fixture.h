// Test stand-ins for Amazon SNS: a signing key with its certificate, signed
// envelopes, and a fetcher that serves the certificate from memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "webhook/sns_envelope.h"
#include "webhook/sns_verifier.h"

namespace talvo::webhook::testing {

inline const std::string kCertURL = "https://sns.eu-west-1.amazonaws.com/SimpleNotificationService-test.pem";
inline const std::string kTopic = "arn:aws:sns:eu-west-1:123456789012:ses-events";

// A key (RSA 2048, or P-256 when `ec`) and a self-signed certificate for it.
class SnsSigner {
 public:
  explicit SnsSigner(bool ec = false) {
    key_ = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // Expired an hour ago: the receiver does not check validity dates.
    X509_gmtime_adj(X509_getm_notAfter(cert), -60);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sns.amazonaws.com"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key_, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
  }
  ~SnsSigner() { EVP_PKEY_free(key_); }
  SnsSigner(const SnsSigner&) = delete;
  SnsSigner& operator=(const SnsSigner&) = delete;

  const std::string& CertificatePEM() const { return pem_; }

  std::string PublicKeyPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }

  // Base64 of the signature over `text` (SHA-1 for version "1", else SHA-256).
  std::string Sign(std::string_view text, std::string_view version) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, version == "1" ? EVP_sha1() : EVP_sha256(), nullptr, key_);
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    return Base64Encode(sig);
  }

  // A signed envelope of `type` as SNS posts it.
  nlohmann::json Envelope(std::string_view type, std::string message, std::string message_id = "msg-1",
                          std::string topic = kTopic, std::string version = "1",
                          std::string cert_url = kCertURL) const {
    nlohmann::json e = {{"Type", type},
                        {"MessageId", message_id},
                        {"TopicArn", topic},
                        {"Message", message},
                        {"Timestamp", "2026-03-06T19:53:21.424Z"},
                        {"SignatureVersion", version},
                        {"SigningCertURL", cert_url}};
    if (type == "Notification") {
      e["UnsubscribeURL"] = "https://sns.eu-west-1.amazonaws.com/?Action=Unsubscribe";
    } else {
      e["SubscribeURL"] = "https://sns.eu-west-1.amazonaws.com/?Action=ConfirmSubscription&Token=tok-secret";
      e["Token"] = "tok-secret";
    }
    return Resign(e);
  }

  // `e` with its Signature made anew over its current fields.
  nlohmann::json Resign(nlohmann::json e) const {
    e["Signature"] = "placeholder";
    auto read = ReadSnsEnvelope(e, std::nullopt);
    if (!read) return e;
    e["Signature"] = Sign(SnsStringToSign(*read), e["SignatureVersion"].get<std::string>());
    return e;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

// Serves fixed answers by URL and records every fetch.
class MapFetcher : public SnsFetcher {
 public:
  void Serve(const std::string& url, std::string body) {
    std::lock_guard lock(mu_);
    answers_[url] = std::move(body);
  }
  Result<std::string> Get(const Context&, const std::string& url) override {
    std::lock_guard lock(mu_);
    fetched_.push_back(url);
    auto it = answers_.find(url);
    if (it == answers_.end()) return Fail("GET: status 404");
    return it->second;
  }
  std::vector<std::string> Fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> fetched_;
};

}  // namespace talvo::webhook::testing

namespace talvo::webhook::testing {

// Hands fetches on to a fetcher the test keeps.
class ForwardingFetcher : public SnsFetcher {
 public:
  explicit ForwardingFetcher(SnsFetcher& target) : target_(target) {}
  Result<std::string> Get(const Context& ctx, const std::string& url) override { return target_.Get(ctx, url); }

 private:
  SnsFetcher& target_;
};

}  // namespace talvo::webhook::testing
