// ServiceAccountManager: bearer tokens by the JWT bearer grant (RFC 7523),
// signed with a Google service-account key, optionally acting for a
// delegated administrator.
//
// The key file is read and checked once, at construction; the private key is
// parsed at each refresh, so a malformed key shows at the first Token() call.
// Tokens and key material stay in memory and never reach a log record or an
// error text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/token.h"

namespace talvo::cloud {

// Used when the key file names no "token_uri".
inline constexpr std::string_view kDefaultGoogleTokenURL = "https://oauth2.googleapis.com/token";

struct ServiceAccountConfig {
  std::string ServiceAccountJSONPath;
  std::string DelegatedAdminEmail;  // may be empty: no "sub" claim
  std::vector<std::string> Scopes;
  std::string ExtraCAFile;  // extra trusted certificates (PEM); empty = system roots
};

// The members of the key file that are used.
struct serviceAccountKey {
  std::string type;
  std::string private_key_id;
  std::string private_key;  // secret
  std::string client_email;
  std::string token_uri;
};

class ServiceAccountManager {
 public:
  // Reads and checks the key file; makes no request. Errors:
  //   "service_account_json_path is required"
  //   "read service account key: <cause>"
  //   "parse service account key: <cause>"
  //   "service account JSON type must be 'service_account', got \"<type>\""
  //   "service account key missing required fields (client_email, private_key)"
  // Warns "service account key file has overly permissive permissions" (keys
  // "path", "mode") when group or others have any access, and goes on.
  static Result<std::unique_ptr<ServiceAccountManager>> New(ServiceAccountConfig cfg);

  // As ClientCredentialsManager::Token, with the JWT grant. Besides the token
  // endpoint's errors: "build JWT: <cause>".
  Result<std::string> Token(const Context& ctx = Context::Background());

  // The JSON claims of an assertion made at Unix time `now_seconds`: "aud",
  // "exp", "iat", "iss", "scope" and (when delegating) "sub", in that order.
  std::string claimsJSON(int64_t now_seconds) const;

  // The token endpoint in use (the key file's "token_uri" or the default).
  const std::string& TokenURL() const { return key_.token_uri; }

 private:
  ServiceAccountManager(ServiceAccountConfig cfg, serviceAccountKey key, std::unique_ptr<http::Client> client)
      : cfg_(std::move(cfg)), key_(std::move(key)), client_(std::move(client)) {}
  // REQUIRES: mu_ is held.
  Result<std::string> refresh(const Context& ctx);

  const ServiceAccountConfig cfg_;
  const serviceAccountKey key_;
  std::mutex mu_;
  cloud::Token cached_;  // guarded by mu_
  std::unique_ptr<http::Client> client_;
};

Result<std::unique_ptr<ServiceAccountManager>> NewServiceAccountManager(ServiceAccountConfig cfg);

// The key file's JSON (the "parse service account key" cause on failure).
Result<serviceAccountKey> parseServiceAccountKey(std::string_view json);

}  // namespace talvo::cloud
