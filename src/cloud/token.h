// OAuth 2.0 access tokens as the token managers hold them, and the exchange
// with a token endpoint that both grants share.
//
// Tokens live in memory only: nothing here writes to disk, and no token,
// secret or assertion ever goes into a log record or an error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "http/client.h"

namespace talvo::cloud {

// Token answers are read up to this many bytes.
inline constexpr size_t kMaxTokenAnswerBytes = 64 * 1024;
// A token is renewed when less than this much of its lifetime remains.
inline constexpr Duration kTokenRenewMargin = std::chrono::seconds(60);
// Lifetime used when an answer gives no positive "expires_in".
inline constexpr Duration kDefaultTokenLifetime = std::chrono::seconds(3600);
// Whole-request time limit of a token manager's HTTP client.
inline constexpr Duration kTokenRequestTimeout = std::chrono::seconds(30);

struct Token {
  std::string AccessToken;
  Time ExpiresAt;

  // True when the token exists and `now` plus 60 seconds is strictly before
  // ExpiresAt.
  bool Valid(Time now) const;
  bool Valid() const { return Valid(NowUTC()); }
};

// The body trimmed of surrounding white space and cut to its first 200 bytes
// followed by "..." when longer.
std::string sanitizeResponse(std::string_view body);

// A token endpoint's successful answer.
struct TokenAnswer {
  std::string access_token;
  Duration lifetime;  // "expires_in", or 3600 s when zero, negative or absent
};

// Posts `form` (already encoded) to `url` and reads the answer:
//   "token request: <cause>"            transport failure or time limit
//   "read token response: <cause>"      the body could not be read (or passed 64 KiB)
//   "token endpoint returned %d: %s"    any status but 200, sanitized body
//   "parse token response: <cause>"     not a JSON object of the expected shape
//   "token endpoint returned empty access_token"
Result<TokenAnswer> requestToken(const Context& ctx, http::Client& client, const std::string& url,
                                 std::string form);

// Parses a 200 answer's body (the last three errors above).
Result<TokenAnswer> parseTokenAnswer(std::string_view body);

// An HTTP client for a token manager: 30-second limit, answers capped at
// 64 KiB, `extra_ca_file` trusted in addition to the system's roots.
Result<std::unique_ptr<http::Client>> newTokenHTTPClient(const std::string& extra_ca_file);

}  // namespace talvo::cloud
