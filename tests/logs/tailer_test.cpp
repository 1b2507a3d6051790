#include "logs/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "metrics/metrics.h"
#include "support/temp_dir.h"

namespace talvo::logs {
namespace {

using namespace std::chrono_literals;
using talvo::testing::TempDir;

void Append(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Replaces the content of the same inode (copy-and-truncate rotation).
void Truncate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TailerOptions Fast(bool polling) {
  TailerOptions o;
  o.tick = 20ms;
  o.wait_initial = 5ms;
  o.wait_max = 20ms;
  o.force_polling = polling;
  return o;
}

// A Tail call running in its own thread.
class Running {
 public:
  Running(std::string path, bool fromEnd, std::string stateDir, TailerOptions o)
      : tailer_(std::move(path), fromEnd, std::move(stateDir), o), lines_(4096) {
    thread_ = std::jthread([this] { result_ = tailer_.Tail(ctx_, lines_); });
  }
  ~Running() { Stop(); }

  // The next line, or "<none>" after `wait`.
  std::string Next(Duration wait = 5s) {
    auto r = lines_.ReceiveFor(Context::Background(), wait);
    return r.ok() ? std::string(r.item->Text) : "<none>";
  }
  // True when no line arrives within `d`.
  bool Quiet(Duration d = 150ms) { return !lines_.ReceiveFor(Context::Background(), d).ok(); }

  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Tailer tailer_;
  Channel<TailLine> lines_;
  Context ctx_ = Context::Background().WithCancel();
  Status result_;
  std::jthread thread_;
};

class TailerModes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(NotifyAndPoll, TailerModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Notify"; });

TEST_P(TailerModes, LinesCRLFEmptyAndIncomplete) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "one\r\n\n\ntwo\nthr");
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_EQ(t.Next(), "one\r");
  EXPECT_EQ(t.Next(), "two");
  EXPECT_TRUE(t.Quiet());
  Append(path, "ee\nfour\n");
  EXPECT_EQ(t.Next(), "three");
  EXPECT_EQ(t.Next(), "four");
  Status st = t.Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrCanceled));
}

TEST_P(TailerModes, LongLineAcrossReadBuffers) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  std::string longLine(150000, 'x');  // more than two read buffers
  Append(path, longLine.substr(0, 5000));
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_TRUE(t.Quiet(60ms));
  Append(path, longLine.substr(5000) + "\nafter\n");
  EXPECT_EQ(t.Next(), longLine);
  EXPECT_EQ(t.Next(), "after");
}

TEST_P(TailerModes, CopyTruncateReadsFromTheStart) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "old line one\nold line two\n");
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_EQ(t.Next(), "old line one");
  EXPECT_EQ(t.Next(), "old line two");
  Truncate(path, "new\n");
  EXPECT_EQ(t.Next(), "new");
  Append(path, "newer\n");
  EXPECT_EQ(t.Next(), "newer");
}

// Lines appended to the old file just before the rename are read before the
// new file's lines, none lost.
TEST_P(TailerModes, RenameAndCreateReadsTheOldFileToItsEnd) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "a\n");
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_EQ(t.Next(), "a");
  Append(path, "b\nc\npartial");
  ASSERT_EQ(std::rename(path.c_str(), dir.File("mail.log.1").c_str()), 0);
  Append(path, "d\n");
  EXPECT_EQ(t.Next(), "b");
  EXPECT_EQ(t.Next(), "c");
  EXPECT_EQ(t.Next(), "d");
  Append(path, "e\n");
  EXPECT_EQ(t.Next(), "e");
  EXPECT_TRUE(t.Quiet());
}

TEST_P(TailerModes, DeleteAndRecreate) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "a\n");
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_EQ(t.Next(), "a");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(t.Quiet(60ms));
  Append(path, "b\n");
  EXPECT_EQ(t.Next(), "b");
}

TEST_P(TailerModes, FileAppearingLater) {
  TempDir dir;
  std::string path = dir.File("later.log");
  Running t(path, true, "", Fast(GetParam()));
  EXPECT_TRUE(t.Quiet(60ms));
  Append(path, "first\n");
  // Found after a back-off wait: start_from_end applies to what is there
  // when it is opened, so write more until a line arrives.
  std::string got;
  for (int i = 0; i < 100 && got != "second"; ++i) {
    Append(path, "second\n");
    got = t.Next(100ms);
  }
  EXPECT_EQ(got, "second");
}

