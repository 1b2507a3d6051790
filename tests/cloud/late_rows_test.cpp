// Rows that the message trace lists late, restarts and downtime, against a
// fake trace that answers each query by the rows' own times and lists each
// row only from its listing time on (all on a fake clock).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cloud/m365_collector.h"
#include "cloud/poll_support.h"
#include "cloud_test_helpers.h"
#include "core/file.h"
#include "http/client.h"

namespace talvo::cloud {
namespace {

using namespace testing;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;
using std::chrono::hours;
using std::chrono::minutes;

constexpr int64_t kT = 1767261600;  // 2026-01-01T10:00:00Z

struct TraceRow {
  std::string id;
  int64_t time = 0;       // receivedDateTime
  int64_t listed_at = 0;  // first listed from then on
  std::string status = "delivered";
  int64_t final_at = 0;   // with a non-final status: "delivered" from then on
};

// A tenant's token endpoint and message trace: a query lists the rows whose
// time lies in its [ge, le] and that are listed by now, newest first,
// `page_size` rows a page.
class FakeTrace {
 public:
  FakeTrace() : server_([this](const SeenRequest& r) { return Answer(r); }, LocalhostTLS().cert, LocalhostTLS().key) {}

  std::unique_ptr<M365Collector> Collector(const std::string& state_dir, const std::string& tenant = "tenant-1") {
    auto c = M365Collector::New({.tenant_id = tenant,
                                 .client_id = "app",
                                 .client_secret = "secret",
                                 .poll_interval = minutes(5),
                                 .login_url = server_.URL(""),
                                 .graph_url = server_.URL("/v1.0"),
                                 .extra_ca_file = LocalhostTLS().cert,
                                 .window = {.lag = minutes(10), .lookback = hours(2)},
                                 .state_dir = state_dir,
                                 .clock = [this] { return FromUnix(now); }});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }
  size_t ReportRequests() const {
    size_t n = 0;
    for (const SeenRequest& r : server_.requests()) n += r.target.find("/oauth2/") == std::string::npos;
    return n;
  }

  std::mutex mu;
  std::vector<TraceRow> rows;  // guarded by mu
  size_t page_size = 5000;     // guarded by mu
  std::atomic<int64_t> now{kT};

 private:
  static int64_t TimeAfter(const std::string& target, const std::string& key) {
    size_t at = target.find(key);
    if (at == std::string::npos) return 0;
    return ParseRFC3339(target.substr(at + key.size(), 20))->UnixSeconds();
  }

  CannedResponse Answer(const SeenRequest& r) {
    if (r.target.find("/oauth2/v2.0/token") != std::string::npos) {
      return {.status = 200, .body = R"({"access_token":"t","expires_in":3600})"};
    }
    std::lock_guard lock(mu);
    const int64_t ge = TimeAfter(r.target, "receivedDateTime%20ge%20");
    const int64_t le = TimeAfter(r.target, "receivedDateTime%20le%20");
    size_t skip = 0;
    if (size_t at = r.target.find("$skiptoken="); at != std::string::npos) skip = std::stoul(r.target.substr(at + 11));
    std::vector<const TraceRow*> listed;
    for (const TraceRow& row : rows) {
      if (row.time >= ge && row.time <= le && row.listed_at <= now) listed.push_back(&row);
    }
    std::stable_sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return a->time > b->time; });
    nlohmann::json value = nlohmann::json::array();
    for (size_t i = skip; i < listed.size() && i < skip + page_size; ++i) {
      const TraceRow& row = *listed[i];
      const bool final_now = row.final_at != 0 && row.final_at <= now;
      value.push_back({{"id", row.id},
                       {"receivedDateTime", FormatRFC3339(FromUnix(row.time))},
                       {"senderAddress", "s@corp.example"},
                       {"recipientAddress", "r@dest.example"},
                       {"subject", "hi"},
                       {"status", final_now ? "delivered" : row.status},
                       {"messageId", row.id},
                       {"size", 10}});
    }
    nlohmann::json answer = {{"value", value}};
    if (skip + page_size < listed.size()) {
      std::string base = r.target.substr(0, r.target.find("&$skiptoken="));
      answer["@odata.nextLink"] = server_.URL(base + "&$skiptoken=" + std::to_string(skip + page_size));
    }
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = answer.dump()};
  }

  TestServer server_;
};

