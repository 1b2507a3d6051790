#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "cloud/gworkspace_collector.h"
#include "cloud/poll_support.h"
#include "cloud_test_helpers.h"

namespace talvo::cloud {
namespace {

using namespace testing;

const int64_t k1000 = 1767261600;  // 2026-01-01T10:00:00Z

double PollCount(const std::string& status) { return gworkspaceMetrics().polls.Add({{"status", status}}).Value(); }

GWSActivityItem Item(std::vector<GWSEvent> events, std::string actor = "actor@corp.example") {
  return GWSActivityItem{.time = "2026-01-01T10:01:02.5Z",
                         .uniqueQualifier = "-123",
                         .ipAddress = "192.0.2.4",
                         .actorEmail = std::move(actor),
                         .events = std::move(events)};
}

TEST(GWSActivityTest, ParametersStatusAndEvent) {
  GWSEvent send{.name = "message_send",
                .parameters = {{.name = "message_recipient", .value = "bob@dest.example"},
                               {.name = "message_id", .value = "<id-1>"}}};
  GWSEvent bounce{.name = "message_bounce", .parameters = {}};
  Time now = FromUnix(k1000);

  collector::RawEvent bounced = normalizeGWSActivityItem(Item({send, bounce}), now);
  EXPECT_EQ(bounced.SMTPResponse, "550 Bounced");
  EXPECT_EQ(bounced.Metadata.FindText("event_names"), "message_send,message_bounce");
  EXPECT_EQ(bounced.RecipientDomain, "dest.example");
  EXPECT_EQ(bounced.Metadata.FindText("message_id"), "<id-1>");
  EXPECT_EQ(bounced.Metadata.FindText("unique_qualifier"), "-123");
  EXPECT_EQ(bounced.Metadata.FindText("provider"), "gworkspace");
  EXPECT_EQ(bounced.SendingIP, "192.0.2.4");
  EXPECT_EQ(FormatRFC3339Nano(bounced.Timestamp), "2026-01-01T10:01:02.5Z");
  EXPECT_EQ(normalizeGWSActivityItem(Item({send}), now).SMTPResponse, "250 OK");

  GWSEvent own_status{.name = "message_send", .parameters = {{.name = "delivery_status", .value = "Failed"}}};
  EXPECT_EQ(extractGWSParams(Item({own_status})).at("delivery_status"), "Failed");
  GWSEvent int_value{.name = "x",
                     .parameters = {{.name = "size", .value = "", .intValue = "42"}, {.name = "none"}}};
  auto params = extractGWSParams(Item({int_value}));
  EXPECT_EQ(params.at("size"), "42");
  EXPECT_FALSE(params.contains("none"));

  GWSEvent with_actor{.name = "message_send", .parameters = {{.name = "actor_email", .value = "param@corp.example"}}};
  EXPECT_EQ(normalizeGWSActivityItem(Item({with_actor}), now).SenderEmail, "param@corp.example");
  EXPECT_EQ(normalizeGWSActivityItem(Item({send}), now).SenderEmail, "actor@corp.example");
  EXPECT_EQ(normalizeGWSActivityItem(Item({send}, ""), now).EnvelopeFrom, "");

  collector::RawEvent empty = normalizeGWSActivityItem(Item({}), now);
  EXPECT_EQ(empty.Metadata.FindText("event_names"), "");
  EXPECT_EQ(empty.SMTPResponse, "unknown");
  GWSActivityItem bad_time = Item({});
  bad_time.time = "soon";
  EXPECT_EQ(normalizeGWSActivityItem(bad_time, now).Timestamp, now);

  struct Status {
    std::string in, out;
  } statuses[] = {{"sent", "250 OK"},     {"Delivered", "250 OK"}, {"Bounced", "550 Bounced"},
                  {"failed", "550 Delivery failed"}, {"SPAM", "550 Filtered as spam"}, {"Deferred", "Deferred"},
                  {"", "unknown"}};
  for (const Status& s : statuses) EXPECT_EQ(gwsStatusToSMTPResponse(s.in), s.out) << s.in;
}

TEST(GWSActivityTest, ParsePage) {
  auto page = parseGWSPage(R"({"items":[{"id":{"time":"2026-01-01T10:00:00Z","uniqueQualifier":"q"},
    "actor":{"email":"a@b"},"ipAddress":"1.2.3.4","events":[{"name":"message_send","parameters":[
    {"name":"message_recipient","value":"x@y"},{"name":"n","intValue":"7","boolValue":true}]}]}],
    "nextPageToken":"tok"})");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->nextPageToken, "tok");
  EXPECT_EQ(page->items[0].events.at(0).parameters.at(1).intValue, "7");
  EXPECT_EQ(page->items[0].actorEmail, "a@b");
  EXPECT_TRUE(parseGWSPage("{}").has_value());
  EXPECT_EQ(parseGWSPage(R"({"items":{}})").error().Message(), "\"items\" is not a list");
}

