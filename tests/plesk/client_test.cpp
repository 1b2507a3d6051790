/*
 * Tests the Plesk client over real HTTP on the loopback address, and the domain-list decoder on
 * bare strings. A test starts a FakePanel with one fixed answer, points a Client at its URL, and
 * checks the decoded list, the error text or the requests that the panel recorded. The handler and
 * the test share that record, so both reach it through the same mutex.
 */
#include "plesk/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace talvo::plesk {
namespace {

// A loopback panel that answers every request with a fixed status and body
// and records what it was sent.
class FakePanel {
 public:
  FakePanel(int status, std::string body) {
    http::Router router;
    // The handler keeps a pointer to this object, so the panel must not move while the server
    // exists. Status and body are copied, as the constructor's parameters do not last that long.
    auto handler = [this, status, body](const http::ServerRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      return http::ServerResponse{.status = status,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = body};
    };
    router.Handle("GET", "/api/v2/domains", handler);
    router.Handle("POST", "/api/v2/cli/mail/call", handler);
    // Port 0 lets the system pick a free port, which URL reads back from the server.
    auto server = http::Server::Listen({.addr = "127.0.0.1:0"}, std::move(router));
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  // Returns a copy, so the caller can read it after the lock has been released.
  std::vector<http::ServerRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<http::ServerRequest> requests_;
  // Declared last and so destroyed first: the handler uses mu_ and requests_, which must outlive
  // the server.
  std::unique_ptr<http::Server> server_;
};

TEST(PleskClientTest, ListDomainsSendsTheKeyAndDecodesTheList) {
  // The extra hosting_type member appears in one entry only and must not disturb the decoding of
  // either.
  FakePanel panel(200, R"([{"id":1,"name":"example.com","hosting_type":"virtual"},{"id":7,"name":"example.org"}])");
  auto client = Client::New(panel.URL(), "s3cret-key");
  ASSERT_TRUE(client.has_value());
  auto domains = (*client)->ListDomains(Context::Background());
  ASSERT_TRUE(domains.has_value()) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].ID, 1);
  EXPECT_EQ((*domains)[0].Name, "example.com");
  EXPECT_EQ((*domains)[1].ID, 7);
  EXPECT_EQ((*domains)[1].Name, "example.org");

  auto requests = panel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v2/domains");
  EXPECT_EQ(requests[0].Header("key"), "s3cret-key");
  // The content type is expected even on this GET, whose body is empty.
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, "");
}

TEST(PleskClientTest, DoRequestSendsBodyAndReturnsTheAnswer) {
  // A 201 shows that success is not limited to status 200.
  FakePanel panel(201, R"({"code":0})");
  auto client = Client::New(panel.URL(), "k");
  ASSERT_TRUE(client.has_value());
  auto body = (*client)->doRequest(Context::Background(), "POST", "/api/v2/cli/mail/call",
                                   std::string(R"({"params":["--info"]})"));
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, R"({"code":0})");
  auto requests = panel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"params":["--info"]})");
}

TEST(PleskClientTest, Errors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // exact message, or prefix when it ends with "*"
  };
  // The first two fail on their status and quote the body. The others arrive with 200: wrong
  // shapes fail in decoding, and 1048576 open brackets are stopped at the depth limit of 64. The
  // last body is one byte over kMaxAnswerBytes and is reported as a request error, not a decoding
  // one.
  const std::vector<Case> cases = {
      {"unauthorized", 401, "B", "plesk: HTTP 401: B"},
      {"server error", 500, R"({"error":"x"})", R"(plesk: HTTP 500: {"error":"x"})"},
      {"not json", 200, "<html>", "plesk: unmarshal domains: *"},
      {"object instead of array", 200, R"({"id":1})", "plesk: unmarshal domains: *"},
      {"id as text", 200, R"([{"id":"1","name":"x"}])", "plesk: unmarshal domains: *"},
      {"fractional id", 200, R"([{"id":1.5,"name":"x"}])", "plesk: unmarshal domains: *"},
      {"nesting bomb", 200, std::string(1 << 20, '['), "plesk: unmarshal domains: nesting deeper than 64 levels"},
      {"answer over the limit", 200, std::string(Client::kMaxAnswerBytes + 1, ' '), "plesk: request: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePanel panel(c.status, c.body);
    auto client = Client::New(panel.URL(), "s3cret-key");
    ASSERT_TRUE(client.has_value());
    auto domains = (*client)->ListDomains(Context::Background());
    ASSERT_FALSE(domains.has_value());
    const std::string& msg = domains.error().Message();
    if (c.want.ends_with('*')) {
      // Drops the final "*" and compares the rest as a prefix, since the remainder of these
      // messages is not fixed here.
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    // The key was sent with the request, but no error text may repeat it.
    EXPECT_EQ(msg.find("s3cret-key"), std::string::npos);
  }
}

TEST(PleskClientTest, TransportAndRequestErrors) {
  // Nothing listens on port 1 of the loopback address.
  auto refused = Client::New("http://127.0.0.1:1", "k");
  ASSERT_TRUE(refused.has_value());
  auto r = (*refused)->ListDomains(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("plesk: request: ")) << r.error().Message();

  auto bad = Client::New("http://127.0.0.1:1/a\nb", "k");
  // New accepts the address with a newline in it. The fault shows up only when a request is built,
  // hence "create request" and not "request" in the message.
  ASSERT_TRUE(bad.has_value());
  r = (*bad)->ListDomains(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("plesk: create request: ")) << r.error().Message();

  Context cancelled = Context::Background().WithCancel();
  // Cancelled before the call, while the panel stands ready with a valid empty list, so the error
  // can only come from the context.
  cancelled.Cancel();
  FakePanel panel(200, "[]");
  auto client = Client::New(panel.URL(), "k");
  r = (*client)->ListDomains(cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().Message();
}

TEST(DecodeDomainsTest, Shapes) {
  struct Case {
    std::string body;
    bool ok;
    size_t count;
  };
  // Null and missing values are tolerated, wrong types are not. A null body gives 0 domains, but a
  // null element still counts, so [{"name":"a"},null] gives 2. An id of -2 is accepted, while
  // 18446744073709551615 is above the signed 64-bit range and is refused. Empty text is not JSON
  // and fails too.
  const std::vector<Case> cases = {
      {"[]", true, 0},
      {"null", true, 0},
      {R"([{"id":3}])", true, 1},
      {R"([{"name":"a"},null])", true, 2},
      {R"([{"id":null,"name":null}])", true, 1},
      {R"([{"id":-2,"name":"a"}])", true, 1},
      {R"([1])", false, 0},
      {R"([{"name":5}])", false, 0},
      {R"([{"id":18446744073709551615}])", false, 0},
      {"", false, 0},
      {"[", false, 0},
  };
  for (const Case& c : cases) {
    auto got = DecodeDomains(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got) {
      EXPECT_EQ(got->size(), c.count) << c.body;
    }
  }
}

}  // namespace
}  // namespace talvo::plesk
