// HTTP/1.1 server on libmicrohttpd with method-and-path routing.
//
//   http::Router router;
//   router.Handle("POST", "/webhook/{provider}", [&](const http::ServerRequest& r) {
//     return http::ServerResponse::Text(200, "{\"ok\":true}");  // r.wildcard == provider
//   });
//   auto server = http::Server::Listen({.addr = ":8090"}, std::move(router));
//   if (!server) ...  // Is(http::kErrAddrInUse) when the port is taken
//   (*server)->Serve(ctx, std::chrono::seconds(5));  // until ctx ends, then graceful stop
//
// Routing: a pattern is a path of literal segments in which at most one
// segment may be a wildcard "{name}" that matches exactly one non-empty
// segment. A GET route also answers HEAD (the body is left out). A request
// whose path matches no pattern gets the not-found answer; one whose path
// matches only with another method gets the method-not-allowed answer, with
// an "Allow" header listing the methods of that path. Both default to the
// usual plain-text answers ("404 page not found\n", "Method Not Allowed\n")
// and may be replaced.
//
// Threads: a fixed number, whatever the number of connections. One polling
// thread (epoll) reads requests and writes answers for every connection;
// a complete request is handed to one of `handler_threads` handler threads
// while its connection is suspended, so a handler may block (a webhook
// waiting on a full event channel) without holding up other connections.
// Handlers must return promptly once their request's Context is done: it ends
// when the client goes away or when the server is destroyed (after a graceful
// shutdown's deadline has passed).
//
// Framing (RFC 9112): a request with Content-Length values that differ, with
// both Content-Length and Transfer-Encoding, or whose last transfer coding is
// not "chunked" is answered 400 (another coding than "chunked": 501) before
// its body is read, and its connection is closed. Routing matches the path as
// sent, without decoding percent escapes; a path holding a control byte (raw
// or escaped, %00-%1F and %7F) or an escaped "/" (%2F) is answered 400 the
// same way.
//
// Fair service under floods: at most `connection_limit` connections hold a
// slot. When a new one arrives at the cap, a connection idle between requests
// (or fresh, with no request yet) gives up its slot, the one idle longest
// first; failing that, the request that has been arriving longest is cut
// off (a connection whose request bytes wait unread counts as arriving).
// Connections whose handler runs or whose answer is being written keep
// theirs; only when every slot is such does a new connection wait unanswered
// (so does it, briefly, while the connections ahead of it are being set up).
//
// Limits against slow or idle clients (each zero limit is off; the time a
// handler runs never counts):
//   - a new connection's request line and headers must arrive within
//     `header_timeout` of its opening; on a kept-alive connection within
//     `header_timeout` of the request line;
//   - the body must keep up a minimum rate: it is due `header_timeout` after
//     the headers plus one second for every `min_body_rate` bytes received;
//   - a whole request, idle time before it included, must arrive within
//     `request_timeout` of the connection opening or of the previous answer,
//     so idle keep-alive connections close after that time;
//   - a connection with no traffic at all for `connection_timeout` closes.
// A connection past its limit is closed.
//
// Memory: the bodies of requests in flight, and what their handlers take in
// proportion to them (ServerRequest::memory), count against one budget,
// `max_inflight_bytes`, of which one client address (PeerKey) may hold a
// quarter. A request whose Content-Length does not fit is answered 503 with
// "Retry-After" before its body is read, and its connection closed; a
// chunked body is taken in growing steps and closed without an answer when
// a step does not fit (the server cannot answer in the middle of a body).
// A body's bytes are counted from before they are held until its handler has
// returned, and given back whatever ends the request. One address may also
// hold at most `max_connections_per_address` connections; one more is closed
// as soon as it is accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/client.h"  // Header
#include "http/memory_budget.h"

namespace talvo::http {

// The listen address is taken by another socket (EADDRINUSE).
inline const Error kErrAddrInUse = Error::Sentinel("address already in use");

struct ServerRequest {
  std::string method;
  std::string path;      // as sent (percent escapes kept), without the query
  std::string wildcard;  // the route's "{name}" segment as sent, if any
  std::vector<HeaderField> headers;  // names in lower case, in arrival order
  std::string body;             // at most ServerOptions::max_body_bytes
  bool body_truncated = false;  // the body was cut at the limit (truncate mode)
  std::string remote_addr;      // "ip:port" or "[ipv6]:port"
  Context ctx;                  // see the threading note above
  // The request's share of the memory budget, holding its body. A handler
  // that takes memory in proportion to the request (parsing it) grows it
  // first and answers ServerResponse::Overloaded() when that fails; all of
  // it is given back once the handler returns. Never null in a handler.
  BudgetLease* memory = nullptr;

