// `buffer stats` and `buffer purge` run as the operator runs them, on buffer
// files made here, with and without the buffer locked as the daemon locks it.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buffer/buffer.h"
#include "cli/buffer_files.h"
#include "cli/operator_run_helpers.h"
#include "core/file.h"
#include "support/temp_dir.h"

namespace talvo::cli {
namespace {

using testing::RunWithInput;

// Gives each test its own directory, an agent config pointing at a buffer directory inside it, and
// a way to run the real binary. SetUp makes no buffer file, so tests that need one call
// WriteBuffer.
class BufferCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_dir_ = dir_.File("buffer");
    ::mkdir(buffer_dir_.c_str(), 0700);
    config_ = dir_.File("agent.yaml");
    testing::WriteTestFile(config_, "agent_id: a\nbuffer:\n  path: " + buffer_dir_ + "\n");
  }

  std::string File() const { return BufferFilePath(buffer_dir_); }

  // 2048 bytes: three event lines and one empty line.
  void WriteBuffer() {
    // The first two parts take 1002 + 501 = 1503 bytes, so the last line gets 544 letters and a
    // newline to reach 2048. The file has four newlines but three events, which tells counting
    // lines from counting events.
    std::string content = std::string(1000, 'a') + "\n\n" + std::string(500, 'b') + "\n";
    content += std::string(2048 - content.size() - 1, 'c') + "\n";
    testing::WriteTestFile(File(), content);
  }

  // Without an input the program reads an empty standard input, so a prompt meets end of file at
  // once.
  testing::RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{TALVO_BINARY, "buffer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWithInput(argv, input);
  }

  testing::TempDir dir_;
  std::string buffer_dir_;
  std::string config_;
};

