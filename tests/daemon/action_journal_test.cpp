/*
 * Exercises a journal that hands back an earlier entry when the same action is begun again, so the
 * caller can tell a repeat from a first delivery. A restart is imitated by building a second
 * journal on the same path and calling Load. The tests pass in the current time as an argument, so
 * entries expire without any waiting.
 */
#include "daemon/action_journal.h"

#include <gtest/gtest.h>

#include "daemon_test_helpers.h"
#include "support/temp_dir.h"

namespace talvo::daemon {
namespace {

using namespace std::chrono_literals;
using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;
using testing::LogCapture;

buffer::LineKey Key() { return *buffer::DeriveBufferKey(testing::kHmacKeyHex); }

SysNanos At(const char* text) { return ParseRFC3339(text)->instant; }

TEST(ActionJournalTest, SecondBeginReturnsTheEntryAndSurvivesReload) {
  TempDir dir;
  std::string path = dir.File("executed_actions.json");
  SysNanos now = At("2030-01-01T00:00:00Z");
  ActionJournal journal(path, Key());
  const char* expiry = "2030-01-01T01:00:00Z";
  EXPECT_FALSE(journal.Begin("a", expiry, At(expiry), now)) << "first delivery runs";
  auto running = journal.Begin("a", expiry, At(expiry), now);
  ASSERT_TRUE(running);
  // Finish has not been called yet, so the entry exists with an empty status and a null result.
  EXPECT_FALSE(running->Finished());

  // Recorded on disk before the run, encrypted.
  EXPECT_EQ(*buffer::DecryptLine(Key(), ReadTestFile(path)),
            R"([{"action_id":"a","expires_at":"2030-01-01T01:00:00Z","status":"","result":null}])");

  journal.Finish("a", "completed", {{"exit_code", 0}});
  ActionJournal reloaded(path, Key());
  reloaded.Load(now);
  auto earlier = reloaded.Begin("a", expiry, At(expiry), now);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->status, "completed");
  EXPECT_EQ(earlier->result, nlohmann::json({{"exit_code", 0}}));
}

TEST(ActionJournalTest, ExpiredEntriesAreForgotten) {
  TempDir dir;
  std::string path = dir.File("executed_actions.json");
  ActionJournal journal(path, buffer::LineKey());
  SysNanos now = At("2030-01-01T00:00:00Z");
  journal.Begin("short", "2030-01-01T00:01:00Z", At("2030-01-01T00:01:00Z"), now);
  journal.Begin("long", "2030-01-02T00:00:00Z", At("2030-01-02T00:00:00Z"), now);
  // Beyond the range of an instant: kept for good.
  journal.Begin("far", "2999-01-01T00:00:00Z", ExpiryInstant("2999-01-01T00:00:00Z"), now);
  ActionJournal later(path, buffer::LineKey());
  // At 00:02 "short" (expired 00:01) is dropped, while "long" and "far" stay, which gives the 2
  // below.
  later.Load(At("2030-01-01T00:02:00Z"));
  EXPECT_EQ(later.Size(), 2u);
  later.Begin("new", "2030-01-03T00:00:00Z", At("2030-01-03T00:00:00Z"),
              At("2030-01-01T00:02:00Z"));
  EXPECT_EQ(ReadTestFile(path).find("short"), std::string::npos);
}

TEST(ActionJournalTest, UnreadableFilesLeaveAnEmptyJournal) {
  auto capture = LogCapture::Install();
  TempDir dir;
  std::string path = dir.File("executed_actions.json");
  SysNanos now = At("2030-01-01T00:00:00Z");
  ActionJournal missing(path, Key());
  missing.Load(now);
  // A file that does not exist loads silently, unlike the two bad contents below.
  EXPECT_TRUE(capture->Records().empty());
  // Between them the two contents must produce both messages checked after the loop, and neither
  // may leave an entry behind.
  for (const char* content : {"garbage!", R"([{"action_id":"a"}])"}) {
    WriteTestFile(path, content);
    ActionJournal journal(path, Key());
    journal.Load(now);
    EXPECT_EQ(journal.Size(), 0u) << content;
  }
  EXPECT_TRUE(capture->Has("failed to decrypt executed actions"));
  EXPECT_TRUE(capture->Has("failed to parse executed actions file"));
}

}  // namespace
}  // namespace talvo::daemon
