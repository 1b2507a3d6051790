/*
 * Runs a real webhook collector on a loopback port, posts to it over HTTP and compares the answer,
 * the events in the channel and the request counters. Running owns the collector, its thread and
 * its metrics, while the test owns the channel and declares it first, so that it outlives the
 * thread writing to it. A success is only answered once the request's events are in the channel,
 * so a test can drain it right after the answer and count exactly. Channel capacity is therefore
 * part of a test: a full one keeps a request waiting. Other tests only build a collector and check
 * how its settings are read.
 */
#include "webhook/webhook_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include <prometheus/registry.h>

#include "core/codec.h"
#include "http/client.h"
#include "metrics/metrics.h"
#include "sns_fixture.h"

namespace talvo::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using collector::RawEvent;

// Used both by MailgunSigned and by the default settings of Running, so the bodies made here
// verify unless a test sets another secret.
const std::string kMailgunKey = "mg-signing-key";

// A Mailgun body signed now with a token of its own, or with the given
// timestamp and token.
std::string MailgunSigned(std::string_view event_data, std::string ts = "", std::string token = "") {
  // Gives each call without a token a new one: tok-0, tok-1 and so on. Mailgun requests are
  // recognised as replays by their token, so a fixed one would get the second post refused with
  // 409.
  static std::atomic<int> serial{0};
  // The timestamp is held to an age window by default, so it has to be the current time unless a
  // test wants a stale one.
  if (ts.empty()) ts = std::to_string(Now().UnixSeconds());
  if (token.empty()) token = fmt::format("tok-{}", serial++);
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  // The MAC covers the timestamp directly followed by the token, so "1700000000" and "tok-0" are
  // signed as "1700000000tok-0". The event data is not covered.
  std::string data = ts + token;
  HMAC(EVP_sha256(), kMailgunKey.data(), static_cast<int>(kMailgunKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // event_data goes in as it is, so it has to be valid JSON already. Doubled braces are how fmt
  // writes a single one.
  return fmt::format(R"({{"signature":{{"timestamp":"{}","token":"{}","signature":"{}"}},"event-data":{}}})", ts,
                     token, HexEncode(std::string_view(reinterpret_cast<char*>(mac), len)), event_data);
}

// Builds the smallest Delivery notification the tests need. Recipients are quoted but not escaped:
// a@b and c@d give ["a@b","c@d"], and a comma is put before each one but the first.
std::string SESDelivery(std::initializer_list<std::string_view> recipients) {
  std::string list;
  for (auto r : recipients) list += (list.empty() ? "\"" : ",\"") + std::string(r) + "\"";
  return R"({"notificationType":"Delivery","mail":{"source":"s@x.example"},"delivery":{"recipients":[)" + list +
         "]}}";
}

// A webhook collector running on a free loopback port with its own metrics.
// By default bare SES bodies are taken, so that tests of the answers can post
// SES notifications without SNS envelopes.
class Running {
 public:
  // Returns only when the collector is listening, so a test can post right away. Settings passed
  // in replace the default ones as a whole and are not merged, so a test with its own has to
  // repeat listen_addr, providers and any secret.
  explicit Running(Channel<RawEvent>& out, WebhookCollector::Options options = {},
                   collector::Settings settings = {{"listen_addr", "127.0.0.1:0"},
                                                   {"providers", "mailgun, ses,sendgrid"},
                                                   {"webhook_secret_mailgun", kMailgunKey},
                                                   {"allow_unsigned_ses", "true"}}) {
    // A registry for each instance makes the counters start at zero, which lets tests expect exact
    // numbers.
    options.registry = &registry_;
    std::promise<uint16_t> port;
    // Refers to a local promise, which works because the constructor waits for the value below
    // before it returns.
    options.on_listening = [&port](uint16_t p) { port.set_value(p); };
    auto c = WebhookCollector::New(settings, std::move(options));
    EXPECT_TRUE(c) << c.error().Message();
    collector_ = std::move(*c);
    // Start blocks until the context is cancelled, so it gets a thread of its own. That thread
    // uses this object and the channel by reference, so both have to stay alive until it ends.
    done_ = std::async(std::launch::async, [this, &out] { return collector_->Start(ctx_, out); });
    port_ = port.get_future().get();
  }
  // Waits for the thread before any member goes away, since Start still uses the collector and the
  // context until it returns.
  ~Running() { Stop(); }

  // May be called more than once. Taking the result empties the future, so a later call, such as
  // the one from the destructor, gets a plain Status instead of asking the future a second time.
  Status Stop() {
    ctx_.Cancel();
    return done_.valid() ? done_.get() : Status{};
  }
  std::future<Status>& Done() { return done_; }
  // Cancels without waiting, for a test that wants to time the shutdown itself.
  void Cancel() { ctx_.Cancel(); }

  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  uint16_t Port() const { return port_; }
  std::string Metrics() { return metrics::ExpositionText(registry_); }

  // The result is only an error if no HTTP answer arrived. A refusal such as 401 is a good result
  // with that status, so tests check both.
  Result<http::Response> Post(std::string_view path, std::string body, std::vector<http::HeaderField> headers = {},
                              Context ctx = Context::Background()) {
    return client_->Do(ctx, {.method = "POST", .url = URL(path), .headers = std::move(headers), .body = std::move(body)});
  }

 private:
  // Declared before the collector, which holds a pointer to it. Members are destroyed in reverse
  // order, so the registry goes last.
  prometheus::Registry registry_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<WebhookCollector> collector_;
  std::future<Status> done_;
  uint16_t port_ = 0;
  // Longer than the deadlines that tests put in a context, the longest being 15 s, so those run
  // out first.
  std::unique_ptr<http::Client> client_ = std::move(*http::Client::New({.timeout = 20s}));
};

// Takes what is in the channel now and does not wait for more. Call it after an answer has come,
// not while a request may still be sending.
std::vector<RawEvent> Drain(Channel<RawEvent>& ch) {
  std::vector<RawEvent> out;
  while (auto ev = ch.TryReceive()) out.push_back(std::move(*ev));
  return out;
}

// The collectors are built but not started, so no port is opened. Names may be separated by
// commas, spaces or both, and empty items and repeats are accepted. Case counts, so "Mailgun" is
// unknown, and a list of nothing but separators is the same as an empty one.
TEST(WebhookCollectorTest, Construction) {
  struct Case {
    collector::Settings settings;
    std::string want_error;  // "" = built
  };
  const Case cases[] = {
      {{{"listen_addr", ":0"}, {"providers", "mailgun, sendgrid"}}, ""},
      {{{"listen_addr", ":0"}, {"providers", "mailgun,,sendgrid"}}, ""},
      {{{"listen_addr", ":0"}, {"providers", "mailgun sendgrid ses ses"}}, ""},
      {{{"listen_addr", ":0"}, {"providers", "ses,Mailgun"}}, "webhook collector: unknown provider \"Mailgun\""},
      {{{"listen_addr", ":0"}, {"providers", " , "}}, "webhook collector: at least one provider is required"},
      {{{"providers", "ses"}}, "webhook collector: listen_addr is required"},
  };
  for (const Case& c : cases) {
    auto got = newWebhookFromConfig(c.settings);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->Name(), "webhook");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

// One collector takes all the cases in turn, and the counters at the end are the sum over them.
// Adding or removing a case therefore means adjusting the expected lines below.
TEST(WebhookCollectorTest, AnswersAndMetrics) {
  Channel<RawEvent> events(100);
  Running r(events);
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string answer;
    size_t events;
  };
  const Case cases[] = {
      {"unknown provider", "POST", "/webhook/postmark", "{}", 404, "unknown provider\n", 0},
      {"other path", "POST", "/webhook/ses/extra", "{}", 404, "404 page not found\n", 0},
      {"other method", "GET", "/webhook/ses", "", 405, "Method Not Allowed\n", 0},
      {"forged mailgun", "POST", "/webhook/mailgun",
       R"({"signature":{"timestamp":"1","token":"t","signature":"00"}})", 401, "signature verification failed\n", 0},
      {"unsigned sendgrid (no key)", "POST", "/webhook/sendgrid", "[]", 401, "signature verification failed\n", 0},
      {"signed mailgun", "POST", "/webhook/mailgun", MailgunSigned(R"({"event":"delivered","recipient":"a@b.example"})"),
       200, "{\"ok\":true}", 1},
      {"invalid ses", "POST", "/webhook/ses", R"({"notificationType":7})", 400, "invalid payload\n", 0},
      {"ses of another type", "POST", "/webhook/ses", R"({"notificationType":"Open"})", 200, "{\"ok\":true}", 0},
      {"ses with three", "POST", "/webhook/ses", SESDelivery({"a@1.example", "b@2.example", "c@3.example"}), 200,
       "{\"ok\":true}", 3},
  };
  // A client of its own, because Post can only send POST and one case needs GET.
  auto client = std::move(*http::Client::New({.timeout = 10s}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do(Context::Background(), {.method = c.method, .url = r.URL(c.path), .body = c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.answer);
    // HTTP requires a 405 to name the allowed methods.
    if (c.status == 405) {
      EXPECT_EQ(resp->Header("allow"), "POST");
    }
    if (c.status != 200) {
      EXPECT_EQ(resp->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->Header("x-content-type-options"), "nosniff");
    }
    // Drained in each round, so the events counted belong to this case alone.
    auto got = Drain(events);
    ASSERT_EQ(got.size(), c.events);
    // Events come out in the order of the recipients. The ASSERT above has to hold before the
    // vector is indexed.
    if (c.events == 3) {
      EXPECT_EQ(got[0].RecipientDomain, "1.example");
      EXPECT_EQ(got[2].RecipientDomain, "3.example");
    }
    for (const auto& ev : got) {
      EXPECT_TRUE(ev.EventID.empty());
      EXPECT_FALSE(ev.SourceKey.empty());
    }
  }
  // The two "ok" of ses are the notification of another type, which gave no events, and the one
  // with three recipients. All three ses events come from the latter.
  std::string text = r.Metrics();
  for (std::string_view line : {
           R"(talvo_agent_webhook_requests_total{provider="unknown",status="not_found"} 1)",
           R"(talvo_agent_webhook_requests_total{provider="mailgun",status="auth_failed"} 1)",
           R"(talvo_agent_webhook_requests_total{provider="sendgrid",status="auth_failed"} 1)",
           R"(talvo_agent_webhook_requests_total{provider="mailgun",status="ok"} 1)",
           R"(talvo_agent_webhook_requests_total{provider="ses",status="invalid"} 1)",
           R"(talvo_agent_webhook_requests_total{provider="ses",status="ok"} 2)",
           R"(talvo_agent_webhook_events_emitted_total{provider="ses"} 3)",
           R"(talvo_agent_webhook_events_emitted_total{provider="mailgun"} 1)",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The provider name from the path must not become a label, or any caller could add new series to
  // the metrics. It is counted as "unknown" instead.
  EXPECT_THAT(text, Not(HasSubstr("postmark")));
}

// A body over the limit is not refused for its size: it is cut, and what remains is parsed as if
// it were the whole. The two posts put the cut just before the garbage and one byte into it.
TEST(WebhookCollectorTest, BodyIsCutAtTenMiB) {
  Channel<RawEvent> events(10);
  Running r(events);
  // Valid JSON up to the limit, then bytes that would make it invalid.
  std::string body = SESDelivery({"a@b.example"});
  // Spaces after a JSON value are valid, so the body fills the limit exactly and "garbage" begins
  // at the first byte beyond it.
  body.append(kMaxWebhookBody - body.size(), ' ');
  auto cut = r.Post("/webhook/ses", body + "garbage");
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(Drain(events).size(), 1u);
  // One byte less of padding and the garbage is inside the limit.
  body.pop_back();
  auto inside = r.Post("/webhook/ses", body + "garbage");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 400);
}

TEST(WebhookCollectorTest, FullChannelHoldsTheAnswerUntilThereIsRoom) {
  Channel<RawEvent> events(1);
  // Fills the only slot. The text in SMTPResponse identifies this event later, as it has no
  // RecipientDomain.
  ASSERT_TRUE(events.TrySend(RawEvent{.SMTPResponse = "first"}));
  Running r(events);
  auto pending = std::async(std::launch::async, [&] { return r.Post("/webhook/ses", SESDelivery({"a@b", "c@d"})); });
  // No answer after 300 ms shows that the handler is waiting for room, rather than dropping events
  // or answering early.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  std::vector<std::string> seen;
  // Each receive frees the single slot, which lets the handler send its next event: "first", then
  // b, then d. The 5 s limit turns a stuck handler into a failure instead of a hang.
  while (seen.size() < 3) {
    auto ev = events.ReceiveFor(Context::Background(), 5s);
    ASSERT_TRUE(ev.ok());
    seen.push_back(ev.item->RecipientDomain.empty() ? ev.item->SMTPResponse : ev.item->RecipientDomain);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "b", "d"}));
  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST(WebhookCollectorTest, ClientGoingAwayWhileWaitingDropsTheRest) {
  Channel<RawEvent> events(1);
  ASSERT_TRUE(events.TrySend(RawEvent{.SMTPResponse = "first"}));
  Running r(events);
  // The deadline makes the client hang up while the handler is still waiting on the full channel.
  auto resp = r.Post("/webhook/ses", SESDelivery({"a@b"}), {}, Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(resp);
  // The handler sees the disconnect within milliseconds; give it ample time
  // before making room.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Drain(events).size(), 1u);
  // The slot is free now, so a handler still waiting would deliver its event here. Nothing
  // arriving shows that it gave up.
  EXPECT_FALSE(events.ReceiveFor(Context::Background(), 300ms).ok());
  EXPECT_THAT(r.Metrics(), Not(HasSubstr("status=\"ok\"")));
}

TEST(WebhookCollectorTest, StopClosesListenerAndCutsWaitingRequestAfterGrace) {
  Channel<RawEvent> events(1);
  ASSERT_TRUE(events.TrySend(RawEvent{}));
  // The grace period is the time a running request gets after the cancel before it is cut off.
  Running r(events, {.shutdown_grace = 300ms});
  auto pending = std::async(std::launch::async, [&] { return r.Post("/webhook/ses", SESDelivery({"a@b"})); });
  // Gives the request time to reach the handler and get stuck there, so the cancel below meets a
  // waiting request and not an idle server.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  r.Cancel();
  ASSERT_EQ(r.Done().wait_for(5s), std::future_status::ready);
  // Leaves a loaded machine ample time beyond the 300 ms of grace, yet is far below the client's
  // own 20 s timeout, so it is the server that ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Cutting off a request at shutdown is not an error: Start still reports success.
  EXPECT_TRUE(r.Done().get());
  EXPECT_FALSE(pending.get());  // cut off without an answer
  // The listener is gone.
  auto client = std::move(*http::Client::New({.timeout = 2s}));
  EXPECT_FALSE(client->Do(Context::Background(), {.method = "POST", .url = r.URL("/webhook/ses"), .body = "{}"}));
}

TEST(WebhookCollectorTest, AddressInUse) {
  Channel<RawEvent> events(1);
  Running first(events);
  std::string addr = fmt::format("127.0.0.1:{}", first.Port());
  // Building the second collector succeeds although the port is taken, because the port is only
  // bound in Start.
  auto second = WebhookCollector::New({{"listen_addr", addr}, {"providers", "ses"}}, {});
  ASSERT_TRUE(second);
  // Called on the test's own thread, unlike in Running, as a failed bind makes Start return at
  // once.
  auto got = (*second)->Start(Context::Background(), events);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "webhook listen: listen tcp " + addr + ": bind: address already in use");
}

TEST(WebhookCollectorTest, SignedPostAnsweredPromptlyBesideHundredsOfSlowClients) {
  Channel<RawEvent> events(10);
  // The slow clients and the signed post share one address here.
  Running r(events, {},
            {{"listen_addr", "127.0.0.1:0"},
             {"providers", "mailgun"},
             {"webhook_secret_mailgun", kMailgunKey},
             {"max_connections_per_address", "1024"}});
  // Each slow client sends its headers and a fifth of its body, which keeps
  // its connection within the body-rate rule for some 25 seconds (5 s for
  // the headers, one more for every KiB received): long after the signed
  // posts must have been answered, however loaded the machine is. A server
  // that made the posts wait for the slow requests would either not answer
  // them in time or answer them only after closing the slow connections.
  std::vector<int> slow;
  // Announces 100000 bytes but sends 20000, so the server keeps waiting for the rest. That is
  // about 19.5 KiB, which gives 5 + 19.5 or some 24.5 seconds, well over the 15 s allowed for each
  // signed post.
  const std::string partial = "POST /webhook/mailgun HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                              std::string(20000, 'x');
  // 300 connections stay below the 1024 set above and leave room for the signed posts from the
  // same address. Plain sockets are used so that a request can be left half sent.
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(r.Port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    slow.push_back(fd);
  }
  // MailgunSigned makes a new token on each round, so none of the five is taken for a replay.
  for (int i = 0; i < 5; ++i) {
    auto resp = r.Post("/webhook/mailgun", MailgunSigned(R"({"event":"delivered"})"), {},
                       Context::Background().WithTimeout(15s));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_EQ(Drain(events).size(), 5u);
  // Every slow connection is still open and unanswered.
  for (int fd : slow) {
    // Without blocking, recv tells three states apart: -1 with EAGAIN means open with nothing to
    // read, 0 would mean the server closed the connection, and 1 that an answer had begun.
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  for (int fd : slow) close(fd);
}

using testing::kTopic;
using testing::MapFetcher;
using testing::SnsSigner;

// Builds a counter line as it stands in the metrics text: "ses", "ok" and 1 give
// talvo_agent_webhook_requests_total{provider="ses",status="ok"} 1. The labels have to be in this
// order to match.
std::string Counter(std::string_view provider, std::string_view status, int n) {
  return fmt::format(R"(talvo_agent_webhook_requests_total{{provider="{}",status="{}"}} {})", provider, status, n);
}

// Sends each kind of SNS message through the whole route with one topic list. The cases share a
// collector and depend on their order, since the replay case needs the notification before it to
// have been accepted.
TEST(WebhookCollectorTest, SnsEnvelopesOnTheSesRoute) {
  SnsSigner signer;
  MapFetcher fetcher;
  fetcher.Serve(testing::kCertURL, signer.CertificatePEM());
  Json confirm = signer.Envelope("SubscriptionConfirmation", "You have chosen to subscribe", "c-1");
  fetcher.Serve(confirm["SubscribeURL"], "<ConfirmSubscriptionResponse/>");
  Json unsubscribe = signer.Envelope("UnsubscribeConfirmation", "You have chosen to deactivate", "u-1");
  // SNS carries the SES event as a JSON text inside the Message string, so the collector has to
  // parse twice: first the envelope, then this.
  const std::string ses = R"({"eventType":"Delivery","mail":{"messageId":"ses-1","source":"s@shop.example",
      "tags":{"ses:outgoing-ip":["192.0.2.25"]}},"delivery":{"recipients":["a@one.example","b@two.example"]}})";
  Json notification = signer.Envelope("Notification", ses, "n-1");
  // Keeps the id and signature of the real notification and changes only the message.
  Json tampered = notification;
  tampered["Message"] = R"({"eventType":"Delivery","delivery":{"recipients":["x@forged.example"]}})";

  Channel<RawEvent> events(100);
  WebhookCollector::Options options;
  options.sns_fetcher = std::make_unique<testing::ForwardingFetcher>(fetcher);
  // Leaves out allow_unsigned_ses, which the default settings would have set, so that the bare SES
  // body below is refused.
  Running r(events, std::move(options),
            {{"listen_addr", "127.0.0.1:0"}, {"providers", "ses"}, {"sns_topic_arns", kTopic + ", arn:other"}});
  const std::vector<http::HeaderField> sns_header = {{"x-amz-sns-message-type", "Notification"}};
  struct Case {
    std::string name, body;
    std::vector<http::HeaderField> headers;
    int status;
    size_t events;
  };
  // The tampered copy has the id of a message already accepted, yet gets 401 and not 409: the
  // signature is checked before the replay guard is asked. The type header is optional, as the
  // cases without headers show, but a request with it must hold a JSON envelope.
  const Case cases[] = {
      {"subscription confirmed", confirm.dump(), {{"x-amz-sns-message-type", "SubscriptionConfirmation"}}, 200, 0},
      {"notification", notification.dump(), sns_header, 200, 2},
      {"the same message again", notification.dump(), sns_header, 409, 0},
      {"tampered", tampered.dump(), sns_header, 401, 0},
      {"foreign topic", signer.Envelope("Notification", ses, "n-2", "arn:aws:sns:eu-west-1:1:x").dump(), {}, 403, 0},
      {"message not JSON", signer.Envelope("Notification", "hello", "n-3").dump(), {}, 400, 0},
      {"message not SES", signer.Envelope("Notification", R"({"Records":[]})", "n-4").dump(), {}, 400, 0},
      {"bare SES body refused while topics are set", ses, {}, 401, 0},
      {"unsubscribe confirmation", unsubscribe.dump(), {}, 200, 0},
      {"header on a body that is not JSON", "Type=Notification", sns_header, 401, 0},
      {"unknown Type", signer.Resign([&] {
         // The envelope is signed again after the change, so the refusal is due to the unknown
         // Type and not to a stale signature.
         Json e = notification;
         e["Type"] = "Notice";
         return e;
       }()).dump(),
       {}, 401, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = r.Post("/webhook/ses", c.body, c.headers);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    auto got = Drain(events);
    ASSERT_EQ(got.size(), c.events);
    if (c.events == 2) {
      EXPECT_EQ(got[0].RecipientDomain, "one.example");
      EXPECT_EQ(got[1].RecipientDomain, "two.example");
      EXPECT_EQ(got[0].SendingIP, "192.0.2.25");
      // Both events come from one message, so the key has to differ by recipient or the second
      // would look like a copy of the first.
      EXPECT_NE(got[0].SourceKey, got[1].SourceKey);
    }
  }
  // The certificate was fetched once; the confirmation's URL once; the
  // unsubscribe confirmation's not at all.
  auto fetched = fetcher.Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), testing::kCertURL), 1);
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), confirm["SubscribeURL"].get<std::string>()), 1);
  // A total of two also rules out a fetch on behalf of the message for the foreign topic.
  EXPECT_EQ(fetched.size(), 2u);
  std::string text = r.Metrics();
  // The three auth_failed are the tampered message, the body that is not JSON and the unknown
  // Type. The two invalid ones passed the signature check but held no SES event. Confirmations
  // answer 200 too, but are counted under their own names, so "ok" stays at 1.
  for (const std::string& line :
       {Counter("ses", "subscription_confirmed", 1), Counter("ses", "ok", 1), Counter("ses", "replay", 1),
        Counter("ses", "auth_failed", 3), Counter("ses", "forbidden_topic", 1), Counter("ses", "invalid", 2),
        Counter("ses", "unsigned", 1), Counter("ses", "unsubscribe_confirmation", 1)}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(WebhookCollectorTest, WithoutTopicsNoSnsMessageAndNoBareBodyIsTaken) {
  SnsSigner signer;
  MapFetcher fetcher;
  fetcher.Serve(testing::kCertURL, signer.CertificatePEM());
  Json confirm = signer.Envelope("SubscriptionConfirmation", "You have chosen to subscribe", "c-1");
  // Served on purpose: a fetch would succeed and be listed, so the empty list below shows that
  // none was tried.
  fetcher.Serve(confirm["SubscribeURL"], "<ConfirmSubscriptionResponse/>");
  Channel<RawEvent> events(100);
  WebhookCollector::Options options;
  options.sns_fetcher = std::make_unique<testing::ForwardingFetcher>(fetcher);
  Running r(events, std::move(options), {{"listen_addr", "127.0.0.1:0"}, {"providers", "ses"}});
  struct Case {
    std::string name, body;
    int status;
  };
  // The repeated confirmation gets 403 again and not 409, so a message refused for its topic is
  // not remembered as seen. With the two notifications that makes four counted as forbidden_topic.
  const Case cases[] = {
      {"subscription confirmation: not confirmed", confirm.dump(), 403},
      {"the same confirmation again", confirm.dump(), 403},
      {"signed notification", signer.Envelope("Notification", SESDelivery({"a@b.example"}), "m-1").dump(), 403},
      {"notification of another account's topic",
       signer.Envelope("Notification", SESDelivery({"a@b.example"}), "m-2", "arn:aws:sns:us-east-1:9:any").dump(),
       403},
      {"bare SES body", SESDelivery({"c@d.example"}), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = r.Post("/webhook/ses", c.body);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
  }
  EXPECT_EQ(Drain(events).size(), 0u);
  // Nothing was fetched: neither a certificate nor the SubscribeURL.
  EXPECT_THAT(fetcher.Fetched(), ::testing::IsEmpty());
  std::string text = r.Metrics();
  EXPECT_THAT(text, HasSubstr(Counter("ses", "forbidden_topic", 4)));
  EXPECT_THAT(text, HasSubstr(Counter("ses", "unsigned", 1)));
}

TEST(WebhookCollectorTest, BareSesBodiesOnlyWhenAllowed) {
  // The empty string stands for leaving the setting out, which has to behave like "false".
  for (std::string allow : {"", "false", "true"}) {
    SCOPED_TRACE(allow);
    Channel<RawEvent> events(100);
    collector::Settings settings = {{"listen_addr", "127.0.0.1:0"}, {"providers", "ses"}};
    if (!allow.empty()) settings["allow_unsigned_ses"] = allow;
    Running r(events, {}, settings);
    auto resp = r.Post("/webhook/ses", SESDelivery({"c@d.example"}));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, allow == "true" ? 200 : 401);
    EXPECT_EQ(Drain(events).size(), allow == "true" ? 1u : 0u);
  }
  // A value other than true or false stops the collector from being built, so a misspelt setting
  // is noticed at the start and not silently read as false.
  auto bad = newWebhookFromConfig({{"listen_addr", ":0"}, {"providers", "ses"}, {"allow_unsigned_ses", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "webhook collector: allow_unsigned_ses: \"yes\" is not true or false");
}

TEST(WebhookCollectorTest, ParsingIsCountedInTheMemoryBudget) {
  // A 1 MiB budget: a quarter (256 KiB) per address. A SendGrid-sized body
  // of 20 KiB is counted with its tree and taken; one of 100 KiB of tiny
  // values would make a tree far past the share: 503 with Retry-After, and
  // nothing is left counted after either.
  Channel<RawEvent> events(100);
  Running r(events, {},
            {{"listen_addr", "127.0.0.1:0"},
             {"providers", "ses"},
             {"allow_unsigned_ses", "true"},
             {"max_inflight_bytes", "1048576"}});
  std::string small = SESDelivery({"a@b.example"});
  // Inserts before the last character, the brace that closes the outermost object, so "pad"
  // becomes one more member and the body stays a valid notification.
  small.insert(small.size() - 1, ",\"pad\":\"" + std::string(20 * 1024, 'x') + "\"");
  auto ok = r.Post("/webhook/ses", small);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  std::string values = SESDelivery({"a@b.example"});
  std::string many = ",\"pad\":[0";
  // Each round adds two bytes, so the text is about 100 KB and fits the 256 KiB share by itself.
  // It is the tree of 50,001 separate numbers that does not.
  for (int i = 0; i < 50'000; ++i) many += ",0";
  values.insert(values.size() - 1, many + "]");
  auto refused = r.Post("/webhook/ses", values);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("retry-after"), "5");
  EXPECT_EQ(Drain(events).size(), 1u);
  std::string text = r.Metrics();
  EXPECT_THAT(text, HasSubstr(Counter("ses", "overloaded", 1)));
  // Whatever a request reserved has to be given back when it is refused as well as when it is
  // taken, or the budget would shrink until nothing fits.
  EXPECT_THAT(text, HasSubstr("talvo_agent_webhook_inflight_bytes 0"));
}

TEST(WebhookCollectorTest, LimitSettings) {
  struct Case {
    collector::Settings extra;
    std::string want_error;
  };
  // Covers a number below the minimum, a zero and a number with a letter after it. "12x" is
  // refused as a whole instead of being read as 12.
  const Case cases[] = {
      {{{"max_inflight_bytes", "268435456"}, {"max_connections_per_address", "8"}}, ""},
      {{{"max_inflight_bytes", "1000"}},
       "webhook collector: max_inflight_bytes: \"1000\" is not a whole number from 1048576 to 18446744073709551615"},
      {{{"max_connections_per_address", "0"}},
       "webhook collector: max_connections_per_address: \"0\" is not a whole number from 1 to 1024"},
      {{{"max_connections_per_address", "12x"}},
       "webhook collector: max_connections_per_address: \"12x\" is not a whole number from 1 to 1024"},
  };
  for (const Case& c : cases) {
    collector::Settings settings = {{"listen_addr", ":0"}, {"providers", "mailgun"}};
    // Insert adds the extra keys but would not replace one that is already there, so a case cannot
    // override listen_addr or providers this way.
    settings.insert(c.extra.begin(), c.extra.end());
    auto got = newWebhookFromConfig(settings);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

// Posts the same steps to two collectors, one with the default window and one with
// signature_max_age set to "0". Zero turns off both the age check and the memory of earlier
// requests, so each step is then accepted.
TEST(WebhookCollectorTest, ReplayWindow) {
  // An EC key pair from the SNS fixture serves as SendGrid's: the collector gets the public half
  // as PEM and the test signs with the private one.
  SnsSigner sendgrid_key(true);
  auto settings = [&](std::string max_age) {
    collector::Settings s = {{"listen_addr", "127.0.0.1:0"},
                             {"providers", "mailgun,sendgrid"},
                             {"webhook_secret_mailgun", kMailgunKey},
                             {"webhook_secret_sendgrid", sendgrid_key.PublicKeyPEM()}};
    if (!max_age.empty()) s["signature_max_age"] = max_age;
    return s;
  };
  // Read once, so that the steps' ages are all relative to the same moment and the first two
  // bodies come out identical.
  auto now = Now().UnixSeconds();
  const std::string event = R"({"event":"delivered"})";
  const std::string sg_body = R"([{"email":"a@b.example","event":"delivered"}])";
  const std::string sg_ts = "1600000000";  // SendGrid's timestamp is not held to the window
  // The signature covers the timestamp followed by the raw body, so the body posted must be these
  // exact bytes.
  const std::vector<http::HeaderField> sg_headers = {
      {"X-Twilio-Email-Event-Webhook-Signature", sendgrid_key.Sign(sg_ts + sg_body, "2")},
      {"X-Twilio-Email-Event-Webhook-Timestamp", sg_ts}};
  struct Step {
    std::string name, provider, body;
    std::vector<http::HeaderField> headers;
    int default_window, window_off;  // status with the default window, with "0"
  };
  // The second and third steps rely on the first having used up token t1. The third has a
  // different timestamp and a valid signature of its own, yet is a replay, because the token alone
  // decides. The ages of 14 and 16 minutes lie on either side of the default limit, and a time
  // ahead is held to it as well.
  const Step steps[] = {
      {"fresh", "mailgun", MailgunSigned(event, std::to_string(now), "t1"), {}, 200, 200},
      {"same token again", "mailgun", MailgunSigned(event, std::to_string(now), "t1"), {}, 409, 200},
      {"same token, other time", "mailgun", MailgunSigned(event, std::to_string(now - 5), "t1"), {}, 409, 200},
      {"16 minutes old", "mailgun", MailgunSigned(event, std::to_string(now - 16 * 60), "t2"), {}, 401, 200},
      {"16 minutes ahead", "mailgun", MailgunSigned(event, std::to_string(now + 16 * 60), "t3"), {}, 401, 200},
      {"14 minutes old", "mailgun", MailgunSigned(event, std::to_string(now - 14 * 60), "t4"), {}, 200, 200},
      {"sendgrid", "sendgrid", sg_body, sg_headers, 200, 200},
      {"sendgrid again", "sendgrid", sg_body, sg_headers, 409, 200},
  };
  for (std::string window : {"", "0"}) {
    SCOPED_TRACE("signature_max_age=" + window);
    Channel<RawEvent> events(100);
    // A new collector for each window starts with an empty memory, so the tokens used in the first
    // pass do not affect the second.
    Running r(events, {}, settings(window));
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      auto resp = r.Post("/webhook/" + s.provider, s.body, s.headers);
      ASSERT_TRUE(resp) << resp.error().Message();
      int want = window.empty() ? s.default_window : s.window_off;
      EXPECT_EQ(resp->status, want) << resp->body;
      EXPECT_EQ(Drain(events).size(), want == 200 ? 1u : 0u);
    }
    // Both clock cases are answered with 401 like a bad signature, but are counted as "stale",
    // which lets an operator tell a wrong clock from a wrong key.
    if (window.empty()) {
      std::string text = r.Metrics();
      EXPECT_THAT(text, HasSubstr(Counter("mailgun", "replay", 2)));
      EXPECT_THAT(text, HasSubstr(Counter("mailgun", "stale", 2)));
      EXPECT_THAT(text, HasSubstr(Counter("sendgrid", "replay", 1)));
    }
  }
}

TEST(WebhookCollectorTest, ARequestNotDeliveredIsNotRemembered) {
  Channel<RawEvent> events(1);
  ASSERT_TRUE(events.TrySend(RawEvent{.SMTPResponse = "first"}));
  Running r(events);
  // Signed once and posted twice, so both posts have the same token and the second would be a
  // replay if the first had been remembered.
  std::string body = MailgunSigned(R"({"event":"delivered"})");
  // The client gives up while the channel is full: the events are not taken.
  auto gone = r.Post("/webhook/mailgun", body, {}, Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(gone);
  // Lets the handler notice the disconnect and release the token. While the first request is still
  // in flight, the retry would be refused.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Drain(events).size(), 1u);
  // The provider's retry of the same request is taken.
  auto retry = r.Post("/webhook/mailgun", body);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(Drain(events).size(), 1u);
}

// Going over the limit refuses the whole request: no event is sent, not even those up to the
// limit, so the provider never has a request half delivered.
TEST(WebhookCollectorTest, TooManyEventsIsRefusedWith413) {
  Channel<RawEvent> events(100);
  Running r(events);
  std::string list;
  // The <= makes one recipient more than allowed, the smallest list that has to be refused.
  for (size_t i = 0; i <= kMaxEventsPerRequest; ++i) list += (i == 0 ? "\"a@b\"" : ",\"a@b\"");
  auto resp = r.Post("/webhook/ses", R"({"notificationType":"Delivery","delivery":{"recipients":[)" + list + "]}}");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(resp->body, "too many events\n");
  EXPECT_EQ(Drain(events).size(), 0u);
  EXPECT_THAT(r.Metrics(), HasSubstr(Counter("ses", "too_many_events", 1)));
}

// The setting is a duration with a unit, so "15" is refused instead of guessing between seconds
// and minutes, and so are a negative value and a word. "0" needs no unit, as it means off.
TEST(WebhookCollectorTest, SignatureMaxAgeSetting) {
  for (std::string bad : {"15", "-1s", "soon"}) {
    SCOPED_TRACE(bad);
    auto got = newWebhookFromConfig({{"listen_addr", ":0"}, {"providers", "mailgun"}, {"signature_max_age", bad}});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("webhook collector: signature_max_age: "));
  }
  EXPECT_TRUE(newWebhookFromConfig({{"listen_addr", ":0"}, {"providers", "mailgun"}, {"signature_max_age", "0"}}));
}

}  // namespace
}  // namespace talvo::webhook
