#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <condition_variable>
#include <deque>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/file.h"
#include "core/log.h"
#include "http/connection_slots.h"
#include "http/memory_budget.h"
#include "http/peer_key.h"
#include "http/request_framing.h"
#include "http/slot_keeper.h"

namespace talvo::http {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return {};
}

Error SocketError(std::string_view op, int errnum) {
  if (errnum == EADDRINUSE) return Error(fmt::format("{}: {}", op, kErrAddrInUse.Message()), kErrAddrInUse);
  return Error::Wrap(op, ErrnoError(errnum));
}

// Opens a listening TCP socket for "host:port", ":port" or "[v6]:port".
Result<UniqueFd> OpenListener(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return Failf("invalid port \"{}\"", port);
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = host.empty();
  if (dual_stack) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    len = sizeof *in6;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Failf("lookup {}: {}", host, gai_strerror(rc));
    }
    // Prefer IPv4 for a name with both kinds of address.
    addrinfo* pick = res;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
  }

  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid() && dual_stack && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    uint16_t p = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    ss = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = p;
    len = sizeof *in;
    fd = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd.Valid()) return Fail(SocketError("socket", errno));
  int on = 1, off = 0;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6 && dual_stack) setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(SocketError("bind", errno));
  if (listen(fd.Get(), SOMAXCONN) != 0) return Fail(SocketError("listen", errno));
  return fd;
}

// Cancels the Context of a running handler when its client goes away
// (POLLRDHUP / POLLHUP / POLLERR on the connection's socket).
class DisconnectWatcher {
 public:
  DisconnectWatcher() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DisconnectWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }

  uint64_t Add(int fd, Context ctx) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      watched_.emplace(id, Entry{fd, std::move(ctx)});
    }
    Wake();
    return id;
  }

  void Remove(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      watched_.erase(id);
    }
    Wake();
  }

 private:
  struct Entry {
    int fd;
    Context ctx;
  };

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_.Get(), &one, sizeof one);
    (void)ignored;
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
      std::vector<uint64_t> ids{0};
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, entry] : watched_) {
          fds.push_back({entry.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        uint64_t count;
        ssize_t ignored = read(wake_.Get(), &count, sizeof count);
        (void)ignored;
      }
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        auto it = watched_.find(ids[i]);
        if (it == watched_.end()) continue;  // its handler already returned
        it->second.ctx.Cancel();
        watched_.erase(it);
      }
    }
  }

  UniqueFd wake_;
  std::mutex mu_;
  std::map<uint64_t, Entry> watched_;  // guarded by mu_
  uint64_t next_id_ = 1;               // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::thread thread_;
};

// A fixed set of threads running queued jobs in order of arrival.
class HandlerPool {
 public:
  explicit HandlerPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Run(); });
  }
  // Runs every job still queued, then joins the threads.
  ~HandlerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<std::thread> threads_;
};

// Per-request state, from the first call of the access handler to the
// completion notice.
struct RequestState {
  ServerRequest req;
  // Length of the request target as the request line carried it; MHD hands
  // the target over as a C string, which a NUL byte in it would cut short.
  size_t target_length = 0;
  bool headers_in = false;  // the access handler has seen it (and in_flight counts it)
  bool too_large = false;
  bool dispatched = false;  // handed to the handler pool
  // The request's share of the memory budget; `body_room` of it is the
  // body's buffer (its capacity, counted before it is allocated).
  BudgetLease lease;
  size_t body_room = 0;
  // Written by the handler thread before it resumes the connection; read by
  // the polling thread after the resume.
  std::optional<ServerResponse> resp;
};

// Raises the soft limit of open files so that `connections` sockets and the
// process's other files fit, within the hard limit.
void RaiseOpenFileLimit(unsigned connections) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(connections) + 256;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

ServerResponse DefaultNotFound(const ServerRequest&) { return ServerResponse::Text(404, "404 page not found\n"); }
ServerResponse DefaultMethodNotAllowed(const ServerRequest&) {
  return ServerResponse::Text(405, "Method Not Allowed\n");
}

bool HasHeader(const std::vector<HeaderField>& headers, std::string_view name) {
  std::string lower = AsciiLower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderField& h) { return AsciiLower(h.first) == lower; });
}

}  // namespace

