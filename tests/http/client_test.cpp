/*
 * Drives the HTTP client against local servers that return canned responses and record what they
 * received, so both ends of an exchange can be compared. A typical test starts a server, makes a
 * client with the options under test, sends a request through Do and checks the response or error
 * against the server's record. A Trace passed to Do adds facts about the connection, such as reuse
 * and TLS state. The TLS tests share certificates made once for their suite. The last tests cover
 * TLS version names and URL escaping and need no server.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"
#include "test_server.h"

namespace talvo::http {
namespace {

using ::talvo::testing::CannedResponse;
using ::talvo::testing::MakeCertificate;
using ::talvo::testing::SeenRequest;
using ::talvo::testing::TempDir;
using ::talvo::testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// For tests that expect construction to succeed; a test of a failing construction calls
// Client::New itself. The check is an EXPECT because gtest's ASSERT macros work only in functions
// that return void. error() is read only when the check fails, since gtest evaluates the streamed
// text only then.
std::unique_ptr<Client> NewClient(ClientOptions options = {}) {
  auto client = Client::New(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return std::move(*client);
}

// Leaves the status at CannedResponse's default, which RedirectRules sees as 200.
CannedResponse Ok(std::string body = "ok") { return CannedResponse{.body = std::move(body)}; }

// Certificates shared by the TLS tests: one for localhost/127.0.0.1, one
// valid but for another name.
class TLSClientTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the tests must treat the files as
  // read-only: a change would reach the tests that run after it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    MakeCertificate(dir_->File("cert.pem"), dir_->File("key.pem"), "localhost", "DNS:localhost,IP:127.0.0.1");
    MakeCertificate(dir_->File("other.pem"), dir_->File("other-key.pem"), "other.example", "DNS:other.example");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string File(const std::string& name) { return dir_->File(name); }
  // Static because gtest makes a new fixture object for each test, while the directory has to last
  // for the whole suite.
  static TempDir* dir_;
};
TempDir* TLSClientTest::dir_ = nullptr;

TEST(ClientTest, SendsMethodHeadersAndBodyAndReturnsResponse) {
  TestServer server([](const SeenRequest&) {
    // The spaces around "yes" are deliberate: the client is expected to trim them from the value.
    return CannedResponse{.status = 201, .headers = {{"X-Reply", "  yes  "}, {"Retry-After", "3"}}, .body = "{}"};
  });
  auto client = NewClient();
  Request req{.method = "POST",
              .url = server.URL("/ingest?a=1"),
              .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer id:tok"}},
              .body = R"({"x":1})"};
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{}");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_EQ(resp->Header("RETRY-AFTER"), "3");
  EXPECT_EQ(resp->Header("absent"), std::nullopt);
  // Names are stored in lower case, and lookups through Header ignore case, as the two calls above
  // show.
  ASSERT_EQ(resp->headers.front().first, "x-reply");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/ingest?a=1");
  EXPECT_EQ(seen[0].body, R"({"x":1})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer id:tok");
  // Nothing but the caller's headers and the framing ones.
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_THAT((std::vector<std::string>{"Host", "Content-Type", "Authorization", "Content-Length"}),
                ::testing::Contains(name))
        << name << ": " << value;
  }
}

TEST(ClientTest, MethodsAndBodies) {
  // A HEAD response has no body in HTTP, so the text "ignored" must not reach the caller.
  TestServer server([](const SeenRequest& r) { return Ok(r.method == "HEAD" ? "ignored" : "body"); });
  auto client = NewClient();
  struct Case {
    std::string method;
    std::string body;
    // "<absent>" is what SeenRequest::Header gives for a header that was not sent. An empty POST
    // must announce a length of 0, while GET, DELETE and HEAD without a body announce none.
    std::string want_content_length;  // as the server saw it
    std::string want_response_body;
  };
  // 2 << 20 is 2,097,152 bytes.
  const std::string big(2 << 20, 'b');  // beyond curl's "Expect: 100-continue" threshold
  const Case cases[] = {
      {"GET", "", "<absent>", "body"},
      {"POST", "", "0", "body"},
      {"POST", big, std::to_string(big.size()), "body"},
      {"PUT", "p", "1", "body"},
      {"DELETE", "", "<absent>", "body"},
      {"HEAD", "", "<absent>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    auto resp = client->Do(Context::Background(), {.method = c.method, .url = server.URL("/m"), .body = c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want_response_body);
    // Requests go out one at a time, so the last one recorded belongs to this row.
    SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("Content-Length"), c.want_content_length);
    // With "Expect: 100-continue" the client would hold the body back until the server answers or
    // a wait runs out.
    EXPECT_FALSE(seen.HasHeader("Expect"));
    // libcurl labels POST data as a URL-encoded form unless told otherwise; the client must not
    // claim a type the caller did not give.
    EXPECT_FALSE(seen.HasHeader("Content-Type"));
  }
}

TEST(ClientTest, RejectsBadRequestsBeforeSending) {
  TestServer server([](const SeenRequest&) { return Ok(); });
  auto client = NewClient();
  struct Case {
    Request req;
    std::string want;
  };
  // A line break in a method or header value would begin a new line in the request head, so such
  // requests are refused and not sent. A URL without a scheme is reported with an empty scheme
  // name.
  const Case cases[] = {
      {{.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
      {{.url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
      {{.url = "127.0.0.1/x"}, "unsupported protocol scheme \"\""},
      {{.method = "GET\r\nX", .url = server.URL("/")}, "invalid method"},
      {{.url = server.URL("/"), .headers = {{"X-A", "v\r\nInjected: 1"}}}, "invalid header field value for \"X-A\""},
      {{.url = server.URL("/"), .headers = {{"Bad Name", "v"}}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    auto resp = client->Do(Context::Background(), c.req);
    ASSERT_FALSE(resp) << c.req.url;
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.want));
  }
  // Not even a connection was opened, although the last three rows name this server's real URL.
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientTest, ConnectionRefused) {
  TestServer server([](const SeenRequest&) { return Ok(); });
  std::string url = server.URL("/x");
  auto client = NewClient();
  {
    // A port that was just free: bind then close a socket through the server's lifetime trick.
    TestServer gone([](const SeenRequest&) { return Ok(); });
    // The string outlives the server: `gone` is destroyed at the closing brace, and the request
    // below goes to the port it used to listen on.
    url = gone.URL("/x");
  }
  auto resp = client->Do(Context::Background(), {.method = "POST", .url = url});
  ASSERT_FALSE(resp);
  // Errors start with the method and the quoted URL, then name the stage that failed.
  EXPECT_EQ(resp.error().Message(), "POST \"" + url + "\": connect: connection refused");
}

TEST(ClientTest, BodyCap) {
  // With a Content-Length the size is announced before the body; without one the client can only
  // notice the excess while counting the bytes that arrive. Both ways must end in the same error.
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "delimited by close");
    TestServer server([&](const SeenRequest& r) {
      // The limit is inclusive: 1024 bytes pass and 1025 fail.
      return CannedResponse{.body = std::string(r.target == "/big" ? 1025 : 1024, 'x'),
                            .content_length = content_length};
    });
    auto client = NewClient({.max_body_bytes = 1024});
    auto fits = client->Do(Context::Background(), {.url = server.URL("/fits")});
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_EQ(fits->body.size(), 1024u);
    auto big = client->Do(Context::Background(), {.url = server.URL("/big")});
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().Is(kErrBodyTooLarge)) << big.error().Message();
    EXPECT_THAT(big.error().Message(), HasSubstr("response body too large (limit 1024 bytes)"));
  }
}

TEST(ClientTest, WholeRequestTimeLimit) {
  TestServer server([](const SeenRequest&) { return CannedResponse{.body = "late", .delay = 10s}; });
  auto client = NewClient({.timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(Context::Background(), {.url = server.URL("/slow")});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kErrTimeout)) << resp.error().Message();
  // The client's own limit and a context deadline are separate errors, so callers can tell which
  // of the two ran out.
  EXPECT_FALSE(resp.error().Is(kErrDeadlineExceeded));
  EXPECT_THAT(resp.error().Message(), HasSubstr("client timeout exceeded (200ms)"));
  // Well below the server's 10 s delay, yet loose enough for a slow machine: the call must end
  // because of the limit and not because the answer came.
  EXPECT_LT(took, 3s);
}

TEST(ClientTest, ContextEndingMidRequestReturnsAtOnce) {
  TestServer server([](const SeenRequest&) { return CannedResponse{.body = "late", .delay = 10s}; });
  auto client = NewClient();
  struct Case {
    std::string name;
    // Takes the thread from the caller so that it can outlive this function; the loop's jthread
    // joins it at the end of each iteration.
    std::function<Context(std::jthread&)> make;
    const Error* want;
  };
  const Case cases[] = {
      {"cancel",
       [](std::jthread& canceller) {
         Context ctx = Context::Background().WithCancel();
         // Captures the context by value. Copies share their state, so cancelling this one also
         // ends the one handed to Do.
         canceller = std::jthread([ctx] {
           std::this_thread::sleep_for(100ms);
           ctx.Cancel();
         });
         return ctx;
       },
       &kErrCanceled},
      {"deadline", [](std::jthread&) { return Context::Background().WithTimeout(100ms); }, &kErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread canceller;
    Context ctx = c.make(canceller);
    auto start = std::chrono::steady_clock::now();
    auto resp = client->Do(ctx, {.url = server.URL("/slow")});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(*c.want)) << resp.error().Message();
    EXPECT_LT(took, 2s);
  }
  // A context that is already done sends nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  size_t before = server.requests().size();
  auto resp = client->Do(done, {.url = server.URL("/x")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kErrCanceled));
  EXPECT_EQ(server.requests().size(), before);
  // The client stays usable after cancelled transfers.
  TestServer fast([](const SeenRequest&) { return Ok(); });
  // Uses a second server because the first one would delay its answer by 10 s.
  EXPECT_TRUE(client->Do(Context::Background(), {.url = fast.URL("/")}));
}

TEST(ClientTest, ReusesConnections) {
  TestServer server([](const SeenRequest&) { return Ok(); });
  auto client = NewClient();
  Trace first, second;
  ASSERT_TRUE(client->Do(Context::Background(), {.url = server.URL("/1")}, &first));
  ASSERT_TRUE(client->Do(Context::Background(), {.method = "POST", .url = server.URL("/2"), .body = "b"}, &second));
  // Both requests went over one connection although method, path and body differ; the traces must
  // agree with what the server counted.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(first.reused_connection);
  EXPECT_TRUE(second.reused_connection);
  EXPECT_FALSE(second.tls);
  EXPECT_GT(second.time_to_headers, Duration::zero());
}

TEST(ClientTest, IgnoresProxyEnvironment) {
  TestServer server([](const SeenRequest&) { return Ok("direct"); });
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  // An inherited no_proxy that covers the local host would make even a client that obeys proxies
  // connect directly, and the test would pass for the wrong reason.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = NewClient();
  auto resp = client->Do(Context::Background(), {.url = server.URL("/")});
  // Must come before the ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests in the process.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "direct");
}

TEST(ClientTest, ConcurrentCallers) {
  TestServer server([](const SeenRequest& r) { return Ok(r.target); });
  // Fewer idle connections than the six calling threads.
  auto client = NewClient({.max_idle = 4});
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client->Do(Context::Background(), {.url = server.URL(path)});
        // The server echoes the path, so a response that reached the wrong caller is not counted.
        if (resp && resp->body == path) ++good;
      }
    });
  }
  // Destroying a jthread joins it, so all 6 * 5 = 30 requests are finished before the count is
  // read.
  threads.clear();
  EXPECT_EQ(good.load(), 30);
}

TEST_F(TLSClientTest, TraceReportsHandshake) {
  TestServer server([](const SeenRequest&) { return Ok("secure"); }, File("cert.pem"), File("key.pem"));
  // The server's certificate is itself given as the extra CA, which is enough for verification to
  // succeed.
  auto client = NewClient({.extra_ca_file = File("cert.pem")});
  Trace trace;
  auto resp = client->Do(Context::Background(), {.url = server.URL("/")}, &trace);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "secure");
  EXPECT_TRUE(trace.tls);
  EXPECT_EQ(trace.tls_version, 0x0304);
  EXPECT_EQ(TLSVersionName(trace.tls_version), "TLS 1.3");
  ASSERT_EQ(trace.peer_certificates.size(), 1u);
  const PeerCertificate& leaf = trace.peer_certificates[0];
  EXPECT_EQ(leaf.subject, "CN=localhost");
  // Made valid for one day from now.
  auto until = leaf.not_after.instant - NowUTC().instant;
  // The certificate was made during suite setup, so slightly less than a day is left: made 2 s
  // ago, it has 23:59:58 to go. The extra minute in the upper bound is slack.
  EXPECT_GT(until, 23h);
  EXPECT_LE(until, 24h + 1min);
  EXPECT_LT(leaf.not_before, leaf.not_after);

  // A second request on the kept connection still reports the TLS state.
  Trace again;
  ASSERT_TRUE(client->Do(Context::Background(), {.url = server.URL("/")}, &again));
  // No new handshake takes place on a reused connection, so the version and certificates have to
  // come from what was learned on the first one.
  EXPECT_TRUE(again.reused_connection);
  EXPECT_EQ(again.tls_version, 0x0304);
  ASSERT_FALSE(again.peer_certificates.empty());
  EXPECT_EQ(again.peer_certificates[0].not_after, leaf.not_after);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(TLSClientTest, VerificationFailures) {
  struct Case {
    std::string name;
    std::string server_cert, server_key, extra_ca;
  };
  // Each row breaks one condition only. The first certificate fits the server's name but has no
  // trusted issuer; the second is trusted through extra_ca but names another host.
  const Case cases[] = {
      {"unknown issuer", "cert.pem", "key.pem", ""},
      {"name mismatch", "other.pem", "other-key.pem", "other.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int answered = 0;
    TestServer server([&](const SeenRequest&) {
      ++answered;
      return Ok();
    }, File(c.server_cert), File(c.server_key));
    auto client = NewClient({.extra_ca_file = c.extra_ca.empty() ? "" : File(c.extra_ca)});
    auto resp = client->Do(Context::Background(), {.url = server.URL("/")});
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr(": tls: "));
    // Verification has to fail before the request is sent, so the handler never runs.
    EXPECT_EQ(answered, 0);
  }
}

TEST_F(TLSClientTest, BadExtraCAFile) {
  TempDir dir;
  talvo::testing::WriteTestFile(dir.File("empty.pem"), "not a certificate\n");
  // One path does not exist and the other holds no certificate; both must fail when the client is
  // made, not at its first request.
  for (const std::string& path : {dir.File("missing.pem"), dir.File("empty.pem")}) {
    auto client = Client::New({.extra_ca_file = path});
    ASSERT_FALSE(client) << path;
    EXPECT_THAT(client.error().Message(), HasSubstr("load extra CA file: "));
  }
}

// Redirects, when followed: 307/308 keep the method and body, 301/302/303
// turn a POST into a GET; the Authorization header goes only to the origin of
// the request's URL (another port is another origin); too many fail.
TEST(ClientTest, RedirectRules) {
  TestServer other([](const SeenRequest&) { return Ok("other"); });
  struct Case {
    int status;
    bool same_origin;
    const char* want_method;
    bool want_body;
  } cases[] = {
      {307, true, "POST", true}, {308, false, "POST", true}, {301, true, "GET", false},
      {302, false, "GET", false}, {303, true, "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The handler needs the server's own URL, which exists only once the server does. It captures
    // this pointer by reference, and the pointer is set before the first request.
    TestServer* self = nullptr;
    TestServer server([&](const SeenRequest& r) {
      if (r.target == "/final") return Ok("final");
      // The servers listen on different ports, which is enough to make `other` another origin.
      std::string to = c.same_origin ? self->URL("/final") : other.URL("/final");
      return CannedResponse{.status = c.status, .headers = {{"Location", to}}};
    });
    self = &server;
    auto client = NewClient({.max_redirects = 10});
    Request req{.method = "POST",
                .url = server.URL("/start"),
                .headers = {{"Authorization", "Bearer id:tok"}},
                .body = R"({"x":1})"};
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    // The final request is recorded by whichever server the Location header named.
    auto seen = c.same_origin ? server.requests() : other.requests();
    ASSERT_FALSE(seen.empty());
    const SeenRequest& last = seen.back();
    EXPECT_EQ(last.target, "/final");
    EXPECT_EQ(last.method, c.want_method);
    EXPECT_EQ(last.body, c.want_body ? R"({"x":1})" : "");
    EXPECT_EQ(last.Header("Authorization"), c.same_origin ? "Bearer id:tok" : "<absent>");
  }

  TestServer loop([](const SeenRequest& r) {
    // Location grows by one letter each time, /a, /ax, /axx and so on, so no URL repeats and only
    // the redirect limit can end the chain.
    return CannedResponse{.status = 302, .headers = {{"Location", r.target + "x"}}};
  });
  auto client = NewClient({.max_redirects = 10});
  auto resp = client->Do(Context::Background(), {.url = loop.URL("/a")});
  ASSERT_FALSE(resp);
  // The first request plus ten followed redirects make 11; the redirect in the eleventh answer is
  // the one that fails the call.
  EXPECT_EQ(loop.requests().size(), 11u);
}

// From an https URL a redirect to plain http is not followed: nothing is
// sent in the clear.
TEST_F(TLSClientTest, RedirectNeverLeavesTLS) {
  TestServer plain([](const SeenRequest&) { return Ok("plain"); });
  TestServer* self = nullptr;
  TestServer secure(
      [&](const SeenRequest& r) {
        if (r.target == "/secure") return Ok("secure");
        std::string to = r.target == "/to-https" ? self->URL("/secure") : plain.URL("/x");
        return CannedResponse{.status = 307, .headers = {{"Location", to}}};
      },
      File("cert.pem"), File("key.pem"));
  self = &secure;
  auto client = NewClient({.max_redirects = 10, .extra_ca_file = File("cert.pem")});
  // Shows that this client does follow a redirect from https to https, so the failure below comes
  // from the change of scheme.
  auto ok = client->Do(Context::Background(), {.url = secure.URL("/to-https")});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "secure");
  // A 307 keeps method and body, so following it would send "secret" unencrypted.
  auto down = client->Do(Context::Background(),
                         {.method = "POST", .url = secure.URL("/to-http"), .body = "secret"});
  EXPECT_FALSE(down);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(TLSVersionNameTest, Names) {
  EXPECT_EQ(TLSVersionName(0x0301), "TLS 1.0");
  EXPECT_EQ(TLSVersionName(0x0302), "TLS 1.1");
  EXPECT_EQ(TLSVersionName(0x0303), "TLS 1.2");
  EXPECT_EQ(TLSVersionName(0x0304), "TLS 1.3");
  // Unknown numbers keep their value in the text as four hex digits.
  EXPECT_EQ(TLSVersionName(0x0a0b), "unknown (0x0a0b)");
}

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  // The forms differ in two ways: a space is "+" in a query but "%20" in a path, and "$&+:=@" stay
  // as they are in a path only. Escapes work on bytes, so "é" becomes the two UTF-8 bytes %C3%A9.
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+%2C:%3B=@"},
      {"../x", "..%2Fx", "..%2Fx"},
      {"é\n%", "%C3%A9%0A%25", "%C3%A9%0A%25"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query), c.in);
  }
  EXPECT_EQ(QueryUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
  // The error quotes the text from the percent sign on, so "ab%4" is reported as "%4".
  EXPECT_EQ(QueryUnescape("ab%4").error().Message(), "invalid URL escape \"%4\"");
  // Pairs are sorted by name, and "$" sorts before the letters. Equal names keep the order given,
  // so b=2 stays ahead of b=1.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"$filter", "a&b"}}),
            "%24filter=a%26b&a=x+y&b=2&b=1");
}

}  // namespace
}  // namespace talvo::http
