// Queue entries held by the Postfix and Exim parsers across a restart: after
// a crash (simulated by putting back the state file as it was saved while
// running) the restart reads the entry's first line again; after a graceful
// stop the entries are restored from the file beside the state.
#include "logs/held_entries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logs/exim.h"
#include "logs/postfix.h"
#include "support/temp_dir.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;

void Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << data;
}

int64_t FileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

LogRunOptions FastOptions() {
  LogRunOptions options;
  options.tailer.tick = 5ms;
  return options;
}

// One run of the log loop with a state directory, as a log collector runs it.
struct LoopRun {
  LoopRun(const std::string& log, const std::string& stateDir, LineParser& parser,
          const LogRunOptions& options = FastOptions())
      : tailer(log, false, stateDir, options.tailer), ctx(Context::Background().WithCancel()) {
    tailer.SetAcks(std::make_shared<ReadAcks>());
    thread = std::jthread([this, &parser, options] { result = RunLogLoop(ctx, out, tailer, parser, nullptr, options); });
  }
  ~LoopRun() { Stop(); }

  // The next event, acknowledged as the batching task does once it is sent.
  RawEvent Next() {
    auto r = out.ReceiveFor(Context::Background(), 5s);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    r.item->Ack->Acknowledge(1);
    return std::move(*r.item);
  }
  // A graceful stop.
  void Stop() {
    if (!thread.joinable()) return;
    ctx.Cancel();
    thread.join();
  }
  int64_t SavedOffset() const {
    auto st = tailer.loadState();
    return st ? st->Offset : -1;
  }
  // Waits until the saved offset is `want`; returns the last one seen.
  int64_t WaitForOffset(int64_t want) const {
    for (int i = 0; i < 5000 && SavedOffset() != want; ++i) std::this_thread::sleep_for(1ms);
    return SavedOffset();
  }

  Tailer tailer;
  Channel<RawEvent> out{16};
  Context ctx;
  Status result;
  std::jthread thread;
};

// The lines of one message with two recipients, in each log format.
struct Format {
  std::string name;
  std::function<std::unique_ptr<LineParser>()> parser;
  std::string noise;      // a line that builds no entry with fields
  std::string created;    // the lines that fill the entry
  std::string delivery1;  // to a@example.net
  std::string delivery2;  // to b@example.org
  std::string done;       // the message's last line
};

std::vector<Format> Formats() {
  return {
      {"postfix", [] { return std::make_unique<postfixParser>(); },
       "May 14 08:00:00 mail postfix/anvil[9]: statistics: max connection rate 1/60s\n",
       "May 14 08:00:00 mail postfix/smtpd[1]: AB12: client=c.example[192.0.2.1], sasl_method=PLAIN\n"
       "May 14 08:00:01 mail postfix/qmgr[2]: AB12: from=<s@example.com>, size=2048, nrcpt=2 (queue active)\n",
       "May 14 08:00:02 mail postfix/smtp[3]: AB12: to=<a@example.net>, relay=m[198.51.100.7]:25, delay=1, "
       "status=sent (250 ok)\n",
       "May 14 08:00:03 mail postfix/smtp[3]: AB12: to=<b@example.org>, relay=m[198.51.100.7]:25, delay=2, "
       "status=sent (250 ok)\n",
       "May 14 08:00:04 mail postfix/qmgr[2]: AB12: removed\n"},
      {"exim", [] { return std::make_unique<eximParser>(); },
       "2024-03-05 10:00:00 Start queue run: pid=1\n",
       "2024-03-05 10:00:00 1abcDE-000001-AB <= s@example.com H=c.example [192.0.2.1] P=esmtpsa X=TLS1.3 "
       "A=plain S=2048\n",
       "2024-03-05 10:00:01 1abcDE-000001-AB => a@example.net R=dnslookup T=remote_smtp H=m [198.51.100.7]\n",
       "2024-03-05 10:00:02 1abcDE-000001-AB => b@example.org R=dnslookup T=remote_smtp H=m [198.51.100.7]\n",
       "2024-03-05 10:00:03 1abcDE-000001-AB Completed\n"},
  };
}

