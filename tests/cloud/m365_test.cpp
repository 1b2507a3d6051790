/*
 * Tests the collector that polls Microsoft 365's message trace, first through its plain functions
 * (settings, status texts, row identities, page parsing, Retry-After) and then through whole polls
 * against a loopback TLS server. In the poll tests FakeGraph plays both the token endpoint and the
 * report, and its `now` is the collector's clock, so time moves when a test sets it. A test sets
 * up the pages, builds a collector, polls into a channel and drains it, then checks the events,
 * the requests the server saw, the watermark, the log and the metrics. Pages and clock may change
 * between two polls of the same collector, which is how repeated, late and held rows are played.
 * Metrics are shared by the tests of a process, so they are compared before and after a poll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/m365_collector.h"
#include "cloud/poll_support.h"
#include "cloud_test_helpers.h"

namespace talvo::cloud {
namespace {

using namespace testing;

// Start of the first window in the poll tests: FakeGraph's clock begins at k1000 + 300, and a new
// collector without lag starts one poll interval of five minutes back, at k1000.
const int64_t k1000 = 1767261600;  // 2026-01-01T10:00:00Z

// Reads the counter of one poll status by asking the metric family for that label again. Tests
// take the value before the poll and expect it one higher, because earlier tests may have counted
// polls of the same status.
double PollCount(const std::string& status) { return m365Metrics().polls.Add({{"status", status}}).Value(); }

TEST(M365FactoryTest, SettingsErrorsAndPollInterval) {
  // Complete settings, so that each case below breaks a single key and the error can come from
  // nothing else.
  collector::Settings base = {{"tenant_id", "t"}, {"client_id", "c"}, {"client_secret", "s"}};
  struct Case {
    std::string key, value, error;
  } errors[] = {
      {"tenant_id", "", "m365 collector: tenant_id is required"},
      {"client_id", "", "m365 collector: client_id is required"},
      {"client_secret", "", "m365 collector: client_secret is required"},
      {"poll_interval", "5", "m365 collector: invalid poll_interval \"5\": time: missing unit in duration \"5\""},
      {"login_url", "http://login.example", "m365 collector: login_url must be an https address"},
      {"graph_url", "https://graph.example/v1.0?x=1", "m365 collector: graph_url must be an https address"},
  };
  for (const Case& c : errors) {
    collector::Settings s = base;
    s[c.key] = c.value;
    auto m = newM365FromConfig(s);
    ASSERT_FALSE(m.has_value()) << c.key;
    // The whole message is compared, so a change to its wording, prefix or quoting has to be made
    // here too.
    EXPECT_EQ(m.error().Message(), c.error);
  }
  // A text left out means the default of five minutes, 30s is raised to the two-minute minimum,
  // and 5m0s is taken as it is.
  struct Interval {
    std::string text;
    Duration want;
  } intervals[] = {{"", std::chrono::minutes(5)}, {"30s", std::chrono::minutes(2)}, {"5m0s", std::chrono::minutes(5)}};
  for (const Interval& i : intervals) {
    // Captures from before the setting is parsed, so the warning is found whether it is logged
    // while parsing or while building the collector.
    ScopedCapture capture;
    collector::Settings s = base;
    if (!i.text.empty()) s["poll_interval"] = i.text;
    auto m = M365Collector::New({.tenant_id = "t", .client_id = "c", .client_secret = "s",
                                 .poll_interval = *pollIntervalSetting("m365", i.text)});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->PollInterval(), i.want) << i.text;
    // The warning must be there for 30s and absent for the others. It is checked before
    // newM365FromConfig reads the same text again under the same capture.
    EXPECT_EQ(capture.logger().AllText().find("m365 poll_interval below minimum 2m, using 2m") != std::string::npos,
              i.text == "30s");
    EXPECT_TRUE(newM365FromConfig(s).has_value());
  }
  // Without a login_url the token address falls back to Microsoft's public login host, with the
  // tenant as the first part of the path.
  auto m = M365Collector::New({.tenant_id = "contoso", .client_id = "c", .client_secret = "s"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->TokenURL(), "https://login.microsoftonline.com/contoso/oauth2/v2.0/token");
}

// A report row in the camelCase form. The trace id is derived from `id`, and a row's source key is
// made of trace id, recipient and status, so two calls with the same id, recipient and status give
// the same row to the collector even when their times differ.
nlohmann::json Row(int64_t unix_seconds, const std::string& id, const std::string& status = "delivered",
                   const std::string& recipient = "rcpt@dest.example") {
  return {{"id", "trace-" + id},
          {"receivedDateTime", FormatRFC3339(FromUnix(unix_seconds))},
          {"senderAddress", "sender@corp.example"},
          {"recipientAddress", recipient},
          {"subject", "hello"},
          {"status", status},
          {"messageId", id},
          {"size", 100},
          {"fromIP", "192.0.2.7"},
          {"toIP", "198.51.100.9"}};
}

TEST(M365ReportTest, StatusFilterAndRows) {
  // `final` is true unless a case says otherwise; a status that is not final makes the collector
  // hold the row instead of delivering it.
  struct Status {
    std::string in, out;
    bool final = true;
  } statuses[] = {{"delivered", "250 OK"},
                  {"Delivered", "250 OK"},
                  {"expanded", "250 Expanded"},
                  {"failed", "550 Delivery failed"},
                  {"filteredAsSpam", "550 Filtered as spam"},
                  {"FilteredAsSpam", "550 Filtered as spam"},
                  {"Spam", "550 Filtered as spam"},
                  {"quarantined", "quarantined"},
                  {"pending", "pending", false},
                  {"gettingStatus", "gettingStatus", false},
                  {"GettingStatus", "GettingStatus", false},
                  {"unknownFutureValue", "unknownFutureValue"},
                  {"", "unknown"}};
  // Known statuses are matched in both spellings and mapped to an SMTP-like text, while others
  // pass through as they stand. unknownFutureValue counts as final, so a status nobody knows yet
  // is delivered at once and not held.
  for (const Status& s : statuses) {
    EXPECT_EQ(statusToSMTPResponse(s.in), s.out) << s.in;
    EXPECT_EQ(isNonFinalM365Status(s.in), !s.final) << s.in;
  }
  // Colons stay as they are while spaces and angle brackets are escaped. The request targets
  // compared further down rely on this exact form, for instance 10:00:00Z between two %20.
  EXPECT_EQ(urlEncodeFilter("a ge 10:00 <b>"), "a%20ge%2010:00%20%3Cb%3E");

  Time now = FromUnix(k1000);
  // The time has a fraction and no zone: it must be read as UTC and keep its quarter second.
  M365Row row{.Id = "0f1e2d3c",
              .ReceivedDateTime = "2026-01-01T09:58:07.25",
              .SenderAddress = "Alice@Example.com",
              .RecipientAddress = "bob@dest.example",
              .Status = "delivered",
              .MessageId = "<m1@x>",
              .Size = 2048,
              .FromIP = "192.0.2.1",
              .ToIP = "198.51.100.2"};
  collector::RawEvent ev = normalizeM365Row(row, now);
  EXPECT_EQ(FormatRFC3339Nano(ev.Timestamp), "2026-01-01T09:58:07.25Z");
  EXPECT_EQ(ev.SenderEmail, "Alice@Example.com");
  EXPECT_EQ(ev.EnvelopeFrom, "Alice@Example.com");
  EXPECT_EQ(ev.RecipientDomain, "dest.example");
  EXPECT_EQ(ev.SendingIP, "192.0.2.1");
  EXPECT_EQ(ev.MessageSize, 2048);
  EXPECT_EQ(ev.SMTPResponse, "250 OK");
  // Normalizing sets no event id. What identifies the row is the source key checked next, built
  // from trace id, recipient and status.
  EXPECT_TRUE(ev.EventID.empty());
  EXPECT_EQ(ev.SourceKey, collector::MakeSourceKey({"m365", "0f1e2d3c", "bob@dest.example", "delivered"}));
  // Counted as well as looked up, so that an entry added to the metadata does not go unnoticed.
  EXPECT_EQ(ev.Metadata.size(), 5u);
  EXPECT_EQ(ev.Metadata.FindText("collector"), "cloud_api");
  EXPECT_EQ(ev.Metadata.FindText("provider"), "m365");
  EXPECT_EQ(ev.Metadata.FindText("status"), "delivered");
  EXPECT_EQ(ev.Metadata.FindText("to_ip"), "198.51.100.2");
  EXPECT_EQ(ev.Metadata.FindText("message_id"), "<m1@x>");
  // An offset is applied: 09:00 at +02:00 is 07:00 UTC, three hours before k1000.
  EXPECT_EQ(normalizeM365Row({.ReceivedDateTime = "2026-01-01T09:00:00+02:00"}, now).Timestamp,
            FromUnix(k1000 - 3 * 3600));
  // A time that cannot be read becomes the `now` passed in, so the row is still delivered with a
  // usable timestamp.
  EXPECT_EQ(normalizeM365Row({.ReceivedDateTime = "yesterday"}, now).Timestamp, now);
  // A recipient without an @ has no domain, and the address itself must not be taken for one.
  EXPECT_EQ(normalizeM365Row({.RecipientAddress = "nobody"}, now).RecipientDomain, "");
}

TEST(M365ReportTest, RowIdentities) {
  M365Row base{.Id = "id-1", .ReceivedDateTime = "2026-01-01T10:00:00Z", .SenderAddress = "s@corp.example",
               .RecipientAddress = "r@dest.example", .Status = "delivered", .MessageId = "<m@x>", .Size = 10};
  // Copies the base row and applies one change to the copy, so a case shows just what differs
  // between its two rows.
  auto with = [&](auto change) {
    M365Row r = base;
    change(r);
    return r;
  };
  // Rows that differ in what tells them apart have different identities.
  struct Case {
    std::string name;
    M365Row a, b;
    // Whether both rows must get the same source key. With a trace id, the id, recipient and
    // status tell rows apart; without one, other fields such as size and sender have to do it.
    bool same;
  } cases[] = {
      {"same row read twice", base, base, true},
      {"another trace id, all else equal", base, with([](M365Row& r) { r.Id = "id-2"; }), false},
      {"another recipient", base, with([](M365Row& r) { r.RecipientAddress = "q@dest.example"; }), false},
      {"another status", base, with([](M365Row& r) { r.Status = "failed"; }), false},
      {"no id: another size", with([](M365Row& r) { r.Id = ""; }), with([](M365Row& r) { r.Id = "", r.Size = 11; }), false},
      {"no id: another sender", with([](M365Row& r) { r.Id = ""; }),
       with([](M365Row& r) { r.Id = "", r.SenderAddress = "t@corp.example"; }), false},
      {"no id: same row", with([](M365Row& r) { r.Id = ""; }), with([](M365Row& r) { r.Id = ""; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(m365SourceKey(c.a) == m365SourceKey(c.b), c.same) << c.name;
  // A held row and its final form share their hold key.
  EXPECT_EQ(m365HoldKey(base), m365HoldKey(with([](M365Row& r) { r.Status = "pending"; })));
}

TEST(M365ReportTest, CamelCaseAndPascalCaseRows) {
  // Three spellings of the same message, so a single set of expectations serves them all. The last
  // one carries both senderAddress and SenderAddress, where the camelCase one must win, and a size
  // of 31234.0 that must read as a whole number.
  struct Case {
    std::string name, row;
  } cases[] = {
      {"camelCase",
       R"({"id":"t1","receivedDateTime":"2026-02-10T08:15:00Z","senderAddress":"a@c.example","recipientAddress":"b@f.example",
           "subject":"Invoice","status":"filteredAsSpam","messageId":"<abc@c>","size":31234,"fromIP":"203.0.113.7","toIP":"198.51.100.25"})"},
      {"PascalCase (Reporting Web Service)",
       R"({"MessageTraceId":"t1","Received":"2026-02-10T08:15:00","SenderAddress":"a@c.example","RecipientAddress":"b@f.example",
           "Subject":"Invoice","Status":"filteredAsSpam","MessageId":"<abc@c>","Size":31234,"FromIP":"203.0.113.7","ToIP":"198.51.100.25"})"},
      {"PascalCase ReceivedDateTime, camelCase first",
       R"({"id":"t1","ReceivedDateTime":"2026-02-10T08:15:00Z","senderAddress":"a@c.example","SenderAddress":"x@x","recipientAddress":"b@f.example",
           "Subject":"Invoice","status":"filteredAsSpam","MessageId":"<abc@c>","size":31234.0,"fromIP":"203.0.113.7","toIP":"198.51.100.25"})"},
  };
  for (const Case& c : cases) {
    // Puts the row into a page with a next link, so link and row are read from the same answer.
    auto page = parseM365Page(R"({"@odata.context":"x","value":[)" + c.row + R"(],"@odata.nextLink":"https://g/next"})");
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().Message();
    ASSERT_EQ(page->rows.size(), 1u) << c.name;
    const M365Row& r = page->rows[0];
    EXPECT_EQ(page->next_link, "https://g/next");
    EXPECT_EQ(r.Id, "t1") << c.name;
    // 1770711300 is 2026-02-10T08:15:00Z. The form without a zone must give the same instant as
    // the one ending in Z.
    EXPECT_EQ(parseM365Time(r.ReceivedDateTime), FromUnix(1770711300)) << c.name;
    EXPECT_EQ(r.SenderAddress, "a@c.example") << c.name;
    EXPECT_EQ(r.RecipientAddress, "b@f.example") << c.name;
    EXPECT_EQ(r.Subject, "Invoice") << c.name;
    EXPECT_EQ(r.Status, "filteredAsSpam") << c.name;
    EXPECT_EQ(r.MessageId, "<abc@c>") << c.name;
    EXPECT_EQ(r.Size, 31234) << c.name;
    EXPECT_EQ(r.FromIP, "203.0.113.7") << c.name;
    EXPECT_EQ(r.ToIP, "198.51.100.25") << c.name;
  }
  // Members of the wrong type read as empty.
  auto odd = parseM365Page(R"({"value":[{"id":5,"status":["delivered"],"size":"big","recipientAddress":null}]})");
  // A member of the wrong type fails neither the page nor the row: the row stays in the list with
  // that member empty or zero.
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->rows.at(0).Id, "");
  EXPECT_EQ(odd->rows.at(0).Status, "");
  EXPECT_EQ(odd->rows.at(0).Size, 0);
}

TEST(M365ReportTest, PageLimitsAndUnreadableRows) {
  // One row more than a page may hold. The last one is taken off again further down to test the
  // limit itself.
  nlohmann::json many = {{"value", nlohmann::json::array()}};
  for (size_t i = 0; i < kM365MaxRowsPerPage + 1; ++i) many["value"].push_back({{"id", std::to_string(i)}});
  // A row with 300 values in one list, over the limit of 200 for a row, followed by a small row
  // that must survive it.
  std::string wide_row = R"({"value":[{"id":"w","x":[)";
  for (int i = 0; i < 300; ++i) wide_row += (i > 0 ? ",1" : "1");
  wide_row += R"(]},{"id":"ok"}]})";
  // `error` is searched for within the message, so a case can name just the part that matters.
  struct Case {
    std::string name, body, error;
  } errors[] = {
      {"5001 rows", many.dump(), "\"value\" holds 5001 rows, more than the page limit of 5000"},
      {"10 MiB of [", std::string(10 << 20, '['), "nesting deeper than 32 levels"},
      {"value not a list", R"({"value":"x"})", "\"value\" is not a list"},
      {"not an object", R"([1])", "answer is not a JSON object"},
      {"byte outside a string", "{\"value\":[]\xff}", ""},
  };
  // These fail the page as a whole, unlike the single bad rows further down. The 10 MiB of open
  // brackets must stop at the nesting limit of 32 instead of being followed to the end.
  for (const Case& c : errors) {
    auto page = parseM365Page(c.body);
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_NE(page.error().Message().find(c.error), std::string::npos) << c.name << ": " << page.error().Message();
  }
  // Back to exactly 5000 rows, which is still accepted: the limit is inclusive.
  many["value"].erase(many["value"].size() - 1);
  auto full = parseM365Page(many.dump());
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->rows.size(), kM365MaxRowsPerPage);

  // A row spoils only itself: an undecodable byte in a text it sends or in a
  // member name, too many values, not an object. One in the subject (not
  // sent) is replaced and the row delivered.
  std::string body = nlohmann::json{
      {"value", {Row(k1000, "a"), Row(k1000, "b"), Row(k1000, "c"), Row(k1000, "d"), Row(k1000, "e")}}}.dump();
  // nlohmann::json writes members in alphabetical order, so "id" comes before "senderAddress" and
  // "subject". Searching on from a row's trace id therefore lands in that same row. These three
  // edits replace a byte in place and leave the length alone.
  body[body.find("sender@", body.find("trace-b"))] = '\xe2';           // a lone lead byte in a sent text
  body[body.find("subject", body.find("trace-c")) + 1] = '\x80';      // a continuation byte in a member name
  body[body.find("hello", body.find("trace-e")) + 1] = '\xff';        // a byte that is never UTF-8, in the subject
  // The last bracket closes the list of rows, so the number 17 becomes its sixth element.
  body.insert(body.rfind("]"), ",17");
  auto page = parseM365Page(body);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // Rows a, d and e are left: b and c have bytes that cannot be decoded where it matters, and the
  // sixth element is no object.
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->rows[0].Id, "trace-a");
  EXPECT_EQ(page->rows[1].Id, "trace-d");
  EXPECT_EQ(page->rows[2].Id, "trace-e");
  // The bad byte has become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(page->rows[2].Subject, "h\xEF\xBF\xBDllo");
  // Row numbers count from 1 by position in the answer, not among the rows kept: b is row 2, c is
  // row 3 and the stray number is row 6.
  EXPECT_EQ(page->invalid_rows,
            (std::vector<std::string>{"row 2: undecodable bytes", "row 3: undecodable bytes", "row 6: not an object"}));
  auto wide = parseM365Page(wide_row);
  ASSERT_TRUE(wide.has_value());
  ASSERT_EQ(wide->rows.size(), 1u);
  EXPECT_EQ(wide->invalid_rows, std::vector<std::string>{"row 1: more than 200 values"});
}

// A tenant's token endpoint and Graph report on loopback TLS. Report pages
// are served from `pages`: the first at the report path, page i at
// "/v1.0/page/<i>", each linking to the next.
class FakeGraph {
 public:
  // The handler holds `this`, so a FakeGraph has to stay where it is for as long as its server
  // runs.
  FakeGraph()
      : server_([this](const SeenRequest& r) { return Answer(r); }, LocalhostTLS().cert, LocalhostTLS().key) {}

  // Builds a collector that uses this server for login and report and trusts its certificate.
  // `window` and `state_dir` are read here, so a test sets them before the call. The clock refers
  // back to `now`, so the FakeGraph must outlive the collector and later changes of `now` take
  // effect at the next reading.
  std::unique_ptr<M365Collector> Collector() {
    auto c = M365Collector::New({.tenant_id = "tenant-1",
                                 .client_id = "app",
                                 .client_secret = "secret",
                                 .poll_interval = std::chrono::minutes(5),
                                 .login_url = server_.URL(""),
                                 .graph_url = server_.URL("/v1.0"),
                                 .extra_ca_file = LocalhostTLS().cert,
                                 .window = window,
                                 .state_dir = state_dir,
                                 .clock = [this] { return FromUnix(now); }});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  // The report requests seen, targets only.
  std::vector<std::string> ReportTargets() const {
    std::vector<std::string> targets;
    for (const SeenRequest& r : server_.requests()) {
      // Whatever is not a token request counts, including requests answered with 404, so a wrong
      // address shows up in the number of targets too.
      if (r.target.find("/oauth2/") == std::string::npos) targets.push_back(r.target);
    }
    return targets;
  }
  std::vector<SeenRequest> Requests() const { return server_.requests(); }

  // The server's handler takes this for each answer. Tests hold it when they change the pages
  // between polls.
  std::mutex mu;
  std::vector<nlohmann::json> pages;                 // guarded by mu: lists of rows
  std::map<size_t, CannedResponse> page_overrides;  // guarded by mu
  std::string foreign_next_link;                    // guarded by mu: used as page 0's link when set
  CannedResponse token_answer{.status = 200, .body = R"({"access_token":"graph-token","expires_in":3600})"};
  // Atomic because the collector may read the clock on another thread than the one that sets it.
  // It starts one poll interval after k1000.
  std::atomic<int64_t> now{k1000 + 300};
  // No lag and no lookback: each window is [watermark, now] (the late-row
  // behaviour has tests of its own).
  WindowSettings window{.lag = Duration::zero(), .lookback = Duration::zero()};
  std::string state_dir;  // "": nothing saved

 private:
  // Answers by path alone and does not apply the filter: the rows in `pages` are listed whatever
  // window is asked for. Tests use this to show the collector rows outside its window or rows it
  // has already delivered.
  CannedResponse Answer(const SeenRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/tenant-1/oauth2/v2.0/token") return token_answer;
    size_t index = 0;
    if (r.target.starts_with("/v1.0/page/")) {
      // 11 is the length of "/v1.0/page/", so the rest of the target is the page number.
      index = std::stoul(r.target.substr(11));
    } else if (!r.target.starts_with("/v1.0/admin/exchange/tracing/messageTraces?$filter=")) {
      return {.status = 404, .body = "unexpected " + r.target};
    }
    // An override replaces the whole answer, next link included, so the pages after it are not
    // reached through it.
    if (auto it = page_overrides.find(index); it != page_overrides.end()) return it->second;
    nlohmann::json answer = {{"value", index < pages.size() ? pages[index] : nlohmann::json::array()}};
    // The last page gets no link, which is what ends a window. With two pages, page 0 links to
    // page 1 and page 1 to nothing.
    if (index + 1 < pages.size()) answer["@odata.nextLink"] = URL("/v1.0/page/" + std::to_string(index + 1));
    // Comes after the regular link so that it takes its place, and it also applies when there is
    // just one page.
    if (index == 0 && !foreign_next_link.empty()) answer["@odata.nextLink"] = foreign_next_link;
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = answer.dump()};
  }

  // Declared last, so it is built after the members its handler reads and destroyed before them.
  TestServer server_;
};

// Takes what is in the channel without waiting, so it is called once a poll has returned. It does
// not acknowledge the events; the tests that poll again still expect no row twice from the same
// collector.
std::vector<collector::RawEvent> Drain(Channel<collector::RawEvent>& ch) {
  std::vector<collector::RawEvent> events;
  while (auto ev = ch.TryReceive()) events.push_back(std::move(*ev));
  return events;
}

TEST(M365CollectorTest, FirstWindowFilterAndAnEmptyCycle) {
  FakeGraph graph;
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  double ok = PollCount("ok");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("ok"), ok + 1);
  ASSERT_EQ(graph.ReportTargets().size(), 1u);
  // The window runs from one poll interval back, 10:00, to the clock, 10:05. The target is
  // compared as a whole, so encoding, order of parameters and page size are all fixed here.
  EXPECT_EQ(graph.ReportTargets()[0],
            "/v1.0/admin/exchange/tracing/messageTraces?$filter=receivedDateTime%20ge%202026-01-01T10:00:00Z"
            "%20and%20receivedDateTime%20le%202026-01-01T10:05:00Z&$top=5000");
  // The token is fetched before the report, so the token request is the first one seen and the
  // report request the last.
  SeenRequest report = graph.Requests().back();
  EXPECT_EQ(report.Header("Authorization"), "Bearer graph-token");
  EXPECT_EQ(report.Header("Accept"), "application/json");
  SeenRequest token = graph.Requests().front();
  // The scope is the report server's origin with /.default added; the /v1.0 path of graph_url is
  // not part of it.
  EXPECT_EQ(FormValue(token.body, "scope"), graph.URL("/.default"));
  EXPECT_EQ(Drain(out).size(), 0u);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));  // the window's end
}

TEST(M365CollectorTest, FollowsNextLinksAndDeliversRowsInOrder) {
  FakeGraph graph;
  graph.pages = {nlohmann::json::array({Row(k1000 + 200, "a"), Row(k1000 + 100, "b")}),
                 nlohmann::json::array({Row(k1000 + 50, "c")})};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  double emitted = m365Metrics().emitted.Value();
  c->poll(Context::Background(), out);
  // Rows come out as they are listed, page after page, and are not sorted by time: a at +200, b at
  // +100, then c at +50.
  auto events = Drain(out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Metadata.FindText("message_id"), "a");
  EXPECT_EQ(events[2].Metadata.FindText("message_id"), "c");
  EXPECT_EQ(graph.ReportTargets().size(), 2u);
  EXPECT_EQ(m365Metrics().emitted.Value(), emitted + 3);
  // The watermark is the end of the window, not the time of the newest row, which is 100 seconds
  // older.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));
}

TEST(M365CollectorTest, PageLimitKeepsTheWindowOpenUntilItIsRead) {
  FakeGraph graph;
  // Seven pages of one row each, newest first: r0 at +290 down to r6 at +230. That is two pages
  // more than a poll reads.
  for (int i = 0; i < 7; ++i) graph.pages.push_back(nlohmann::json::array({Row(k1000 + 290 - i * 10, "r" + std::to_string(i))}));
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  EXPECT_EQ(graph.ReportTargets().size(), 5u);
  EXPECT_EQ(Drain(out).size(), 5u);
  EXPECT_NE(capture.logger().AllText().find("m365 pagination limit reached, will fetch remaining rows next poll"),
            std::string::npos);
  EXPECT_EQ(c->Watermark(), FromUnix(k1000));  // not moved while the window is open

  // The clock moves on five minutes, yet the next poll must first finish the old window and not
  // start one that ends at the new time.
  graph.now = k1000 + 600;
  c->poll(Context::Background(), out);
  auto targets = graph.ReportTargets();
  ASSERT_EQ(targets.size(), 7u);
  // Reading resumes at the saved next link: pages 0 to 4 were read by the first poll, so page 5
  // comes next and no page is asked for twice.
  EXPECT_EQ(targets[5], "/v1.0/page/5");
  auto rest = Drain(out);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Metadata.FindText("message_id"), "r5");
  EXPECT_EQ(rest[1].Metadata.FindText("message_id"), "r6");
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));  // the end of the window read to its end

  // The next window starts at the watermark and skips the row already delivered.
  {
    std::lock_guard lock(graph.mu);
    graph.pages = {nlohmann::json::array({Row(k1000 + 400, "new"), Row(k1000 + 290, "r0")})};
  }
  // r0 lies at +290, before this window's start at +300. The fake lists it regardless, so the
  // collector itself has to drop it.
  c->poll(Context::Background(), out);
  EXPECT_NE(graph.ReportTargets().back().find("ge%202026-01-01T10:05:00Z%20and%20receivedDateTime%20le%202026-01-01T10:10:00Z"),
            std::string::npos)
      << graph.ReportTargets().back();
  auto third = Drain(out);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Metadata.FindText("message_id"), "new");
}

TEST(M365CollectorTest, ARowListedLateWithinTheLookbackIsDeliveredAndTheOthersNotAgain) {
  FakeGraph graph;
  // With a lookback of ten minutes the second window reaches back over rows already read, so the
  // collector has to tell new rows from old ones.
  graph.window = {.lag = Duration::zero(), .lookback = std::chrono::minutes(10)};
  graph.pages = {nlohmann::json::array({Row(k1000 + 250, "a"), Row(k1000 + 250, "b", "failed")})};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  c->poll(Context::Background(), out);
  EXPECT_EQ(Drain(out).size(), 2u);
  graph.now = k1000 + 600;
  {
    std::lock_guard lock(graph.mu);
    // Same rows again, plus a row of the same second listed only now.
    graph.pages = {nlohmann::json::array({Row(k1000 + 250, "a"), Row(k1000 + 250, "b", "failed"), Row(k1000 + 250, "c")})};
  }
  c->poll(Context::Background(), out);
  auto second = Drain(out);
  // All three rows share one second, so c is not recognised as new by its time but by its
  // identity.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Metadata.FindText("message_id"), "c");
}

TEST(M365CollectorTest, FailedCyclesDeliverNothingAndKeepTheWatermark) {
  // Longer than what an error message quotes: the log must hold its first 200 characters and then
  // three dots.
  std::string long_body(1000, 'e');
  struct Case {
    std::string name;
    // Counted from 0, so index 2 is the third page.
    size_t failing_page;
    CannedResponse answer;
    std::string error;
  } cases[] = {
      {"500 on page 3", 2, {.status = 500, .body = long_body}, "M365 API returned 500: " + long_body.substr(0, 200) + "..."},
      {"429", 0, {.status = 429, .headers = {{"Retry-After", "120"}}}, "rate limited by M365 API (retry-after: 120)"},
      {"429 without header", 1, {.status = 429}, "rate limited by M365 API (retry-after: )"},
      {"not json", 0, {.status = 200, .body = "<html>"},
       "parse response: parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"too many rows", 1, {.status = 200, .body = [] {
         // One row over the limit, on the second page, so the page read before it must be given up
         // as well.
         nlohmann::json page = {{"value", nlohmann::json::array()}};
         for (int i = 0; i < 5001; ++i) page["value"].push_back(Row(k1000 + 100, std::to_string(i)));
         return page.dump();
       }()}, "parse response: \"value\" holds 5001 rows, more than the page limit of 5000"},
  };
  for (const Case& c : cases) {
    FakeGraph graph;
    // Four good pages, one of which is then overridden. Pages read before the failure hold rows,
    // and these must not be delivered either.
    for (int i = 0; i < 4; ++i) graph.pages.push_back(nlohmann::json::array({Row(k1000 + 100 + i, "r")}));
    graph.page_overrides[c.failing_page] = c.answer;
    auto collector = graph.Collector();
    Channel<collector::RawEvent> out(16);
    ScopedCapture capture;
    double api_errors = PollCount("api_error");
    collector->poll(Context::Background(), out);
    EXPECT_EQ(Drain(out).size(), 0u) << c.name;
    EXPECT_EQ(PollCount("api_error"), api_errors + 1) << c.name;
    // The watermark stays at the window's start, so a later poll asks for the same window again
    // and no row is lost.
    EXPECT_EQ(collector->Watermark(), FromUnix(k1000)) << c.name;
    // The line break fixes the end of the message. Nothing may follow it, such as more of the
    // answer's body or the parser's quote of what it last read.
    EXPECT_NE(capture.logger().AllText().find("m365 message trace fetch failed error=" + c.error + "\n"),
              std::string::npos)
        << c.name << "\n"
        << capture.logger().AllText();
  }
}

TEST(M365CollectorTest, NextLinkToAnotherHostIsNotFollowed) {
  FakeGraph graph;
  graph.pages = {nlohmann::json::array({Row(k1000 + 100, "a")})};
  // A port on the loopback address other than the fake's. Report requests carry the bearer token,
  // so a link that leads away from the report service must not be followed.
  graph.foreign_next_link = "https://127.0.0.1:1/v1.0/page/1";
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  ScopedCapture capture;
  double api_errors = PollCount("api_error");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("api_error"), api_errors + 1);
  // The row on the first page is withheld too: a bad link fails the cycle like any other page
  // error.
  EXPECT_EQ(Drain(out).size(), 0u);
  EXPECT_EQ(graph.ReportTargets().size(), 1u);
  EXPECT_NE(capture.logger().AllText().find("next page link leaves the report service"), std::string::npos);
  // The refusal is logged, but the token must not appear in it.
  EXPECT_EQ(capture.logger().AllText().find("graph-token"), std::string::npos);
}

TEST(M365CollectorTest, TokenFailureEndsTheCycle) {
  FakeGraph graph;
  // Set before the collector exists, so no request can be reading it.
  graph.token_answer = {.status = 401, .body = R"({"error":"invalid_client"})"};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  ScopedCapture capture;
  double token_errors = PollCount("token_error");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("token_error"), token_errors + 1);
  // Without a token the cycle ends before the report is asked for.
  EXPECT_TRUE(graph.ReportTargets().empty());
  EXPECT_NE(capture.logger().AllText().find(
                R"(m365 token fetch failed error=token endpoint returned 401: {"error":"invalid_client"})"),
            std::string::npos);
  // The endpoint's answer is quoted in the log, but the client secret must not be.
  EXPECT_EQ(capture.logger().AllText().find("secret"), std::string::npos);
}

TEST(M365CollectorTest, ContextEndingWhileTheChannelIsFullStopsTheCycle) {
  FakeGraph graph;
  graph.pages = {nlohmann::json::array({Row(k1000 + 30, "a"), Row(k1000 + 20, "b"), Row(k1000 + 10, "c")})};
  auto c = graph.Collector();
  // Room for one event: row a fills the channel and the poll has to wait with row b.
  Channel<collector::RawEvent> out(1);
  Context ctx = Context::Background().WithCancel();
  // The poll runs on a thread of its own because it blocks on the full channel until the context
  // ends.
  std::thread poller([&] { c->poll(ctx, out); });
  while (out.Size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx.Cancel();
  poller.join();
  EXPECT_EQ(Drain(out).size(), 1u);
  // Rows b and c were not delivered, so the window must stay open. Moving the watermark here would
  // lose them.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000));
}

TEST(M365CollectorTest, StartPollsAtOnceAndStopsWithTheContext) {
  FakeGraph graph;
  graph.pages = {nlohmann::json::array({Row(k1000 + 30, "a")})};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  Context ctx = Context::Background().WithCancel();
  Status result;
  std::thread runner([&] { result = c->Start(ctx, out); });
  // Twenty real seconds are far less than the poll interval of five minutes, so the event can come
  // from nothing but a poll made right at the start.
  auto ev = out.ReceiveFor(Context::Background(), std::chrono::seconds(20));
  ctx.Cancel();
  runner.join();
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.item->Metadata.FindText("message_id"), "a");
  // `result` is written on the runner's thread and read after the join. Ending through the context
  // is a normal stop and not an error.
  EXPECT_TRUE(result.has_value());
}

TEST(M365CollectorTest, RowsSharingMessageRecipientStatusAndSecondAreTwoEvents) {
  FakeGraph graph;
  nlohmann::json a = Row(k1000 + 100, "same"), b = Row(k1000 + 100, "same");
  // Just the trace id differs between the two rows, and that is enough to make them two events.
  b["id"] = "trace-other";
  graph.pages = {nlohmann::json::array({a, b, a})};  // the first row listed twice
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  c->poll(Context::Background(), out);
  auto events = Drain(out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].SourceKey, events[1].SourceKey);
}

TEST(M365CollectorTest, NonFinalRowsAreHeldUntilFinalThenDeliveredOnce) {
  FakeGraph graph;
  graph.pages = {nlohmann::json::array({Row(k1000 + 200, "p1", "pending"), Row(k1000 + 150, "g1", "gettingStatus"),
                                        Row(k1000 + 100, "d1")})};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  c->poll(Context::Background(), out);
  auto first = Drain(out);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Metadata.FindText("message_id"), "d1");
  // The pending and the gettingStatus row are both kept back, while d1 goes out at once.
  EXPECT_EQ(c->HeldRows(), 2u);
  // Held rows do not stop the watermark. They are remembered apart from the window and asked for
  // with a query of their own.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));

  // Next poll: the held rows are asked for again over their received times;
  // one is final now, the other still pending.
  graph.now = k1000 + 600;
  {
    std::lock_guard lock(graph.mu);
    graph.pages = {nlohmann::json::array({Row(k1000 + 200, "p1", "delivered"), Row(k1000 + 150, "g1", "pending"),
                                          Row(k1000 + 100, "d1")})};
  }
  c->poll(Context::Background(), out);
  auto targets = graph.ReportTargets();
  // One request from the first poll and two from the second: the held rows' query at index 1, then
  // the regular window.
  ASSERT_EQ(targets.size(), 3u);
  // The query spans the held rows' received times: g1 at +150 is 10:02:30, and p1 at +200 is
  // 10:03:20, to which one second is added.
  EXPECT_NE(targets[1].find("ge%202026-01-01T10:02:30Z%20and%20receivedDateTime%20le%202026-01-01T10:03:21Z"),
            std::string::npos)
      << targets[1];
  auto second = Drain(out);
  ASSERT_EQ(second.size(), 1u);  // p1 once, though both queries listed it
  EXPECT_EQ(second[0].Metadata.FindText("message_id"), "p1");
  EXPECT_EQ(second[0].Metadata.FindText("status"), "delivered");
  // g1 went from gettingStatus to pending. That is still not final, so it stays held under the
  // same key.
  EXPECT_EQ(c->HeldRows(), 1u);

  // A row not final after the hold limit is delivered as it stands.
  graph.now = k1000 + 600 + std::chrono::duration_cast<std::chrono::seconds>(kM365HoldLimit).count();
  {
    std::lock_guard lock(graph.mu);
    graph.pages = {nlohmann::json::array({Row(k1000 + 150, "g1", "pending")})};
  }
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  auto third = Drain(out);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Metadata.FindText("message_id"), "g1");
  // The status is passed on unchanged and not turned into a delivered or failed text.
  EXPECT_EQ(third[0].SMTPResponse, "pending");
  EXPECT_EQ(c->HeldRows(), 0u);
  EXPECT_NE(capture.logger().AllText().find("m365 rows still not final, delivered with their status"), std::string::npos);
}

TEST(M365CollectorTest, A429IsHonouredForItsFractionalRetryAfter) {
  FakeGraph graph;
  // The wait runs from the poll at 10:05:00 to 10:05:02.128. If the fraction were cut off, the
  // poll two seconds later would already ask again.
  graph.page_overrides[0] = {.status = 429, .headers = {{"Retry-After", "2.128"}},
                             .body = R"({"error":{"code":"TooManyRequests"}})"};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  ScopedCapture capture;
  double api_errors = PollCount("api_error");
  c->poll(Context::Background(), out);
  EXPECT_EQ(PollCount("api_error"), api_errors + 1);
  EXPECT_NE(capture.logger().AllText().find("rate limited by M365 API (retry-after: 2.128)"), std::string::npos);
  ASSERT_EQ(graph.ReportTargets().size(), 1u);
  {
    std::lock_guard lock(graph.mu);
    graph.page_overrides.clear();
    graph.pages = {nlohmann::json::array({Row(k1000 + 100, "a")})};
  }
  graph.now = graph.now + 2;  // 2 s later: still inside the 2.128 s
  c->poll(Context::Background(), out);
  // The skipped poll sends no report request, so the count stays at one.
  EXPECT_EQ(graph.ReportTargets().size(), 1u);
  EXPECT_NE(capture.logger().AllText().find("m365 poll skipped, rate limited by the tenant until=2026-01-01T10:05:02.128Z"),
            std::string::npos)
      << capture.logger().AllText();
  // 10:05:03 is past the wait, so this poll asks again and delivers the row.
  graph.now = graph.now + 1;
  c->poll(Context::Background(), out);
  EXPECT_EQ(graph.ReportTargets().size(), 2u);
  EXPECT_EQ(Drain(out).size(), 1u);
}

TEST(M365CollectorTest, RetryAfterValues) {
  Time now = FromUnix(k1000);
  struct Case {
    // Without a value the answer had no such header, which gives the same default delay as a text
    // that cannot be read.
    std::optional<std::string> header;
    Duration want;
  } cases[] = {
      {"2.128", std::chrono::milliseconds(2128)},
      {"0.0001", std::chrono::milliseconds(1)},
      {"120", std::chrono::seconds(120)},
      {" 7 ", std::chrono::seconds(7)},
      {"Thu, 01 Jan 2026 10:01:30 GMT", std::chrono::seconds(90)},
      {"Thu, 01 Jan 2026 09:00:00 GMT", Duration::zero()},
      {"99999999", kMaxRetryAfter},
      {"1e400", kDefaultRetryAfter},
      {"soon", kDefaultRetryAfter},
      {"1.2.3", kDefaultRetryAfter},
      {"", kDefaultRetryAfter},
      {std::nullopt, kDefaultRetryAfter},
  };
  // Seconds may have a fraction, and 0.0001 s is raised to 1 ms instead of becoming no wait. An
  // HTTP date is measured from `now`, so 10:01:30 gives 90 s and a past date gives zero. Very long
  // delays are capped at kMaxRetryAfter, and 1e400 falls back to the default.
  for (const Case& c : cases) EXPECT_EQ(retryAfterDelay(c.header, now), c.want) << c.header.value_or("(none)");
}

TEST(M365CollectorTest, WindowsLongerThanTenDaysAreSplit) {
  FakeGraph graph;
  // The failed first poll pins the watermark at k1000. A collector first built 25 days later would
  // start near its own clock and have no long window to split.
  graph.page_overrides[0] = {.status = 500, .body = "down"};
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  c->poll(Context::Background(), out);  // fails: the window stays at its start
  const int64_t day = 86400;
  graph.now = k1000 + 25 * day;
  {
    std::lock_guard lock(graph.mu);
    graph.page_overrides.clear();
    graph.pages = {nlohmann::json::array({Row(k1000 + 3600, "old")})};
  }
  c->poll(Context::Background(), out);
  // Of the 25 days outstanding the first ten are asked for, 1 to 11 January.
  EXPECT_NE(graph.ReportTargets().back().find(
                "ge%202026-01-01T10:00:00Z%20and%20receivedDateTime%20le%202026-01-11T10:00:00Z"),
            std::string::npos)
      << graph.ReportTargets().back();
  EXPECT_EQ(Drain(out).size(), 1u);
  // A catch-up window moves the watermark to its end, though its row is older.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 10 * day));
  c->poll(Context::Background(), out);
  // The next ten days start exactly where the last window ended, so no gap opens between the
  // parts.
  EXPECT_NE(graph.ReportTargets().back().find(
                "ge%202026-01-11T10:00:00Z%20and%20receivedDateTime%20le%202026-01-21T10:00:00Z"),
            std::string::npos)
      << graph.ReportTargets().back();
}

TEST(M365CollectorTest, AFutureDatedRowIsDeliveredOnceAndTheWindowStopsAtItsEnd) {
  FakeGraph graph;
  // The fake ignores the filter, so it lists the row from the year 2100 although the window ends
  // at 10:05.
  graph.pages = {nlohmann::json::array({Row(4102444800, "future"), Row(k1000 + 100, "now")})};  // 2100-01-01
  auto c = graph.Collector();
  Channel<collector::RawEvent> out(16);
  ScopedCapture capture;
  c->poll(Context::Background(), out);
  EXPECT_EQ(Drain(out).size(), 2u);
  // If the watermark followed the newest row, the next window would start in 2100 and the rows
  // until then would be missed.
  EXPECT_EQ(c->Watermark(), FromUnix(k1000 + 300));
  graph.now = k1000 + 600;
  {
    std::lock_guard lock(graph.mu);
    // The future row is listed again next to a new one and must be recognised as already
    // delivered.
    graph.pages = {nlohmann::json::array({Row(4102444800, "future"), Row(k1000 + 400, "later")})};
  }
  c->poll(Context::Background(), out);
  auto second = Drain(out);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Metadata.FindText("message_id"), "later");
  EXPECT_NE(graph.ReportTargets().back().find("ge%202026-01-01T10:05:00Z"), std::string::npos);
  std::string log = capture.logger().AllText();
  // The capture spans both polls and both listed the future row, so a second message would mean it
  // is reported again at each poll.
  size_t first_log = log.find("m365 rows dated after the poll's clock");
  ASSERT_NE(first_log, std::string::npos) << log;
  EXPECT_EQ(log.find("m365 rows dated after the poll's clock", first_log + 1), std::string::npos);  // once
}

}  // namespace
}  // namespace talvo::cloud
