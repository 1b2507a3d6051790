// `buffer stats` and `buffer purge` run as the operator runs them, on buffer
// files made here, with and without the buffer locked as the daemon locks it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "buffer/buffer.h"
#include "cli/buffer_files.h"
#include "cli/operator_run_helpers.h"
#include "support/temp_dir.h"

namespace talvo::cli {
namespace {

using testing::RunWithInput;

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
    std::string content = std::string(1000, 'a') + "\n\n" + std::string(500, 'b') + "\n";
    content += std::string(2048 - content.size() - 1, 'c') + "\n";
    testing::WriteTestFile(File(), content);
  }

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
  EXPECT_EQ(r.out, "Buffer:  " + File() + "\nSize:    2.0 KB (2048 bytes)\nEvents:  3\n");
}

TEST_F(BufferCommandTest, StatsOfAnUnexaminableFileFails) {
  // A buffer "directory" that is a file: examining events.ndjson under it fails
  // for another reason than absence.
  testing::WriteTestFile(dir_.File("plain"), "x");
  testing::WriteTestFile(config_, "buffer:\n  path: " + dir_.File("plain") + "\n");
  auto r = Run({"stats", config_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: stat " + dir_.File("plain") + "/events.ndjson: not a directory\n");
}

TEST_F(BufferCommandTest, PurgeWithoutAFileAsksNothing) {
  auto r = Run({"purge", config_}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Buffer is already empty.\n");
}

TEST_F(BufferCommandTest, PurgeAnswers) {
  struct Case {
    std::string answer;
    bool purged;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {" yes \n", true}, {"n\n", false}, {"\n", false},
               {"", false}, {"yess\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    WriteBuffer();
    auto r = Run({"purge", config_}, c.answer);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string head = "Buffer file: " + File() + "\nSize:        2.0 KB (3 events)\n\nDelete all buffered events? [y/N]: ";
    EXPECT_EQ(r.out, head + (c.purged ? "Purged 3 events (2.0 KB).\n" : "Aborted.\n"));
    EXPECT_EQ(::access(File().c_str(), F_OK) == 0, !c.purged);
  }
}

TEST_F(BufferCommandTest, PurgeWarnsWhileTheDaemonHoldsTheBufferAndStillDeletes) {
  auto held = buffer::Buffer::New(buffer_dir_, 1 << 20, {});
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  ASSERT_TRUE((*held)->WriteJSON("{\"event_id\":\"1\"}").has_value());
  EXPECT_TRUE(isDaemonHoldingLock(File()));
  auto r = Run({"purge", config_}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Size:        17 B (1 events)\n"
                       "\nWARNING: The daemon appears to be running (buffer file is locked).\n"
                       "Purging while the daemon is running may cause errors.\n\n"
                       "Delete all buffered events? [y/N]: Purged 1 events (17 B).\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(::access(File().c_str(), F_OK), 0);
}

TEST_F(BufferCommandTest, LockProbeIsFalseForUnlockedAndMissingFiles) {
  WriteBuffer();
  EXPECT_FALSE(isDaemonHoldingLock(File()));
  EXPECT_FALSE(isDaemonHoldingLock(dir_.File("missing")));
  EXPECT_EQ(countLines(dir_.File("missing")), 0);
}

TEST_F(BufferCommandTest, UsageAndUnknownSubcommands) {
  auto none = Run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "usage: talvo-agent buffer <stats|purge> [config-path]\n");
  auto caps = Run({"Stats", config_});
  EXPECT_EQ(caps.status, 1);
  EXPECT_EQ(caps.err, "unknown buffer subcommand: Stats\nusage: talvo-agent buffer <stats|purge> [config-path]\n");
  auto missing = Run({"stats", dir_.File("nope.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: read config: open " + dir_.File("nope.yaml") + ": no such file or directory\n");
}

}  // namespace
}  // namespace talvo::cli
