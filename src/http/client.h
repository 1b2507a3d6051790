// HTTP client: one libcurl multi handle per Client, driven by a worker thread.
//
//   auto client = http::Client::New({.timeout = 30s});
//   if (!client) return Wrapped("create http client", client.error());
//   http::Request req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
//                     .body = body};
//   Result<http::Response> resp = (*client)->Do(ctx, req);
//
// Behaviour of every request:
//   - the whole exchange (name lookup, connect, TLS, sending, receiving the
//     complete body) must finish within ClientOptions::timeout, else the call
//     fails with an error for which Is(kErrTimeout) holds;
//   - when the caller's Context ends, the transfer is dropped at once and the
//     call returns the context's error (Is(kErrCanceled) or
//     Is(kErrDeadlineExceeded));
//   - a body larger than ClientOptions::max_body_bytes fails the call
//     (Is(kErrBodyTooLarge));
//   - only http:// and https:// URLs; redirects are not followed unless
//     ClientOptions::max_redirects > 0, so a 3xx answer is returned as is;
//     when they are, a request to an https URL follows only https targets,
//     307 and 308 keep the method and body, and the Authorization header is
//     sent only to the scheme, host and port of the request's URL (libcurl's
//     rule for custom Authorization headers); too many redirects fail the call;
//   - no proxy is ever used, whatever the environment says (http_proxy,
//     https_proxy, all_proxy ...);
//   - TLS peers are verified against the system's trusted roots (plus the
//     certificates of ClientOptions::extra_ca_file, if any), host name included;
//   - the only headers sent are Request::headers plus Host, Content-Length
//     (when there is a body or the method is POST/PUT/PATCH) and the
//     transfer's own framing; curl's default Accept, Content-Type and Expect
//     headers are suppressed.
//
// Connections are pooled in the Client: a later request to the same scheme,
// host and port reuses an idle connection. At most ClientOptions::max_idle
// idle connections are kept; an idle connection older than idle_timeout is
// not reused and is closed.
//
// Thread-safety: a Client may be used by any number of threads at once; all
// transfers run on the Client's own worker thread. The Client must outlive
// every Do() call on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::http {

// The whole-request time limit passed (ClientOptions::timeout).
inline const Error kErrTimeout = Error::Sentinel("client timeout exceeded");
// The response body is larger than ClientOptions::max_body_bytes.
inline const Error kErrBodyTooLarge = Error::Sentinel("response body too large");

using HeaderField = std::pair<std::string, std::string>;

// The value of the first of `headers` named `name`, compared without regard
// to ASCII case; nullopt when there is none.
std::optional<std::string_view> FindHeader(std::span<const HeaderField> headers, std::string_view name);

struct Request {
  std::string method = "GET";  // sent as given ("GET", "POST", "HEAD", "DELETE" ...)
  std::string url;             // absolute http:// or https:// URL
  std::vector<HeaderField> headers;  // sent in this order, names as given
  std::string body;            // sent when not empty, and always for POST/PUT/PATCH
};

struct Response {
  long status = 0;
  // Header fields of the final response in arrival order, names in lower
  // case, values with surrounding blanks removed.
  std::vector<HeaderField> headers;
  std::string body;  // empty for HEAD

  // The value of the first header field named `name` (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// One certificate as the TLS peer presented it.
struct PeerCertificate {
  std::string subject;  // one-line distinguished name, e.g. "CN=localhost"
  Time not_before;      // UTC
  Time not_after;       // UTC
};

// What a request saw of its connection. Filled by Do() when passed; the TLS
// fields are set only when a TLS handshake completed (also when the
// connection was reused from the pool).
struct Trace {
  bool tls = false;
  // Negotiated protocol version: 0x0301 TLS 1.0, 0x0302 TLS 1.1, 0x0303
  // TLS 1.2, 0x0304 TLS 1.3.
  uint16_t tls_version = 0;
  // The peer's certificates, leaf first (empty when none were presented).
  std::vector<PeerCertificate> peer_certificates;
  // Time from the start of the request until the response's header block
  // was received; zero when no response arrived.
  Duration time_to_headers{};
  // True when the request went over a connection kept from an earlier one.
  bool reused_connection = false;
};

// "TLS 1.0" ... "TLS 1.3"; any other value reads "unknown (0x%04x)".
std::string TLSVersionName(uint16_t version);

struct ClientOptions {
  // Whole-request time limit (connect, TLS, redirects, reading the body).
  // Zero means none (the caller's Context still applies).
  Duration timeout = std::chrono::seconds(30);
  // Largest response body accepted; 0 means no limit.
  size_t max_body_bytes = 64u << 20;
  // Idle connections kept for reuse, in total.
  int max_idle = 10;
  // Connections open at once to one host (idle and busy); further requests
  // to that host wait for a free one (within their time limit). 0 = no limit.
  int max_conns_per_host = 0;
  // An idle connection older than this is not reused.
  Duration idle_timeout = std::chrono::seconds(90);
  // Redirects followed (http and https targets only); 0 = none.
  int max_redirects = 0;
  // A PEM file of extra trusted certificates, added to the system's roots
  // (test servers with generated certificates). Empty = system roots only.
  std::string extra_ca_file;
  // Where connections go instead of the URL's own host, in curl's form
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (test servers standing in
  // for a public host). TLS still verifies the URL's host name.
  std::vector<std::string> connect_to;
};

class Client {
 public:
  // Starts the worker thread. Fails when extra_ca_file can't be read or holds
  // no certificate, or when libcurl can't be set up.
  static Result<std::unique_ptr<Client>> New(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and returns the complete response, whatever its status.
  // Transport failures read "<METHOD> \"<url>\": <cause>", e.g.
  // `POST "https://127.0.0.1:1/ingest": connect: connection refused`;
  // the cause keeps the sentinels above and the context's errors reachable.
  // `trace` may be null.
  Result<Response> Do(const Context& ctx, const Request& req, Trace* trace = nullptr);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-encoding for URLs (RFC 3986 unreserved characters kept: A-Z a-z 0-9
// "-" "_" "." "~").
//
// QueryEscape: for a query key or value; a space becomes "+", every other
// byte outside the unreserved set "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// PathEscape: for one path segment; besides the unreserved set it keeps
// "$" "&" "+" ":" "=" "@" and escapes everything else as "%XX" (so "/", "?",
// "#", ";", "," and a space, as "%20", can't change the URL's structure).
std::string PathEscape(std::string_view s);
// Inverse of QueryEscape ("+" becomes a space); a malformed "%" escape is an
// error: `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// "k1=v1&k2=v2" with keys and values QueryEscape'd, pairs sorted by key
// (stable: pairs with equal keys keep their order), as form bodies and query
// strings are written.
std::string EncodeQuery(std::vector<HeaderField> params);

}  // namespace talvo::http