void ExpectFields(const RawEvent& ev, const std::string& domain) {
  EXPECT_EQ(ev.RecipientDomain, domain);
  EXPECT_EQ(ev.SenderEmail, "s@example.com");
  EXPECT_EQ(ev.MessageSize, 2048);
  EXPECT_FALSE(ev.AuthMethod.empty());
}

// The entry's sender line in one chunk, a delivery in a later one, then a
// crash: the saved position lies at the entry's first line, so the restart
// reads it again and the next delivery still carries sender and size (the
// first delivery is sent again). The cap moves on once the message is done.
// With and without a line before the entry (a held first line of the file
// saves offset 0, which the restart must use).
TEST(HeldEntries, CrashRestartRebuildsTheEntry) {
  for (const Format& f : Formats()) {
    for (bool noiseFirst : {true, false}) {
      SCOPED_TRACE(f.name + (noiseFirst ? " after noise" : " at offset 0"));
      TempDir dir;
      std::string log = dir.File("mail.log");
      std::string head = noiseFirst ? f.noise : "";
      Append(log, head + f.created);
      int64_t entryStart = static_cast<int64_t>(head.size());
      std::string crashState;
      {
        auto parser = f.parser();
        LoopRun run(log, dir.File("state"), *parser);
        ASSERT_EQ(run.WaitForOffset(entryStart), entryStart);
        Append(log, f.delivery1);
        ExpectFields(run.Next(), "example.net");
        std::this_thread::sleep_for(30ms);  // several ticks: the position stays
        EXPECT_EQ(run.SavedOffset(), entryStart);
        crashState = ReadTestFile(run.tailer.statePath());
      }
      // What a SIGKILL would have left: the state saved while running, and no
      // entries file.
      std::string statePath = Tailer(log, false, dir.File("state")).statePath();
      talvo::testing::WriteTestFile(statePath, crashState);
      std::filesystem::remove(HeldEntriesPath(statePath));
      Append(log, f.delivery2);

      auto parser = f.parser();
      LoopRun run(log, dir.File("state"), *parser);
      ExpectFields(run.Next(), "example.net");  // sent again
      ExpectFields(run.Next(), "example.org");
      EXPECT_EQ(run.WaitForOffset(entryStart), entryStart);
      Append(log, f.done);
      EXPECT_EQ(run.WaitForOffset(FileSize(log)), FileSize(log));
    }
  }
}

// A graceful stop saves the position past every line and the held entries
// beside it: the next run sends nothing twice and its deliveries carry the
// entry's fields. The entries file goes once nothing is held.
TEST(HeldEntries, GracefulStopKeepsEntriesWithoutResending) {
  for (const Format& f : Formats()) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    std::string log = dir.File("mail.log");
    Append(log, f.created + f.delivery1);
    std::string heldPath;
    {
      auto parser = f.parser();
      LoopRun run(log, dir.File("state"), *parser);
      ExpectFields(run.Next(), "example.net");
      run.Stop();
      EXPECT_EQ(run.SavedOffset(), FileSize(log));
      heldPath = HeldEntriesPath(run.tailer.statePath());
      ASSERT_TRUE(std::filesystem::exists(heldPath));
      EXPECT_EQ(std::filesystem::status(heldPath).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    int64_t stoppedAt = FileSize(log);
    Append(log, f.delivery2);
    auto parser = f.parser();
    LoopRun run(log, dir.File("state"), *parser);
    ExpectFields(run.Next(), "example.org");  // the first event: nothing resent
    // The restored entry holds the position where this run started.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(run.SavedOffset(), stoppedAt);
    Append(log, f.done);
    EXPECT_EQ(run.WaitForOffset(FileSize(log)), FileSize(log));
    run.Stop();
    EXPECT_FALSE(std::filesystem::exists(heldPath));
    EXPECT_EQ(run.out.Size(), 0u);
  }
}

// A run that reads no line saves its restored entries again for the same
// state, less those that expired meanwhile: stale entries don't come back.
TEST(HeldEntries, IdleRunSavesOnlyLiveEntriesAgain) {
  TempDir dir;
  std::string log = dir.File("mail.log");
  const Format f = Formats()[0];
  Append(log, f.created);
  std::string heldPath;
  {
    postfixParser parser;
    LoopRun run(log, dir.File("state"), parser);
    ASSERT_EQ(run.WaitForOffset(0), 0);
    run.Stop();
    heldPath = HeldEntriesPath(run.tailer.statePath());
  }
  std::atomic<int64_t> minutes{0};
  SteadyTime base = std::chrono::steady_clock::now();
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire);
    postfixParser parser([&] { return base + std::chrono::minutes(minutes.load()); });
    ASSERT_TRUE(std::filesystem::exists(heldPath));
    LogRunOptions options = FastOptions();
    options.expiry_tick = 5ms;
    LoopRun run(log, dir.File("state"), parser, options);
    for (int i = 0; i < 5000 && parser.pendingCount() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(parser.pendingCount(), 1u);
    if (expire) {
      minutes += 6;
      for (int i = 0; i < 5000 && parser.pendingCount() != 0; ++i) std::this_thread::sleep_for(1ms);
    }
    run.Stop();
    EXPECT_EQ(std::filesystem::exists(heldPath), !expire);
    EXPECT_EQ(run.SavedOffset(), FileSize(log));
  }
}