TEST_F(BufferCommandTest, StatsWithoutAFile) {
  auto r = Run({"stats", config_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Buffer:  " + File() + "\nStatus:  empty (file does not exist)\n");
}

TEST_F(BufferCommandTest, StatsCountsNonEmptyLines) {
  WriteBuffer();
  auto r = Run({"stats", config_});
  EXPECT_EQ(r.status, 0) << r.err;
  // 2048 / 1024 gives the 2.0 KB, and the empty line is left out of the count.
  EXPECT_EQ(r.out, "Buffer:  " + File() + "\nSize:    2.0 KB (2048 bytes)\nEvents:  3\n");
}

TEST_F(BufferCommandTest, StatsOfAnUnexaminableFileFails) {
  // A buffer "directory" that is a file: examining events.ndjson under it fails
  // for another reason than absence.
  testing::WriteTestFile(dir_.File("plain"), "x");
  // Replaces the config from SetUp, so the path of the events file now runs through a regular
  // file.
  testing::WriteTestFile(config_, "buffer:\n  path: " + dir_.File("plain") + "\n");
  auto r = Run({"stats", config_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: stat " + dir_.File("plain") + "/events.ndjson: not a directory\n");
}

TEST_F(BufferCommandTest, PurgeWithoutAFileAsksNothing) {
  auto r = Run({"purge", config_}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is this one line: with nothing to delete, the waiting "y" is not asked for.
  EXPECT_EQ(r.out, "Buffer is already empty.\n");
}

TEST_F(BufferCommandTest, PurgeAnswers) {
  // An answer counts as yes after trimming blanks and ignoring case, but it must be the whole
  // word, so "yess" is a no. An empty line and end of input are a no as well.
  struct Case {
    std::string answer;
    bool purged;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {" yes \n", true}, {"n\n", false}, {"\n", false},
               {"", false}, {"yess\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    // Written anew for each answer, because an earlier yes has emptied the file.
    WriteBuffer();
    auto r = Run({"purge", config_}, c.answer);
    EXPECT_EQ(r.status, 0) << r.err;
    // The prompt ends without a newline, so the result follows on the same line of the captured
    // output. Declining still exits with 0.
    std::string head = "Buffer file: " + File() + "\nSize:        2.0 KB (3 events)\n\nDelete all buffered events? [y/N]: ";
    EXPECT_EQ(r.out, head + (c.purged ? "Purged 3 events (2.0 KB).\n" : "Aborted.\n"));
    EXPECT_EQ(testing::ReadTestFile(File()).size(), c.purged ? 0u : 2048u);
    // A purge (often run as root) leaves no lock file the agent's user could not open.
    EXPECT_NE(::access((buffer_dir_ + "/agent.lock").c_str(), F_OK), 0);
  }
}

// An agent holding the buffer, as the daemon holds it (here: this process).
class HeldBufferTest : public BufferCommandTest {
 protected:
  void SetUp() override {
    BufferCommandTest::SetUp();
    auto held = buffer::Buffer::New(buffer_dir_, 1 << 20, {});
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    // Moves the open buffer into the fixture so that its lock lasts through the test body and not
    // just through SetUp.
    held_ = std::move(*held);
    ASSERT_TRUE(held_->WriteJSON("{\"event_id\":\"1\"}").has_value());
  }

  // Returns the records the holder still has to send. The callback copies each one into a string
  // and reports success, as a working delivery would.
  std::vector<std::string> Drain() {
    std::vector<std::string> seen;
    buffer::DrainResult r = held_->Drain([&](std::string_view json) -> Status {
      seen.emplace_back(json);
      return {};
    });
    EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
    return seen;
  }

  // Members of this class are destroyed before those of the base, so the buffer is closed while
  // its temporary directory still exists.
  std::unique_ptr<buffer::Buffer> held_;
};

TEST_F(HeldBufferTest, PurgeRefusesAndNamesTheHolder) {
  // Both answers give the same refusal and an empty standard output, so the lock is tested before
  // any question is asked.
  for (std::string answer : {"y\n", ""}) {
    auto r = Run({"purge", config_}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("error: the buffer is in use by a running agent (pid {}); stop it first, or pass "
                                 "--force to empty the buffer in place while it runs\n",
                                 ::getpid()));
  }
  // The record written in SetUp is still there, so the refused purge touched nothing.
  EXPECT_EQ(Drain(), std::vector<std::string>{"{\"event_id\":\"1\"}"});
}

// Forced, the file is emptied in place: the agent's next records land in it
// and are drained, and the directory stays the agent's.
TEST_F(HeldBufferTest, ForcedPurgeEmptiesInPlaceAndTheAgentGoesOn) {
  auto r = Run({"purge", "--force", config_}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The one record is 16 characters and a newline, hence 17 B. The pid is that of this test
  // process, which holds the buffer while the binary runs as its child.
  EXPECT_EQ(r.out, fmt::format("Buffer file: {}\nSize:        17 B (1 events)\n"
                               "\nWARNING: the buffer is in use by a running agent (pid {}).\n"
                               "It is emptied in place; the agent keeps writing to it, and events it is sending "
                               "right now\nmay still be delivered.\n\n"
                               "Delete all buffered events? [y/N]: Purged 1 events (17 B).\n",
                               File(), ::getpid()));
  EXPECT_EQ(testing::ReadTestFile(File()), "");
  ASSERT_TRUE(held_->WriteJSON("{\"event_id\":\"2\"}").has_value());
  // Exactly the record written after the purge comes out: the first is gone, and the open buffer
  // coped with its file shrinking underneath it.
  EXPECT_EQ(Drain(), std::vector<std::string>{"{\"event_id\":\"2\"}"});
  // Opening the directory a second time must still fail, which shows that the forced purge did not
  // take the lock away from its holder.
  auto second = buffer::Buffer::New(buffer_dir_, 1 << 20, {});
  EXPECT_FALSE(second.has_value());
}

// An agent of an earlier version locks only the buffer file.
TEST_F(BufferCommandTest, PurgeRefusesWhileOnlyTheBufferFileIsLocked) {
  WriteBuffer();
  // Locks the events file directly, without opening a Buffer. The expected message therefore has
  // no pid, unlike the one for a held buffer.
  auto legacy = FileLock::Acquire(File());
  ASSERT_TRUE(legacy.has_value());
  auto r = Run({"purge", config_}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the buffer is in use by a running agent; stop it first, or pass --force to empty the "
                   "buffer in place while it runs\n");
  EXPECT_EQ(testing::ReadTestFile(File()).size(), 2048u);
}

TEST_F(BufferCommandTest, LockProbeIsFalseForUnlockedAndMissingFiles) {
  WriteBuffer();
  EXPECT_FALSE(isDaemonHoldingLock(File()));
  // A missing file counts as not locked and as having no lines, so callers need not test for it
  // first.
  EXPECT_FALSE(isDaemonHoldingLock(dir_.File("missing")));
  EXPECT_EQ(countLines(dir_.File("missing")), 0);
}

TEST_F(BufferCommandTest, UsageAndUnknownSubcommands) {
  auto none = Run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "usage: talvo-agent buffer <stats|purge [--force]> [config-path]\n");
  // Subcommands are matched with their exact case, unlike the answers to the purge prompt. The
  // unknown name is reported first and the usage line follows.
  auto caps = Run({"Stats", config_});
  EXPECT_EQ(caps.status, 1);
  EXPECT_EQ(caps.err, "unknown buffer subcommand: Stats\nusage: talvo-agent buffer <stats|purge [--force]> [config-path]\n");
  auto missing = Run({"stats", dir_.File("nope.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: read config: open " + dir_.File("nope.yaml") + ": no such file or directory\n");
}

}  // namespace
}  // namespace talvo::cli