TEST_P(TailerModes, StartFromEndSkipsExistingLines) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "old\n");
  Running t(path, true, "", Fast(GetParam()));
  EXPECT_TRUE(t.Quiet(60ms));
  Append(path, "new\n");
  EXPECT_EQ(t.Next(), "new");
}

// A truncate-and-refill that writes more than the file held before the
// tailer looks again: the size never shrinks, only the first bytes tell.
// Here the tailer waits for room in a full channel meanwhile.
TEST_P(TailerModes, TruncateAndRefillWhileWaitingIsReadFromTheStart) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "old1\nold2\nold3\n");
  Tailer tailer(path, false, "", Fast(GetParam()));
  Channel<TailLine> lines(1);
  Context ctx = Context::Background().WithCancel();
  std::jthread run([&] { (void)tailer.Tail(ctx, lines); });
  for (int i = 0; i < 5000 && lines.Size() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(lines.Size(), 1u);
  Truncate(path, "new1 longer than before\nnew2\nnew3\n");
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto r = lines.ReceiveFor(Context::Background(), 5s);
    got.push_back(r.ok() ? std::string(r.item->Text) : "<none>");
  }
  ctx.Cancel();
  // The old lines read before the truncation go out; then the new content
  // from its first line.
  EXPECT_EQ(got, (std::vector<std::string>{"old1", "old2", "old3", "new1 longer than before", "new2", "new3"}));
}

// The state file keeps the fingerprint: a file truncated and written again
// while the agent was stopped is read from its start, even when it is now
// longer than the saved offset.
TEST(Tailer, TruncateAndRefillAcrossARestart) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  std::string state = dir.File("state");
  Append(path, "a1\na2\n");
  {
    Running t(path, false, state, Fast(false));
    EXPECT_EQ(t.Next(), "a1");
    EXPECT_EQ(t.Next(), "a2");
  }
  Truncate(path, "b1 after the rotation\nb2\n");
  Running t(path, false, state, Fast(false));
  EXPECT_EQ(t.Next(), "b1 after the rotation");
  EXPECT_EQ(t.Next(), "b2");
}

// A line over the cap (1 MiB) is skipped up to its line feed and counted;
// the lines around it arrive, also when the long line grows in several
// writes.
TEST_P(TailerModes, LineOverTheCapIsSkippedAndCounted) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  auto& counter = metrics::LogLinesTooLong();
  const double before = counter.Value();
  const std::string nuls(3 << 20, '\0');
  Append(path, "before\n" + nuls);
  Running t(path, false, "", Fast(GetParam()));
  EXPECT_EQ(t.Next(), "before");
  EXPECT_TRUE(t.Quiet(60ms));
  Append(path, nuls + "\nafter\n" + std::string((1 << 20) + 1, 'x') + "\n" + std::string(1 << 20, 'y') + "\nlast\n");
  EXPECT_EQ(t.Next(), "after");
  EXPECT_EQ(t.Next(), std::string(1 << 20, 'y'));
  EXPECT_EQ(t.Next(), "last");
  EXPECT_EQ(counter.Value() - before, 2);
}

