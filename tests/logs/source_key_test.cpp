// The identities of log events: the same on every re-read of a line, and
// different for every other event, however alike.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "logs/log_collector.h"
#include "logs/tail_state.h"
#include "run_collector.h"
#include "support/temp_dir.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// A message to two recipients, one of them retried with the same line twice.
constexpr char kClient[] =
    "May 14 08:00:01 mail postfix/smtpd[2101]: 4F9D81C2A3: client=client.example.com[192.0.2.10], "
    "sasl_method=PLAIN, sasl_username=alice@example.com\n";
constexpr char kQmgr[] =
    "May 14 08:00:01 mail postfix/qmgr[1001]: 4F9D81C2A3: from=<alice@example.com>, size=2048, nrcpt=2 "
    "(queue active)\n";
constexpr char kSentBob[] =
    "May 14 08:00:02 mail postfix/smtp[2103]: 4F9D81C2A3: to=<bob@example.net>, "
    "relay=mx1.example.net[198.51.100.7]:25, delay=1.25, delays=0.1/0.01/0.5/0.64, dsn=2.0.0, "
    "status=sent (250 2.0.0 Ok)\n";
constexpr char kSentDan[] =
    "May 14 08:00:02 mail postfix/smtp[2103]: 4F9D81C2A3: to=<dan@example.net>, "
    "relay=mx1.example.net[198.51.100.7]:25, delay=1.25, delays=0.1/0.01/0.5/0.64, dsn=2.0.0, "
    "status=sent (250 2.0.0 Ok)\n";
constexpr char kDeferred[] =
    "May 14 08:00:03 mail postfix/smtp[2104]: 4F9D81C2A3: to=<carol@example.org>, "
    "relay=mx.example.org[203.0.113.25]:25, delay=1.4, delays=0.1/0.01/1.2/0.09, dsn=4.2.0, "
    "status=deferred (450 4.2.0 Greylisted)\n";

std::string Message() { return std::string(kClient) + kQmgr + kSentBob + kSentDan + kDeferred + kDeferred; }
constexpr size_t kEvents = 4;

std::vector<std::string> KeysOf(const std::vector<RawEvent>& events) {
  std::vector<std::string> keys;
  for (const RawEvent& ev : events) {
    EXPECT_TRUE(ev.EventID.empty()) << "the id is derived from the key when the event leaves";
    keys.push_back(ev.SourceKey);
  }
  return keys;
}

std::vector<std::string> ReadKeys(const std::string& type, const std::string& path) {
  auto keys = KeysOf(RunCollector(type, path, kEvents));
  EXPECT_EQ(keys.size(), kEvents);
  return keys;
}

// Every key of `a` and `b` together is distinct and set.
void ExpectAllDistinct(const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
  std::set<std::string> all;
  for (const auto* keys : {&a, &b}) {
    for (const std::string& k : *keys) {
      EXPECT_FALSE(k.empty());
      EXPECT_TRUE(all.insert(k).second) << "shared key " << k;
    }
  }
}

// Two recipients of one message, and two deliveries of the same queue id
// logged with the very same text on two lines, are four events; reading the
// file again gives the same four keys.
TEST(LogSourceKeys, StableOnRereadAndDistinctPerLine) {
  testing::TempDir dir;
  const std::string log = dir.File("maillog");
  testing::WriteTestFile(log, Message());
  const auto first = ReadKeys("postfix", log);
  ExpectAllDistinct(first);
  EXPECT_EQ(ReadKeys("postfix", log), first);
}

// Near-identical records from other files or contents: none shares a key
// with the original.
TEST(LogSourceKeys, OtherGenerationsAndSourcesGiveOtherKeys) {
  testing::TempDir dir;
  const std::string log = dir.File("maillog");
  testing::WriteTestFile(log, Message());
  const auto original = ReadKeys("postfix", log);

  // The same lines read by another kind of collector.
  ExpectAllDistinct(original, ReadKeys("plesk", log));

  // Truncated in place and written again with a first line that differs in
  // one byte: the same inode and the same offsets, but new content.
  const uint64_t inode = pathInode(log);
  {
    std::string changed = Message();
    changed[5] = '5';  // "May 15"
    std::ofstream(log, std::ios::trunc) << changed;
  }
  ASSERT_EQ(pathInode(log), inode);
  ExpectAllDistinct(original, ReadKeys("postfix", log));

  // Rotated: the path names a new file holding the very same bytes.
  ASSERT_EQ(std::rename(log.c_str(), dir.File("maillog.1").c_str()), 0);
  testing::WriteTestFile(log, Message());
  ASSERT_NE(pathInode(log), inode);
  ExpectAllDistinct(original, ReadKeys("postfix", log));
}