std::string a_state_path(const std::string& dir) {
  return PollStatePath(dir, {.collector = "m365", .account = "tenant-1"});
}

// What the agent delivered, by message id: every event's source key.
struct Delivered {
  std::map<std::string, std::vector<std::string>> keys;  // message id -> source keys, one per delivery
  std::map<std::string, int64_t> first_at;               // message id -> poll time of its first delivery

  size_t Count(const std::string& id) const {
    auto it = keys.find(id);
    return it == keys.end() ? 0 : it->second.size();
  }
};

// One poll at the trace's clock; its events are taken and, with `ack`,
// acknowledged as the batching task does once they are sent.
void PollOnce(FakeTrace& trace, M365Collector& c, Delivered& got, bool ack = true) {
  Channel<collector::RawEvent> out(100000);
  c.poll(Context::Background(), out);
  while (auto ev = out.TryReceive()) {
    std::string id(ev->Metadata.FindText("message_id").value_or(""));
    got.keys[id].push_back(ev->SourceKey);
    got.first_at.try_emplace(id, trace.now.load());
    if (ack && ev->Ack) ev->Ack->Acknowledge(1);
  }
}

// Polls every five minutes from the trace's clock until `until` (inclusive).
void PollUntil(FakeTrace& trace, M365Collector& c, Delivered& got, int64_t until) {
  for (; trace.now <= until; trace.now += 300) PollOnce(trace, c, got);
}

TEST(LateRowsTest, RowsListedLateWithinAndBeyondTheLagAndTheLookback) {
  FakeTrace trace;
  TempDir dir;
  struct Case {
    std::string id;
    int64_t delay;  // listed this long after its own time
    bool delivered;
  } cases[] = {
      {"at-once", 0, true},
      {"within-lag", 9 * 60, true},
      {"beyond-lag", 25 * 60, true},
      {"near-lookback", 105 * 60, true},
      {"beyond-lookback", 3 * 3600, false},
  };
  const int64_t row_time = kT + 1800 + 17;
  for (const Case& c : cases) trace.rows.push_back({.id = c.id, .time = row_time, .listed_at = row_time + c.delay});
  auto c = trace.Collector(dir.path());
  Delivered got;
  PollUntil(trace, *c, got, kT + 5 * 3600);
  for (const Case& k : cases) {
    EXPECT_EQ(got.Count(k.id), k.delivered ? 1u : 0u) << k.id;
    if (!k.delivered) continue;
    // At the first poll after it is listed and its lag has passed.
    const int64_t due = std::max(row_time + k.delay, row_time + 600);
    EXPECT_GE(got.first_at[k.id], due) << k.id;
    EXPECT_LT(got.first_at[k.id], due + 300) << k.id;
  }
}

TEST(LateRowsTest, ARowListedBeyondTheLookbackIsCountedOnceAndNotDelivered) {
  FakeTrace trace;
  TempDir dir;
  // A row stays pending for five hours: the query that asks for it again
  // reaches its second, where another row turns up three hours late.
  trace.rows = {{.id = "pending", .time = kT + 1000, .listed_at = kT + 1000, .status = "pending",
                 .final_at = kT + 5 * 3600},
                {.id = "late", .time = kT + 1000, .listed_at = kT + 1000 + 3 * 3600}};
  auto c = trace.Collector(dir.path());
  ScopedCapture capture;
  const double missed = m365Metrics().late_missed.Value();
  Delivered got;
  PollUntil(trace, *c, got, kT + 6 * 3600);
  EXPECT_EQ(got.Count("late"), 0u);
  EXPECT_EQ(got.Count("pending"), 1u);
  EXPECT_EQ(m365Metrics().late_missed.Value(), missed + 1);  // listed at every poll, counted once
  EXPECT_NE(capture.logger().AllText().find("m365 rows listed later than the lookback, not delivered reason=late_row_missed rows=1"),
            std::string::npos)
      << capture.logger().AllText();
}

