/*
 * Runs a real Server on loopback and checks it from the outside. Routing, body limits and response
 * headers are checked through Client, while tests about framing, timing and connection limits
 * write raw bytes on plain sockets and watch for answers or a close. Handlers run on the server's
 * threads, so they hand results to the test through atomics and promises. Several tests depend on
 * order: a sleep or a flag makes sure the server has reached a given state before the next step,
 * and locals that a handler uses are declared before the server so that they outlive it.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "http/client.h"

namespace talvo::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An empty address becomes port 0 on loopback, so the kernel picks a free port and tests do not
// collide; Port gives the chosen one. A failed Listen marks the test as failed and gives null.
std::unique_ptr<Server> Start(Router router, ServerOptions options = {}) {
  if (options.addr.empty()) options.addr = "127.0.0.1:0";
  auto server = Server::Listen(std::move(options), std::move(router));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

std::unique_ptr<Client> NewClient() { return std::move(*Client::New({.timeout = 10s})); }

std::string URL(const Server& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

// Opens and drops one connection. A false result after a shutdown means that nothing listens on
// the port any more.
bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Puts the parts the router passes on into the body, so one comparison shows both the route taken
// and the wildcard's value.
ServerResponse Echo(const ServerRequest& r) {
  return ServerResponse{200, {}, r.method + " " + r.path + " [" + r.wildcard + "]"};
}

// HEAD is served by the GET handler with the body left off, which is why Allow names both. A
// wildcard takes exactly one non-empty segment: neither /webhook/ nor /webhook/ses/extra matches.
// A path known under another method gives 405, an unknown path 404.
TEST(ServerTest, RoutingTable) {
  Router router;
  router.Handle("GET", "/metrics", Echo);
  router.Handle("GET", "/healthz", Echo);
  router.Handle("POST", "/webhook/{provider}", Echo);
  auto server = Start(std::move(router));
  auto client = NewClient();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;  // "" = no Allow header
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "GET /metrics []", ""},
      {"HEAD", "/metrics", 200, "", ""},
      {"POST", "/webhook/mailgun", 200, "POST /webhook/mailgun [mailgun]", ""},
      {"POST", "/webhook/Some%20Name", 200, "POST /webhook/Some%20Name [Some%20Name]", ""},
      {"POST", "/webhook/", 404, "404 page not found\n", ""},
      {"POST", "/webhook", 404, "404 page not found\n", ""},
      {"POST", "/webhook/ses/extra", 404, "404 page not found\n", ""},
      {"GET", "/webhook/ses", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/metrics", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/metrics/", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = client->Do(Context::Background(), {.method = c.method, .url = URL(*server, c.path)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    // An absent header reads as the empty string here, so rows with an empty allow also prove that
    // no Allow value came.
    EXPECT_EQ(resp->Header("allow").value_or(""), c.allow);
    // Handlers here set no content type: the default applies to every body.
    if (c.method != "HEAD") {
      EXPECT_EQ(resp->Header("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status != 200) {
      EXPECT_EQ(resp->Header("x-content-type-options"), "nosniff");
    }
  }
}

// The replacement handlers supply status, headers and body, yet Allow is still filled in for the
// 405 although its handler sets no header.
TEST(ServerTest, CustomNotFoundAndMethodNotAllowed) {
  Router router;
  router.Handle("GET", "/readyz", Echo);
  router.SetNotFound([](const ServerRequest&) { return ServerResponse{404, {{"X-Why", "nf"}}, "none"}; });
  router.SetMethodNotAllowed([](const ServerRequest&) { return ServerResponse{405, {}, "no"}; });
  auto server = Start(std::move(router));
  auto client = NewClient();
  auto nf = client->Do(Context::Background(), {.url = URL(*server, "/x")});
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "none");
  EXPECT_EQ(nf->Header("x-why"), "nf");
  auto na = client->Do(Context::Background(), {.method = "POST", .url = URL(*server, "/readyz")});
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->body, "no");
  EXPECT_EQ(na->Header("allow"), "GET, HEAD");
}

TEST(ServerTest, HandlerSeesRequestAndSetsResponse) {
  std::promise<ServerRequest> seen;
  Router router;
  router.Handle("POST", "/webhook/{provider}", [&](const ServerRequest& r) {
    // The request is copied into a promise because it is checked after the handler has returned.
    // set_value throws when called twice, so this handler can serve one request.
    seen.set_value(r);
    return ServerResponse{202, {{"Content-Type", "application/json"}, {"X-Id", "7"}}, "{\"ok\":true}"};
  });
  auto server = Start(std::move(router));
  auto client = NewClient();
  auto resp = client->Do(Context::Background(), {.method = "POST",
                                                  .url = URL(*server, "/webhook/sendgrid?x=1"),
                                                  .headers = {{"X-Twilio-Email-Event-Webhook-Signature", "sig"}},
                                                  .body = "[1,2,3]"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_EQ(resp->Header("x-id"), "7");
  ServerRequest r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/webhook/sendgrid");
  EXPECT_EQ(r.wildcard, "sendgrid");
  EXPECT_EQ(r.body, "[1,2,3]");
  EXPECT_FALSE(r.body_truncated);
  EXPECT_EQ(r.Header("X-Twilio-Email-Event-Webhook-Signature"), "sig");
  EXPECT_EQ(r.Header("x-twilio-email-event-webhook-signature"), "sig");
  EXPECT_THAT(r.remote_addr, ::testing::StartsWith("127.0.0.1:"));
}

// The limit is inclusive: 100000 bytes pass whole in both modes. At 300001 bytes, truncation hands
// the handler 100000 of them with body_truncated set, while rejection answers 413 without calling
// it.
TEST(ServerTest, BodyLimit) {
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncate" : "reject");
    std::atomic<int> calls{0};
    Router router;
    router.Handle("POST", "/in", [&](const ServerRequest& r) {
      ++calls;
      return ServerResponse{200, {}, std::to_string(r.body.size()) + (r.body_truncated ? " cut" : "")};
    });
    auto server = Start(std::move(router), {.max_body_bytes = 100000, .truncate_body = truncate});
    auto client = NewClient();
    auto exact = client->Do(Context::Background(),
                            {.method = "POST", .url = URL(*server, "/in"), .body = std::string(100000, 'a')});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, "100000");
    auto over = client->Do(Context::Background(),
                           {.method = "POST", .url = URL(*server, "/in"), .body = std::string(300001, 'a')});
    ASSERT_TRUE(over) << over.error().Message();
    if (truncate) {
      EXPECT_EQ(over->status, 200);
      EXPECT_EQ(over->body, "100000 cut");
      EXPECT_EQ(calls.load(), 2);
    } else {
      EXPECT_EQ(over->status, 413);
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

TEST(ServerTest, AddressInUse) {
  auto first = Start(Router{});
  std::string addr = "127.0.0.1:" + std::to_string(first->Port());
  auto second = Server::Listen({.addr = addr}, Router{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAddrInUse));
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // Once the first is gone the address can be taken again.
  first.reset();
  auto third = Server::Listen({.addr = addr}, Router{});
  EXPECT_TRUE(third) << third.error().Message();
}

TEST(ServerTest, ListenAddressForms) {
  struct Case {
    std::string addr;
    std::string want_error;  // "" = listens
  };
  const Case cases[] = {
      {":0", ""},
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"9092", "listen tcp 9092: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto server = Server::Listen({.addr = c.addr}, Router{});
    if (c.want_error.empty()) {
      ASSERT_TRUE(server) << c.addr << ": " << server.error().Message();
      EXPECT_NE((*server)->Port(), 0);
      EXPECT_TRUE(CanConnect((*server)->Port())) << c.addr;
    } else {
      ASSERT_FALSE(server) << c.addr;
      EXPECT_EQ(server.error().Message(), c.want_error);
    }
  }
}

// The handler sleeps 300 ms and Shutdown starts about 100 ms in, so it has to wait for roughly the
// other 200 ms. It returns true because that fits in the 5 s allowed.
TEST(ServerTest, GracefulShutdownWaitsForRunningRequest) {
  Router router;
  router.Handle("GET", "/slow", [](const ServerRequest&) {
    std::this_thread::sleep_for(300ms);
    return ServerResponse{200, {}, "done"};
  });
  auto server = Start(std::move(router));
  auto client = NewClient();
  auto pending = std::async(std::launch::async, [&] {
    return client->Do(Context::Background(), {.url = URL(*server, "/slow")});
  });
  std::this_thread::sleep_for(100ms);  // the request is in its handler
  EXPECT_TRUE(server->Shutdown(5s));
  // The port is closed to new connections, while the server object still knows its number.
  EXPECT_FALSE(CanConnect(server->Port()));
  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "done");
}

// Two stages are told apart here. Shutdown with a deadline gives up waiting after 200 ms and
// leaves the handler alone; destroying the server ends the handler's context, which makes WaitFor
// return false long before its 60 s.
TEST(ServerTest, ShutdownDeadlineThenDestructionCutsBlockedHandler) {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  Router router;
  router.Handle("POST", "/webhook/{provider}", [&](const ServerRequest& r) {
    entered = true;
    // Blocks like a handler waiting on a full channel, until its context ends.
    if (!r.ctx.WaitFor(60s)) saw_cancel = true;
    return ServerResponse::Abort();
  });
  auto server = Start(std::move(router));
  auto client = NewClient();
  auto pending = std::async(std::launch::async, [&] {
    // URL reads *server on the other thread. That is over once `entered` is set, so the reset
    // below cannot race with it.
    return client->Do(Context::Background(), {.method = "POST", .url = URL(*server, "/webhook/ses")});
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(saw_cancel.load());  // the grace period does not cut it off
  server.reset();                   // this does
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(pending.get());  // the connection closed without an answer
}

// The client gives up after 100 ms and the server notices through the closed connection. WaitFor
// returning false then proves a cancel, as a full wait of 10 s would give true.
TEST(ServerTest, ClientDisconnectCancelsHandlerContext) {
  std::promise<bool> canceled;
  Router router;
  router.Handle("GET", "/wait", [&](const ServerRequest& r) {
    canceled.set_value(!r.ctx.WaitFor(10s));
    return ServerResponse{200, {}, "late"};
  });
  auto server = Start(std::move(router));
  auto client = NewClient();
  auto resp = client->Do(Context::Background().WithTimeout(100ms), {.url = URL(*server, "/wait")});
  ASSERT_FALSE(resp);
  auto result = canceled.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, ServeReturnsWhenContextEnds) {
  auto server = Start(Router{});
  Context ctx = Context::Background().WithCancel();
  // The lambda holds a copy of ctx, yet cancelling the copy ends the context Serve waits on:
  // copies share their state.
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  server->Serve(ctx, 1s);
  EXPECT_FALSE(CanConnect(server->Port()));
  // Serve after a Shutdown from elsewhere returns at once.
  server->Serve(Context::Background(), 1s);
}

// A connected socket to the server, left open by the caller.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ThreadCount() {
  int n = 0;
  // Linux lists each thread of the process as one entry in this directory.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// True when the peer closed `fd` (read gives 0 or an error) within `wait`.
bool ClosedByPeer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  // One read is made, so bytes still waiting count as open even when a close follows them. Callers
  // must have read any answer first.
  char buf[256];
  return read(fd, buf, sizeof buf) <= 0;
}

// A thousand clients that send part of a request, and then one byte more.
// Both ends of every connection live in this process.
constexpr int kSlowClients = 1000;

// Raises this process's limit of open files, or returns false when the hard limit is too low. Two
// ends for each of 1000 connections plus 200 spare make 2200.
bool RoomForSlowClients() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = 2 * kSlowClients + 200;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::max<rlim_t>(lim.rlim_cur, want);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Half the clients stop inside a header and half inside a body of which 2, later 3, of 100 bytes
// arrive. The extra byte goes out after every connection is open, so each request shows some
// progress without coming near its end.
std::vector<int> StartSlowClients(uint16_t port) {
  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    int fd = Connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    std::string partial = i % 2 == 0 ? "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "
                                     : "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab";
    EXPECT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    slow.push_back(fd);
  }
  for (int fd : slow) EXPECT_EQ(write(fd, "a", 1), 1);
  return slow;
}

TEST(ServerTest, SlowClientsDoNotStarveOthers) {
  if (!RoomForSlowClients()) GTEST_SKIP() << "too few files allowed";
  Router router;
  router.Handle("GET", "/healthz", [](const ServerRequest&) { return ServerResponse{200, {}, "ok\n"}; });
  // Taken before Start, so the difference below includes the threads that the server and the
  // client add.
  int threads_before = ThreadCount();
  // All from one address here: no limit per address. The slow requests stay
  // due long after the well-behaved ones, however loaded the machine is.
  auto server = Start(std::move(router), {.connection_timeout = 60s,
                                          .request_timeout = 60s,
                                          .header_timeout = 60s,
                                          .connection_limit = 1024,
                                          .max_connections_per_address = 0});
  std::vector<int> slow = StartSlowClients(server->Port());
  // A well-behaved client is answered while every slow request is pending,
  // and the server's threads do not grow with the connections.
  auto client = NewClient();
  for (int i = 0; i < 20; ++i) {
    auto resp = client->Do(Context::Background().WithTimeout(15s), {.url = URL(*server, "/healthz")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
  // 16 is far below the 1000 open connections, so a thread for each connection would fail here.
  EXPECT_LE(ThreadCount() - threads_before, 16);
  int still_open = 0;
  for (int fd : slow) {
    if (!ClosedByPeer(fd, 0ms)) ++still_open;
    close(fd);
  }
  EXPECT_EQ(still_open, kSlowClients);
}

TEST(ServerTest, SlowClientsAreCutOffOnceOverdue) {
  if (!RoomForSlowClients()) GTEST_SKIP() << "too few files allowed";
  Router router;
  router.Handle("GET", "/healthz", [](const ServerRequest&) { return ServerResponse{200, {}, "ok\n"}; });
  auto server =
      Start(std::move(router), {.request_timeout = 1500ms, .connection_limit = 1024, .max_connections_per_address = 0});
  std::vector<int> slow = StartSlowClients(server->Port());
  // The trickle does not keep them: every one is cut once its request is
  // overdue.
  int closed = 0;
  for (int fd : slow) {
    if (ClosedByPeer(fd, 5000ms)) ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, kSlowClients);
}

TEST(ServerTest, IdleKeepAliveConnectionCloses) {
  Router router;
  router.Handle("GET", "/x", [](const ServerRequest&) { return ServerResponse{200, {}, "x"}; });
  auto server = Start(std::move(router), {.request_timeout = 300ms});
  int fd = Connect(server->Port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);  // the answer; the connection stays open
  // ClosedByPeer looks at one read, so the answer had to be taken off the socket above. The close
  // then comes from the 300 ms timeout with no further request sent.
  EXPECT_TRUE(ClosedByPeer(fd, 3000ms));
  close(fd);
}

// The handler waits 800 ms, four times the request timeout. The answer still arrives because no
// deadline runs while a handler works.
TEST(ServerTest, BlockedHandlerIsNotCutOffByRequestTimeout) {
  Router router;
  router.Handle("POST", "/wait", [](const ServerRequest& r) {
    r.ctx.WaitFor(800ms);  // a handler waiting on back-pressure
    return ServerResponse{200, {}, "done"};
  });
  auto server = Start(std::move(router), {.request_timeout = 200ms});
  auto client = NewClient();
  auto resp = client->Do(Context::Background(), {.method = "POST", .url = URL(*server, "/wait"), .body = "x"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "done");
}

TEST(ServerTest, ConnectionsBeyondTheCapWaitWhileEverySlotIsBusy) {
  std::atomic<int> entered{0};
  Context release = Context::Background().WithCancel();
  Router router;
  router.Handle("GET", "/wait", [&](const ServerRequest& r) {
    ++entered;
    // The handler waits on `release`, which the test controls, so both slots stay busy for as long
    // as the test needs.
    release.WaitFor(10s);
    (void)r;
    return ServerResponse{200, {}, "w"};
  });
  router.Handle("GET", "/x", [](const ServerRequest&) { return ServerResponse{200, {}, "x"}; });
  auto server = Start(std::move(router), {.connection_limit = 2});
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect(server->Port()));
    std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(held.back(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  while (entered < 2) std::this_thread::sleep_for(5ms);
  // Both slots run handlers: the third connection waits in the listen queue.
  int extra = Connect(server->Port());
  ASSERT_GE(extra, 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Connect and write succeed although the server has not accepted this socket: the kernel holds
  // the bytes until then.
  ASSERT_EQ(write(extra, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  pollfd p{extra, POLLIN, 0};
  // Silence for 300 ms shows that the third request is not served while both handlers run.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  // Once the handlers answer, their connections are idle and give way.
  release.Cancel();
  // The held connections are kept alive and stay open on the client side, so a slot comes free
  // through the server giving one of them up.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[512];
  ssize_t n = read(extra, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), ::testing::StartsWith("HTTP/1.1 200"));
  close(extra);
  for (int fd : held) close(fd);
}

// What the server sent back on one raw connection, and whether it closed it.
struct RawReply {
  std::string text;
  bool closed = false;
};

// Writes `bytes` on a new connection and reads until the server closes it or
// sends nothing more for `quiet`.
RawReply Exchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds quiet = 500ms) {
  RawReply reply;
  int fd = Connect(port);
  if (fd < 0) return reply;
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return reply;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Counts matches that do not overlap. `what` must not be empty, since the search moves on by its
// length.
int CountOf(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(ServerTest, AmbiguousBodyFramingIsRefusedAndClosed) {
  std::atomic<int> hidden{0};
  Router router;
  router.Handle("POST", "/in", [](const ServerRequest& r) { return ServerResponse{200, {}, "got " + r.body}; });
  router.Handle("GET", "/hidden", [&](const ServerRequest&) {
    ++hidden;
    return ServerResponse{200, {}, "hidden"};
  });
  auto server = Start(std::move(router));
  // A whole second request, placed after a body. The zero chunk before it, a 0 and two line ends,
  // is both a complete chunked body and exactly 5 bytes, so by either reading of the framing this
  // would be the next request.
  const std::string smuggled = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want_status;  // the status line's start
    bool want_closed;
  };
  const Case cases[] = {
      {"two different lengths", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400", true},
      {"length list", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde", "HTTP/1.1 400", true},
      {"length then chunked",
       "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400", true},
      {"chunked then length",
       "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400", true},
      {"chunked not last", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      // Sound framings are still served and keep the connection open.
      {"same length twice", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200", false},
      {"chunked", "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = Exchange(server->Port(), c.request);
    EXPECT_THAT(reply.text, ::testing::StartsWith(c.want_status));
    // An answer to the trailing request would be a second status line, so the whole reply is
    // searched and not just its start.
    EXPECT_EQ(CountOf(reply.text, "HTTP/1.1 200"), c.want_status == "HTTP/1.1 200" ? 1 : 0) << reply.text;
    EXPECT_EQ(reply.closed, c.want_closed);
  }
  EXPECT_EQ(hidden.load(), 0);
}

// Escapes for a slash and for control bytes are refused in the path, raw control bytes too, while
// a query string may contain %2F.
TEST(ServerTest, RoutingUsesTheRawPath) {
  Router router;
  router.Handle("POST", "/webhook/{provider}", Echo);
  auto server = Start(std::move(router));
  struct Case {
    std::string target;
    std::string want_status;
    std::string want_body;  // "" = not checked
  };
  // The \x01 literal is split because a hex escape would otherwise take in the following e. The
  // NUL row gives its length, 12 + 1 + 7 = 20, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"/webhook/ses%00", "HTTP/1.1 400", ""},
      {"/webhook/ses%2Fmailgun", "HTTP/1.1 400", ""},
      {"/webhook%2fses", "HTTP/1.1 400", ""},
      {"/webhook/s%0Aes", "HTTP/1.1 400", ""},
      {"/webhook/s%1fes", "HTTP/1.1 400", ""},
      {"/webhook/ses%7F", "HTTP/1.1 400", ""},
      {"/webhook/s\x01" "es", "HTTP/1.1 400", ""},
      {std::string("/webhook/ses\0mailgun", 20), "HTTP/1.1 400", ""},
      // Other escapes are not decoded: they route as written.
      {"/webhook/Some%20Name", "HTTP/1.1 200", "POST /webhook/Some%20Name [Some%20Name]"},
      {"/webhook/%73es", "HTTP/1.1 200", "POST /webhook/%73es [%73es]"},
      {"/%77ebhook/ses", "HTTP/1.1 404", ""},
      {"/webhook/ses?x=%2F", "HTTP/1.1 200", "POST /webhook/ses [ses]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawReply reply = Exchange(server->Port(), "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(reply.text, ::testing::StartsWith(c.want_status));
    if (!c.want_body.empty()) {
      // The blank line is part of the match, so the body is compared whole and not by its ending.
      EXPECT_THAT(reply.text, ::testing::EndsWith("\r\n\r\n" + c.want_body));
    }
  }
}

// ASSERT_EQ needs a void function and returns from Send alone, so after a failure the calling test
// carries on.
void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True when `fd` has neither data nor an end to read right now.
bool Quiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A closed connection also makes the socket readable, so silence here means that it is still
  // open.
  return poll(&p, 1, 0) == 0;
}

// Reads one answer (headers and a short body) from `fd`.
std::string ReadAnswer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "";
  char buf[4096];
  // A single read is made, so callers must expect short answers. Up to 5 s without data gives an
  // empty string.
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(ServerTest, AtTheCapIdleConnectionsGiveWayFirstThenTheLongestArrivingRequest) {
  Router router;
  router.Handle("GET", "/x", [](const ServerRequest&) { return ServerResponse{200, {}, "x"}; });
  // With 3 slots, the first three connections fill the server and a further client needs one of
  // them. Header and request times of 30 s and 60 s are far longer than the test, so a connection
  // that closes was evicted and not overdue.
  auto server = Start(std::move(router), {.request_timeout = 60s, .header_timeout = 30s, .connection_limit = 3});
  const std::string partial = "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  // Connection: close frees the slot after the answer, which lets arriving3 take it without
  // pushing anyone out.
  const std::string full = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto open = [&](bool request_started) {
    int fd = Connect(server->Port());
    if (request_started) Send(fd, partial);
    // Without the pause the server could see connections in another order, and the order decides
    // who gives way.
    std::this_thread::sleep_for(100ms);  // the server has seen it
    return fd;
  };
  // Oldest first: a request arriving, an idle connection, another request.
  int arriving1 = open(true);
  int idle = open(false);
  int arriving2 = open(true);
  // A new client is served at once; the idle connection made room.
  int client = Connect(server->Port());
  Send(client, full);
  EXPECT_THAT(ReadAnswer(client), ::testing::StartsWith("HTTP/1.1 200"));
  close(client);
  EXPECT_TRUE(ClosedByPeer(idle, 2000ms));
  EXPECT_TRUE(Quiet(arriving1));
  EXPECT_TRUE(Quiet(arriving2));
  std::this_thread::sleep_for(200ms);  // the client's slot is free again
  int arriving3 = open(true);
  // No idle connection left: the request arriving longest is cut off.
  client = Connect(server->Port());
  Send(client, full);
  EXPECT_THAT(ReadAnswer(client), ::testing::StartsWith("HTTP/1.1 200"));
  close(client);
  EXPECT_TRUE(ClosedByPeer(arriving1, 2000ms));
  EXPECT_TRUE(Quiet(arriving2));
  EXPECT_TRUE(Quiet(arriving3));
  for (int fd : {arriving1, idle, arriving2, arriving3}) close(fd);
}

TEST(ServerTest, HeadersAreDueSoonAfterTheRequestStarts) {
  Router router;
  router.Handle("GET", "/x", [](const ServerRequest&) { return ServerResponse{200, {}, "x"}; });
  // The two limits are ten times apart, so one second of watching tells them apart: a connection
  // held to the 300 ms is closed by then, one held to the 3 s is not.
  auto server = Start(std::move(router), {.request_timeout = 3s, .header_timeout = 300ms});
  const std::string full = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    bool kept_alive;    // an answered request first
    std::string sent;   // then these bytes
    bool want_closed;   // within a second
  };
  // The idle kept-alive row is the odd one out: after an answer the longer limit applies until a
  // new request line arrives.
  const Case cases[] = {
      {"fresh, nothing sent", false, "", true},
      {"fresh, headers trickling", false, "GET /x HTTP/1.1\r\nHost: x\r\n", true},
      {"fresh, request line trickling", false, "GET /x HT", true},
      {"kept alive, idle", true, "", false},
      {"kept alive, headers trickling", true, "GET /x HTTP/1.1\r\nHost: x\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server->Port());
    if (c.kept_alive) {
      Send(fd, full);
      EXPECT_THAT(ReadAnswer(fd), ::testing::StartsWith("HTTP/1.1 200"));
    }
    if (!c.sent.empty()) Send(fd, c.sent);
    EXPECT_EQ(ClosedByPeer(fd, 1000ms), c.want_closed);
    close(fd);
  }
}

TEST(ServerTest, BodyMustKeepAMinimumRate) {
  std::atomic<int> calls{0};
  Router router;
  router.Handle("POST", "/in", [&](const ServerRequest& r) {
    ++calls;
    return ServerResponse{200, {}, std::to_string(r.body.size())};
  });
  // The first 300 ms are free and each 1000 bytes then earn a second. One byte every 100 ms earns
  // 1 ms a time and falls due soon after 300 ms; 300 bytes earn 300 ms a time and stay ahead.
  auto server = Start(std::move(router), {.request_timeout = 10s, .header_timeout = 300ms, .min_body_rate = 1000});
  struct Case {
    std::string name;
    size_t piece;  // bytes sent every 100 ms
    bool want_answer;
  };
  const Case cases[] = {
      {"trickling", 1, false},
      {"steady above the rate", 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    constexpr size_t kLength = 3000;
    int fd = Connect(server->Port());
    Send(fd, "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n");
    size_t sent = 0;
    bool cut = false;
    // At 300 bytes a piece, 3000 take ten rounds with nine pauses, about 900 ms and so past the
    // first 300 ms. The limit of 15 rounds ends the slow case after 15 bytes.
    for (int i = 0; i < 15 && sent < kLength && !cut; ++i) {
      size_t n = std::min(c.piece, kLength - sent);
      cut = send(fd, std::string(n, 'a').data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n);
      sent += n;
      if (sent < kLength) std::this_thread::sleep_for(100ms);
    }
    if (c.want_answer) {
      ASSERT_EQ(sent, kLength);
      EXPECT_THAT(ReadAnswer(fd), ::testing::EndsWith("\r\n\r\n3000"));
      EXPECT_EQ(calls.load(), 1);
    } else {
      // send can still succeed just after the server has closed, so the slow case accepts either a
      // failed send or a close seen later.
      EXPECT_TRUE(cut || ClosedByPeer(fd, 1000ms));
      // The handler waits for the whole body, so a body cut short does not reach it.
      EXPECT_EQ(calls.load(), 0);
    }
    close(fd);
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Router router;
  router.Handle("GET", "/a", [](const ServerRequest&) { return ServerResponse{200, {}, "first"}; });
  router.Handle("POST", "/b", [](const ServerRequest& r) { return ServerResponse{200, {}, "second " + r.body}; });
  router.Handle("GET", "/c", [](const ServerRequest&) { return ServerResponse{200, {}, "third"}; });
  auto server = Start(std::move(router));
  // The four requests go out in one send, so the server has to find where each body ends, by
  // length or by chunks, to see the next request.
  RawReply reply = Exchange(server->Port(),
                            "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                            "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                            "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
                            "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = reply.text.find("\r\n\r\nfirst");
  size_t second = reply.text.find("\r\n\r\nsecond body");
  size_t chunked = reply.text.find("\r\n\r\nsecond ok");
  size_t third = reply.text.find("\r\n\r\nthird");
  // npos is the largest size_t, so with `third` known to be found, the three comparisons below
  // also prove that the others were found.
  ASSERT_NE(third, std::string::npos) << reply.text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, chunked);
  EXPECT_LT(chunked, third);
  EXPECT_TRUE(reply.closed);
}
}  // namespace
}  // namespace talvo::http
