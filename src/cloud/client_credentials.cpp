/*
 * Keeps one access token and renews it on demand. Token() takes the lock, hands out the cached
 * token while it is valid and otherwise calls refresh(), which asks the token endpoint and
 * replaces the cache. The lock is held through the request, so a slow endpoint holds up every
 * caller.
 */
#include "cloud/client_credentials.h"

#include "core/log.h"

namespace talvo::cloud {

Result<std::unique_ptr<ClientCredentialsManager>> ClientCredentialsManager::New(ClientCredentialsConfig cfg) {
  auto client = newTokenHTTPClient(cfg.ExtraCAFile);
  if (!client) return Wrapped("create token http client", client.error());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<ClientCredentialsManager>(
      new ClientCredentialsManager(std::move(cfg), std::move(*client)));
}

Result<std::unique_ptr<ClientCredentialsManager>> NewClientCredentialsManager(ClientCredentialsConfig cfg) {
  return ClientCredentialsManager::New(std::move(cfg));
}

Result<std::string> ClientCredentialsManager::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (cached_.Valid()) return cached_.AccessToken;
  return refresh(ctx);
}

Result<std::string> ClientCredentialsManager::refresh(const Context& ctx) {
  std::string form = http::EncodeQuery({{"client_id", cfg_.ClientID},
                                        {"client_secret", cfg_.ClientSecret},
                                        {"grant_type", "client_credentials"},
                                        {"scope", cfg_.Scope}});
  auto answer = requestToken(ctx, *client_, cfg_.TokenURL, std::move(form));
  // Leaves before `cached_` is touched, so the next call to Token() tries again.
  if (!answer) return Fail(answer.error());
  cached_ = cloud::Token{.AccessToken = std::move(answer->access_token),
                         .ExpiresAt = Time{NowUTC().instant + answer->lifetime, 0}};
  log::Debug("oauth2 token refreshed", {{"expires_in", answer->lifetime}});
  return cached_.AccessToken;
}

}  // namespace talvo::cloud
