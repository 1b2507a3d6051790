/*
 * Drives the API client against local test servers and checks what it sends, how it retries and
 * what it makes of the answers. The fixture builds clients whose waits normally go into a list and
 * whose breaker clock moves only when a test advances it, so delays of many seconds are compared
 * exactly without sleeping. Servers answer from a list, where a single reply serves every request,
 * or from a handler that can read the breaker count as a request arrives. Calls on one client
 * share its breaker, so failures in one call affect the next; table tests that count failures
 * build a new client for each case.
 */
#include "apiclient/client.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.h"
#include "log_capture.h"
#include "test_server.h"

namespace talvo::apiclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LogCapture;
using testing::RefusedURL;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// The log scan in the refused-connections test searches for "s3cr3t", so that text must stay part
// of the token; with another token the scan would pass without checking anything.
constexpr char kToken[] = "agent-1:s3cr3t-token";

// The sender hash holds <, & and > so that the encoded event shows whether these characters are
// escaped.
hasher::EventPayload SamplePayload(std::string id) {
  hasher::EventPayload p;
  p.timestamp = FromUnix(1700000000, 250000000);
  p.sender_hash = "ab<&>cd";
  p.sending_ip = "192.0.2.1";
  p.message_size = 1234;
  p.event_id = std::move(id);
  return p;
}

// Builds clients whose waits are recorded instead of slept (unless a test
// asks for real waits) and whose breaker runs on a clock the test moves.
class ClientTest : public ::testing::Test {
 protected:
  // The hooks capture this, so a client must not be used after the fixture is gone. With
  // real_waits the wait hook is left unset and the client's own waiting runs.
  std::unique_ptr<Client> Make(const std::string& ingest_url, const std::string& cp_url,
                               bool real_waits = false) {
    ClientConfig cfg;
    cfg.ingestion_url = ingest_url;
    cfg.control_plane_url = cp_url;
    cfg.bearer_token = kToken;
    cfg.version = "1.2.3";
    cfg.initial_backoff = seconds(1);
    cfg.max_backoff = seconds(30);
    cfg.random = [] { return uint64_t{0}; };  // every back-off grows by exactly 1.5
    if (!real_waits) {
      // Returns at once, reporting whether the context is still live, and leaves now_ alone:
      // recorded waits do not bring the end of a breaker pause any closer.
      cfg.wait = [this](const Context& ctx, Duration d) {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        return !ctx.Done();
      };
    }
    // Shares the mutex with Advance and the wait hook, because one test calls a client from
    // several threads.
    cfg.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    auto client = Client::New(std::move(cfg));
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    return std::move(*client);
  }
  std::unique_ptr<Client> Make(const std::string& url) { return Make(url, url); }

  // Returns a copy taken under the lock. The list covers every client the fixture has made, so a
  // test with several clients has to compare against an earlier size.
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  LogCapture logs_;
  Context ctx_ = Context::Background();

 private:
  std::mutex mu_;
  std::vector<Duration> waits_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
};

TEST_F(ClientTest, IngestRetriesA503WithTheSameBodyAndResetsTheBreaker) {
  std::vector<int> fails_seen;  // the breaker count when each request arrived
  std::unique_ptr<Client> client;
  // The handler reads client through a reference although it is still null here: the client needs
  // the server's URL first. That works because no request is sent before the assignment below.
  TestServer server([&](const SeenRequest&) {
    fails_seen.push_back(client->Breaker().ConsecutiveFails());
    if (fails_seen.size() == 1) return Reply{503, "try later"};
    return Reply{200, R"({"accepted":2,"duplicates":1})"};
  });
  // The control plane address refuses connections, so Ingest succeeds only if it uses the
  // ingestion URL alone.
  client = Make(server.URL(), RefusedURL());

  std::vector<hasher::EventPayload> batch = {SamplePayload("e-1"), SamplePayload("e-2")};
  auto got = client->Ingest(ctx_, batch);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->accepted, 2);
  EXPECT_EQ(got->duplicates, 1);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The envelope is spelled out by hand and compared with both requests, so the retry must repeat
  // the first body byte for byte.
  const std::string want_body = R"({"schema_version":"1.0","events":[)" +
                                hasher::EncodeEventPayload(batch[0]) + "," +
                                hasher::EncodeEventPayload(batch[1]) + "]}";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ingest");
    EXPECT_EQ(r.body, want_body);
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  // want_body comes from the same encoder that SamplePayload's events go through, so a change in
  // escaping could alter both sides of the comparison unnoticed. This line pins the escaped form
  // itself.
  EXPECT_NE(want_body.find(R"(ab\u003c\u0026\u003ecd)"), std::string::npos);
  // The first request finds no failures and the retry finds one, so the 503 is counted before the
  // retry goes out; the 200 then brings the count back to 0.
  EXPECT_EQ(fails_seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(client->Breaker().ConsecutiveFails(), 0);
  // The initial delay is 1 s and the draw is 0, so the only wait is 1 s * 1.5.
  EXPECT_EQ(Waits(), (std::vector<Duration>{milliseconds(1500)}))
      << "the first wait is already the grown delay";

  auto server_errors = logs_.WithMessage("server error");
  ASSERT_EQ(server_errors.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*server_errors[0].Get("attempt")), 1);
  EXPECT_EQ(std::get<int64_t>(*server_errors[0].Get("status")), 503);
  EXPECT_EQ(std::get<std::string>(*server_errors[0].Get("body")), "try later");
}

