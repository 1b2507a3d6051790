#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/client.h"

namespace talvo::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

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

ServerResponse Echo(const ServerRequest& r) {
  return ServerResponse{200, {}, r.method + " " + r.path + " [" + r.wildcard + "]"};
}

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
      {"POST", "/webhook/Some%20Name", 200, "POST /webhook/Some Name [Some Name]", ""},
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
  EXPECT_FALSE(CanConnect(server->Port()));
  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "done");
}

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
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  server->Serve(ctx, 1s);
  EXPECT_FALSE(CanConnect(server->Port()));
  // Serve after a Shutdown from elsewhere returns at once.
  server->Serve(Context::Background(), 1s);
}

}  // namespace
}  // namespace talvo::http
