/*
 * Exchanges an encoded form for an access token and tells whether a held token is still fit for
 * use. requestToken posts the form, then either quotes a shortened body in its error or passes a
 * 200 body to parseTokenAnswer, which returns the token with a lifetime that is always positive.
 */
#include "cloud/token.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace talvo::cloud {

bool Token::Valid(Time now) const {
  if (AccessToken.empty()) return false;
  // The margin keeps a token from expiring while a request carries it: one that expires at
  // 12:00:00 is still valid at 11:58:59 and no longer at 11:59:00.
  return now.instant + kTokenRenewMargin < ExpiresAt.instant;
}

std::string sanitizeResponse(std::string_view body) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  size_t last = body.find_last_not_of(kBlanks);
  std::string_view trimmed = body.substr(first, last - first + 1);
  // The limit applies after trimming, so a 210-byte body with 10 surrounding blanks is returned
  // without the dots.
  if (trimmed.size() <= 200) return std::string(trimmed);
  return std::string(trimmed.substr(0, 200)) + "...";
}

Result<TokenAnswer> parseTokenAnswer(std::string_view body) {
  auto read = ReadJson(body, JsonLimits{.max_bytes = kMaxTokenAnswerBytes});
  if (!read) return Wrapped("parse token response", Error::Wrap("invalid JSON", read.error()));
  const nlohmann::json& doc = *read;
  if (!doc.is_object()) return Wrapped("parse token response", Error("answer is not a JSON object"));
  // The default lifetime is set first, so an absent or null "expires_in" needs no branch of its
  // own.
  TokenAnswer answer{.access_token = "", .lifetime = kDefaultTokenLifetime};
  if (auto it = doc.find("access_token"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Wrapped("parse token response", Error("access_token is not a string"));
    answer.access_token = it->get<std::string>();
  }
  if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    // A quoted "3600" or a fractional 3600.5 is refused here, not converted.
    if (!it->is_number_integer()) {
      return Wrapped("parse token response", Error("expires_in is not an integer"));
    }
    // Unsigned values beyond int64 read as huge; cap at ten years.
    int64_t seconds = it->is_number_unsigned() && it->get<uint64_t>() > (1ull << 40)
                          ? int64_t{315360000}
                          : std::min<int64_t>(it->get<int64_t>(), 315360000);
    // Zero and negative values keep the 3600-second default. Huge unsigned values were capped
    // above without a conversion to int64, which could have turned them negative and so into the
    // default.
    if (seconds > 0) answer.lifetime = std::chrono::seconds(seconds);
  }
  // An absent, null or empty token all end in this one error.
  if (answer.access_token.empty()) return Fail("token endpoint returned empty access_token");
  return answer;
}

Result<TokenAnswer> requestToken(const Context& ctx, http::Client& client, const std::string& url,
                                 std::string form) {
  http::Request req{.method = "POST",
                    .url = url,
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                {"Accept", "application/json"}},
                    .body = std::move(form)};
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // An oversized body means the endpoint did answer, so it is reported as a read failure and not
    // as a failed request.
    if (resp.error().Is(http::kErrBodyTooLarge)) return Wrapped("read token response", resp.error());
    return Wrapped("token request", resp.error());
  }
  if (resp->status != 200) {
    return Failf("token endpoint returned {}: {}", resp->status, sanitizeResponse(resp->body));
  }
  return parseTokenAnswer(resp->body);
}

// The client's body cap is the same constant as the parser's limit, so change both through
// kMaxTokenAnswerBytes.
Result<std::unique_ptr<http::Client>> newTokenHTTPClient(const std::string& extra_ca_file) {
  return http::Client::New({.timeout = kTokenRequestTimeout,
                            .max_body_bytes = kMaxTokenAnswerBytes,
                            .max_idle = 2,
                            .extra_ca_file = extra_ca_file});
}

}  // namespace talvo::cloud