// Emits two events for every line.
class TwoEvents : public AppendingLineParser {
 public:
  void parseLineInto(std::string_view line, const ReadPosition&, std::vector<RawEvent>& out) override {
    out.emplace_back().SMTPResponse = std::string(line);
    out.emplace_back().SMTPResponse = std::string(line);
  }
  void expireOld(Duration) override {}
};

TEST(LogSourceKeys, EventsOfOneLineDiffer) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("log"), "same\nsame\n");
  Tailer tailer(dir.File("log"), false, "");
  TwoEvents parser;
  Channel<RawEvent> out(16);
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { (void)RunLogLoop(ctx, out, tailer, parser, nullptr, LogRunOptions{}); });
  std::vector<RawEvent> got;
  while (got.size() < 4) {
    auto r = out.ReceiveFor(ctx, 10s);
    if (!r.ok()) break;
    got.push_back(std::move(*r.item));
  }
  ctx.Cancel();
  EXPECT_EQ(got.size(), 4u);
  ExpectAllDistinct(KeysOf(got));
}

TEST(LineSourceKeys, KeysOnlyLinesOfAKnownFile) {
  LineSourceKeys keys("postfix", "/var/log/maillog");
  std::vector<RawEvent> events(2);
  events[1].SourceKey = "set by the parser";
  keys.Assign(10, nullptr, events);
  EXPECT_TRUE(events[0].SourceKey.empty()) << "no identity: a random id";
  FileIdentity unread{7, std::nullopt};
  keys.Assign(10, &unread, events);
  EXPECT_TRUE(events[0].SourceKey.empty());
  FileIdentity file{7, Fingerprint{5, 99}};
  keys.Assign(10, &file, events);
  const std::string file_part = events[0].SourceKey.substr(std::string_view("7:postfix16:").size(), 16);
  EXPECT_EQ(events[0].SourceKey, collector::MakeSourceKey({"postfix", file_part, "10", "0"}));
  // The file's part names the path, the inode and the fingerprint.
  for (FileIdentity other : {FileIdentity{8, Fingerprint{5, 99}}, FileIdentity{7, Fingerprint{6, 99}},
                             FileIdentity{7, Fingerprint{5, 98}}}) {
    std::vector<RawEvent> again(1);
    keys.Assign(10, &other, again);
    EXPECT_NE(again[0].SourceKey, events[0].SourceKey);
  }
  std::vector<RawEvent> elsewhere(1);
  LineSourceKeys("postfix", "/var/log/mail.log").Assign(10, &file, elsewhere);
  EXPECT_NE(elsewhere[0].SourceKey, events[0].SourceKey);
  EXPECT_EQ(events[1].SourceKey, "set by the parser");
}

// The first-line fingerprint names the content and does not move while the
// file grows.
TEST(FirstLineFingerprint, StableWhileTheFileGrows) {
  testing::TempDir dir;
  const std::string path = dir.File("log");
  auto fingerprint = [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto fp = FirstLineFingerprint(fd);
    ::close(fd);
    return fp;
  };
  testing::WriteTestFile(path, "no line feed yet");
  EXPECT_FALSE(fingerprint().has_value());
  testing::WriteTestFile(path, "first\n");
  auto first = fingerprint();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Length, 6u);
  testing::WriteTestFile(path, "first\nsecond\n" + std::string(3000, 'x') + "\n");
  EXPECT_EQ(fingerprint(), first);
  testing::WriteTestFile(path, "firsT\n");
  EXPECT_NE(fingerprint(), first);
  // A first line longer than the fingerprint covers counts by its start.
  testing::WriteTestFile(path, std::string(kFingerprintBytes + 10, 'y'));
  auto long_line = fingerprint();
  ASSERT_TRUE(long_line.has_value());
  EXPECT_EQ(long_line->Length, kFingerprintBytes);
}

}  // namespace
}  // namespace talvo::logs