// Rows every 97 seconds over six hours, each listed 0 to 40 minutes late.
void ManyRows(FakeTrace& trace) {
  for (int64_t i = 0; i < 6 * 3600 / 97; ++i) {
    const int64_t time = kT + i * 97;
    trace.rows.push_back({.id = "m" + std::to_string(i), .time = time, .listed_at = time + (i * 7919) % 2400});
  }
}

// Every row delivered exactly once, or, where `twice_allowed` holds, at most
// twice under the same source key (so the same event id).
void ExpectEachOnce(const FakeTrace& trace, const Delivered& got, int64_t until,
                    const std::function<bool(const std::string&)>& twice_allowed = nullptr) {
  size_t checked = 0;
  for (const TraceRow& row : trace.rows) {
    if (row.time > until - 600 - 300 || row.listed_at > until - 300) continue;  // not due yet
    ++checked;
    auto it = got.keys.find(row.id);
    ASSERT_NE(it, got.keys.end()) << row.id << " never delivered";
    if (it->second.size() == 1) continue;
    EXPECT_TRUE(twice_allowed && twice_allowed(row.id) && it->second.size() == 2) << row.id << " delivered "
                                                                                   << it->second.size() << " times";
    EXPECT_EQ(it->second.front(), it->second.back()) << row.id << " under two ids";
  }
  EXPECT_GT(checked, 100u);
}

