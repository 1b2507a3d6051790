/*
 * Drives a queue of action results through real files in a temporary directory: entries are
 * enqueued, loaded or retried, and then both the queue and its file are checked. A queue built
 * with Key() keeps its list encrypted, while one built with an empty LineKey writes readable JSON
 * that the tests can compare directly. Log records are captured in most checks because that is
 * where Load and Retry report what went wrong.
 */
#include "daemon/pending_results.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_test_helpers.h"
#include "support/temp_dir.h"

namespace talvo::daemon {
namespace {

using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;
using testing::LogCapture;

buffer::LineKey Key() { return *buffer::DeriveBufferKey(testing::kHmacKeyHex); }

TEST(PendingResultsTest, EncryptedFileRoundTripsAndEmptiedQueueIsNull) {
  auto capture = LogCapture::Install();
  TempDir dir;
  std::string path = dir.File("pending_results.json");
  PendingResults queue(path, Key());
  queue.Enqueue("act-1", "failed", {{"exit_code", -1}, {"stdout", ""}});
  std::string stored = ReadTestFile(path);
  EXPECT_NE(stored.front(), '[') << "stored encrypted";
  EXPECT_EQ(*buffer::DecryptLine(Key(), stored),
            R"([{"action_id":"act-1","status":"failed","result":{"exit_code":-1,"stdout":""}}])");

  // Plays the part of a restarted process: it shares no memory with the first queue, so the entry
  // can only come from the file.
  PendingResults reloaded(path, Key());
  reloaded.Load();
  EXPECT_EQ(reloaded.Size(), 1u);
  EXPECT_EQ(capture->Field("loaded pending results from disk", "count"), "1");

  std::vector<std::string> sent;
  reloaded.Retry([&](const PendingResult& r) -> Status {
    sent.push_back(r.action_id);
    return {};
  });
  EXPECT_EQ(sent, std::vector<std::string>{"act-1"});
  // Once the last entry is sent the file is rewritten, not removed; an emptied list is encoded as
  // null rather than [], and is still encrypted.
  EXPECT_EQ(*buffer::DecryptLine(Key(), ReadTestFile(path)), "null");
}

TEST(PendingResultsTest, FailedRetryKeepsEntriesAfterNewOnes) {
  auto capture = LogCapture::Install();
  TempDir dir;
  PendingResults queue(dir.File("p.json"), buffer::LineKey());
  queue.Enqueue("a", "completed", nullptr);
  queue.Retry([&](const PendingResult&) -> Status {
    // Runs inside Retry's callback, so Retry must not hold anything Enqueue needs while it reports
    // a result.
    queue.Enqueue("b", "failed", nullptr);  // queued while the retry runs
    return Fail("connection refused");
  });
  EXPECT_EQ(ReadTestFile(dir.File("p.json")),
            R"([{"action_id":"b","status":"failed","result":null},{"action_id":"a","status":"completed","result":null}])");
  EXPECT_EQ(capture->Field("retry result report still failing", "action_id"), "a");
}

TEST(PendingResultsTest, FullQueueDropsTheOldest) {
  auto capture = LogCapture::Install();
  TempDir dir;
  int drops = 0;
  std::deque<PendingResult> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({"id-" + std::to_string(i), "failed", nullptr});
  // Writing the full list straight to the file leaves id-0 to id-999 for Load to bring in; the one
  // Enqueue that follows makes 1001, so exactly id-0 has to go.
  WriteTestFile(dir.File("p.json"), PendingResults::Encode(thousand));
  PendingResults queue(dir.File("p.json"), buffer::LineKey(), [&] { ++drops; });
  queue.Load();
  queue.Enqueue("id-1000", "failed", nullptr);
  EXPECT_EQ(queue.Size(), 1000u);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(capture->Field("pending results queue full, dropping oldest", "dropped_action_id"), "id-0");
  EXPECT_EQ(capture->Field("pending results queue full, dropping oldest", "queue_size"), "1000");
}

TEST(PendingResultsTest, LoadingTolerantOfPlainMissingAndCorruptFiles) {
  auto capture = LogCapture::Install();
  TempDir dir;
  std::string path = dir.File("p.json");

  PendingResults missing(path, Key());
  missing.Load();
  EXPECT_EQ(missing.Size(), 0u);
  EXPECT_TRUE(capture->Records().empty()) << "a missing file is silent";

  // Written while encryption was off, read with encryption on.
  WriteTestFile(path, R"([{"action_id":"x","status":"completed","result":{"exit_code":0}}])");
  PendingResults plain(path, Key());
  plain.Load();
  EXPECT_EQ(plain.Size(), 1u);

  WriteTestFile(path, "not base64 at all!");
  PendingResults corrupt(path, Key());
  corrupt.Load();
  EXPECT_EQ(corrupt.Size(), 0u);
  EXPECT_TRUE(capture->Has("failed to decrypt pending results"));

  // Valid JSON, but an object where a list is expected. The queue has no key, so the text reaches
  // the parser and the error is about parsing, not decryption.
  WriteTestFile(path, R"({"action_id":"x"})");
  PendingResults not_a_list(path, buffer::LineKey());
  not_a_list.Load();
  EXPECT_EQ(not_a_list.Size(), 0u);
  EXPECT_TRUE(capture->Has("failed to parse pending results file"));
}

// A burst of refused results from several action tasks shares file writes,
// and still no Enqueue returns before a file holding its entry is written.
TEST(PendingResultsTest, BurstOfEnqueuesSharesRewritesAndEachEntryIsOnDiskOnReturn) {
  auto capture = LogCapture::Install();
  TempDir dir;
  std::string path = dir.File("p.json");
  PendingResults queue(path, buffer::LineKey(), nullptr, std::chrono::milliseconds(10));
  constexpr int kThreads = 5;
  constexpr int kEach = 40;
  std::atomic<int> missing{0};
  {
    // The jthreads join at the end of this block, so the checks after it see every Enqueue
    // finished.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string id = fmt::format("t{}-{}", t, i);
          queue.Enqueue(id, "failed", nullptr);
          // Read while other threads may be saving: a half-written file would fail to decode and
          // count as missing.
          auto stored = PendingResults::Decode(ReadTestFile(path));
          bool found = stored && std::any_of(stored->begin(), stored->end(),
                                             [&](const PendingResult& e) { return e.action_id == id; });
          if (!found) ++missing;
        }
      });
    }
  }
  EXPECT_EQ(missing.load(), 0);
  // 5 threads with 40 entries each make 200 calls, so fewer than 100 saves means more than two
  // entries per write on average.
  EXPECT_LT(queue.Saves(), static_cast<uint64_t>(kThreads * kEach / 2));
  auto stored = PendingResults::Decode(ReadTestFile(path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace talvo::daemon
