/*
 * Prepares requests and interprets answers for the client's calls. New builds the HTTP client with
 * fixed limits and hands it to the private constructor, so a Client exists only when that
 * succeeded. newJSONRequest refuses a bad URL before the bearer token is put in a header, and
 * parseJSONResponse checks the status before it looks at the body.
 */
#include "apiclient/client.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "apiclient/json_answer.h"
#include "core/context.h"

namespace talvo::apiclient {
namespace {

constexpr Duration kRequestTimeout = std::chrono::seconds(30);
constexpr int kMaxIdleConnections = 10;
constexpr Duration kIdleConnectionTimeout = std::chrono::seconds(90);

// Folds only ASCII letters of `text`, so `prefix` must already be lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The checks a request URL must pass before anything is sent: an absolute
// http or https URL with a host and no blanks or control characters.
Status CheckURL(std::string_view url) {
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return Failf("parse \"{}\": invalid control character in URL", url);
    if (c == ' ') return Failf("parse \"{}\": invalid character \" \" in URL", url);
  }
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Failf("parse \"{}\": unsupported protocol scheme (want http or https)", url);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') {
    return Failf("parse \"{}\": missing host in URL", url);
  }
  return {};
}

}  // namespace

Status parseJSONResponse(const http::Response& resp, nlohmann::json* target, const MemberFilter& keep) {
  if (resp.status < 200 || resp.status > 299) {
    // A view, so that cutting the text to kMaxErrorBody does not first copy the whole body.
    std::string_view body = resp.body;
    return Failf("unexpected status {}: {}", resp.status, body.substr(0, Client::kMaxErrorBody));
  }
  if (target == nullptr) return {};
  // The first JSON value; anything after it is ignored.
  auto parsed = ParseFirstValue(resp.body, keep);
  if (!parsed) return std::unexpected(parsed.error());
  *target = std::move(*parsed);
  return {};
}

bool parseRetryAfterSeconds(std::string_view text, int64_t& seconds) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, because signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 still fits and an 8 saturates. The loop goes on after that, so a stray letter
    // behind too many digits still returns false.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) saturated = true;
    if (!saturated) value = value * 10 + (c - '0');
  }
  if (saturated) value = std::numeric_limits<int64_t>::max();
  // `value` is never negative here and at most the int64 maximum, so negating it cannot overflow.
  // `seconds` is written only on success.
  seconds = negative ? -value : value;
  return true;
}

// Takes over the settings by moving them out of `config`. An empty `random` or `wait` is replaced
// by its default here, so both members can be called without a check; an empty clock is passed on,
// and the breaker handles it itself.
Client::Client(ClientConfig config, std::unique_ptr<http::Client> http_client)
    : httpClient_(std::move(http_client)),
      ingestionURL_(std::move(config.ingestion_url)),
      controlPlaneURL_(std::move(config.control_plane_url)),
      bearerToken_(std::move(config.bearer_token)),
      userAgent_("talvo-agent/" + config.version),
      initialBackoff_(config.initial_backoff),
      maxBackoff_(config.max_backoff),
      random_(config.random ? std::move(config.random) : DefaultRandomSource()),
      wait_(config.wait ? std::move(config.wait)
                        : [](const Context& ctx, Duration d) { return ctx.WaitFor(d); }),
      breaker_(std::move(config.clock)) {}

talvo::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.max_idle = kMaxIdleConnections;
  options.idle_timeout = kIdleConnectionTimeout;
  options.max_redirects = kMaxRedirects;
  options.max_body_bytes = kMaxAnswerBytes;
  // Copied rather than moved, and `config` stays whole until the constructor call below consumes
  // it.
  options.extra_ca_file = config.extra_ca_file;
  auto http_client = http::Client::New(std::move(options));
  if (!http_client) return Wrapped("create http client", http_client.error());
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*http_client)));
}

talvo::Result<http::Request> Client::newJSONRequest(std::string_view method, std::string url,
                                                    std::optional<std::string> body) const {
  // Must come before the move of `url` into the request, since the error text quotes it.
  if (auto st = CheckURL(url); !st) return Wrapped("create request", st.error());
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.reserve(3);
  req.headers.emplace_back("Authorization", "Bearer " + bearerToken_);
  req.headers.emplace_back("User-Agent", userAgent_);
  // An empty string still counts as a body and gets the Content-Type header; only nullopt leaves
  // it out.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace talvo::apiclient
