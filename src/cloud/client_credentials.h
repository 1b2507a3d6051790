// ClientCredentialsManager: bearer tokens by the OAuth 2.0 client-credentials
// grant (RFC 6749 section 4.4), as the Microsoft identity platform issues them.
//
// Token() hands out the cached token while it has more than 60 seconds to
// live and otherwise fetches a new one; callers that arrive during a refresh
// wait for it instead of starting their own. The token and the client secret
// stay in memory; neither ever reaches a log record or an error text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cloud/token.h"

namespace talvo::cloud {

struct ClientCredentialsConfig {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;  // secret
  std::string Scope;
  std::string ExtraCAFile;  // extra trusted certificates (PEM); empty = system roots
};

class ClientCredentialsManager {
 public:
  // Makes no request. Fails only when the HTTP client can't be set up (an
  // unreadable ExtraCAFile).
  static Result<std::unique_ptr<ClientCredentialsManager>> New(ClientCredentialsConfig cfg);

  // The access token, fetched when none is cached or the cached one is within
  // 60 seconds of expiry. Errors are those of requestToken(); a failed
  // refresh leaves the cache as it was (already unusable) and is not cached.
  // Thread-safe; at most one refresh runs at a time.
  Result<std::string> Token(const Context& ctx = Context::Background());

 private:
  ClientCredentialsManager(ClientCredentialsConfig cfg, std::unique_ptr<http::Client> client)
      : cfg_(std::move(cfg)), client_(std::move(client)) {}
  // REQUIRES: mu_ is held.
  Result<std::string> refresh(const Context& ctx);

  const ClientCredentialsConfig cfg_;
  std::mutex mu_;
  cloud::Token cached_;  // guarded by mu_
  std::unique_ptr<http::Client> client_;
};

Result<std::unique_ptr<ClientCredentialsManager>> NewClientCredentialsManager(ClientCredentialsConfig cfg);

}  // namespace talvo::cloud