TEST(LateRowsTest, AGracefulRestartAndAnHourDownDeliverEveryRowOnce) {
  FakeTrace trace;
  TempDir dir;
  ManyRows(trace);
  Delivered got;
  {
    auto a = trace.Collector(dir.path());
    PollUntil(trace, *a, got, kT + 2 * 3600);
  }
  struct stat st {};
  ASSERT_EQ(::stat(a_state_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  trace.now += 3600;  // an hour down
  auto b = trace.Collector(dir.path());
  EXPECT_GT(b->Windows().SeenCount(), 0u);
  PollUntil(trace, *b, got, kT + 7 * 3600);
  ExpectEachOnce(trace, got, kT + 7 * 3600);
}

TEST(LateRowsTest, ACrashSendsOnlyTheUnacknowledgedPollAgainUnderTheSameIds) {
  FakeTrace trace;
  TempDir dir;
  ManyRows(trace);
  Delivered got;
  Delivered unacked;
  {
    auto a = trace.Collector(dir.path());
    PollUntil(trace, *a, got, kT + 2 * 3600);
    // The last poll's events never reach the ingestion service (kill -9).
    PollOnce(trace, *a, unacked, /*ack=*/false);
  }
  for (const auto& [id, keys] : unacked.keys) got.keys[id].insert(got.keys[id].end(), keys.begin(), keys.end());
  trace.now += 150;
  auto b = trace.Collector(dir.path());
  PollUntil(trace, *b, got, kT + 5 * 3600);
  ExpectEachOnce(trace, got, kT + 5 * 3600, [&](const std::string& id) { return unacked.keys.contains(id); });
}

TEST(LateRowsTest, ADayDownIsCaughtUpInBoundedPages) {
  FakeTrace trace;
  TempDir dir;
  ManyRows(trace);
  Delivered got;
  {
    auto a = trace.Collector(dir.path());
    PollUntil(trace, *a, got, kT + 3600);
  }
  {
    std::lock_guard lock(trace.mu);
    trace.page_size = 20;
  }
  trace.now += 24 * 3600;
  for (int64_t i = 0; i < 24 * 3600 / 61; ++i) {  // the day's rows, each listed a minute late
    trace.rows.push_back({.id = "d" + std::to_string(i), .time = kT + 2 * 3600 + i * 61,
                          .listed_at = kT + 2 * 3600 + i * 61 + 60});
  }
  auto b = trace.Collector(dir.path());
  Channel<collector::RawEvent> out(100000);
  int behind_polls = 0;
  for (;;) {
    const size_t before = trace.ReportRequests();
    bool behind = b->poll(Context::Background(), out);
    EXPECT_LE(trace.ReportRequests() - before, static_cast<size_t>(kM365PageLimit));
    while (auto ev = out.TryReceive()) {
      std::string id(ev->Metadata.FindText("message_id").value_or(""));
      got.keys[id].push_back(ev->SourceKey);
      ev->Ack->Acknowledge(1);
    }
    if (!behind) break;
    ++behind_polls;
    trace.now += std::chrono::duration_cast<std::chrono::seconds>(kCatchUpPause).count();
    ASSERT_LT(behind_polls, 1000);
  }
  EXPECT_GT(behind_polls, 5);
  ExpectEachOnce(trace, got, trace.now);
}

TEST(LateRowsTest, PendingRowsStayHeldAcrossARestart) {
  FakeTrace trace;
  TempDir dir;
  trace.rows = {{.id = "p", .time = kT + 100, .listed_at = kT + 100, .status = "pending", .final_at = kT + 3000},
                {.id = "d", .time = kT + 110, .listed_at = kT + 110}};
  Delivered got;
  {
    auto a = trace.Collector(dir.path());
    PollUntil(trace, *a, got, kT + 1200);
    EXPECT_EQ(a->HeldRows(), 1u);
  }
  EXPECT_EQ(got.Count("p"), 0u);
  EXPECT_EQ(got.Count("d"), 1u);
  trace.now += 1200;
  auto b = trace.Collector(dir.path());
  EXPECT_EQ(b->HeldRows(), 1u);
  PollUntil(trace, *b, got, kT + 4000);
  EXPECT_EQ(got.Count("p"), 1u);
  EXPECT_EQ(got.Count("d"), 1u);
  EXPECT_EQ(b->HeldRows(), 0u);
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LateRowsTest, UnusableStateFilesStartAfresh) {
  FakeTrace trace;
  trace.now = kT + 3600;
  // A real state to spoil.
  TempDir good;
  {
    auto a = trace.Collector(good.path());
    Delivered got;
    PollOnce(trace, *a, got);
  }
  const std::string saved = ReadTestFile(a_state_path(good.path()));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = saved;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name, content, log;
    bool set_aside;
  } cases[] = {
      {"truncated", saved.substr(0, saved.size() / 2), "m365 state file unreadable, kept aside, starting afresh", true},
      {"not json", "\x00\x01garbage", "m365 state file unreadable, kept aside, starting afresh", true},
      {"watermark in the future", with("\"watermark\":\"2026", "\"watermark\":\"2099"),
       "m365 state file unreadable, kept aside, starting afresh", true},
      {"seen of a wrong length", with("\"seen\":\"", "\"seen\":\"AAAA"), "m365 state file unreadable", true},
      {"another version", with("\"version\":1", "\"version\":2"), "m365 state file of another version or account, not used", false},
      {"another tenant", with("\"account\":\"tenant-1\"", "\"account\":\"tenant-2\""),
       "m365 state file of another version or account, not used", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteTestFile(a_state_path(dir.path()), c.content);
    ScopedCapture capture;
    auto b = trace.Collector(dir.path());
    EXPECT_NE(capture.logger().AllText().find(c.log), std::string::npos) << c.name << "\n" << capture.logger().AllText();
    // As if there were no file: one interval and the lag back.
    EXPECT_EQ(b->Watermark(), FromUnix(kT + 3600 - 900)) << c.name;
    auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].find(".corrupt-") != std::string::npos, c.set_aside) << c.name << ": " << files[0];
  }
  // A state of the tenant far in the past is used: the catch-up starts
  // where the trace still reaches (90 days back).
  TempDir old;
  std::string year_ago = saved;
  for (size_t at = year_ago.find("\"2026-"); at != std::string::npos; at = year_ago.find("\"2026-", at)) {
    year_ago.replace(at, 6, "\"2025-");
  }
  WriteTestFile(a_state_path(old.path()), year_ago);
  auto b = trace.Collector(old.path());
  EXPECT_LT(b->Watermark(), FromUnix(kT - 300 * 86400));
  EXPECT_EQ(FilesIn(old.path()).size(), 1u);
  ScopedCapture capture;
  Delivered got;
  PollOnce(trace, *b, got);
  EXPECT_NE(capture.logger().AllText().find("m365 window starts beyond the trace's 90 days"), std::string::npos);
}

}  // namespace
}  // namespace talvo::cloud