std::optional<std::string> ServerRequest::Header(std::string_view name) const {
  std::string lower = AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (key == lower) return value;
  }
  return std::nullopt;
}

ServerResponse ServerResponse::Overloaded() {
  ServerResponse resp = Text(503, "overloaded\n");
  resp.headers.emplace_back("Retry-After", std::to_string(kOverloadedRetryAfterSeconds));
  return resp;
}

ServerResponse ServerResponse::Text(int status, std::string body) {
  return ServerResponse{status,
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                        std::move(body)};
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route route{std::move(method), {}, -1, std::move(handler)};
  for (std::string_view seg : SplitPath(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') route.wildcard = static_cast<int>(route.segments.size());
    route.segments.emplace_back(seg);
  }
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& segments, std::string* wildcard) {
  if (segments.size() != route.segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (static_cast<int>(i) == route.wildcard) {
      if (segments[i].empty()) return false;
      if (wildcard != nullptr) *wildcard = std::string(segments[i]);
    } else if (segments[i] != route.segments[i]) {
      return false;
    }
  }
  return true;
}

ServerResponse Router::Dispatch(ServerRequest& req) const {
  std::vector<std::string_view> segments = SplitPath(req.path);
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    std::string wildcard;
    if (!Match(route, segments, &wildcard)) continue;
    bool same = route.method == req.method || (route.method == "GET" && req.method == "HEAD");
    if (same) {
      req.wildcard = std::move(wildcard);
      return route.handler(req);
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) return (not_found_ ? not_found_ : DefaultNotFound)(req);
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  ServerResponse resp = (method_not_allowed_ ? method_not_allowed_ : DefaultMethodNotAllowed)(req);
  if (!HasHeader(resp.headers, "allow")) {
    std::string list;
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    resp.headers.emplace_back("Allow", list);
  }
  return resp;
}

struct Server::Impl {
  ServerOptions options;
  Router router;
  MHD_Daemon* daemon = nullptr;
  // Listening socket, accepted from by `keeper`; closed after it stopped.
  UniqueFd listen_fd;
  uint16_t port = 0;
  std::string bound_addr;

  // Ends every request's Context: cancelled when the server is destroyed.
  Context base = Context::Background().WithCancel();
  // Cancelled when Shutdown() begins; Serve() waits on it.
  Context closing = Context::Background().WithCancel();
  std::unique_ptr<DisconnectWatcher> watcher = std::make_unique<DisconnectWatcher>();
  std::unique_ptr<SlotKeeper> keeper;
  std::unique_ptr<HandlerPool> handlers;
  // Outlives every request (they are deleted when MHD stops).
  std::unique_ptr<MemoryBudget> budget;

  std::mutex mu;
  std::condition_variable idle;
  int in_flight = 0;      // guarded by mu
  bool quiesced = false;  // guarded by mu
  std::atomic<bool> shutting_down{false};

  ServerResponse Answer(MHD_Connection* conn, RequestState* st);
  MHD_Result Send(MHD_Connection* conn, const ServerResponse& resp, bool close = false);
  // Answers at once when the request cannot be routed or framed safely.
  std::optional<ServerResponse> Refusal(const RequestState& st) const;
  // Gives the body room for `needed` bytes, `preferred` when the budget has
  // it, counting them before the buffer is allocated; false when the budget
  // has no room even for `needed`.
  static bool GrowBody(RequestState& st, size_t needed, size_t preferred);
  // Answers 503 before the body is read and closes the connection.
  MHD_Result Overloaded(MHD_Connection* conn, const RequestState& st);

  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* version, const char* upload_data, size_t* upload_data_size,
                              void** con_cls);
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* conn);
  static void OnCompleted(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* conn, void** socket_context,
                           MHD_ConnectionNotificationCode code);
  static size_t KeepEscapes(void* cls, MHD_Connection* conn, char* s);
};

namespace {

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<HeaderField>*>(cls);
  headers->emplace_back(AsciiLower(key != nullptr ? key : ""), value != nullptr ? value : "");
  return MHD_YES;
}

// The connection's entry in the book of slots, if it has one.
ConnectionSlots::Conn* SlotOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionSlots::Conn*>(info->socket_context) : nullptr;
}

}  // namespace