TEST(Tailer, RestartResumesFromTheStateFile) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  std::string state = dir.File("state");
  Append(path, "one\ntwo\n");
  {
    Running t(path, false, state, Fast(false));
    EXPECT_EQ(t.Next(), "one");
    EXPECT_EQ(t.Next(), "two");
  }
  Tailer probe(path, false, state);
  std::string name = path;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  EXPECT_EQ(probe.statePath(), state + "/" + name + ".state");
  std::string content = talvo::testing::ReadTestFile(probe.statePath());
  auto saved = probe.loadState();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Inode, pathInode(path));
  EXPECT_EQ(saved->Offset, 8);
  ASSERT_TRUE(saved->Fp.has_value());
  EXPECT_EQ(saved->Fp->Length, 8u);
  EXPECT_EQ(content.find("\"offset\":8"), content.find("\"offset\""));
  struct stat st;
  ASSERT_EQ(::stat(probe.statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  Append(path, "three\n");
  Running t(path, false, state, Fast(false));
  EXPECT_EQ(t.Next(), "three");
}

// Cancelled while lines of a read wait for room in a full channel: the saved
// offset ends after the last line handed over, so a restart goes on with the
// first line that was not.
TEST(Tailer, CancelWhileFullSavesWhatWasHandedOver) {
  struct Case {
    std::string name;
    std::string content;
    std::string next;  // first line after the restart
  };
  std::string longLine(70000, 'y');  // the second read completes it
  const Case cases[] = {
      {"part of one read handed over", "l1\nl2\nl3\nl4\n", "l3"},
      {"none of the second read handed over", "l1\nl2\n" + longLine + "\nl4\n", longLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("mail.log");
    std::string state = dir.File("state");
    Append(path, c.content);
    Tailer tailer(path, false, state, Fast(false));
    Channel<TailLine> lines(2);
    Context ctx = Context::Background().WithCancel();
    Status result;
    std::jthread run([&] { result = tailer.Tail(ctx, lines); });
    for (int i = 0; i < 5000 && lines.Size() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lines.Size(), 2u);
    ctx.Cancel();
    run.join();
    ASSERT_FALSE(result.has_value());
    auto saved = tailer.loadState();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Offset, 6);
    EXPECT_EQ(lines.TryReceive()->Text, "l1");
    EXPECT_EQ(lines.TryReceive()->Text, "l2");

    Running again(path, false, state, Fast(false));
    EXPECT_EQ(again.Next(), c.next);
  }
}

// Which saved states are used, and where reading starts otherwise.
TEST(Tailer, ResumeRules) {
  struct Case {
    std::string name;
    bool sameInode;
    int64_t offset;
    bool fromEnd;
    std::string want;  // first line read after "new\n" is appended
    bool fingerprint = false;  // the state has the file's fingerprint
  };
  const std::vector<Case> cases = {
      {"matching state", true, 4, true, "bbb"},
      {"other inode, from start", false, 4, false, "aaa"},
      {"other inode, from end", false, 4, true, "new"},
      {"offset 0 is never used", true, 0, true, "new"},
      // Saved while the file held lines: none of them was done yet.
      {"offset 0 of a file with lines", true, 0, true, "aaa", true},
      {"offset beyond the size", true, 100, false, "aaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("mail.log");
    std::string state = dir.File("state");
    Append(path, "aaa\nbbb\n");
    std::optional<Fingerprint> fp;
    if (c.fingerprint) {
      int fd = ::open(path.c_str(), O_RDONLY);
      fp = FingerprintOf(fd, 8);
      ::close(fd);
    }
    Tailer(path, c.fromEnd, state).saveState({c.sameInode ? pathInode(path) : pathInode(path) + 1, c.offset, fp});
    Running t(path, c.fromEnd, state, Fast(false));
    if (c.want != "new") {
      EXPECT_EQ(t.Next(), c.want);
    } else {
      EXPECT_TRUE(t.Quiet(60ms));
      Append(path, "new\n");
      EXPECT_EQ(t.Next(), c.want);
    }
  }
}

TEST(Tailer, BadStateFileMeansNoState) {
  for (std::string content : {"", "garbage", "[1,2]", "{\"inode\":\"x\"}", "{\"offset\":5}"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    Tailer t(dir.File("x.log"), false, dir.path());
    talvo::testing::WriteTestFile(t.statePath(), content);
    auto state = t.loadState();
    if (content == "{\"offset\":5}") {
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->Inode, 0u);
      EXPECT_EQ(state->Offset, 5);
    } else {
      EXPECT_FALSE(state.has_value());
    }
  }
}

TEST(Tailer, WithoutStateDirNothingIsWritten) {
  TempDir dir;
  std::string path = dir.File("mail.log");
  Append(path, "a\n");
  {
    Running t(path, false, "", Fast(false));
    EXPECT_EQ(t.Next(), "a");
    EXPECT_TRUE(t.Quiet(60ms));
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(Tailer(path, false, "").statePath(), "");
}

TEST(Tailer, Paths) {
  EXPECT_EQ(Tailer("/var/log/maillog", false, "/var/lib/talvo/buffer").statePath(),
            "/var/lib/talvo/buffer/_var_log_maillog.state");
  EXPECT_EQ(Tailer("/var/log/maillog", false, "/b//").statePath(), "/b/_var_log_maillog.state");
  EXPECT_EQ(Tailer("logs\\mail.log", false, "s").statePath(), "s/logs_mail.log.state");
  EXPECT_EQ(watchDirOf("/var/log/mail.log"), "/var/log");
  EXPECT_EQ(watchDirOf("/maillog"), "/");
  EXPECT_EQ(watchDirOf("maillog"), ".");
  EXPECT_EQ(watchDirOf("logs/maillog"), "logs");
}

TEST(Tailer, WaitForFileEndsWithTheContext) {
  TempDir dir;
  Context ctx = Context::Background().WithTimeout(30ms);
  auto fd = waitForFile(ctx, dir.File("never"), 5ms, 10ms);
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(fd.error().Is(kErrDeadlineExceeded));
}

}  // namespace
}  // namespace talvo::logs