// An entries file restores nothing unless the saved state is the one it was
// written for, and a damaged one restores nothing at all.
TEST(HeldEntries, RestoredOnlyForTheirState) {
  TempDir dir;
  std::string path = dir.File("x.held");
  postfixParser source;
  for (const char* line : {"May 14 08:00:01 mail postfix/qmgr[2]: AB12: from=<s@example.com>, size=2048, nrcpt=1",
                           "May 14 08:00:01 mail postfix/qmgr[2]: CD34: from=<t@example.com>, size=7, nrcpt=1",
                           "May 14 08:00:01 mail postfix/qmgr[2]: NOQUEUE: reject: RCPT from x[192.0.2.9]"}) {
    (void)source.parseLine(line);
  }
  ASSERT_TRUE(SaveHeldEntries(path, tailerState{42, 100, {}}, source));
  struct Case {
    std::string name;
    std::optional<tailerState> state;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{{"same state", tailerState{42, 100, {}}, 2},
                                         {"other offset", tailerState{42, 101, {}}, 0},
                                         {"other inode", tailerState{43, 100, {}}, 0},
                                         {"no state", std::nullopt, 0}}) {
    SCOPED_TRACE(c.name);
    postfixParser restored;
    EXPECT_EQ(LoadHeldEntries(path, c.state, restored), c.want);
    EXPECT_EQ(restored.pendingCount(), c.want);
  }
  eximParser other;  // entries of another parser kind
  EXPECT_EQ(LoadHeldEntries(path, tailerState{42, 100, {}}, other), 0u);
  for (std::string damaged :
       {"", "{", "[]", R"({"inode":42,"offset":100})", R"({"inode":42,"offset":100,"held":{"kind":"postfix",)"
                                                        R"("entries":[{"queue_id":"A","size":"x"},7]}})"}) {
    SCOPED_TRACE(damaged);
    talvo::testing::WriteTestFile(path, damaged);
    postfixParser restored;
    EXPECT_EQ(LoadHeldEntries(path, tailerState{42, 100, {}}, restored), 0u);
  }
}

// An entry that expires holds nothing: the position moves past its lines at
// the next expiry tick even when no new line comes.
TEST(HeldEntries, ExpiryReleasesThePosition) {
  TempDir dir;
  std::string log = dir.File("mail.log");
  const Format f = Formats()[0];
  Append(log, f.noise + f.created);
  std::atomic<int64_t> minutes{0};
  SteadyTime base = std::chrono::steady_clock::now();
  postfixParser parser([&] { return base + std::chrono::minutes(minutes.load()); });
  LogRunOptions options = FastOptions();
  options.expiry_tick = 5ms;
  LoopRun run(log, dir.File("state"), parser, options);
  int64_t entryStart = static_cast<int64_t>(f.noise.size());
  ASSERT_EQ(run.WaitForOffset(entryStart), entryStart);
  std::this_thread::sleep_for(30ms);  // several expiry ticks within the age
  EXPECT_EQ(run.SavedOffset(), entryStart);
  minutes = 6;
  EXPECT_EQ(run.WaitForOffset(FileSize(log)), FileSize(log));
}

}  // namespace
}  // namespace talvo::logs