// A service account's token endpoint and the Gmail activity feed on loopback
// TLS. Page i of `pages` is served for pageToken "p<i>" (the first without).
class FakeReports {
 public:
  FakeReports()
      : server_([this](const SeenRequest& r) { return Answer(r); }, LocalhostTLS().cert, LocalhostTLS().key) {
    nlohmann::json key = {{"type", "service_account"},
                          {"private_key_id", "kid"},
                          {"private_key", RSAKeyPKCS8()},
                          {"client_email", "robot@proj.example"},
                          {"token_uri", server_.URL("/token")}};
    talvo::testing::WriteTestFile(dir_.File("key.json"), key.dump());
  }

  std::unique_ptr<GWorkspaceCollector> Collector() {
    auto c = GWorkspaceCollector::New({.service_account_path = dir_.File("key.json"),
                                       .delegated_admin = "admin@corp.example",
                                       .poll_interval = std::chrono::minutes(5),
                                       .reports_url = server_.URL("/admin/reports/v1"),
                                       .extra_ca_file = LocalhostTLS().cert,
                                       .clock = [this] { return FromUnix(now); }});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  std::vector<std::string> FeedTargets() const {
    std::vector<std::string> targets;
    for (const SeenRequest& r : server_.requests()) {
      if (r.target != "/token") targets.push_back(r.target);
    }
    return targets;
  }
  std::string KeyPath() const { return dir_.File("key.json"); }

  std::mutex mu;
  std::vector<nlohmann::json> pages;  // guarded by mu: lists of items
  std::optional<CannedResponse> override_answer;
  std::atomic<int64_t> now{k1000 + 300};

 private:
  CannedResponse Answer(const SeenRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/token") return {.status = 200, .body = R"({"access_token":"gws-token","expires_in":3600})"};
    if (!r.target.starts_with("/admin/reports/v1/activity/users/all/applications/gmail?")) return {.status = 400};
    if (override_answer) return *override_answer;
    size_t index = 0;
    if (size_t pos = r.target.find("&pageToken=p"); pos != std::string::npos) index = std::stoul(r.target.substr(pos + 12));
    nlohmann::json answer = {{"items", index < pages.size() ? pages[index] : nlohmann::json::array()}};
    if (index + 1 < pages.size()) answer["nextPageToken"] = "p" + std::to_string(index + 1);
    return {.status = 200, .body = answer.dump()};
  }

  talvo::testing::TempDir dir_;
  TestServer server_;
};

nlohmann::json ItemJSON(int64_t unix_seconds, const std::string& qualifier) {
  return {{"id", {{"time", FormatRFC3339(FromUnix(unix_seconds))}, {"uniqueQualifier", qualifier}}},
          {"actor", {{"email", "sender@corp.example"}}},
          {"events", {{{"name", "message_send"}, {"parameters", {{{"name", "message_recipient"}, {"value", "r@d.example"}}}}}}}};
}

std::vector<collector::RawEvent> Drain(Channel<collector::RawEvent>& ch) {
  std::vector<collector::RawEvent> events;
  while (auto ev = ch.TryReceive()) events.push_back(std::move(*ev));
  return events;
}

TEST(GWorkspaceCollectorTest, ConstructionErrors) {
  struct Case {
    collector::Settings settings;
    std::string error;
  } cases[] = {
      {{{"delegated_admin", "a"}}, "gworkspace collector: service_account_path is required"},
      {{{"service_account_path", "/x"}}, "gworkspace collector: delegated_admin is required"},
      {{{"service_account_path", "/x"}, {"delegated_admin", "a"}, {"poll_interval", "soon"}},
       "gworkspace collector: invalid poll_interval \"soon\": time: invalid duration \"soon\""},
      {{{"service_account_path", "/x"}, {"delegated_admin", "a"}, {"reports_url", "ftp://x"}},
       "gworkspace collector: reports_url must be an https address"},
      {{{"service_account_path", "/nonexistent/key.json"}, {"delegated_admin", "a"}},
       "gworkspace collector: read service account key: open /nonexistent/key.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto g = newGWorkspaceFromConfig(c.settings);
    ASSERT_FALSE(g.has_value()) << c.error;
    EXPECT_EQ(g.error().Message(), c.error);
  }
}

TEST(GWorkspaceCollectorTest, QueryOrderAndPageToken) {
  FakeReports reports;
  auto c = reports.Collector();
  Window w{.start = FromUnix(k1000), .end = FromUnix(k1000 + 300), .page = ""};
  EXPECT_TRUE(c->activitiesURL(w, "").ends_with(
      "/admin/reports/v1/activity/users/all/applications/gmail?endTime=2026-01-01T10%3A05%3A00Z&maxResults=1000&"
      "startTime=2026-01-01T10%3A00%3A00Z"));
  EXPECT_TRUE(c->activitiesURL(w, "a/b+c").ends_with("startTime=2026-01-01T10%3A00%3A00Z&pageToken=a%2Fb%2Bc"));
}

TEST(GWorkspaceCollectorTest, PageLimitContinuesWithThePageToken) {
  FakeReports reports;
  for (int i = 0; i < 11; ++i) reports.pages.push_back(nlohmann::json::array({ItemJSON(k1000 + 290 - i, "q" + std::to_string(i))}));
  auto c = reports.Collector();
  Channel<collector::RawEvent> out(32);
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  EXPECT_EQ(reports.FeedTargets().size(), 10u);
  EXPECT_EQ(Drain(out).size(), 10u);
  EXPECT_NE(capture.logger().AllText().find("gworkspace pagination limit reached, remaining rows deferred to next poll"),
            std::string::npos);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000));

