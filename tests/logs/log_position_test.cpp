// The positions that name log events: the same on every re-read of a line,
// and different for every other event, however alike.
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

using collector::LogPosition;

std::vector<LogPosition> PositionsOf(const std::vector<RawEvent>& events) {
  std::vector<LogPosition> positions;
  for (const RawEvent& ev : events) {
    EXPECT_TRUE(ev.EventID.empty()) << "the id is derived from the position when the event leaves";
    EXPECT_TRUE(ev.SourceKey.empty());
    positions.push_back(ev.SourcePosition);
  }
  return positions;
}

std::vector<LogPosition> ReadPositions(const std::string& type, const std::string& path) {
  auto positions = PositionsOf(RunCollector(type, path, kEvents));
  EXPECT_EQ(positions.size(), kEvents);
  return positions;
}

// Every position of `a` and `b` together is distinct and known.
void ExpectAllDistinct(const std::vector<LogPosition>& a, const std::vector<LogPosition>& b = {}) {
  std::set<LogPosition> all;
  for (const auto* positions : {&a, &b}) {
    for (const LogPosition& p : *positions) {
      EXPECT_TRUE(p.Known());
      EXPECT_TRUE(all.insert(p).second) << "shared position: line " << p.Line << ", event " << p.Index;
    }
  }
}

// Two recipients of one message, and two deliveries of the same queue id
// logged with the very same text on two lines, are four events; reading the
// file again gives the same four positions.
TEST(LogPositions, StableOnRereadAndDistinctPerLine) {
  testing::TempDir dir;
  const std::string log = dir.File("maillog");
  testing::WriteTestFile(log, Message());
  const auto first = ReadPositions("postfix", log);
  ExpectAllDistinct(first);
  EXPECT_EQ(ReadPositions("postfix", log), first);
}

// Near-identical records from other files or contents: none shares a
// position with the original.
TEST(LogPositions, OtherGenerationsAndSourcesGiveOtherPositions) {
  testing::TempDir dir;
  const std::string log = dir.File("maillog");
  testing::WriteTestFile(log, Message());
  const auto original = ReadPositions("postfix", log);

  // The same lines read by another kind of collector.
  ExpectAllDistinct(original, ReadPositions("plesk", log));

  // Truncated in place and written again with a first line that differs in
  // one byte: the same inode and the same offsets, but new content.
  const uint64_t inode = pathInode(log);
  {
    std::string changed = Message();
    changed[5] = '5';  // "May 15"
    std::ofstream(log, std::ios::trunc) << changed;
  }
  ASSERT_EQ(pathInode(log), inode);
  ExpectAllDistinct(original, ReadPositions("postfix", log));

  // Rotated: the path names a new file holding the very same bytes.
  ASSERT_EQ(std::rename(log.c_str(), dir.File("maillog.1").c_str()), 0);
  testing::WriteTestFile(log, Message());
  ASSERT_NE(pathInode(log), inode);
  ExpectAllDistinct(original, ReadPositions("postfix", log));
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

TEST(LogPositions, EventsOfOneLineDiffer) {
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
  ExpectAllDistinct(PositionsOf(got));
}

TEST(LinePositions, OnlyLinesOfAKnownFile) {
  LinePositions positions("postfix", "/var/log/maillog");
  std::vector<RawEvent> events(3);
  events[1].SourceKey = "set by the parser";
  events[2].SourcePosition = {.Line = 3, .Index = 9};
  positions.Assign(10, nullptr, events);
  EXPECT_FALSE(events[0].SourcePosition.Known()) << "no identity: a random id";
  FileIdentity unread{7, std::nullopt};
  positions.Assign(10, &unread, events);
  EXPECT_FALSE(events[0].SourcePosition.Known());
  FileIdentity file{7, Fingerprint{5, 99}};
  positions.Assign(10, &file, events);
  EXPECT_EQ(events[0].SourcePosition.Line, 10);
  EXPECT_EQ(events[0].SourcePosition.Index, 0u);
  EXPECT_FALSE(events[1].SourcePosition.Known()) << "a record named by the parser keeps its key";
  EXPECT_EQ(events[2].SourcePosition.Line, 3) << "a position already set stays";
  // The generation names the path, the inode, the fingerprint and the kind.
  auto generation = [](std::string_view kind, std::string_view path, FileIdentity id) {
    std::vector<RawEvent> one(1);
    LinePositions(kind, path).Assign(10, &id, one);
    return one[0].SourcePosition.File;
  };
  EXPECT_EQ(generation("postfix", "/var/log/maillog", file), events[0].SourcePosition.File);
  const LogPosition::FileName others[] = {
      generation("postfix", "/var/log/maillog", FileIdentity{8, Fingerprint{5, 99}}),
      generation("postfix", "/var/log/maillog", FileIdentity{7, Fingerprint{6, 99}}),
      generation("postfix", "/var/log/maillog", FileIdentity{7, Fingerprint{5, 98}}),
      generation("postfix", "/var/log/mail.log", file),
      generation("plesk", "/var/log/maillog", file),
  };
  for (const auto& other : others) EXPECT_NE(other, events[0].SourcePosition.File);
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