// Runs on a handler thread while the connection is suspended.
ServerResponse Server::Impl::Answer(MHD_Connection* conn, RequestState* st) {
  ServerRequest& req = st->req;
  uint64_t watch_id = 0;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    watch_id = watcher->Add(info->connect_fd, req.ctx);
  }
  ServerResponse resp;
  try {
    resp = router.Dispatch(req);
  } catch (const std::exception& e) {
    log::Error("http handler failed", {{"path", req.path}, {"error", std::string(e.what())}});
    resp = ServerResponse::Text(500, "internal server error\n");
  } catch (...) {
    log::Error("http handler failed", {{"path", req.path}, {"error", "unknown exception"}});
    resp = ServerResponse::Text(500, "internal server error\n");
  }
  if (watch_id != 0) watcher->Remove(watch_id);
  return resp;
}

MHD_Result Server::Impl::Send(MHD_Connection* conn, const ServerResponse& resp, bool close) {
  if (resp.abort) return MHD_NO;
  MHD_Response* r = MHD_create_response_from_buffer(resp.body.size(), const_cast<char*>(resp.body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  for (const auto& [name, value] : resp.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  if (!resp.body.empty() && !HasHeader(resp.headers, "content-type") && !options.default_content_type.empty()) {
    MHD_add_response_header(r, "Content-Type", options.default_content_type.c_str());
  }
  // While shutting down, keep-alive connections end after this answer.
  if (close || shutting_down.load()) MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(resp.status), r);
  MHD_destroy_response(r);
  if (ConnectionSlots::Conn* slot = SlotOf(conn)) {
    keeper->Update([slot](ConnectionSlots& s, SteadyTime now) { s.Answering(slot, now); });
  }
  return ret;
}

bool Server::Impl::GrowBody(RequestState& st, size_t needed, size_t preferred) {
  std::string& body = st.req.body;
  if (needed <= body.capacity()) return true;
  size_t target = std::max(needed, preferred);
  if (!st.lease.Grow(target)) {
    target = needed;
    if (!st.lease.Grow(target)) return false;
  }
  // A fresh string reserves exactly what is asked (growing one in place may
  // round up to twice its capacity), so the count stays exact; the old and
  // the new buffer are both counted while the bytes are copied.
  std::string bigger;
  bigger.reserve(target);
  bigger.append(body);
  body.swap(bigger);
  std::string().swap(bigger);
  st.lease.Shrink(st.body_room);
  st.body_room = target;
  return true;
}

MHD_Result Server::Impl::Overloaded(MHD_Connection* conn, const RequestState& st) {
  if (options.on_overloaded) options.on_overloaded(st.req);
  return Send(conn, ServerResponse::Overloaded(), /*close=*/true);
}

std::optional<ServerResponse> Server::Impl::Refusal(const RequestState& st) const {
  if (!IsRoutablePath(st.req.path)) return ServerResponse::Text(400, "invalid request path\n");
  switch (CheckBodyFraming(st.req.headers)) {
    case FramingFault::kNone:
      return std::nullopt;
    case FramingFault::kBadContentLength:
      return ServerResponse::Text(400, "invalid Content-Length\n");
    case FramingFault::kLengthAndEncoding:
      return ServerResponse::Text(400, "Content-Length with Transfer-Encoding\n");
    case FramingFault::kChunkedNotLast:
      return ServerResponse::Text(400, "invalid Transfer-Encoding\n");
    case FramingFault::kUnknownCoding:
      return ServerResponse::Text(501, "unsupported Transfer-Encoding\n");
  }
  return std::nullopt;
}

MHD_Result Server::Impl::OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                   const char* version, const char* upload_data, size_t* upload_data_size,
                                   void** con_cls) {
  auto* self = static_cast<Impl*>(cls);
  auto* st = static_cast<RequestState*>(*con_cls);
  if (st != nullptr && st->resp) {
    // Back from the handler thread: write its answer.
    return self->Send(conn, *st->resp);
  }
  ConnectionSlots::Conn* slot = SlotOf(conn);
  if (st == nullptr || !st->headers_in) {
    // The headers are in: nothing of the body is read yet.
    if (st == nullptr) {
      st = new RequestState();
      *con_cls = st;
    }
    st->headers_in = true;
    st->req.method = method;
    st->req.path = url;
    {
      std::lock_guard lock(self->mu);
      ++self->in_flight;
    }
    MHD_get_connection_values(conn, MHD_HEADER_KIND, CollectHeader, &st->req.headers);
    std::string peer;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      st->req.remote_addr = FormatSockaddr(info->client_addr);
      peer = PeerKey(info->client_addr);
    }
    st->lease = BudgetLease(self->budget.get(), std::move(peer));
    st->req.memory = &st->lease;
    if (slot != nullptr) self->keeper->Update([slot](ConnectionSlots& s, SteadyTime now) { s.HeadersDone(slot, now); });
    // Answered before the body is read, so the connection must close: what
    // follows on it cannot be framed.
    bool cut_short = version != nullptr && version > url && st->target_length != static_cast<size_t>(version - 1 - url);
    if (cut_short) return self->Send(conn, ServerResponse::Text(400, "invalid request path\n"), /*close=*/true);
    if (auto refusal = self->Refusal(*st)) return self->Send(conn, *refusal, /*close=*/true);
    // The whole body the request announces (as far as it is kept) is
    // counted before any of it is read.
    if (std::optional<uint64_t> length = ContentLength(st->req.headers); length && *length > 0) {
      size_t keep = static_cast<size_t>(std::min<uint64_t>(*length, self->options.max_body_bytes));
      if (!GrowBody(*st, keep, keep)) return self->Overloaded(conn, *st);
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    size_t n = *upload_data_size;
    const size_t max_body = self->options.max_body_bytes;
    size_t room = max_body - std::min(max_body, st->req.body.size());
    size_t take = std::min(room, n);
    // A body of unknown length (chunked) grows in doubling steps. When even
    // the bytes at hand do not fit, the connection is cut: an answer cannot
    // be framed in the middle of a body.
    size_t needed = st->req.body.size() + take;
    size_t step = std::min(max_body, std::max<size_t>(size_t{64} << 10, 2 * st->req.body.capacity()));
    if (take > 0 && !GrowBody(*st, needed, step)) {
      if (self->options.on_overloaded) self->options.on_overloaded(st->req);
      return MHD_NO;
    }
    st->req.body.append(upload_data, take);
    if (take < n) {
      st->too_large = true;
      st->req.body_truncated = true;
    }
    *upload_data_size = 0;
    if (slot != nullptr) self->keeper->Update([slot, n](ConnectionSlots& s, SteadyTime) { s.BodyBytes(slot, n); });
    return MHD_YES;
  }
  if (st->dispatched) return MHD_YES;
  ServerRequest& req = st->req;
  if (st->too_large && !self->options.truncate_body) {
    return self->Send(conn, ServerResponse::Text(413, "request body too large\n"));
  }
  // A connection that gave up its slot meanwhile is closed unanswered.
  if (slot != nullptr && !self->keeper->Update([slot](ConnectionSlots& s, SteadyTime) { return s.Handling(slot); })) {
    return MHD_NO;
  }
  req.ctx = self->base.WithCancel();
  st->dispatched = true;
  MHD_suspend_connection(conn);
  self->handlers->Post([self, conn, st] {
    st->resp = self->Answer(conn, st);
    // The body and whatever the handler counted are no longer held.
    std::string().swap(st->req.body);
    st->body_room = 0;
    st->lease.ReleaseAll();
    MHD_resume_connection(conn);
  });
  return MHD_YES;
}

// Called once the request line is in, before MHD splits the query off the
// target; the result is the request's state from then on.
void* Server::Impl::OnRequestLine(void* cls, const char* uri, MHD_Connection* conn) {
  auto* self = static_cast<Impl*>(cls);
  if (ConnectionSlots::Conn* slot = SlotOf(conn)) {
    self->keeper->Update([slot](ConnectionSlots& s, SteadyTime now) { s.RequestLine(slot, now); });
  }
  auto* st = new RequestState();
  st->target_length = uri != nullptr ? std::strlen(uri) : 0;
  return st;
}

size_t Server::Impl::KeepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

void Server::Impl::OnConnection(void* cls, MHD_Connection* conn, void** socket_context,
                                MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    int fd = info->connect_fd;
    *socket_context = self->keeper->Update([fd](ConnectionSlots& s, SteadyTime) { return s.Attach(fd); });
  } else if (*socket_context != nullptr) {
    auto* slot = static_cast<ConnectionSlots::Conn*>(*socket_context);
    self->keeper->Update([slot](ConnectionSlots& s, SteadyTime) { s.Close(slot); });
    *socket_context = nullptr;
  }
}