TEST_F(ClientTest, EveryRequestCarriesTheCredentialAndUserAgentOnly) {
  TestServer server(std::vector<Reply>{{200, "{}"}});
  auto client = Make(server.URL());
  ASSERT_TRUE(client->Heartbeat(ctx_, "", {}).has_value());
  ASSERT_TRUE(client->Ack(ctx_, "a").has_value());
  ASSERT_TRUE(client->Poll(ctx_).has_value());
  ASSERT_TRUE(client->Result(ctx_, "a", "completed", nullptr).has_value());

  // Any header outside this set fails the test, so a header newly sent by the client or its HTTP
  // library has to be allowed here on purpose. Names are compared in lower case.
  const std::set<std::string> allowed = {"host", "authorization", "user-agent", "content-type",
                                         "content-length"};
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken) << r.target;
    EXPECT_EQ(r.Header("user-agent"), "talvo-agent/1.2.3") << r.target;
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(allowed.contains(name)) << name;
    }
  }
  // Content-Type only with a body: heartbeat and result, not ack and poll.
  EXPECT_TRUE(reqs[0].HasHeader("content-type"));
  EXPECT_FALSE(reqs[1].HasHeader("content-type"));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_FALSE(reqs[2].HasHeader("content-type"));
  EXPECT_TRUE(reqs[3].HasHeader("content-type"));
}

TEST_F(ClientTest, RequestBodies) {
  TestServer server(std::vector<Reply>{{204, ""}});
  auto client = Make(server.URL());
  const std::vector<std::string> caps = {"postfix", "a<b"};
  ASSERT_TRUE(client->Heartbeat(ctx_, "2.0.1", caps).has_value());
  // An empty version and an empty capability list are both left out of the body, which leaves a
  // bare object.
  ASSERT_TRUE(client->Heartbeat(ctx_, "", {}).has_value());
  // Members are given out of order because the body must list them sorted by key, at the nested
  // level too: details (a, b), duration, exit_code, stdout. nlohmann::json keeps object members in
  // key order by default.
  nlohmann::json result = {{"stdout", "x<y"}, {"exit_code", 0}, {"duration", "1.5s"},
                           {"details", {{"b", 1}, {"a", true}}}};
  ASSERT_TRUE(client->Result(ctx_, "r1", "completed", result).has_value());
  // An empty result object is dropped like a missing one, so only the status is sent.
  ASSERT_TRUE(client->Result(ctx_, "r2", "failed", nlohmann::json::object()).has_value());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/agent/heartbeat");
  EXPECT_EQ(reqs[0].body, R"({"version":"2.0.1","capabilities":["postfix","a\u003cb"]})");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[2].target, "/api/agent/result/r1");
  EXPECT_EQ(reqs[2].body,
            R"({"status":"completed","result":{"details":{"a":true,"b":1},"duration":"1.5s",)"
            R"("exit_code":0,"stdout":"x\u003cy"}})");
  EXPECT_EQ(reqs[3].body, R"({"status":"failed"})");
}

