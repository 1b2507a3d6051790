#include "webhook/webhook_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <prometheus/registry.h>

#include "core/codec.h"
#include "http/client.h"
#include "metrics/metrics.h"

namespace talvo::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using collector::RawEvent;

const std::string kMailgunKey = "mg-signing-key";

std::string MailgunSigned(std::string_view event_data) {
  std::string ts = "1700000000", token = "tok";
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  std::string data = ts + token;
  HMAC(EVP_sha256(), kMailgunKey.data(), static_cast<int>(kMailgunKey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return fmt::format(R"({{"signature":{{"timestamp":"{}","token":"{}","signature":"{}"}},"event-data":{}}})", ts,
                     token, HexEncode(std::string_view(reinterpret_cast<char*>(mac), len)), event_data);
}

std::string SESDelivery(std::initializer_list<std::string_view> recipients) {
  std::string list;
  for (auto r : recipients) list += (list.empty() ? "\"" : ",\"") + std::string(r) + "\"";
  return R"({"notificationType":"Delivery","mail":{"source":"s@x.example"},"delivery":{"recipients":[)" + list +
         "]}}";
}

// A webhook collector running on a free loopback port with its own metrics.
class Running {
 public:
  explicit Running(Channel<RawEvent>& out, WebhookCollector::Options options = {},
                   collector::Settings settings = {{"listen_addr", "127.0.0.1:0"},
                                                   {"providers", "mailgun, ses,sendgrid"},
                                                   {"webhook_secret_mailgun", kMailgunKey}}) {
    options.registry = &registry_;
    std::promise<uint16_t> port;
    options.on_listening = [&port](uint16_t p) { port.set_value(p); };
    auto c = WebhookCollector::New(settings, std::move(options));
    EXPECT_TRUE(c) << c.error().Message();
    collector_ = std::move(*c);
    done_ = std::async(std::launch::async, [this, &out] { return collector_->Start(ctx_, out); });
    port_ = port.get_future().get();
  }
  ~Running() { Stop(); }

  Status Stop() {
    ctx_.Cancel();
    return done_.valid() ? done_.get() : Status{};
  }
  std::future<Status>& Done() { return done_; }
  void Cancel() { ctx_.Cancel(); }

  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  uint16_t Port() const { return port_; }
  std::string Metrics() { return metrics::ExpositionText(registry_); }

  Result<http::Response> Post(std::string_view path, std::string body, std::vector<http::HeaderField> headers = {},
                              Context ctx = Context::Background()) {
    return client_->Do(ctx, {.method = "POST", .url = URL(path), .headers = std::move(headers), .body = std::move(body)});
  }

 private:
  prometheus::Registry registry_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<WebhookCollector> collector_;
  std::future<Status> done_;
  uint16_t port_ = 0;
  std::unique_ptr<http::Client> client_ = std::move(*http::Client::New({.timeout = 20s}));
};

std::vector<RawEvent> Drain(Channel<RawEvent>& ch) {
  std::vector<RawEvent> out;
  while (auto ev = ch.TryReceive()) out.push_back(std::move(*ev));
  return out;
}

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
  auto client = std::move(*http::Client::New({.timeout = 10s}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do(Context::Background(), {.method = c.method, .url = r.URL(c.path), .body = c.body});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.answer);
    if (c.status == 405) {
      EXPECT_EQ(resp->Header("allow"), "POST");
    }
    if (c.status != 200) {
      EXPECT_EQ(resp->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->Header("x-content-type-options"), "nosniff");
    }
    auto got = Drain(events);
    ASSERT_EQ(got.size(), c.events);
    if (c.events == 3) {
      EXPECT_EQ(got[0].RecipientDomain, "1.example");
      EXPECT_EQ(got[2].RecipientDomain, "3.example");
    }
    for (const auto& ev : got) EXPECT_EQ(ev.EventID.size(), 36u);
  }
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
  EXPECT_THAT(text, Not(HasSubstr("postmark")));
}

TEST(WebhookCollectorTest, BodyIsCutAtTenMiB) {
  Channel<RawEvent> events(10);
  Running r(events);
  // Valid JSON up to the limit, then bytes that would make it invalid.
  std::string body = SESDelivery({"a@b.example"});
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
  ASSERT_TRUE(events.TrySend(RawEvent{.SMTPResponse = "first"}));
  Running r(events);
  auto pending = std::async(std::launch::async, [&] { return r.Post("/webhook/ses", SESDelivery({"a@b", "c@d"})); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  std::vector<std::string> seen;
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
  auto resp = r.Post("/webhook/ses", SESDelivery({"a@b"}), {}, Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(resp);
  // The handler sees the disconnect within milliseconds; give it ample time
  // before making room.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Drain(events).size(), 1u);
  EXPECT_FALSE(events.ReceiveFor(Context::Background(), 300ms).ok());
  EXPECT_THAT(r.Metrics(), Not(HasSubstr("status=\"ok\"")));
}

TEST(WebhookCollectorTest, StopClosesListenerAndCutsWaitingRequestAfterGrace) {
  Channel<RawEvent> events(1);
  ASSERT_TRUE(events.TrySend(RawEvent{}));
  Running r(events, {.shutdown_grace = 300ms});
  auto pending = std::async(std::launch::async, [&] { return r.Post("/webhook/ses", SESDelivery({"a@b"})); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  r.Cancel();
  ASSERT_EQ(r.Done().wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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
  auto second = WebhookCollector::New({{"listen_addr", addr}, {"providers", "ses"}}, {});
  ASSERT_TRUE(second);
  auto got = (*second)->Start(Context::Background(), events);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "webhook listen: listen tcp " + addr + ": bind: address already in use");
}

TEST(WebhookCollectorTest, SignedPostAnsweredPromptlyBesideHundredsOfSlowClients) {
  Channel<RawEvent> events(10);
  Running r(events);
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(r.Port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string partial = "POST /webhook/mailgun HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{\"sig";
    ASSERT_GT(write(fd, partial.data(), partial.size()), 0);
    slow.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto resp = r.Post("/webhook/mailgun", MailgunSigned(R"({"event":"delivered"})"), {},
                       Context::Background().WithTimeout(5s));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(Drain(events).size(), 5u);
  for (int fd : slow) close(fd);
}

}  // namespace
}  // namespace talvo::webhook