void Server::Impl::OnCompleted(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  if (ConnectionSlots::Conn* slot = SlotOf(conn)) {
    self->keeper->Update([slot](ConnectionSlots& s, SteadyTime now) { s.Completed(slot, now); });
  }
  auto* st = static_cast<RequestState*>(*con_cls);
  if (st == nullptr) return;
  bool counted = st->headers_in;
  delete st;
  *con_cls = nullptr;
  if (!counted) return;
  std::lock_guard lock(self->mu);
  if (--self->in_flight == 0) self->idle.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Shutdown(Duration::zero());
  // Requests still running end now: their Contexts are cancelled, the
  // handler threads finish every queued request and resume its connection
  // (MHD must not be stopped with a connection suspended).
  impl_->base.Cancel();
  impl_->handlers.reset();
  impl_->keeper->Stop();
  // Reports the close of every connection still open to the keeper.
  MHD_stop_daemon(impl_->daemon);
  impl_->keeper.reset();
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Router router) {
  std::string addr = options.addr;
  auto fail = [&](const Error& cause) { return Wrapped("listen tcp " + addr, cause); };
  auto fd = OpenListener(addr);
  if (!fd) return fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->router = std::move(router);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  impl->bound_addr = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
  impl->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl->listen_fd = std::move(*fd);

  const ServerOptions& o = impl->options;
  unsigned capacity = std::max(1u, o.connection_limit);
  // Room for connections being closed after giving up their slot, and for
  // MHD's count, which drops a moment after it reports a close.
  size_t most_open = capacity + capacity / 4 + 16;
  auto mhd_limit = static_cast<unsigned>(2 * most_open);
  impl->keeper = std::make_unique<SlotKeeper>(
      ConnectionSlots::Limits{.capacity = capacity,
                              .header_timeout = o.header_timeout,
                              .min_body_rate = o.min_body_rate,
                              .request_timeout = o.request_timeout},
      most_open, impl->listen_fd.Get(), o.max_connections_per_address, o.on_connection_refused);
  impl->budget = std::make_unique<MemoryBudget>(
      MemoryBudget::Limits{.total = o.max_inflight_bytes, .per_address = o.max_inflight_bytes_per_address},
      o.on_inflight_bytes);
  impl->handlers = std::make_unique<HandlerPool>(o.handler_threads);
  RaiseOpenFileLimit(mhd_limit);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
                   MHD_USE_NO_LISTEN_SOCKET;
  auto timeout_s = static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(o.connection_timeout).count());
  Impl* raw = impl.get();
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, raw,         //
      MHD_OPTION_CONNECTION_TIMEOUT, timeout_s,                  //
      MHD_OPTION_CONNECTION_LIMIT, mhd_limit,                    //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, raw,      //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, raw,    //
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, raw,    //
      MHD_OPTION_UNESCAPE_CALLBACK, &Impl::KeepEscapes, raw,     //
      MHD_OPTION_END);
  if (impl->daemon == nullptr) return fail(Error("start HTTP server failed"));
  impl->keeper->Start(impl->daemon);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->bound_addr; }
uint64_t Server::InFlightBytes() const { return impl_->budget->InFlight(); }

bool Server::Shutdown(Duration grace) {
  Impl& s = *impl_;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    first = !s.quiesced;
    s.quiesced = true;
  }
  if (first) {
    s.shutting_down.store(true);
    s.keeper->StopAccepting();
    s.closing.Cancel();
  }
  std::unique_lock lock(s.mu);
  return s.idle.wait_for(lock, grace, [&] { return s.in_flight == 0; });
}

void Server::Serve(const Context& ctx, Duration grace) {
  pollfd fds[2] = {{ctx.EventFd(), POLLIN, 0}, {impl_->closing.EventFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents != 0) return;
  Shutdown(grace);
}

}  // namespace talvo::http
