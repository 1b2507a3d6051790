/*
 * Turns a Google service-account key file into bearer tokens. New reads and checks the file and
 * builds the HTTP client; Token then answers from the cache or has refresh sign the claims, post
 * them as an assertion and cache the result. Token holds mu_ through the whole exchange, so
 * callers arriving meanwhile wait and can use the new token instead of each requesting one.
 */
#include "cloud/service_account.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/jwt.h"
#include "core/file.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/quote.h"

namespace talvo::cloud {
namespace {

constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// A key file is some 2 KB; anything far larger is no key file.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

}  // namespace

Result<serviceAccountKey> parseServiceAccountKey(std::string_view json) {
  // The key file comes from the provider, not from the agent: it is read
  // like any outside JSON, and its errors never quote it (it holds the
  // private key).
  auto read = ReadJson(json, JsonLimits{.max_bytes = kMaxKeyFileBytes});
  if (!read) return std::unexpected(Error::Wrap("invalid JSON", read.error()));
  const nlohmann::json& doc = *read;
  if (!doc.is_object()) return Fail("key file is not a JSON object");
  serviceAccountKey key;
  struct Member {
    const char* name;
    std::string* field;
  };
  // One table drives all five members, so they share the same rules for absent, null and wrongly
  // typed values.
  for (const Member& m : {Member{"type", &key.type}, Member{"private_key_id", &key.private_key_id},
                          Member{"private_key", &key.private_key}, Member{"client_email", &key.client_email},
                          Member{"token_uri", &key.token_uri}}) {
    auto it = doc.find(m.name);
    // An absent or null member leaves its field empty; New decides which empty fields are errors
    // and which get a default.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Failf("{} is not a string", m.name);
    *m.field = it->get<std::string>();
  }
  return key;
}

Result<std::unique_ptr<ServiceAccountManager>> ServiceAccountManager::New(ServiceAccountConfig cfg) {
  if (cfg.ServiceAccountJSONPath.empty()) return Fail("service_account_json_path is required");
  auto content = ReadFile(cfg.ServiceAccountJSONPath);
  if (!content) return Wrapped("read service account key", content.error());
  struct stat st {};
  // The mask picks the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0. A
  // failed stat only skips the warning.
  if (::stat(cfg.ServiceAccountJSONPath.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
    log::Warn("service account key file has overly permissive permissions",
              {{"path", cfg.ServiceAccountJSONPath}, {"mode", fmt::format("{:04o}", st.st_mode & 0777)}});
  }
  auto key = parseServiceAccountKey(*content);
  // The raw file text is wiped before the parse result is looked at, so the failure path clears it
  // too. The parsed key holds its own copy of the private key.
  OPENSSL_cleanse(content->data(), content->size());
  if (!key) return Wrapped("parse service account key", key.error());
  // The type is checked ahead of the required fields, so another kind of credential file is
  // reported by its type rather than by what it lacks.
  if (key->type != "service_account") {
    return Failf("service account JSON type must be 'service_account', got {}", Quote(key->type));
  }
  if (key->client_email.empty() || key->private_key.empty()) {
    return Fail("service account key missing required fields (client_email, private_key)");
  }
  // The default is filled in before construction because key_ is const, and both the "aud" claim
  // and the request address are taken from it.
  if (key->token_uri.empty()) key->token_uri = std::string(kDefaultGoogleTokenURL);
  auto client = newTokenHTTPClient(cfg.ExtraCAFile);
  if (!client) return Wrapped("create token http client", client.error());
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<ServiceAccountManager>(
      new ServiceAccountManager(std::move(cfg), std::move(*key), std::move(*client)));
}

Result<std::unique_ptr<ServiceAccountManager>> NewServiceAccountManager(ServiceAccountConfig cfg) {
  return ServiceAccountManager::New(std::move(cfg));
}

// Scopes are joined by single spaces, so "a" and "b" become "a b". An assertion made at second
// 1000 expires at 4600. Invalid UTF-8 in a configured value is replaced in the dump instead of
// raising an exception.
std::string ServiceAccountManager::claimsJSON(int64_t now_seconds) const {
  std::string scope;
  for (size_t i = 0; i < cfg_.Scopes.size(); ++i) {
    if (i > 0) scope.push_back(' ');
    scope += cfg_.Scopes[i];
  }
  nlohmann::json claims = {{"aud", key_.token_uri},
                           {"exp", now_seconds + 3600},
                           {"iat", now_seconds},
                           {"iss", key_.client_email},
                           {"scope", scope}};
  if (!cfg_.DelegatedAdminEmail.empty()) claims["sub"] = cfg_.DelegatedAdminEmail;
  // nlohmann's object keeps its members in ascending key order.
  return claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> ServiceAccountManager::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (cached_.Valid()) return cached_.AccessToken;
  return refresh(ctx);
}

Result<std::string> ServiceAccountManager::refresh(const Context& ctx) {
  auto jwt = buildSignedJWT(key_.private_key_id, key_.private_key, claimsJSON(NowUTC().UnixSeconds()));
  if (!jwt) return Wrapped("build JWT", jwt.error());
  std::string form = http::EncodeQuery({{"assertion", *jwt}, {"grant_type", std::string(kJWTBearerGrant)}});
  auto answer = requestToken(ctx, *client_, key_.token_uri, std::move(form));
  if (!answer) return Fail(answer.error());
  // The cache changes only after a successful answer, so a failed refresh leaves the stale token
  // in place and the next Token call tries again. The lifetime is counted from the moment the
  // answer is handled, not from the claims' "iat".
  cached_ = cloud::Token{.AccessToken = std::move(answer->access_token),
                         .ExpiresAt = Time{NowUTC().instant + answer->lifetime, 0}};
  log::Debug("gws service account token refreshed", {{"expires_in", answer->lifetime}});
  return cached_.AccessToken;
}

}  // namespace talvo::cloud