  // The first header value named `name` (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<HeaderField> headers;  // sent as given
  std::string body;
  // When true, the connection is closed without an answer.
  bool abort = false;

  // A plain-text answer: "Content-Type: text/plain; charset=utf-8" and
  // "X-Content-Type-Options: nosniff".
  static ServerResponse Text(int status, std::string body);
  static ServerResponse Abort() { return ServerResponse{.abort = true}; }
  // 503 "overloaded" with "Retry-After": the memory budget has no room.
  static ServerResponse Overloaded();
};

// Seconds a client is asked to wait after an Overloaded() answer.
inline constexpr int kOverloadedRetryAfterSeconds = 5;

using Handler = std::function<ServerResponse(const ServerRequest&)>;

class Router {
 public:
  // Adds a route. `pattern` starts with "/"; "{name}" marks the wildcard.
  // REQUIRES: the pattern is well-formed and not yet registered for `method`.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // Replace the default 404 and 405 answers. The 405 handler's response gets
  // the "Allow" header added when it sets none.
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  void SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

  // Resolves `req` (method and path set) to an answer: fills req.wildcard and
  // calls the matching handler, or the 404/405 handler.
  ServerResponse Dispatch(ServerRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    int wildcard = -1;  // index of the wildcard segment, -1 when none
    Handler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string_view>& segments,
                    std::string* wildcard);
  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
};

struct ServerOptions {
  // "host:port", ":port" (all interfaces, IPv6 and IPv4), "[v6addr]:port";
  // port 0 picks a free port (see Server::Port()).
  std::string addr;
  // Request bodies longer than this are cut (truncate_body) or answered
  // with 413 without calling the handler.
  size_t max_body_bytes = 1u << 20;
  bool truncate_body = false;
  // A connection with no traffic for this long is closed (not counted while
  // a handler runs). Zero = none.
  Duration connection_timeout = std::chrono::seconds(30);
  // A request not received in full within this long of the connection
  // opening or the previous answer closes the connection. Zero = none.
  Duration request_timeout = std::chrono::seconds(30);
  // The request line and headers are due this long after the connection
  // opened (on a kept-alive connection: after the request line); the body
  // this long after the headers, plus the time `min_body_rate` allows.
  // Zero = none.
  Duration header_timeout = std::chrono::seconds(5);
  // Bytes per second a body must keep up on average. Zero = none.
  uint64_t min_body_rate = 1024;
  // Connections holding a slot at once (see fair service above). Listen
  // raises the process's soft limit of open files, within its hard limit, to
  // make room for them.
  unsigned connection_limit = 1024;
  // Threads that run handlers; requests beyond them wait their turn.
  unsigned handler_threads = 8;
  // Used when a response with a body sets no "Content-Type".
  std::string default_content_type = "text/plain; charset=utf-8";
  // The memory budget of requests in flight (see Memory above), and what one
  // address may hold of it (zero: a quarter).
  uint64_t max_inflight_bytes = uint64_t{256} << 20;
  uint64_t max_inflight_bytes_per_address = 0;
  // Connections one address may hold at once. Zero = no limit.
  unsigned max_connections_per_address = 64;
  // Called, on the server's polling thread, for each request answered 503
  // because its body would not fit the budget (method, path and headers
  // set; no body); must be quick.
  std::function<void(const ServerRequest&)> on_overloaded;
  // Called for each connection closed at accept for its address's limit.
  std::function<void()> on_connection_refused;
  // Called with the bytes in flight after each change (quick; see
  // MemoryBudget).
  std::function<void(uint64_t)> on_inflight_bytes;
};

class Server {
 public:
  // Binds the address and starts serving in the background. Errors read
  // "listen tcp <addr>: <cause>", e.g. "listen tcp :9092: bind: address
  // already in use" (Is(kErrAddrInUse)).
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Router router);
  // Shuts down gracefully with no grace left, cancels the Context of every
  // request still running, and waits for their handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0) and "host:port" as bound.
  uint16_t Port() const;
  std::string Addr() const;
  // Bytes of the memory budget held now.
  uint64_t InFlightBytes() const;

  // Graceful shutdown: stops accepting connections at once (new ones are
  // refused), answers keep-alive requests with "Connection: close", and waits
  // until no request is in progress or `grace` has passed. Returns true when
  // every request finished. Requests still running are left alone; the
  // destructor cuts them off. Safe to call more than once.
  bool Shutdown(Duration grace);

  // Blocks until `ctx` is done, then Shutdown(grace). Returns at once when
  // Shutdown() was already called from elsewhere.
  void Serve(const Context& ctx, Duration grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::http