TEST_F(ClientTest, FiveRefusedConnectionsOpenTheBreakerForEveryCall) {
  // Only the ingestion side refuses connections. The control plane works, so when the heartbeat
  // fails below, the breaker is the only cause.
  const std::string refused = RefusedURL();
  TestServer control_plane(std::vector<Reply>{{200, "{}"}});
  auto client = Make(refused, control_plane.URL());

  auto got = client->Ingest(ctx_, std::vector<hasher::EventPayload>{SamplePayload("e")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "request failed after 5 attempts: POST " + refused + "/ingest");

  auto failed = logs_.WithMessage("request failed");
  ASSERT_EQ(failed.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::get<int64_t>(*failed[i].Get("attempt")), i + 1);
    EXPECT_EQ(std::get<std::string>(*failed[i].Get("url")), refused + "/ingest");
    EXPECT_NE(failed[i].Get("error"), nullptr);
  }
  auto opened = logs_.WithMessage("circuit breaker opened");
  // Five attempts reach the breaker's threshold of five exactly once, at the last attempt, hence a
  // single log line.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*opened[0].Get("consecutive_failures")), 5);
  EXPECT_EQ(std::get<Duration>(*opened[0].Get("pause")), seconds(10));
  // Five attempts have four waits between them and none after the last. Each is 1.5 times the one
  // before, starting from 1 s: 1.5, 2.25, 3.375 and 5.0625 s.
  EXPECT_EQ(Waits(), (std::vector<Duration>{milliseconds(1500), milliseconds(2250),
                                            milliseconds(3375), milliseconds(5062) + std::chrono::microseconds(500)}));

  // The breaker is shared: the control plane is skipped too, nothing is sent.
  Advance(seconds(9));
  // The clock stands 9 s into the 10 s pause, so the call must fail without reaching the server.
  auto hb = client->Heartbeat(ctx_, "1", {});
  ASSERT_FALSE(hb.has_value());
  EXPECT_TRUE(hb.error().Is(kErrCircuitOpen));
  EXPECT_EQ(hb.error().Message(), "circuit breaker open, skipping request: POST " +
                                      control_plane.URL() + "/api/agent/heartbeat");
  EXPECT_TRUE(control_plane.Requests().empty());
  // A skipped call is not a failure. If it were counted, calls made during a pause would lengthen
  // the pauses that follow.
  EXPECT_EQ(client->Breaker().ConsecutiveFails(), 5);

  // After the pause the next request goes out and its success closes the breaker.
  Advance(seconds(1));
  // The clock is now exactly 10 s past the opening, which is enough for the pause to be over.
  ASSERT_TRUE(client->Heartbeat(ctx_, "1", {}).has_value());
  EXPECT_EQ(control_plane.Requests().size(), 1u);
  EXPECT_EQ(client->Breaker().ConsecutiveFails(), 0);

  // Looks for the secret half of the token in every captured string field and error text. Other
  // field types are passed over.
  for (const auto& r : logs_.Records()) {
    for (const auto& f : r.fields) {
      if (const auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find("s3cr3t"), s->npos);
      }
      if (const auto* e = std::get_if<Error>(&f.value)) {
        EXPECT_EQ(e->Message().find("s3cr3t"), std::string::npos);
      }
    }
  }
}

TEST_F(ClientTest, RateLimitWaitsFollowRetryAfter) {
  // want is the wait for a 429 that comes as the first answer. 1500 ms marks the headers that give
  // no usable number, and the loop raises it to 2250 ms because a 500 comes first here. Counts
  // above the 30 s maximum, even those too large for 64 bits, are cut to it.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    Duration want;
  } cases[] = {
      {"seconds", {{"Retry-After", "3"}}, seconds(3)},
      {"signed", {{"Retry-After", "+4"}}, seconds(4)},
      {"above_maximum", {{"Retry-After", "120"}}, seconds(30)},
      {"beyond_64_bits", {{"Retry-After", "99999999999999999999999"}}, seconds(30)},
      {"http_date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, milliseconds(1500)},
      // A negative count is as unreadable as a date, not a zero wait.
      {"negative", {{"Retry-After", "-5"}}, milliseconds(1500)},
      {"zero", {{"Retry-After", "0"}}, seconds(0)},
      {"absent", {}, milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture made for each case keeps the single "rate limited" line expected below from mixing
    // with those of earlier cases.
    LogCapture logs;
    std::vector<int> fails_seen;
    std::unique_ptr<Client> client;
    TestServer server([&](const SeenRequest&) {
      fails_seen.push_back(client->Breaker().ConsecutiveFails());
      // The size is read after the push, so it is the number of the current request: 1 gets the
      // 500, 2 the 429, and later ones succeed.
      switch (fails_seen.size()) {
        case 1: return Reply{500, "boom"};
        case 2: return Reply{429, "", c.headers};
        default: return Reply{200, "{}"};
      }
    });
    client = Make(server.URL());
    // waits_ keeps growing from case to case, so only the two entries added after this point
    // belong to this one: 1.5 s after the 500, then the wait under test. A Retry-After of 0 is
    // still passed to the wait hook, as 0 s.
    size_t waits_before = Waits().size();
    ASSERT_TRUE(client->Heartbeat(ctx_, "v", {}).has_value());

    // 500 then 429 then 200: the 429 neither adds a failure nor resets them.
    EXPECT_EQ(fails_seen, (std::vector<int>{0, 1, 1}));
    auto waits = Waits();
    ASSERT_EQ(waits.size(), waits_before + 2);
    // The Retry-After wait comes after the 429 (the 3rd attempt's wait); a
    // date or no header grows the current delay (1.5 s) by another 1.5.
    Duration want = c.want == milliseconds(1500) ? milliseconds(2250) : c.want;
    EXPECT_EQ(waits.back(), want);
    auto limited = logs.WithMessage("rate limited");
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(*limited[0].Get("attempt")), 2);
    // The logged value is the wait actually used, also when it was cut to the maximum or came from
    // the back-off instead of the header.
    EXPECT_EQ(std::get<Duration>(*limited[0].Get("retry_after")), want);
  }
}

