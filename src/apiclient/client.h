// The API client of the two remote services: the ingestion service (batches
// of hashed events) and the control plane (heartbeats, polls for actions and
// configuration updates, acknowledgements and results).
//
// Every request carries "Authorization: Bearer <agent id>:<token>" and
// "User-Agent: talvo-agent/<version>"; a request with a body also carries
// "Content-Type: application/json". Bodies are compact JSON from the project's
// encoder. Base URLs are used as given; paths are appended to them.
//
// Each call goes through doWithRetry: up to 5 attempts, waits that grow by a
// random factor of 1.5 to 2.5 up to max_backoff, "Retry-After" honoured on
// 429 (a negative or unreadable value counts as absent), and a circuit
// breaker shared by every call of the client.
//
// Redirects are followed, up to kMaxRedirects within the request's time
// limit: 307 and 308 keep the method and body, 301, 302 and 303 turn a POST
// into a GET without body; the Authorization header goes only to the same
// scheme, host and port; https is never followed to plain http. A 3xx answer
// left over fails the call and counts as a failure for the breaker. While the
// breaker is open calls fail at once with an error for which
// Is(kErrCircuitOpen) holds.
//
// Thread-safe: one Client serves all tasks of the daemon at once. The bearer
// credential never appears in a log record or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/backoff.h"
#include "apiclient/circuit_breaker.h"
#include "apiclient/ingest_batch.h"
#include "apiclient/json_answer.h"
#include "apiclient/poll_response.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "hasher/event_payload.h"
#include "http/client.h"

namespace talvo::apiclient {

// The breaker was open; nothing was sent. The error text reads
// "circuit breaker open, skipping request: <METHOD> <url>".
inline const Error kErrCircuitOpen = Error::Sentinel("circuit breaker open");

struct ClientConfig {
  std::string ingestion_url;      // base URL of the ingestion service
  std::string control_plane_url;  // base URL of the control plane
  std::string bearer_token;       // "<agent id>:<token>"
  std::string version;            // the agent's version, for the User-Agent
  Duration initial_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(30);

  // Optional settings, mainly for tests.
  std::string extra_ca_file;       // extra trusted certificates (PEM)
  RandomSource random;             // jitter source; default DefaultRandomSource()
  // Waits `d` unless `ctx` ends first (then returns false). Default:
  // Context::WaitFor.
  std::function<bool(const Context& ctx, Duration d)> wait;
  CircuitBreaker::Clock clock;     // the breaker's clock; default steady clock
};

// What the ingestion service took of a batch.
struct IngestResult {
  int64_t accepted = 0;
  int64_t duplicates = 0;
};

class Client {
 public:
  // Attempts per request in doWithRetry.
  static constexpr int kMaxAttempts = 5;
  // Bytes of an error answer's body kept for logs and error texts.
  static constexpr size_t kMaxErrorBody = 4096;
  // The largest answer body taken from either service. The agent reads
  // little from them: the ingestion service answers with three small
  // members, and a poll answer carries actions of a few hundred bytes each
  // (every parameter value is at most 512 bytes) and one configuration
  // update; 1 MiB holds hundreds of actions. A larger body fails the request
  // (http::kErrBodyTooLarge) and counts as a failure for the breaker, so
  // that a peer cannot make the agent hold or parse tens of megabytes.
  static constexpr size_t kMaxAnswerBytes = 1u << 20;
  // Redirects followed per request, within the request's time limit.
  static constexpr int kMaxRedirects = 10;

  // Makes the HTTP client: 30 s per request (connecting, redirects and the
  // body included), at most 10 idle pooled connections closed after 90 s
  // idle, no proxy, system trusted roots.
  static talvo::Result<std::unique_ptr<Client>> New(ClientConfig config);

  // POST <ingestion>/ingest with {"schema_version":"1.0","events":[...]}.
  // Success needs a 2xx status and a decodable answer whose "error" is empty.
  // Errors: "parse response: <cause>" (a non-2xx status or an undecodable
  // body), "ingest error: <text>" (the service refused the batch). An empty
  // batch is not sent and takes nothing.
  talvo::Result<IngestResult> Ingest(const Context& ctx,
                                     std::span<const hasher::EventPayload> events);
  // The same for a batch already encoded; the batch is unchanged afterwards.
  talvo::Result<IngestResult> Ingest(const Context& ctx, IngestBatch& batch);

  // POST <control plane>/api/agent/heartbeat with {"version","capabilities"}
  // (each left out when empty). Success: a 2xx status; otherwise
  // "unexpected status <code>: <first 4096 bytes of the body>".
  Status Heartbeat(const Context& ctx, std::string_view version,
                   std::span<const std::string> capabilities);

  // GET <control plane>/api/agent/poll. Whatever answer doWithRetry returns
  // is decoded, whatever its status (see DecodePollResponse).
  talvo::Result<PollResponse> Poll(const Context& ctx);

  // POST <control plane>/api/agent/ack/<id> without a body. The ID is
  // percent-encoded as one path segment. Errors as for Heartbeat.
  Status Ack(const Context& ctx, std::string_view action_id);

  // POST <control plane>/api/agent/result/<id> with {"status","result"};
  // "result" is left out when `result` is null or empty. The ID is
  // percent-encoded as one path segment. Errors as for Heartbeat.
  Status Result(const Context& ctx, std::string_view action_id, std::string_view status,
                const nlohmann::json& result);

  // The shared breaker (read-only view for callers and tests).
  const CircuitBreaker& Breaker() const { return breaker_; }

  // Builds a request with the client's headers; `body`, when given, is
  // already encoded JSON. Fails with "create request: <cause>" for a URL that
  // is not an absolute http(s) URL.
  // `body` (nullopt: none) is moved into the request, never copied: an
  // ingest body holds a whole batch.
  talvo::Result<http::Request> newJSONRequest(std::string_view method, std::string url,
                                              std::optional<std::string> body) const;

  // Sends `req` with the retry, back-off and breaker rules. Returns the first
  // answer with a status below 500 other than 429; otherwise an error.
  talvo::Result<http::Response> doWithRetry(const Context& ctx, const http::Request& req);

 private:
  Client(ClientConfig config, std::unique_ptr<http::Client> http_client);

  Duration RetryAfterWait(const http::Response& resp, Duration current);

  std::unique_ptr<http::Client> httpClient_;
  std::string ingestionURL_;
  std::string controlPlaneURL_;
  std::string bearerToken_;
  std::string userAgent_;
  Duration initialBackoff_;
  Duration maxBackoff_;
  RandomSource random_;
  std::function<bool(const Context&, Duration)> wait_;
  CircuitBreaker breaker_;
};

// For a 2xx answer: decodes the body's first JSON value into `target` when
// one is given (the decoder's error otherwise), else nothing; members that
// `keep` refuses are skipped (see ParseFirstValue). For any other status:
// "unexpected status <code>: <body>" with at most the first 4096 bytes of the
// body.
Status parseJSONResponse(const http::Response& resp, nlohmann::json* target,
                         const MemberFilter& keep = nullptr);

// Parses "Retry-After" as a count of seconds: an optional sign and decimal
// digits. Returns false for anything else (an HTTP date, for example). A count
// too large for 64 bits saturates.
bool parseRetryAfterSeconds(std::string_view text, int64_t& seconds);

}  // namespace talvo::apiclient
