/*
 * Checks how Gmail activity items become delivery events and how the collector walks the feed
 * window by window. The item tests build JSON with GmailItem, and EventsOf takes it through
 * parsing and conversion without a network. The collector tests run against FakeReports, which
 * serves tokens and pages over loopback TLS and owns the clock that the collector reads. They set
 * the pages or a fixed answer, move `now`, call poll, and then compare the drained events, the
 * requested targets, the watermark and the log. Changes to the served data between polls are made
 * under `mu`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "cloud/gworkspace_collector.h"
#include "cloud/poll_support.h"
#include "cloud_test_helpers.h"

namespace talvo::cloud {
namespace {

using namespace testing;

// Times in the collector tests are mostly offsets from this base: k1000 + 300 is 10:05:00Z, the
// clock FakeReports starts with.
const int64_t k1000 = 1767261600;  // 2026-01-01T10:00:00Z

// The counters outlive a single test, so callers take a reading before the poll and compare the
// difference, not the absolute value.
double PollCount(const std::string& status) { return gworkspaceMetrics().polls.Add({{"status", status}}).Value(); }

// A Gmail delivery item as the feed sends it. `nested` puts source,
// destination and connection_info in messageValue / multiMessageValue
// records; otherwise they are dotted names inside message_info.
struct ItemShape {
  std::string type = "1";  // mail_event_type, as the intValue text
  // Unset leaves the parameter out of the item, which is a different case from sending false.
  std::optional<bool> success;
  std::vector<std::string> to = {"bob@dest.example"};
  std::string from = "alice@corp.example";
  // An empty string leaves the parameter out; with both empty, the nested form has no
  // connection_info at all.
  std::string reply_code, reason;
  bool nested = true;
  std::string qualifier = "-4839201938475610293";
  std::string time = "2026-01-01T10:01:02.5Z";
};

// `key` names the field that carries the value and so its type: Param("success", "boolValue",
// true) gives {"name":"success","boolValue":true}.
nlohmann::json Param(const std::string& name, const std::string& key, nlohmann::json value) {
  return {{"name", name}, {key, std::move(value)}};
}

nlohmann::json GmailItem(const ItemShape& shape) {
  // timestamp_usec is fixed at 10:01:02.5Z, the same instant as the default `time`. It does not
  // follow shape.time, so tests that change the time change the item's id alone.
  nlohmann::json event_info = nlohmann::json::array({Param("mail_event_type", "intValue", shape.type),
                                                     Param("timestamp_usec", "intValue", "1767261662500000")});
  if (shape.success) event_info.push_back(Param("success", "boolValue", *shape.success));
  nlohmann::json message = nlohmann::json::array({Param("rfc2822_message_id", "value", "<m1@corp.example>"),
                                                  Param("payload_size", "intValue", "48213")});
  nlohmann::json connection = nlohmann::json::array();
  if (!shape.reply_code.empty()) connection.push_back(Param("smtp_reply_code", "intValue", shape.reply_code));
  if (!shape.reason.empty()) connection.push_back(Param("smtp_response_reason", "value", shape.reason));
  // Both branches must carry the same facts, since the tests expect equal events and equal
  // identities from the two forms.
  if (shape.nested) {
    message.push_back(Param("source", "messageValue", {{"parameter", {Param("address", "value", shape.from)}}}));
    nlohmann::json destinations = nlohmann::json::array();
    for (const std::string& to : shape.to) {
      destinations.push_back({{"parameter", {Param("address", "value", to), Param("service", "value", "smtp")}}});
    }
    // Without recipients the destination parameter is missing altogether instead of being an empty
    // list.
    if (!shape.to.empty()) message.push_back(Param("destination", "multiMessageValue", destinations));
    if (!connection.empty()) message.push_back(Param("connection_info", "messageValue", {{"parameter", connection}}));
  } else {
    message.push_back(Param("source.address", "value", shape.from));
    if (!shape.to.empty()) message.push_back(Param("destination.address", "multiValue", shape.to));
    for (nlohmann::json& p : connection) {
      // The dotted form has no connection_info record, so smtp_reply_code becomes
      // "connection_info.smtp_reply_code" directly inside message_info.
      p["name"] = "connection_info." + p["name"].get<std::string>();
      message.push_back(p);
    }
  }
  return {{"kind", "admin#reports#activity"},
          {"id", {{"time", shape.time}, {"uniqueQualifier", shape.qualifier}, {"applicationName", "gmail"}}},
          {"actor", {{"callerType", "USER"}, {"email", "actor@corp.example"}}},
          {"ipAddress", "192.0.2.4"},
          {"events",
           {{{"type", "delivery_type"},
             {"name", "delivery"},
             {"parameters",
              {Param("event_info", "messageValue", {{"parameter", event_info}}),
               Param("message_info", "messageValue", {{"parameter", message}})}}}}}};
}

// The events of one item read from a page.
GWSItemEvents EventsOf(const nlohmann::json& item) {
  // The item goes through its serialized text, so the page parser is exercised as well as the
  // conversion.
  auto page = parseGWSPage(nlohmann::json{{"items", {item}}}.dump());
  EXPECT_TRUE(page.has_value()) << page.error().Message();
  // An empty result keeps a failed parse from being dereferenced; callers then fail on their own
  // checks of the events.
  if (!page || page->items.size() != 1) return {};
  return gwsItemEvents(page->items[0], FromUnix(k1000));
}

TEST(GWSActivityTest, EventTypesToResponsesInBothForms) {
  struct Case {
    ItemShape shape;
    // A usable reply code is joined with the reason, so "554" and "5.7.1 policy" give "554 5.7.1
    // policy". A reason alone gets the 550 in front, as in "550 mailbox full", and 999 is dropped
    // in favour of the type's default text.
    std::optional<std::string> response;  // nullopt: no event
    // Set for types outside the known list or not numeric. Known types that are not delivery
    // outcomes, such as 2 and 7, make no event but are not odd.
    bool odd = false;
  } cases[] = {
      {{.type = "1"}, "250 OK"},
      {{.type = "1", .success = true}, "250 OK"},
      {{.type = "1", .success = false}, "550 Rejected"},
      {{.type = "1", .success = false, .reply_code = "554", .reason = "5.7.1 policy"}, "554 5.7.1 policy"},
      {{.type = "30"}, "550 Bounced"},
      {{.type = "30", .reply_code = "550", .reason = "5.1.1 no such user"}, "550 5.1.1 no such user"},
      {{.type = "30", .reason = "mailbox full"}, "550 mailbox full"},
      {{.type = "30", .reply_code = "999"}, "550 Bounced"},  // not an SMTP code
      {{.type = "3"}, "550 Filtered as spam"},
      {{.type = "4", .reply_code = "250"}, "550 Filtered as spam"},  // connection_info is the delivery's, not the mark's
      {{.type = "5"}, "quarantined"},
      {{.type = "0"}, std::nullopt},
      {{.type = "2"}, std::nullopt},  // received
      {{.type = "6"}, std::nullopt},  // released from quarantine
      {{.type = "7"}, std::nullopt},  // opened: a read is not a delivery
      {{.type = "29"}, std::nullopt},
      {{.type = "31"}, std::nullopt},
      {{.type = "34"}, std::nullopt},
      {{.type = "35"}, std::nullopt, true},
      {{.type = "-1"}, std::nullopt, true},
      {{.type = "one"}, std::nullopt, true},
      {{.type = ""}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The expected values do not depend on the form, so one table serves both.
    for (bool nested : {true, false}) {
      ItemShape shape = c.shape;
      shape.nested = nested;
      std::string name = "type " + shape.type + (nested ? " nested" : " dotted") + " reply " + shape.reply_code;
      GWSItemEvents made = EventsOf(GmailItem(shape));
      EXPECT_EQ(made.odd, c.odd) << name;
      if (!c.response) {
        EXPECT_TRUE(made.events.empty()) << name;
        // An item that makes no event has to leave a note in `skipped`, so that it does not vanish
        // without a trace.
        EXPECT_FALSE(made.skipped.empty()) << name;
        continue;
      }
      ASSERT_EQ(made.events.size(), 1u) << name;
      const collector::RawEvent& ev = made.events[0];
      EXPECT_EQ(ev.SMTPResponse, *c.response) << name;
      EXPECT_EQ(ev.RecipientDomain, "dest.example") << name;
      EXPECT_EQ(ev.SenderEmail, "alice@corp.example") << name;
      EXPECT_EQ(ev.EnvelopeFrom, "alice@corp.example") << name;
      EXPECT_EQ(ev.MessageSize, 48213) << name;
      EXPECT_EQ(ev.SendingIP, "192.0.2.4") << name;
      EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), "2026-01-01T10:01:02.5Z") << name;
      EXPECT_EQ(ev.Metadata.FindText("mail_event_type"), shape.type) << name;
      EXPECT_EQ(ev.Metadata.FindText("message_id"), "<m1@corp.example>") << name;
      EXPECT_EQ(ev.Metadata.FindText("unique_qualifier"), shape.qualifier) << name;
      EXPECT_EQ(ev.Metadata.FindText("provider"), "gworkspace") << name;
      EXPECT_EQ(ev.Metadata.FindText("collector"), "cloud_api") << name;
      // The conversion leaves EventID empty and fills SourceKey, the stable identity by which a
      // repeated item can be recognised.
      EXPECT_TRUE(ev.EventID.empty()) << name;
      EXPECT_FALSE(ev.SourceKey.empty()) << name;
    }
  }
}

TEST(GWSActivityTest, OneEventPerDestinationEachWithItsOwnIdentity) {
  for (bool nested : {true, false}) {
    // Two recipients share a domain here, so the domain alone cannot tell the events apart.
    GWSItemEvents made = EventsOf(GmailItem({.to = {"a@one.example", "b@two.example", "c@one.example"}, .nested = nested}));
    ASSERT_EQ(made.events.size(), 3u);
    EXPECT_EQ(made.events[0].RecipientDomain, "one.example");
    EXPECT_EQ(made.events[1].RecipientDomain, "two.example");
    EXPECT_EQ(made.events[2].RecipientDomain, "one.example");
    std::set<std::string> keys;
    for (const auto& ev : made.events) keys.insert(ev.SourceKey);
    // Three distinct keys show that the full recipient address counts; with the domain alone, the
    // first and third events would collide.
    EXPECT_EQ(keys.size(), 3u);
  }
  // The same item read again has the same identities; another item, event
  // type or time has others.
  auto key = [](const ItemShape& shape) { return EventsOf(GmailItem(shape)).events.at(0).SourceKey; };
  ItemShape base;
  EXPECT_EQ(key(base), key(base));
  // The identity must not depend on the form, or an item delivered first nested and later dotted
  // would count as two.
  EXPECT_EQ(key(base), key({.nested = false}));
  EXPECT_NE(key(base), key({.type = "30"}));
  EXPECT_NE(key(base), key({.qualifier = "7"}));
  EXPECT_NE(key(base), key({.time = "2026-01-01T10:01:03Z"}));
  EXPECT_NE(key(base), key({.to = {"other@dest.example"}}));

  // No destination: one event without a recipient domain, noted.
  GWSItemEvents none = EventsOf(GmailItem({.to = {}}));
  ASSERT_EQ(none.events.size(), 1u);
  EXPECT_EQ(none.events[0].RecipientDomain, "");
  EXPECT_EQ(none.warning, "no destination address");
}

TEST(GWSActivityTest, SenderFallsBackToTheActorAndParametersOfTheWrongTypeAreIgnored) {
  // The source address is present but empty, which has to count as missing for the fallback to
  // apply.
  nlohmann::json item = GmailItem({.from = ""});
  EXPECT_EQ(EventsOf(item).events.at(0).SenderEmail, "actor@corp.example");
  // Wrong types: a list where a record belongs, a number where text belongs.
  item["events"][0]["parameters"][1]["messageValue"]["parameter"].push_back(
      {{"name", "source"}, {"messageValue", nlohmann::json::array({1, 2})}});
  // GmailItem puts event_info at index 0 and message_info at index 1. The malformed entry is added
  // after the good payload_size, whose 48213 must survive.
  item["events"][0]["parameters"][1]["messageValue"]["parameter"].push_back(
      {{"name", "payload_size"}, {"intValue", {{"x", 1}}}});
  // A parameter whose name is a number must be passed over without spoiling the rest of the event.
  item["events"][0]["parameters"].push_back({{"name", 7}, {"value", "x"}});
  GWSItemEvents made = EventsOf(item);
  ASSERT_EQ(made.events.size(), 1u);
  EXPECT_EQ(made.events[0].SenderEmail, "actor@corp.example");
  EXPECT_EQ(made.events[0].MessageSize, 48213);
}

TEST(GWSActivityTest, TheOlderFlatFormIsStillRead) {
  // In this form the event's name tells what happened, and there is no event_info or message_info
  // record.
  auto flat = [](std::vector<nlohmann::json> events) {
    return nlohmann::json{{"id", {{"time", "2026-01-01T10:01:02Z"}, {"uniqueQualifier", "q"}}},
                          {"actor", {{"email", "actor@corp.example"}}},
                          {"ipAddress", "192.0.2.4"},
                          {"events", events}};
  };
  nlohmann::json send = {{"name", "message_send"},
                         {"parameters", {Param("message_recipient", "value", "bob@dest.example"),
                                         Param("message_id", "value", "<id-1>")}}};
  // The bounce is listed after the send in the same item, and the single resulting event must
  // report the bounce, "550 Bounced", not "250 OK".
  nlohmann::json bounce = {{"name", "message_bounce"}, {"parameters", nlohmann::json::array()}};
  struct Case {
    nlohmann::json item;
    std::string response;
  } cases[] = {
      {flat({send}), "250 OK"},
      {flat({send, bounce}), "550 Bounced"},
      {flat({{{"name", "message_spam_identified"}}}), "550 Filtered as spam"},
      {flat({{{"name", "x"}, {"parameters", {Param("delivery_status", "value", "Failed")}}}}), "550 Delivery failed"},
  };
  for (const Case& c : cases) {
    GWSItemEvents made = EventsOf(c.item);
    ASSERT_EQ(made.events.size(), 1u) << c.item.dump();
    EXPECT_EQ(made.events[0].SMTPResponse, c.response) << c.item.dump();
    EXPECT_EQ(made.events[0].SenderEmail, "actor@corp.example");
    EXPECT_FALSE(made.events[0].SourceKey.empty());
  }
  GWSItemEvents sent = EventsOf(flat({send}));
  EXPECT_EQ(sent.events[0].RecipientDomain, "dest.example");
  EXPECT_EQ(sent.events[0].Metadata.FindText("message_id"), "<id-1>");
  EXPECT_EQ(sent.events[0].Metadata.FindText("event_names"), "message_send");
  // An item of neither form makes nothing.
  GWSItemEvents neither = EventsOf(flat({{{"name", "delivery"}}}));
  EXPECT_TRUE(neither.events.empty());
  EXPECT_TRUE(neither.odd);

  // Matching ignores case, as "SPAM" and "Delivered" show. A status that is not recognised passes
  // through unchanged, and an empty one becomes "unknown".
  struct Status {
    std::string in, out;
  } statuses[] = {{"sent", "250 OK"},     {"Delivered", "250 OK"}, {"Bounced", "550 Bounced"},
                  {"failed", "550 Delivery failed"}, {"SPAM", "550 Filtered as spam"}, {"Deferred", "Deferred"},
                  {"", "unknown"}};
  for (const Status& s : statuses) EXPECT_EQ(gwsStatusToSMTPResponse(s.in), s.out) << s.in;
}

TEST(GWSActivityTest, PageLimitsAndUnreadableItems) {
  // The two large bodies sit on either side of the size limit: 10 << 20 bytes is still accepted by
  // size and fails on nesting, while one byte more is refused for its size.
  struct Case {
    std::string name, body, error;
  } errors[] = {
      {"items not a list", R"({"items":{}})", "\"items\" is not a list"},
      {"not an object", "[]", "answer is not a JSON object"},
      {"1001 items", nlohmann::json{{"items", nlohmann::json::array()}}.dump(), ""},
      {"10 MiB of [", std::string(10 << 20, '['), "nesting deeper than 32 levels"},
      {"over 10 MiB", std::string((10 << 20) + 1, ' '), "larger than the limit"},
      {"deep nesting", std::string(1000, '[') + std::string(1000, ']'), "nesting deeper than 32 levels"},
  };
  // This body needs a loop, so the table holds a placeholder at index 2 that is filled in here,
  // before the checks run.
  nlohmann::json many = {{"items", nlohmann::json::array()}};
  for (int i = 0; i < 1001; ++i) many["items"].push_back(nlohmann::json::object());
  errors[2].body = many.dump();
  errors[2].error = "\"items\" holds 1001 rows, more than the page limit of 1000";
  for (const Case& c : errors) {
    auto page = parseGWSPage(c.body);
    ASSERT_FALSE(page.has_value()) << c.name;
    // A substring is compared, so the message may hold more text around the expected part.
    EXPECT_NE(page.error().Message().find(c.error), std::string::npos) << c.name << ": " << page.error().Message();
  }
  // An answer without "items" is a valid page, not an error.
  EXPECT_TRUE(parseGWSPage("{}").has_value());

  // An undecodable byte spoils its item only.
  std::string body = nlohmann::json{{"items", {GmailItem({.qualifier = "a"}), GmailItem({.qualifier = "b"}),
                                               GmailItem({.qualifier = "c"})}},
                                    {"nextPageToken", "tok"}}
                         .dump();
  // The sender's address occurs once per item, so the second occurrence lies in item b.
  size_t at = body.find("alice@corp.example", body.find("alice@corp.example") + 1);  // item b's
  // The byte 0xFF cannot occur in UTF-8, and overwriting one byte in place keeps the JSON
  // structure intact.
  body[at] = '\xff';
  auto page = parseGWSPage(body);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].uniqueQualifier, "a");
  EXPECT_EQ(page->items[1].uniqueQualifier, "c");
  // Items are counted from 1 in this message, so the one at index 1 is "item 2".
  EXPECT_EQ(page->invalid_items, std::vector<std::string>{"item 2: undecodable bytes"});
  // The token must survive a spoiled item, or the pages after this one would not be read.
  EXPECT_EQ(page->nextPageToken, "tok");
}

// A service account's token endpoint and the Gmail activity feed on loopback
// TLS. Page i of `pages` is served for pageToken "p<i>" (the first without).
class FakeReports {
 public:
  FakeReports()
      : server_([this](const SeenRequest& r) { return Answer(r); }, LocalhostTLS().cert, LocalhostTLS().key) {
    // The key file is written once the server exists, because token_uri has to hold the server's
    // own address.
    nlohmann::json key = {{"type", "service_account"},
                          {"private_key_id", "kid"},
                          {"private_key", RSAKeyPKCS8()},
                          {"client_email", "robot@proj.example"},
                          {"token_uri", server_.URL("/token")}};
    talvo::testing::WriteTestFile(dir_.File("key.json"), key.dump());
  }

  std::unique_ptr<GWorkspaceCollector> Collector() {
    // The settings are read at this call, so a test must set `window` and `state_dir` beforehand.
    // The clock refers back to this object, which therefore has to outlive the collector.
    auto c = GWorkspaceCollector::New({.service_account_path = dir_.File("key.json"),
                                       .delegated_admin = "admin@corp.example",
                                       .poll_interval = std::chrono::minutes(5),
                                       .reports_url = server_.URL("/admin/reports/v1"),
                                       .extra_ca_file = LocalhostTLS().cert,
                                       .window = window,
                                       .state_dir = state_dir,
                                       .clock = [this] { return FromUnix(now); }});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  // Token requests are left out, so a count of targets is a count of feed pages asked for.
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
  // Also guarded by mu. While it is set, feed requests get this answer instead of `pages`; token
  // requests are still served as usual.
  std::optional<CannedResponse> override_answer;
  // Atomic, so a test can move the clock without holding mu.
  std::atomic<int64_t> now{k1000 + 300};
  // No lag and no lookback: each window is [watermark, now] (the late-row
  // behaviour has tests of its own).
  WindowSettings window{.lag = Duration::zero(), .lookback = Duration::zero()};
  std::string state_dir;  // "": nothing saved

 private:
  CannedResponse Answer(const SeenRequest& r) {
    // The server calls this while the test may be changing `pages` or `override_answer`.
    std::lock_guard lock(mu);
    if (r.target == "/token") return {.status = 200, .body = R"({"access_token":"gws-token","expires_in":3600})"};
    // A wrong path or application gets 400, so a badly built URL fails the poll instead of looking
    // like an empty feed.
    if (!r.target.starts_with("/admin/reports/v1/activity/users/all/applications/gmail?")) return {.status = 400};
    if (override_answer) return *override_answer;
    size_t index = 0;
    // "&pageToken=p" is 12 characters long, so for "p10" the number read is 10.
    if (size_t pos = r.target.find("&pageToken=p"); pos != std::string::npos) index = std::stoul(r.target.substr(pos + 12));
    nlohmann::json answer = {{"items", index < pages.size() ? pages[index] : nlohmann::json::array()}};
    // A token is offered while another page follows: with 11 pages, index 9 answers "p10" and
    // index 10 gives none, which ends the window.
    if (index + 1 < pages.size()) answer["nextPageToken"] = "p" + std::to_string(index + 1);
    return {.status = 200, .body = answer.dump()};
  }

  talvo::testing::TempDir dir_;
  // Declared last, so it is built after the members that Answer reads and destroyed before them.
  TestServer server_;
};

nlohmann::json ItemJSON(int64_t unix_seconds, const std::string& qualifier, const std::string& type = "1") {
  return GmailItem({.type = type, .qualifier = qualifier, .time = FormatRFC3339(FromUnix(unix_seconds))});
}

// Takes what is there without waiting. The tests poll first and drain afterwards on one thread, so
// their channels are sized to hold what a poll sends.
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
  // The bad poll_interval and reports_url cases also name a key file, "/x", yet expect their own
  // message. The settings are therefore checked before the key is read.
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
  // The colons in the times are escaped as %3A, and the parameters stand in alphabetical order.
  EXPECT_TRUE(c->activitiesURL(w, "").ends_with(
      "/admin/reports/v1/activity/users/all/applications/gmail?endTime=2026-01-01T10%3A05%3A00Z&maxResults=1000&"
      "startTime=2026-01-01T10%3A00%3A00Z"));
  // The page token comes last, after startTime, and is escaped: '/' becomes %2F and '+' becomes
  // %2B. FakeReports finds its page by this "&pageToken=" text.
  EXPECT_TRUE(c->activitiesURL(w, "a/b+c").ends_with("startTime=2026-01-01T10%3A00%3A00Z&pageToken=a%2Fb%2Bc"));
}

TEST(GWorkspaceCollectorTest, PageLimitContinuesWithThePageToken) {
  FakeReports reports;
  // Eleven pages of one item, newest first, are one more than a single poll will read.
  for (int i = 0; i < 11; ++i) reports.pages.push_back(nlohmann::json::array({ItemJSON(k1000 + 290 - i, "q" + std::to_string(i))}));
  auto c = reports.Collector();
  Channel<collector::RawEvent> out(32);
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  EXPECT_EQ(reports.FeedTargets().size(), 10u);
  EXPECT_EQ(Drain(out).size(), 10u);
  EXPECT_NE(capture.logger().AllText().find("gworkspace pagination limit reached, remaining rows deferred to next poll"),
            std::string::npos);
  // With a page still unread the watermark has to stay at the window's start; moving it now would
  // lose the eleventh item.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000));

  // The clock moves on, yet the next request must keep the old endTime of 10:05, because the page
  // token belongs to that query.
  reports.now = k1000 + 600;
  c->poll(Context::Background(), out);
  auto targets = reports.FeedTargets();
  // One request more than before: the poll resumes at the eleventh page and does not read the
  // first ten again.
  ASSERT_EQ(targets.size(), 11u);
  EXPECT_TRUE(targets[10].ends_with("endTime=2026-01-01T10%3A05%3A00Z&maxResults=1000&startTime=2026-01-01T10%3A00%3A00Z&pageToken=p10"))
      << targets[10];
  auto rest = Drain(out);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Metadata.FindText("unique_qualifier"), "q10");
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));  // the window's end

  // Next window: an item of the last one listed again is not delivered again.
  {
    std::lock_guard lock(reports.mu);
    // "q0" is dated before the new window's start and was sent in the first poll. It must be
    // recognised by its identity, even though the server lists it again.
    reports.pages = {nlohmann::json::array({ItemJSON(k1000 + 500, "new"), ItemJSON(k1000 + 290, "q0")})};
  }
  c->poll(Context::Background(), out);
  auto third = Drain(out);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Metadata.FindText("unique_qualifier"), "new");
}

TEST(GWorkspaceCollectorTest, NotFoundIsAnEmptyPageAnd429AnError) {
  FakeReports reports;
  // 404 stands for "no data" here, so the poll counts as ok and the watermark moves to the
  // window's end.
  reports.override_answer = CannedResponse{.status = 404, .body = "no data"};
  auto c = reports.Collector();
  Channel<collector::RawEvent> out(4);
  double ok = PollCount("ok");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("ok"), ok + 1);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));

  // A 429 is honoured for its Retry-After: no request before it has passed.
  {
    std::lock_guard lock(reports.mu);
    reports.override_answer = CannedResponse{.status = 429, .headers = {{"Retry-After", "30"}}};
  }
  // The clock reads 10:06:00, so a Retry-After of 30 blocks requests until 10:06:30, which is
  // k1000 + 390.
  reports.now = k1000 + 360;
  ScopedCapture capture;
  double api_errors = PollCount("api_error");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("api_error"), api_errors + 1);
  EXPECT_NE(capture.logger().AllText().find(
                "gworkspace activity fetch failed error=rate limited by GWS API (retry-after: 30)"),
            std::string::npos);
  {
    std::lock_guard lock(reports.mu);
    // The body is longer than what may be logged: the first 200 characters are kept, followed by
    // "...".
    reports.override_answer = CannedResponse{.status = 503, .body = std::string(300, 'z')};
  }
  const size_t asked = reports.FeedTargets().size();
  // One second before the limit ends: the poll must return without a request, which the unchanged
  // count shows.
  reports.now = k1000 + 389;
  c->poll(Context::Background(), out);
  EXPECT_EQ(reports.FeedTargets().size(), asked);
  EXPECT_NE(capture.logger().AllText().find("gworkspace poll skipped, rate limited by the service until=2026-01-01T10:06:30.000Z"),
            std::string::npos)
      << capture.logger().AllText();
  // One second after the limit ends: exactly one request goes out, so the 503 is not retried
  // within the poll.
  reports.now = k1000 + 391;
  c->poll(Context::Background(), out);
  EXPECT_EQ(reports.FeedTargets().size(), asked + 1);
  EXPECT_NE(capture.logger().AllText().find("GWS Admin SDK returned 503: " + std::string(200, 'z') + "...\n"),
            std::string::npos);
  // Neither the 429 nor the 503 moved the watermark, so the failed window will be asked for again.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));
  // The access token must not appear in anything logged, error messages included.
  EXPECT_EQ(capture.logger().AllText().find("gws-token"), std::string::npos);
}

TEST(GWorkspaceCollectorTest, OnlyDeliveryOutcomesAreSentAndAFutureItemDoesNotMoveTheWindowPastItsEnd) {
  FakeReports reports;
  // One item for each treatment: a delivery, a read, a receipt, an unknown type, a bounce to two
  // recipients, and a delivery dated far ahead of the clock.
  reports.pages = {nlohmann::json::array({ItemJSON(k1000 + 200, "sent"), ItemJSON(k1000 + 190, "opened", "7"),
                                          ItemJSON(k1000 + 180, "received", "2"), ItemJSON(k1000 + 170, "odd", "99"),
                                          GmailItem({.type = "30", .to = {"x@a.example", "y@b.example"},
                                                     .qualifier = "bounce", .time = "2026-01-01T10:02:00Z"}),
                                          ItemJSON(4102444800, "future")})};  // 2100-01-01
  auto c = reports.Collector();
  Channel<collector::RawEvent> out(32);
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  auto events = Drain(out);
  // A multiset, because the bounce makes two events with equal text and the order of arrival does
  // not matter here.
  std::multiset<std::string> got;
  for (const auto& ev : events) got.insert(std::string(ev.Metadata.FindText("unique_qualifier").value_or("")) + " " + ev.SMTPResponse);
  EXPECT_EQ(got, (std::multiset<std::string>{"sent 250 OK", "bounce 550 Bounced", "bounce 550 Bounced",
                                             "future 250 OK"}));
  std::string log = capture.logger().AllText();
  // The count is 1 because just type 99 is unknown; types 7 and 2 are known and are passed over
  // without adding to it.
  EXPECT_NE(log.find("gworkspace activity items without a known event type skipped items=1 "
                     "first=mail_event_type 99 is not in the list"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("gworkspace rows dated after the poll's clock"), std::string::npos) << log;
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));  // the window's end, not 2100

  // The next window starts there; the future item, listed again, is not sent twice.
  reports.now = k1000 + 600;
  {
    std::lock_guard lock(reports.mu);
    reports.pages = {nlohmann::json::array({ItemJSON(k1000 + 500, "later"), ItemJSON(4102444800, "future")})};
  }
  c->poll(Context::Background(), out);
  // Had the watermark followed the item dated 2100, this window would start there and later mail
  // would be missed.
  EXPECT_NE(reports.FeedTargets().back().find("startTime=2026-01-01T10%3A05%3A00Z"), std::string::npos)
      << reports.FeedTargets().back();
  auto second = Drain(out);
  // The future item is still ahead of the window's start, so its remembered identity is what keeps
  // it from being sent again.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Metadata.FindText("unique_qualifier"), "later");
}

TEST(GWorkspaceCollectorTest, AnUndecodableItemDoesNotStopTheWindow) {
  FakeReports reports;
  auto c = reports.Collector();
  std::string body = nlohmann::json{{"items", {ItemJSON(k1000 + 100, "good"), ItemJSON(k1000 + 90, "bad")}}}.dump();
  // 0xC3 opens a two-byte UTF-8 sequence, but the next byte is 'l', which cannot continue it. The
  // second "alice" belongs to the second item.
  body[body.find("alice", body.find("alice") + 1)] = '\xc3';  // item "bad"'s
  reports.override_answer = CannedResponse{.status = 200, .body = body};
  Channel<collector::RawEvent> out(8);
  ScopedCapture capture;
  double ok = PollCount("ok");
  c->poll(Context::Background(), out);
  // The poll still counts as ok, since the spoiled item is skipped and logged instead of failing
  // the page.
  EXPECT_EQ(PollCount("ok"), ok + 1);
  auto events = Drain(out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Metadata.FindText("unique_qualifier"), "good");
  // The watermark passes the bad item; otherwise the same window would be read again at the next
  // poll and meet the same bytes.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));
  EXPECT_NE(capture.logger().AllText().find("gworkspace activity items skipped items=1 first=item 2: undecodable bytes"),
            std::string::npos)
      << capture.logger().AllText();
}

}  // namespace
}  // namespace talvo::cloud