TEST_F(ClientTest, AFirstRateLimitWithADateWaitsTheNextBackoff) {
  TestServer server(std::vector<Reply>{
      {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, {200, "{}"}});
  auto client = Make(server.URL());
  ASSERT_TRUE(client->Ack(ctx_, "x").has_value());
  // No failure has grown the delay yet, so the unreadable date gives 1 s * 1.5, where the table
  // test above gets 2.25 s.
  EXPECT_EQ(Waits(), (std::vector<Duration>{milliseconds(1500)}));
}

TEST_F(ClientTest, ClientErrorIsNotRetriedAndCountsAsSuccess) {
  std::vector<int> fails_seen;
  std::unique_ptr<Client> client;
  const std::string long_body(5000, 'x');
  TestServer server([&](const SeenRequest&) {
    fails_seen.push_back(client->Breaker().ConsecutiveFails());
    // The 502 puts one failure on the count first. Without it, a final count of 0 could not tell a
    // 401 that resets the breaker from one that leaves it alone.
    if (fails_seen.size() == 1) return Reply{502, ""};
    if (fails_seen.size() == 2) return Reply{401, "invalid token"};
    return Reply{401, long_body};
  });
  client = Make(server.URL());

  auto hb = client->Heartbeat(ctx_, "v", {});
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().Message(), "unexpected status 401: invalid token");
  EXPECT_EQ(fails_seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(client->Breaker().ConsecutiveFails(), 0);

  auto ack = client->Ack(ctx_, "a");
  ASSERT_FALSE(ack.has_value());
  // The 5000-byte body is cut to its first 4096 bytes, so a large error page cannot fill the error
  // text.
  EXPECT_EQ(ack.error().Message(), "unexpected status 401: " + long_body.substr(0, 4096));
  // Two requests for the heartbeat (502, then 401) and one for the ack: neither 401 was tried
  // again.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ClientTest, FiveServerErrorsGiveUp) {
  TestServer server(std::vector<Reply>{{503, "down"}});
  auto client = Make(server.URL());
  auto poll = client->Poll(ctx_);
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().Message(),
            "request failed after 5 attempts: GET " + server.URL() + "/api/agent/poll");
  // A call makes five attempts and the breaker opens at five failures, so one call that fails
  // throughout is enough to open it.
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(logs_.WithMessage("server error").size(), 5u);
  EXPECT_TRUE(client->Breaker().circuitOpen());
}