  reports.now = k1000 + 600;
  c->poll(Context::Background(), out);
  auto targets = reports.FeedTargets();
  ASSERT_EQ(targets.size(), 11u);
  EXPECT_TRUE(targets[10].ends_with("endTime=2026-01-01T10%3A05%3A00Z&maxResults=1000&startTime=2026-01-01T10%3A00%3A00Z&pageToken=p10"))
      << targets[10];
  auto rest = Drain(out);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Metadata.FindText("unique_qualifier"), "q10");
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 290));

  // Next window: the item at the watermark's second is not delivered again.
  {
    std::lock_guard lock(reports.mu);
    reports.pages = {nlohmann::json::array({ItemJSON(k1000 + 500, "new"), ItemJSON(k1000 + 290, "q0")})};
  }
  c->poll(Context::Background(), out);
  auto third = Drain(out);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Metadata.FindText("unique_qualifier"), "new");
}

TEST(GWorkspaceCollectorTest, NotFoundIsAnEmptyPageAnd429AnError) {
  FakeReports reports;
  reports.override_answer = CannedResponse{.status = 404, .body = "no data"};
  auto c = reports.Collector();
  Channel<collector::RawEvent> out(4);
  double ok = PollCount("ok");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("ok"), ok + 1);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 270));

  {
    std::lock_guard lock(reports.mu);
    reports.override_answer = CannedResponse{.status = 429, .headers = {{"Retry-After", "30"}}};
  }
  ScopedCapture capture;
  double api_errors = PollCount("api_error");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("api_error"), api_errors + 1);
  EXPECT_NE(capture.logger().AllText().find(
                "gworkspace activity fetch failed error=rate limited by GWS API (retry-after: 30)"),
            std::string::npos);
  {
    std::lock_guard lock(reports.mu);
    reports.override_answer = CannedResponse{.status = 503, .body = std::string(300, 'z')};
  }
  c->poll(Context::Background(), out);
  EXPECT_NE(capture.logger().AllText().find("GWS Admin SDK returned 503: " + std::string(200, 'z') + "...\n"),
            std::string::npos);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 270));
  EXPECT_EQ(capture.logger().AllText().find("gws-token"), std::string::npos);
}

}  // namespace
}  // namespace talvo::cloud
