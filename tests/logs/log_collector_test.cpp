#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "logs/log_collector.h"
#include "registry/registry.h"
#include "support/temp_dir.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;

// Emits two events for every line.
class TwoEvents : public LineParser {
 public:
  std::vector<RawEvent> parseLine(std::string_view line) override {
    RawEvent a, b;
    a.SMTPResponse = std::string(line) + "#1";
    b.SMTPResponse = std::string(line) + "#2";
    return {a, b};
  }
  void expireOld(Duration) override { ++expired; }
  std::atomic<int> expired{0};
};

// With room for one event, the second event of a line waits. Cancelling
// makes the loop return the context's error; the waiting event still goes out
// when the channel makes room within the shutdown grace, and is dropped when
// it does not.
TEST(RunLogLoop, CancelWhileWaitingForRoom) {
  for (bool reader_takes_one : {false, true}) {
    SCOPED_TRACE(reader_takes_one);
    testing::TempDir dir;
    testing::WriteTestFile(dir.File("log"), "line\n");
    Tailer tailer(dir.File("log"), false, "");
    TwoEvents parser;
    Channel<RawEvent> out(1);
    Context ctx = Context::Background().WithCancel();
    LogRunOptions options;
    options.expiry_tick = 10ms;
    options.shutdown_grace = reader_takes_one ? 30s : 50ms;
    Status result;
    std::jthread loop([&] {
      result = RunLogLoop(ctx, out, tailer, parser,
                          [](std::string_view, RawEvent& ev) { ev.HeloName = "adj"; }, options);
    });
    while (out.Size() == 0) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
    std::vector<RawEvent> got;
    if (reader_takes_one) {
      std::this_thread::sleep_for(50ms);
      got.push_back(std::move(*out.TryReceive()));
    }
    loop.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kErrCanceled));
    while (auto ev = out.TryReceive()) got.push_back(std::move(*ev));
    ASSERT_EQ(got.size(), reader_takes_one ? 2u : 1u);
    EXPECT_EQ(got[0].SMTPResponse, "line#1");
    EXPECT_EQ(got[0].HeloName, "adj");
    if (reader_takes_one) {
      EXPECT_EQ(got[1].SMTPResponse, "line#2");
    }
  }
}

// Holds its first line until released, so that the tailer has read the rest
// of the file before the loop is cancelled.
class HoldsFirstLine : public TwoEvents {
 public:
  std::vector<RawEvent> parseLine(std::string_view line) override {
    if (!entered.exchange(true)) {
      while (!released) std::this_thread::sleep_for(1ms);
    }
    return TwoEvents::parseLine(line);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

// Lines that the tailer had already read when the run was cancelled still
// become events while the event channel has room: a shutdown loses none.
TEST(RunLogLoop, LinesAlreadyReadAreParsedAtCancel) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 50; ++i) content += "line" + std::to_string(i) + "\n";
  testing::WriteTestFile(dir.File("log"), content);
  Tailer tailer(dir.File("log"), false, "");
  HoldsFirstLine parser;
  Channel<RawEvent> out(1000);
  Context ctx = Context::Background().WithCancel();
  Status result;
  std::jthread loop([&] { result = RunLogLoop(ctx, out, tailer, parser, nullptr, LogRunOptions{}); });
  while (!parser.entered) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // the tailer reads the other 49 lines meanwhile
  ctx.Cancel();
  parser.released = true;
  loop.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrCanceled));
  ASSERT_EQ(out.Size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(out.TryReceive()->SMTPResponse, "line" + std::to_string(i) + "#1");
    EXPECT_EQ(out.TryReceive()->SMTPResponse, "line" + std::to_string(i) + "#2");
  }
}

// The expiry ticker runs while no line arrives, and the loop ends with the
// tailer's own result when the tailer stops first.
TEST(RunLogLoop, ExpiryTicksWhileIdle) {
  testing::TempDir dir;
  testing::WriteTestFile(dir.File("log"), "");
  Tailer tailer(dir.File("log"), false, "");
  TwoEvents parser;
  Channel<RawEvent> out(1);
  Context ctx = Context::Background().WithCancel();
  LogRunOptions options;
  options.expiry_tick = 5ms;
  Status result;
  std::jthread loop([&] { result = RunLogLoop(ctx, out, tailer, parser, nullptr, options); });
  while (parser.expired < 3) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  loop.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrCanceled));
}

// Emits one event for a line starting with "ev", none for other lines.
class EventLines : public LineParser {
 public:
  std::vector<RawEvent> parseLine(std::string_view line) override {
    if (!line.starts_with("ev")) return {};
    RawEvent ev;
    ev.SMTPResponse = std::string(line);
    return {ev};
  }
  void expireOld(Duration) override {}
};

// The saved position never runs ahead of lines whose events are not done:
// it moves once the batching side acknowledges them, and acknowledgements
// that arrive after the run ended (a shutdown's last flush) still save it.
TEST(RunLogLoop, SavesOnlyAcknowledgedPositions) {
  testing::TempDir dir;
  std::string path = dir.File("log");
  testing::WriteTestFile(path, "ev1\nnoise\nev2\n");
  TailerOptions fast;
  fast.tick = 5ms;
  Tailer tailer(path, false, dir.File("state"), fast);
  tailer.SetAcks(std::make_shared<ReadAcks>());
  EventLines parser;
  Channel<RawEvent> out(16);
  Context ctx = Context::Background().WithCancel();
  LogRunOptions options;
  options.expire = false;
  options.tailer = fast;
  std::jthread loop([&] { (void)RunLogLoop(ctx, out, tailer, parser, nullptr, options); });
  std::vector<RawEvent> got;
  while (got.size() < 2) {
    auto r = out.ReceiveFor(Context::Background(), 5s);
    ASSERT_TRUE(r.ok());
    got.push_back(std::move(*r.item));
  }
  ASSERT_TRUE(got[0].Ack);
  EXPECT_EQ(got[0].Ack, got[1].Ack);
  auto offset = [&]() -> int64_t {
    auto st = tailer.loadState();
    return st ? st->Offset : 0;
  };
  std::this_thread::sleep_for(50ms);  // several ticks
  EXPECT_EQ(offset(), 0);
  got[0].Ack->Acknowledge(2);
  for (int i = 0; i < 2000 && offset() != 14; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(offset(), 14);

  {
    std::ofstream more(path, std::ios::app);
    more << "ev3\n";
  }
  auto r = out.ReceiveFor(Context::Background(), 5s);
  ASSERT_TRUE(r.ok());
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(offset(), 14);
  r.item->Ack->Acknowledge(1);
  EXPECT_EQ(offset(), 18);
}

// Start can be called again after it returned: the second run starts afresh.
TEST(LogCollector, RestartsAfterCancel) {
  testing::TempDir dir;
  std::string path = dir.File("maillog");
  testing::WriteTestFile(path,
                         "May 14 08:00:02 mail postfix/smtp[1]: Q1: to=<b@example.net>, relay=m[198.51.100.7]:25, "
                         "delay=1, status=sent (250 ok)\n");
  auto coll = registry::New("postfix", {{"log_path", path}});
  ASSERT_TRUE(coll.has_value());
  for (int run = 0; run < 2; ++run) {
    Channel<RawEvent> out(16);
    Context ctx = Context::Background().WithCancel();
    Status result;
    std::jthread t([&] { result = (*coll)->Start(ctx, out); });
    auto ev = out.ReceiveFor(Context::Background(), 5s);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev.item->RecipientDomain, "example.net");
    ctx.Cancel();
    t.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kErrCanceled));
  }
}

}  // namespace
}  // namespace talvo::logs