TEST_F(ClientTest, IngestAnswers) {
  // want_error is read in three ways: empty means success, a trailing space means a prefix that
  // must be followed by more text, and anything else must match exactly. Keep the space when
  // adding a case whose ending comes from the JSON parser. A 200 can still be an error, if the
  // answer carries a non-empty "error" member.
  struct Case {
    const char* name;
    Reply reply;
    std::string want_error;  // empty: success
  } cases[] = {
      {"accepted", {200, R"({"accepted":3})"}, ""},
      {"refused", {200, R"({"accepted":0,"error":"batch rejected: bad schema"})"},
       "ingest error: batch rejected: bad schema"},
      {"empty_error_is_success", {202, R"({"accepted":1,"error":""})"}, ""},
      {"client_error", {400, "bad request"}, "parse response: unexpected status 400: bad request"},
      {"not_json", {200, "<html>"}, "parse response: "},
      {"empty_body", {200, ""}, "parse response: "},
      {"wrong_type", {200, R"({"accepted":"3"})"}, "parse response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(std::vector<Reply>{c.reply});
    auto client = Make(server.URL(), RefusedURL());
    auto got = client->Ingest(ctx_, std::vector<hasher::EventPayload>{SamplePayload("e")});
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else if (c.want_error.back() == ' ') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message().rfind(c.want_error, 0), 0u) << got.error().Message();
      // The parser's own wording is not pinned down, only that some detail follows the prefix.
      EXPECT_GT(got.error().Message().size(), c.want_error.size());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

// The batch lends its string as the request body: after a refused send its
// events must still be there, byte for byte, for the disk buffer; cleared, it
// makes the next body from scratch.
TEST_F(ClientTest, EncodedBatchSurvivesAFailedSendAndIsReusable) {
  // A 400 is not retried, so the first Ingest uses up one reply and the second Ingest gets the
  // 200.
  TestServer server(std::vector<Reply>{{400, "no"}, {200, R"({"accepted":1})"}});
  auto client = Make(server.URL(), RefusedURL());
  hasher::EventPayload first = SamplePayload("e-1");
  hasher::EventPayload second = SamplePayload("e-2");
  IngestBatch batch;
  batch.Add(first);
  // One event is encoded by the batch and the other arrives already encoded. Both must give the
  // same text in the body and when read back.
  batch.AddEncoded(hasher::EncodeEventPayload(second));
  ASSERT_FALSE(client->Ingest(ctx_, batch).has_value());
  ASSERT_EQ(batch.Size(), 2u);
  EXPECT_EQ(batch.Event(0), hasher::EncodeEventPayload(first));
  EXPECT_EQ(batch.Event(1), hasher::EncodeEventPayload(second));

  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  batch.Add(second);
  ASSERT_TRUE(client->Ingest(ctx_, batch).has_value());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"schema_version":"1.0","events":[)" + hasher::EncodeEventPayload(first) +
                              "," + hasher::EncodeEventPayload(second) + "]}");
  // Only the second event may appear, with no comma or leftover from the cleared batch.
  EXPECT_EQ(reqs[1].body,
            R"({"schema_version":"1.0","events":[)" + hasher::EncodeEventPayload(second) + "]}");

  // Here the call fails before anything is sent. The batch must come through this path unchanged
  // as well.
  auto unusable = Make("ftp://example.net", RefusedURL());
  ASSERT_FALSE(unusable->Ingest(ctx_, batch).has_value());
  EXPECT_EQ(batch.Event(0), hasher::EncodeEventPayload(second));
}

TEST_F(ClientTest, EmptyBatchIsNotSent) {
  TestServer server(std::vector<Reply>{{200, R"({"accepted":0})"}});
  auto client = Make(server.URL());
  // The caller gets a success, not an error, and the server sees no request.
  auto got = client->Ingest(ctx_, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ClientTest, PollDecodesWhateverStatusTheRetryStepReturns) {
  // Covers the object form, a bare array of actions after leading white space, and a null
  // config_update, which counts as no update. The 404 is not an error either: its JSON body is
  // decoded like any other and simply holds no actions.
  struct Case {
    Reply reply;
    size_t actions;
    bool update;
  } cases[] = {
      {{200, R"({"actions":[{"id":"a1","parameters":{"n":1}}],"config_update":{"id":"u"}})"}, 1, true},
      {{200, "\n  [{\"id\":\"legacy\"}]"}, 1, false},
      {{200, R"({"actions":[],"config_update":null})"}, 0, false},
      {{404, R"({"error":"no such agent"})"}, 0, false},
  };
  for (const auto& c : cases) {
    TestServer server(std::vector<Reply>{c.reply});
    auto client = Make(server.URL());
    auto got = client->Poll(ctx_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->actions.size(), c.actions);
    EXPECT_EQ(got->config_update.has_value(), c.update);
    EXPECT_EQ(server.Requests().at(0).target, "/api/agent/poll");
  }

  // An empty body is different from an empty list: it cannot be decoded, so Poll must report an
  // error.
  TestServer empty(std::vector<Reply>{{200, ""}});
  auto client = Make(empty.URL());
  auto got = client->Poll(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("decode poll response: ", 0), 0u) << got.error().Message();
}

TEST_F(ClientTest, ActionIdIsOnePathSegment) {
  // Letters, digits and - . _ ~ stay as they are and every other byte becomes %XX, so the two
  // UTF-8 bytes of é give %C3%A9. "." and ".." are escaped although dots are otherwise kept,
  // because as plain segments they would be path steps and could lead to another endpoint.
  struct Case {
    std::string id;
    std::string segment;
  } cases[] = {
      {"act-1", "act-1"},
      {"550e8400-e29b-41d4-a716-446655440000", "550e8400-e29b-41d4-a716-446655440000"},
      {"A.b_c~9", "A.b_c~9"},
      {"../../ingest", "..%2F..%2Fingest"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a/b?c=1#frag", "a%2Fb%3Fc%3D1%23frag"},
      {"x y%z", "x%20y%25z"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  TestServer server(std::vector<Reply>{{200, ""}});
  auto client = Make(server.URL());
  for (const auto& c : cases) {
    ASSERT_TRUE(client->Ack(ctx_, c.id).has_value()) << c.id;
    ASSERT_TRUE(client->Result(ctx_, c.id, "completed", nullptr).has_value()) << c.id;
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2 * std::size(cases));
  // The loop above sent an ack and then a result for each case, so case i owns requests 2i and 2i
  // + 1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reqs[2 * i].target, "/api/agent/ack/" + cases[i].segment) << cases[i].id;
    EXPECT_EQ(reqs[2 * i + 1].target, "/api/agent/result/" + cases[i].segment) << cases[i].id;
  }
}

TEST_F(ClientTest, UnusableURLFailsBeforeSending) {
  // The cases are a wrong scheme, no scheme, no host, a space in the host and a line break in the
  // host.
  for (std::string base : {"ftp://example.com", "example.com", "http://", "http://exa mple.com",
                           "http://host\n.com"}) {
    auto client = Make(base);
    auto hb = client->Heartbeat(ctx_, "v", {});
    ASSERT_FALSE(hb.has_value()) << base;
    EXPECT_EQ(hb.error().Message().rfind("create request: ", 0), 0u) << hb.error().Message();
    // A bad address says nothing about the service's health, so it must not move the shared
    // breaker towards opening.
    EXPECT_EQ(client->Breaker().ConsecutiveFails(), 0) << base;
  }
  EXPECT_TRUE(logs_.WithMessage("request failed").empty());
}

TEST_F(ClientTest, CancellationDuringABackoffWaitReturnsPromptly) {
  Context ctx = Context::Background().WithCancel();
  TestServer server([&](const SeenRequest&) {
    // The cancel happens before the reply is returned, so the context is already cancelled when
    // the client gets to its wait.
    ctx.Cancel();  // cancelled while the client is about to wait 15 s
    return Reply{503, ""};
  });
  auto client = Make(server.URL(), server.URL(), /*real_waits=*/true);

  auto start = std::chrono::steady_clock::now();
  auto got = client->Heartbeat(ctx, "v", {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(kErrCanceled)) << got.error().Message();
  EXPECT_LT(elapsed, seconds(5));  // far below the 15 s wait, with room for a loaded machine
  // One request shows that no further attempt follows the cancelled wait.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ClientTest, ConcurrentCallsShareOneBreaker) {
  const std::string refused = RefusedURL();
  // The test never advances the clock, so once the breaker opens it stays open until the end.
  auto client = Make(refused);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> open_errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto got = client->Heartbeat(ctx_, "v", {});
        // Only breaker refusals are counted here. A call that used up its attempts fails with a
        // different error.
        if (!got && got.error().Is(kErrCircuitOpen)) open_errors++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(client->Breaker().circuitOpen());
  // 12 calls; every call that went out made 5 failed attempts, the rest were skipped.
  const int sent_calls = kThreads * 3 - open_errors.load();
  // The breaker starts closed, so at least the first call has to go out.
  EXPECT_GE(sent_calls, 1);
  // Exact equality means that a call already under way finishes its five attempts even if another
  // thread's failures open the breaker meanwhile. With 9 of 12 calls refused, 3 were sent and both
  // totals are 15.
  EXPECT_EQ(client->Breaker().ConsecutiveFails(), sent_calls * 5);
  EXPECT_EQ(static_cast<int>(logs_.WithMessage("request failed").size()), sent_calls * 5);
}

// What a hostile or moved service can answer. The body cap bounds what the
// agent holds; redirects are followed within the rules; a 3xx left over is a
// failure for the breaker, not a success.
TEST_F(ClientTest, HostileAnswers) {
  // A valid poll answer of exactly `size` bytes: one action, padded with
  // members the decoder does not read.
  auto padded_poll = [](size_t size) {
    // The filler sits inside the action's "junk" string, so the text stays valid JSON at any
    // length. size must be at least the length of head plus tail, or the unsigned subtraction
    // wraps around.
    std::string head = R"({"actions":[{"id":"a1","junk":")";
    std::string tail = R"("}],"padding":1})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  enum class Call { kPoll, kIngest };
  // requests counts redirect hops too: in the loop case each of 5 attempts makes the first request
  // and follows 10 redirects, 5 * 11 = 55. An answer over the cap is retried like a failed
  // request, while a 302 without a location counts as one failure and is not tried again. In the
  // 308 case the handler answers 400 if the method or the event was lost on the way.
  struct Case {
    const char* name;
    Call call;
    TestServer::Handler handler;
    bool ok;
    std::string error;  // a part of the error text
    int breaker_fails;  // consecutive failures after the call
    size_t requests;
  } cases[] = {
      {"largest accepted answer", Call::kPoll,
       [&](const SeenRequest&) { return Reply{200, padded_poll(Client::kMaxAnswerBytes)}; }, true, "", 0, 1},
      {"one byte over the cap", Call::kPoll,
       [&](const SeenRequest&) { return Reply{200, padded_poll(Client::kMaxAnswerBytes + 1)}; }, false,
       "request failed after 5 attempts", 5, 5},
      {"ingest answer padded", Call::kIngest,
       [](const SeenRequest&) {
         return Reply{200, R"({"pad":")" + std::string(900000, 'p') + R"(","accepted":1,"duplicates":0})"};
       },
       true, "", 0, 1},
      {"moved permanently", Call::kPoll,
       [](const SeenRequest& r) {
         if (r.target == "/api/agent/poll") return Reply{301, "", {{"Location", "/v2/poll"}}};
         return Reply{200, R"({"actions":[{"id":"a1"}]})"};
       },
       true, "", 0, 2},
      {"ingest 308 keeps the batch", Call::kIngest,
       [](const SeenRequest& r) {
         if (r.target == "/ingest") return Reply{308, "", {{"Location", "/v2/ingest"}}};
         if (r.method != "POST" || r.body.find("ev-1") == std::string::npos) return Reply{400, "lost"};
         return Reply{200, R"({"accepted":1})"};
       },
       true, "", 0, 2},
      {"3xx without a location", Call::kPoll, [](const SeenRequest&) { return Reply{302, ""}; }, false,
       "unexpected redirect status 302", 1, 1},
      {"redirect loop", Call::kIngest,
       [](const SeenRequest& r) { return Reply{307, "", {{"Location", r.target + "x"}}}; }, false,
       "request failed after 5 attempts", 5, 55},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.handler);
    // A new client starts with a closed breaker, so breaker_fails counts this case alone.
    auto client = Make(server.URL());
    std::string error;
    bool ok = false;
    if (c.call == Call::kPoll) {
      auto got = client->Poll(ctx_);
      ok = got.has_value();
      if (ok) {
        EXPECT_EQ(got->actions.size(), 1u);
      }
      if (!ok) error = got.error().Message();
    } else {
      hasher::EventPayload events[] = {SamplePayload("ev-1")};
      auto got = client->Ingest(ctx_, events);
      ok = got.has_value();
      if (ok) {
        EXPECT_EQ(got->accepted, 1);
      }
      if (!ok) error = got.error().Message();
    }
    EXPECT_EQ(ok, c.ok) << error;
    // Successful cases leave both strings empty, and an empty string is found at position 0, so
    // one check serves both outcomes.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(client->Breaker().ConsecutiveFails(), c.breaker_fails);
    EXPECT_EQ(server.Requests().size(), c.requests);
    for (const SeenRequest& r : server.Requests()) {
      // The redirects here stay on the same server, and the credential must be present on every
      // hop, not only on the first request.
      EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken) << r.target;
    }
  }
}

}  // namespace
}  // namespace talvo::apiclient
