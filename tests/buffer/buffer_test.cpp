/*
 * Drives Buffer through its public methods and compares what drain handlers saw with the bytes
 * left on disk. Records live one per line in events.ndjson, inside a directory that one open
 * buffer at a time may hold. The fixture gives each test its own directory and a capturing logger.
 * Tests that need special file contents write them before opening, because opening already repairs
 * the end of the file and removes a leftover temporary one. Several tests put a directory where
 * the temporary file belongs, which makes the rewrite after a drain fail on demand.
 */
#include "buffer/buffer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/log.h"
#include "hasher/hasher.h"
#include "support/temp_dir.h"

namespace talvo::buffer {
namespace {

using talvo::testing::ReadTestFile;
using talvo::testing::TempDir;
using talvo::testing::WriteTestFile;

// The same text feeds both DeriveBufferKey and Hasher::New, and it mixes lower-case and upper-case
// hex digits.
constexpr char kHmacKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF";
// 2^40 bytes, far above what these tests write, so the size limit stays out of play. The shift
// needs the 64-bit type, as it would overflow an int.
constexpr int64_t kBig = int64_t{1} << 40;

// Keeps the messages of log records for the duration of a test.
class CapturingLogger : public log::Logger {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level, std::string_view msg, std::span<const log::Field>) override {
    // The logger is process-wide and one test writes and drains from several threads, so messages
    // may arrive at the same time.
    std::lock_guard lock(mu_);
    messages_.emplace_back(msg);
  }
  // Compares the whole message, not a part of it, so a reworded log line in the buffer breaks the
  // tests that ask for it.
  bool Saw(std::string_view msg) {
    std::lock_guard lock(mu_);
    for (const auto& m : messages_) {
      if (m == msg) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    // Installed before the test body runs, so messages logged while a buffer is being opened are
    // captured too.
    log::SetDefault(logger_);
  }
  void TearDown() override { log::SetDefault(previous_); }

  // Opens the buffer in the fixture's directory, encrypted unless the caller passes an empty
  // LineKey(). A failure is reported with EXPECT, since ASSERT can't be used in a function that
  // returns a value, and the caller then gets nullptr.
  std::unique_ptr<Buffer> Open(int64_t max_size = kBig, LineKey key = *DeriveBufferKey(kHmacKey)) {
    auto b = Buffer::New(dir_.path(), max_size, std::move(key));
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  std::string BufferFile() const { return dir_.File("events.ndjson"); }

  // Drains, accepting every record; returns the records seen.
  static std::vector<std::string> DrainAll(Buffer& b, DrainResult* result = nullptr) {
    std::vector<std::string> seen;
    DrainResult r = b.Drain([&](std::string_view json) -> Status {
      // The view is copied into a string, so the result doesn't depend on how long the buffer
      // keeps the record in memory.
      seen.emplace_back(json);
      return {};
    });
    EXPECT_TRUE(r.status.has_value()) << r.status.error().Message();
    // Records that the drain rejects itself don't reach the handler and must not be counted as
    // handled.
    EXPECT_EQ(r.handled, seen.size());
    if (result != nullptr) *result = r;
    return seen;
  }

  static hasher::EventPayload Payload(std::string id) {
    hasher::EventPayload p;
    // A fixed time makes the encoded record predictable byte for byte, which PayloadJSON relies
    // on.
    p.timestamp = *ParseRFC3339("2024-03-01T10:20:30Z");
    p.event_id = std::move(id);
    return p;
  }
  // Must match the encoding of Payload(id) exactly, including the key order. The id goes in
  // without escaping, so use plain text. The frame is 50 characters, so a one-character id gives
  // 51, or 52 with its line feed; the size limits below build on this.
  static std::string PayloadJSON(const std::string& id) {
    return R"({"timestamp":"2024-03-01T10:20:30Z","event_id":")" + id + "\"}";
  }

  TempDir dir_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  std::shared_ptr<log::Logger> previous_;
};

TEST_F(BufferTest, NewCreatesPrivateDirectoryAndFile) {
  // Two levels that New has to create itself, not just the last one.
  std::string nested = dir_.File("a/b");
  auto b = Buffer::New(nested, kBig, LineKey());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((nested + "/events.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BufferTest, EncryptedWriteIsOneBase64LineThatDrainsBack) {
  auto b = Open();
  ASSERT_TRUE(b->Write(Payload("one")).has_value());
  std::string file = ReadTestFile(BufferFile());
  ASSERT_EQ(file.back(), '\n');
  std::string line = file.substr(0, file.size() - 1);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Encryption adds 28 bytes to the record. For "one" the JSON has 53 bytes, so 81 are decoded
  // from the Base64 line.
  EXPECT_EQ(Base64Decode(line)->size(), PayloadJSON("one").size() + 28);
  EXPECT_EQ(b->Size(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(DrainAll(*b), std::vector<std::string>{PayloadJSON("one")});
  EXPECT_EQ(ReadTestFile(BufferFile()), "");
  EXPECT_EQ(b->Size(), 0);
}

// An event written to the buffer goes out again, after the drain decodes,
// redacts and encodes it once more, with the id it was first given: derived
// from its source key, or random.
TEST_F(BufferTest, DrainedEventsKeepTheIdTheyWereFirstGiven) {
  auto hasher = hasher::Hasher::New(kHmacKey);
  ASSERT_TRUE(hasher.has_value());
  collector::RawEvent keyed;
  keyed.SenderEmail = "a@example.com";
  keyed.SMTPResponse = "250 ok <a@example.com>";
  keyed.SourceKey = collector::MakeSourceKey({"postfix", "/var/log/maillog", "12", "340"});
  collector::RawEvent anonymous = keyed;
  // Without a source key there is nothing to derive the id from, so this event gets a random one.
  anonymous.SourceKey.clear();
  std::vector<std::string> first;
  // emplace_back returns the new empty string, and the payload is appended straight into it. The
  // reference is used before the vector can grow again.
  for (const collector::RawEvent* ev : {&keyed, &anonymous}) hasher->AppendPayloadJSON(*ev, first.emplace_back());
  auto b = Open();
  ASSERT_EQ(b->WriteJSONBatch(std::vector<std::string_view>(first.begin(), first.end())).written, 2u);

  hasher->SetRedactAddresses(true);  // as after a reload: the drain redacts what it sends
  std::vector<std::string> ids;
  for (const std::string& record : DrainAll(*b)) {
    auto payload = hasher::DecodeEventPayload(record);
    ASSERT_TRUE(payload.has_value());
    // Redaction changes the addresses in the payload but must leave the stored id alone; a new id
    // at this point would make a resent event look like a different one.
    hasher->RedactPayload(*payload);
    auto sent = hasher::DecodeEventPayload(hasher::EncodeEventPayload(*payload));
    ASSERT_TRUE(sent->event_id.has_value());
    ids.push_back(*sent->event_id);
  }
  ASSERT_EQ(ids.size(), 2u);
  // The keyed id can be computed again from the event. The random one can't, so the next line
  // takes it from the record as it was first written.
  EXPECT_EQ(ids[0], hasher->EventIdOf(keyed).str());
  EXPECT_EQ(ids[1], hasher::DecodeEventPayload(first[1])->event_id);
}

TEST_F(BufferTest, PlainAndEncryptedLinesDrainInOrder) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  // Mixes a plain record, a sealed one, an empty line, a line ending in CRLF and a sealed record
  // without a line end. The empty line is not counted, which leaves four records, and the carriage
  // return is stripped from "[1,2]".
  std::string content = PayloadJSON("p1") + "\n" + *EncryptLine(key, PayloadJSON("e1")) + "\n\n" +
                        "[1,2]\r\n" + *EncryptLine(key, PayloadJSON("e2"));  // last line unterminated
  WriteTestFile(BufferFile(), content);
  auto b = Open();
  EXPECT_EQ(b->Len(), 4);
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("p1"), PayloadJSON("e1"), "[1,2]", PayloadJSON("e2")}));
}

TEST_F(BufferTest, RecordTornByACrashDoesNotSwallowTheNextWrite) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  std::string whole = *EncryptLine(key, PayloadJSON("whole"));
  // Twenty characters are still well-formed Base64, but they decode to 15 bytes, fewer than the 28
  // that encryption adds to a record, so this can't be a whole one.
  std::string torn = EncryptLine(key, PayloadJSON("torn"))->substr(0, 20);
  WriteTestFile(BufferFile(), whole + "\n" + torn);
  auto b = Open();
  EXPECT_TRUE(logger_->Saw("buffer file ends in a torn record, cutting it off"));
  EXPECT_EQ(ReadTestFile(BufferFile()), whole + "\n");
  ASSERT_TRUE(b->Write(Payload("after")).has_value());
  // The torn record is cut off; the one written after the crash survives on
  // its own line.
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("whole"), PayloadJSON("after")}));
}

TEST_F(BufferTest, BatchesLeaveTheFileOnlyWhenAccepted) {
  auto b = Open();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(b->Write(Payload("e" + std::to_string(i))).has_value());

  // Batches of 5: the first is taken, the second refused: it and everything
  // after it stay, in order.
  std::vector<size_t> sizes;
  DrainResult r = b->DrainBatches(5, [&](std::span<const std::string> records) -> BatchOutcome {
    sizes.push_back(records.size());
    // Refuses the second batch outright: nothing taken, and an error as the reason to stop.
    if (sizes.size() == 2) return {0, Fail("service unavailable")};
    return {records.size(), {}};
  });
  EXPECT_EQ(r.handled, 5u);
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 5}));
  // 12 records less the 5 accepted. The next drain starts at e5 and gets them as batches of 5 and
  // 2.
  EXPECT_EQ(b->Len(), 7);

  // The short last batch is handed over too, before the file is rewritten.
  std::vector<std::string> seen;
  r = b->DrainBatches(5, [&](std::span<const std::string> records) -> BatchOutcome {
    seen.insert(seen.end(), records.begin(), records.end());
    return {records.size(), {}};
  });
  EXPECT_EQ(r.handled, 7u);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen.front(), PayloadJSON("e5"));
  EXPECT_EQ(seen.back(), PayloadJSON("e11"));
  EXPECT_EQ(b->Len(), 0);
}

// A handler that takes only the first records of a batch (those before one it
// can't use) ends the drain there: the records it took leave the file, the
// rest of the batch and everything after it stay, in order. An error that
// claims the whole batch still keeps its last record.
TEST_F(BufferTest, BatchTakenInPartKeepsTheRestInOrder) {
  struct Case {
    // The ids still in the file after the drain. With 7 records and batches of 5, taking 2 leaves
    // e2 to e6.
    size_t handled;
    std::vector<std::string> kept;
  };
  for (const Case& c : {Case{2, {"e2", "e3", "e4", "e5", "e6"}}, Case{0, {"e0", "e1", "e2", "e3", "e4", "e5", "e6"}},
                        Case{5, {"e4", "e5", "e6"}}}) {
    SCOPED_TRACE(c.handled);
    // A fresh directory per case, so records kept by one case don't show up in the next.
    TempDir dir;
    auto opened = Buffer::New(dir.path(), kBig, *DeriveBufferKey(kHmacKey));
    ASSERT_TRUE(opened.has_value());
    Buffer& b = **opened;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.Write(Payload("e" + std::to_string(i))).has_value());
    DrainResult r = b.DrainBatches(5, [&](std::span<const std::string>) -> BatchOutcome {
      return {c.handled, Fail("undecodable record")};
    });
    // Gives 2, 0 and 4 for the three cases. In the last one the handler claims 5 along with an
    // error, so only 4 count and e4 stays.
    EXPECT_EQ(r.handled, 7u - c.kept.size());
    std::vector<std::string> expected;
    for (const std::string& id : c.kept) expected.push_back(PayloadJSON(id));
    EXPECT_EQ(DrainAll(b), expected);
  }
}

TEST_F(BufferTest, WrongKeyMovesRecordsToTheRejectedFile) {
  // Derived from different text than the fixture's key, so the buffer can't open lines sealed with
  // it.
  LineKey other = *DeriveBufferKey("abcd");
  std::string sealed = *EncryptLine(other, PayloadJSON("x"));
  WriteTestFile(BufferFile(), sealed + "\n" + PayloadJSON("plain") + "\n");
  auto b = Open();
  DrainResult r;
  // The unreadable line is passed over and does not stop the drain: the plain record behind it
  // still arrives.
  EXPECT_EQ(DrainAll(*b, &r), std::vector<std::string>{PayloadJSON("plain")});
  EXPECT_EQ(r.rejected, 1u);
  EXPECT_TRUE(logger_->Saw("buffer line decrypt failed, skipping"));
  EXPECT_EQ(ReadTestFile(BufferFile()), "");
  // The line is moved as it was, still sealed, and leaves the buffer file.
  EXPECT_EQ(ReadTestFile(dir_.File("rejected")), sealed + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("rejected").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BufferTest, WithoutKeyEncryptedLineReachesHandlerAsIs) {
  std::string sealed = *EncryptLine(*DeriveBufferKey(kHmacKey), PayloadJSON("e"));
  WriteTestFile(BufferFile(), sealed + "\n");
  auto b = Open(kBig, LineKey());
  std::vector<std::string> seen;
  DrainResult r = b->Drain([&](std::string_view json) -> Status {
    seen.emplace_back(json);
    // A sealed line is Base64 and can't start with a brace, so this handler refuses it. A refused
    // record stays in the file, unlike one that fails to decrypt, which is moved aside.
    if (json.front() != '{') return Fail("not json");
    return {};
  });
  EXPECT_EQ(seen, std::vector<std::string>{sealed});
  EXPECT_EQ(r.handled, 0u);
  EXPECT_EQ(ReadTestFile(BufferFile()), sealed + "\n");
  // Plain writes without a key.
  ASSERT_TRUE(b->Write(Payload("p")).has_value());
  EXPECT_EQ(ReadTestFile(BufferFile()), sealed + "\n" + PayloadJSON("p") + "\n");
}

TEST_F(BufferTest, HandlerFailureKeepsThatLineAndTheRest) {
  auto b = Open();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b->Write(Payload(std::to_string(i))).has_value());
  std::vector<std::string> seen;
  DrainResult r = b->Drain([&](std::string_view json) -> Status {
    seen.emplace_back(json);
    if (seen.size() == 3) return Fail("ingest down");
    return {};
  });
  // A handler that refuses a record ends the drain early but is not an error of the drain itself,
  // so the status is still good.
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.handled, 2u);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(logger_->Saw("drain callback failed, keeping remaining events"));
  // Record 3 was shown to the handler but refused, so it stays with 4 and 5.
  EXPECT_EQ(b->Len(), 3);
  EXPECT_EQ(b->Size(), static_cast<int64_t>(ReadTestFile(BufferFile()).size()));
  // The lock is held again after the drain.
  auto second = Buffer::New(dir_.path(), kBig, LineKey());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("3"), PayloadJSON("4"), PayloadJSON("5")}));
}

TEST_F(BufferTest, LineOverOneMebibyteAndEverythingAfterItStay) {
  // Two characters over the limit, counting the braces.
  std::string huge = "{" + std::string(kMaxDrainLine, 'h') + "}";
  // The empty line between c and d is there to show that bytes behind the long line are kept
  // untouched, while the empty line between a and b goes with the drained part.
  std::string tail = huge + "\n" + PayloadJSON("c") + "\n\n" + PayloadJSON("d");
  WriteTestFile(BufferFile(), PayloadJSON("a") + "\n\n" + PayloadJSON("b") + "\n" + tail);
  auto b = Open();
  DrainResult r;
  EXPECT_EQ(DrainAll(*b, &r), (std::vector<std::string>{PayloadJSON("a"), PayloadJSON("b")}));
  // Opening the buffer closed its unterminated last record with a line end.
  EXPECT_TRUE(ReadTestFile(BufferFile()) == tail + "\n") << "kept lines differ";
  EXPECT_EQ(b->Size(), static_cast<int64_t>(tail.size() + 1));
  // A line of exactly the maximum length is still handled.
  std::string max_line = "{" + std::string(kMaxDrainLine - 2, 'm') + "}";
  TempDir other;
  WriteTestFile(other.File("events.ndjson"), max_line + "\n" + PayloadJSON("z") + "\n");
  auto b2 = Buffer::New(other.path(), kBig, LineKey());
  ASSERT_TRUE(b2.has_value());
  EXPECT_EQ(DrainAll(**b2).size(), 2u);
}

TEST_F(BufferTest, RejectedRecordBeforeLongLineKeepsBoth) {
  std::string huge = "{" + std::string(kMaxDrainLine + 10, 'h') + "}";
  WriteTestFile(BufferFile(), PayloadJSON("a") + "\n" + PayloadJSON("b") + "\n\n" + huge + "\n" + PayloadJSON("c") + "\n");
  auto b = Open();
  // The handler refuses the first record already, so a and b are both kept from the part before
  // the long line.
  DrainResult r = b->Drain([](std::string_view) -> Status { return Fail("down"); });
  EXPECT_EQ(r.handled, 0u);
  // Empty lines before the long line go; from the long line on the bytes stay as they were.
  EXPECT_EQ(ReadTestFile(BufferFile()),
            PayloadJSON("a") + "\n" + PayloadJSON("b") + "\n" + huge + "\n" + PayloadJSON("c") + "\n");
}

// A drain killed while writing the kept records leaves a torn temporary
// file; the buffer file still holds every record and stays the truth.
TEST_F(BufferTest, LeftoverTempFileIsRemovedAndBufferKept) {
  std::string all;
  for (int i = 1; i <= 5; ++i) all += PayloadJSON(std::to_string(i)) + "\n";
  WriteTestFile(BufferFile(), all);
  // Holds record 1 and nine characters of record 2. Were this file taken as the buffer, records 3
  // to 5 would be lost.
  WriteTestFile(dir_.File("events.ndjson.tmp"), PayloadJSON("1") + "\n" + PayloadJSON("2").substr(0, 9));
  auto b = Open();
  EXPECT_TRUE(logger_->Saw("removing leftover buffer temp file"));
  struct stat st {};
  // stat must fail here, which shows that the temporary file is gone.
  EXPECT_NE(::stat(dir_.File("events.ndjson.tmp").c_str(), &st), 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) expected.push_back(PayloadJSON(std::to_string(i)));
  EXPECT_EQ(DrainAll(*b), expected);
}

TEST_F(BufferTest, SecondNewOnLockedDirectoryFails) {
  auto first = Open();
  auto second = Buffer::New(dir_.path(), kBig, LineKey());
  ASSERT_FALSE(second.has_value());
  // Both buffers belong to this process, so the holder named in the message is the test's own pid.
  // The lock has to refuse a second open even within one process.
  EXPECT_EQ(second.error().Message(), "lock buffer file (another agent may be running): held by pid " +
                                          std::to_string(::getpid()) + ": resource temporarily unavailable");
  EXPECT_TRUE(second.error().Is(kErrWouldBlock));
  EXPECT_EQ(LockHolderPid(dir_.path()), ::getpid());
  // Closing releases the directory although the first object still exists.
  ASSERT_TRUE(first->Close().has_value());
  EXPECT_TRUE(Buffer::New(dir_.path(), kBig, LineKey()).has_value());
}

// The directory stays taken whatever becomes of the buffer file: replaced by
// a drain, removed (as purges of earlier versions did) or emptied in place.
TEST_F(BufferTest, DirectoryStaysLockedWhateverHappensToTheBufferFile) {
  struct Case {
    const char* name;
    std::function<void(Buffer&, const std::string& file)> act;
  } cases[] = {
      {"drained", [](Buffer& b, const std::string&) { DrainAll(b); }},
      {"removed", [](Buffer&, const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
      {"emptied", [](Buffer&, const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Open(kBig, LineKey());
    ASSERT_TRUE(first->Write(Payload("1")).has_value());
    c.act(*first, BufferFile());
    auto second = Buffer::New(dir_.path(), kBig, LineKey());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(kErrWouldBlock));
    // The rounds share one directory, so the lock must be released before the next round opens it.
    ASSERT_TRUE(first->Close().has_value());
  }
}

// A forced purge empties the file in place while the agent writes to it:
// what is appended afterwards is drained, whether or not an earlier drain
// left records handed over but not yet cut from the file.
TEST_F(BufferTest, RecordsWrittenAfterTheFileWasEmptiedInPlaceAreDrained) {
  for (bool after_failed_rewrite : {false, true}) {
    SCOPED_TRACE(after_failed_rewrite ? "after a failed rewrite" : "plain");
    TempDir dir;
    auto opened = Buffer::New(dir.path(), kBig, LineKey());
    ASSERT_TRUE(opened.has_value());
    Buffer& b = **opened;
    const std::string file = dir.File("events.ndjson");
    const std::string tmp = dir.File("events.ndjson.tmp");
    ASSERT_TRUE(b.Write(Payload("0")).has_value());
    if (after_failed_rewrite) {
      // A directory with the temporary file's name keeps the rewrite from creating it. The handler
      // has then taken record 0, but the drain fails and the record stays in the file.
      ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
      EXPECT_FALSE(b.Drain([](std::string_view) -> Status { return {}; }).status.has_value());
      ASSERT_EQ(::rmdir(tmp.c_str()), 0);
    }
    // Record 0 took 52 bytes. If those were still treated as handed over after this cut, record a,
    // which has the same length, would be skipped.
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    std::vector<std::string> expected;
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(b.Write(Payload(id)).has_value());
      expected.push_back(PayloadJSON(id));
    }
    EXPECT_EQ(b.Len(), 3);
    EXPECT_EQ(DrainAll(b), expected);
    EXPECT_TRUE(logger_->Saw("buffer file was emptied by another process"));
    EXPECT_EQ(ReadTestFile(file), "");
    EXPECT_EQ(b.Size(), 0);
  }
}

TEST_F(BufferTest, FullBufferTakesWritesAgainOnceEmptiedInPlace) {
  // Room for exactly two records: 2 * 52 = 104 bytes. The third write finds the size at the limit
  // and is refused.
  const int64_t two = 2 * static_cast<int64_t>(PayloadJSON("1").size() + 1);
  auto b = Open(two, LineKey());
  ASSERT_TRUE(b->Write(Payload("1")).has_value());
  ASSERT_TRUE(b->Write(Payload("2")).has_value());
  EXPECT_FALSE(b->Write(Payload("3")).has_value());
  ASSERT_EQ(::truncate(BufferFile().c_str(), 0), 0);
  // Works only if the limit is checked against the file as it is now, not against a count kept
  // from earlier writes.
  ASSERT_TRUE(b->Write(Payload("4")).has_value());
  const std::string five = PayloadJSON("5");
  std::string_view batch[] = {five};
  EXPECT_EQ(b->WriteJSONBatch(batch).written, 1u);
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("4"), PayloadJSON("5")}));
}

// Records appended to a buffer file that was removed behind the agent's back
// are still drained from the open file, and the drain puts the file back.
TEST_F(BufferTest, RemovedBufferFileIsStillDrained) {
  auto b = Open(kBig, LineKey());
  ASSERT_TRUE(b->Write(Payload("1")).has_value());
  ASSERT_EQ(::unlink(BufferFile().c_str()), 0);
  // Goes to the file the buffer still has open, which no longer has a name in the directory.
  ASSERT_TRUE(b->Write(Payload("2")).has_value());
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("1"), PayloadJSON("2")}));
  // The drain has put a new file at the path, and writes now have to land there and not in the
  // unlinked one.
  ASSERT_TRUE(b->Write(Payload("3")).has_value());
  EXPECT_EQ(ReadTestFile(BufferFile()), PayloadJSON("3") + "\n");
}

TEST_F(BufferTest, FullBufferRefusesWritesAtTheLimit) {
  auto b = Open(kBig, LineKey());
  ASSERT_TRUE(b->Write(Payload("1")).has_value());
  const int64_t size = b->Size();

  TempDir d2;
  WriteTestFile(d2.File("events.ndjson"), ReadTestFile(BufferFile()));
  auto at_limit = Buffer::New(d2.path(), size, LineKey());
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ((*at_limit)->Write(Payload("2")).error().Message(), "buffer full (" + std::to_string(size) + " bytes)");
  // Needed before the same directory is opened again with another limit.
  ASSERT_TRUE((*at_limit)->Close().has_value());

  // The limit is compared with the size before the write, not after it. With a limit of 53 the 52
  // bytes present still allow a record, which takes the file to 104; the write after that is
  // refused.
  auto below = Buffer::New(d2.path(), size + 1, LineKey());
  ASSERT_TRUE(below.has_value());
  ASSERT_TRUE((*below)->Write(Payload("2")).has_value());
  EXPECT_GT((*below)->Size(), size + 1);
  EXPECT_FALSE((*below)->Write(Payload("3")).has_value());

  TempDir d3;
  // With a limit of 0 even an empty buffer counts as full.
  auto zero = Buffer::New(d3.path(), 0, LineKey());
  EXPECT_FALSE((*zero)->Write(Payload("x")).has_value());
}

TEST_F(BufferTest, WriteBatchWritesWhatSuccessiveWritesWould) {
  const std::vector<hasher::EventPayload> batch = {Payload("1"), Payload("2"), Payload("3")};
  // Plain records: the same bytes as three Writes.
  TempDir one_by_one;
  {
    auto b = *Buffer::New(one_by_one.path(), kBig, LineKey());
    for (const auto& p : batch) ASSERT_TRUE(b->Write(p).has_value());
  }
  {
    auto b = Open(kBig, LineKey());
    auto r = b->WriteBatch(batch);
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(ReadTestFile(BufferFile()), ReadTestFile(one_by_one.File("events.ndjson")));
    EXPECT_EQ(b->Size(), static_cast<int64_t>(ReadTestFile(BufferFile()).size()));
  }
  // Encrypted records: one Base64 line each, draining back in order.
  TempDir d2;
  auto b = *Buffer::New(d2.path(), kBig, *DeriveBufferKey(kHmacKey));
  ASSERT_TRUE(b->Write(Payload("0")).has_value());
  ASSERT_EQ(b->WriteBatch(batch).written, 3u);
  EXPECT_EQ(b->Len(), 4);
  // Base64 has no brace, so finding none shows that no record was stored as plain JSON.
  EXPECT_EQ(ReadTestFile(d2.File("events.ndjson")).find('{'), std::string::npos);
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("0"), PayloadJSON("1"), PayloadJSON("2"),
                                                    PayloadJSON("3")}));
}

TEST_F(BufferTest, WriteBatchStopsAtTheLimitLikeWrite) {
  TempDir sizing;
  int64_t two_records = 0;
  {
    auto b = *Buffer::New(sizing.path(), kBig, LineKey());
    ASSERT_TRUE(b->Write(Payload("1")).has_value());
    ASSERT_TRUE(b->Write(Payload("2")).has_value());
    // The limit is measured from a real file, and that file later serves as the expected contents.
    two_records = b->Size();
  }
  // The limit is reached after the second record: the third is refused, and
  // so is everything after it.
  auto b = Open(two_records, LineKey());
  const std::vector<hasher::EventPayload> four = {Payload("1"), Payload("2"), Payload("3"), Payload("4")};
  auto r = b->WriteBatch(four);
  // The count tells the caller where to go on: the first two are stored, the third and fourth are
  // not.
  EXPECT_EQ(r.written, 2u);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(), "buffer full (" + std::to_string(two_records) + " bytes)");
  EXPECT_EQ(ReadTestFile(BufferFile()), ReadTestFile(sizing.File("events.ndjson")));
  EXPECT_EQ(b->Size(), two_records);

  ASSERT_TRUE(b->Close().has_value());
  const std::vector<hasher::EventPayload> one = {Payload("5")};
  auto closed = b->WriteBatch(one);
  // On a closed buffer the batch fails before its first record, with the same message as a single
  // write.
  EXPECT_EQ(closed.written, 0u);
  EXPECT_EQ(closed.status.error().Message(), "buffer file not open");
}

TEST_F(BufferTest, WriteAfterCloseFails) {
  auto b = Open();
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_EQ(b->Write(Payload("x")).error().Message(), "buffer file not open");
  // Closing twice is allowed and succeeds again.
  EXPECT_TRUE(b->Close().has_value());
}

TEST_F(BufferTest, FailedTempFileLeavesBufferUnchanged) {
  auto b = Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Write(Payload(std::to_string(i))).has_value());
  std::string before = ReadTestFile(BufferFile());
  const int64_t size = b->Size();
  ASSERT_EQ(::mkdir(dir_.File("events.ndjson.tmp").c_str(), 0700), 0);  // can't be opened as a file
  std::vector<std::string> seen;
  DrainResult r = b->Drain([&](std::string_view json) -> Status {
    seen.emplace_back(json);
    return {};
  });
  EXPECT_FALSE(r.status.has_value());
  // The handler took the three records, so they count as handled even though cutting them from the
  // file failed and the status is an error.
  EXPECT_EQ(r.handled, 3u);
  EXPECT_EQ(ReadTestFile(BufferFile()), before);
  EXPECT_EQ(b->Size(), size);
  ASSERT_EQ(::rmdir(dir_.File("events.ndjson.tmp").c_str()), 0);
  // Still usable; the records already taken are not handed over again.
  ASSERT_TRUE(b->Write(Payload("3")).has_value());
  // This drain can rewrite the file. It hands over only the new record and also drops the three
  // taken earlier, which leaves the file empty.
  EXPECT_EQ(DrainAll(*b), std::vector<std::string>{PayloadJSON("3")});
  EXPECT_EQ(ReadTestFile(BufferFile()), "");
}

TEST_F(BufferTest, LenStopsAtLineOver64KiB) {
  // Counts a and b. The empty line and the one holding only a carriage return are skipped, and
  // counting stops at the long line, so c is left out. The lines need not be real records, as
  // counting doesn't decode them.
  WriteTestFile(BufferFile(), "a\n\nb\r\n\r\n" + std::string(kMaxCountLine + 1, 'x') + "\nc\n");
  auto b = Open();
  EXPECT_EQ(b->Len(), 2);
}

TEST_F(BufferTest, WritesDuringDrainAreNeitherLostNorDuplicated) {
  auto b = Open();
  constexpr int kBefore = 50;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 40;
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(b->Write(Payload("pre" + std::to_string(i))).has_value());

  std::mutex seen_mu;
  // A multiset keeps duplicates, so a record handed over twice shows up in the counts.
  std::multiset<std::string> seen;
  auto handler = [&](std::string_view json) -> Status {
    std::lock_guard lock(seen_mu);
    seen.emplace(json);
    // Gives the writers a chance to append in the middle of a drain, which is the case under test.
    std::this_thread::yield();
    return {};
  };
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(b->Write(Payload("w" + std::to_string(w) + "-" + std::to_string(i))).has_value());
      }
    });
  }
  std::thread drainer([&] {
    // Releases the waiting writers just before the first drain, so that both run at the same time.
    go.store(true);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(b->Drain(handler).status.has_value());
  });
  drainer.join();
  for (auto& t : writers) t.join();
  // Picks up what was written after the last of the five concurrent drains. The threads have been
  // joined by now, so the file no longer grows.
  EXPECT_TRUE(b->Drain(handler).status.has_value());

  // 50 + 3 * 40 = 170 records. A lost one makes the total too small, a repeated one too large.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kBefore + kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      EXPECT_EQ(seen.count(PayloadJSON("w" + std::to_string(w) + "-" + std::to_string(i))), 1u);
    }
  }
  EXPECT_EQ(b->Len(), 0);
}

// What opening the buffer does with the bytes after its last line feed: a
// torn record is cut off (and logged), a whole one gets its line end.
TEST_F(BufferTest, TailAfterTheLastLineEndIsCutUnlessItIsAWholeRecord) {
  LineKey key = *DeriveBufferKey(kHmacKey);
  const std::string head = PayloadJSON("head") + "\n";
  const std::string sealed = *EncryptLine(key, PayloadJSON("tail"));
  struct Case {
    const char* name;
    LineKey key;
    std::string tail;
    // What must survive from before the opening. It is empty in the one case whose file holds
    // nothing but the torn record, and the loop leaves out the head line then.
    std::vector<std::string> drained;
  };
  // The sealed tail loses three characters, more than the two that Base64 padding can take up, so
  // real data is missing from it.
  const Case cases[] = {
      {"plain torn", LineKey(), R"({"timestamp":"2024-03-01T1)", {PayloadJSON("head")}},
      {"plain whole", LineKey(), PayloadJSON("tail"), {PayloadJSON("head"), PayloadJSON("tail")}},
      {"sealed torn", key, sealed.substr(0, sealed.size() - 3), {PayloadJSON("head")}},
      {"sealed whole", key, sealed, {PayloadJSON("head"), PayloadJSON("tail")}},
      {"only a torn record", key, sealed.substr(0, 10), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool alone = c.drained.empty();
    WriteTestFile(dir.File("events.ndjson"), (alone ? "" : head) + c.tail);
    auto opened = Buffer::New(dir.path(), kBig, c.key);
    ASSERT_TRUE(opened.has_value());
    Buffer& b = **opened;
    // The size must already include the repair made on opening, whether that cut bytes off or
    // added a line end.
    EXPECT_EQ(b.Size(), static_cast<int64_t>(ReadTestFile(dir.File("events.ndjson")).size()));
    // Shows that the next record starts on its own line, after a cut as well as after an added
    // line end.
    ASSERT_TRUE(b.WriteJSON(PayloadJSON("next")).has_value());
    std::vector<std::string> expected = c.drained;
    expected.push_back(PayloadJSON("next"));
    EXPECT_EQ(DrainAll(b), expected);
  }
}

// A write cut short (here by the file size limit, as a full disk would) is
// cut back: no torn record stays and the next record starts on its own line.
TEST_F(BufferTest, FailedAppendIsCutBack) {
  auto b = Open(kBig, LineKey());
  ASSERT_TRUE(b->Write(Payload("1")).has_value());
  const int64_t size = b->Size();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which would end the process by default.
  // Ignored, it lets the write come back as a failure the buffer can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Only the soft limit is lowered, so it can be raised again. The file has 52 bytes and may grow
  // to 62, which lets in just 10 of the 52 bytes of record 2.
  tight.rlim_cur = static_cast<rlim_t>(size + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status single = b->Write(Payload("2"));
  std::vector<hasher::EventPayload> many{Payload("3"), Payload("4")};
  // 52 + 51 + 10 = 113 bytes. Record 3 ends at 104 with its line feed and fits; record 4 gets 9
  // bytes and has to be cut back, so the batch reports one written.
  tight.rlim_cur = static_cast<rlim_t>(size + PayloadJSON("3").size() + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Buffer::BatchResult batch = b->WriteBatch(many);
  // Restored before the checks, because the limit applies to the whole process and would also hit
  // other files it writes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(single.has_value());
  EXPECT_FALSE(batch.status.has_value());
  EXPECT_EQ(batch.written, 1u);
  EXPECT_EQ(ReadTestFile(BufferFile()), PayloadJSON("1") + "\n" + PayloadJSON("3") + "\n");
  EXPECT_EQ(b->Size(), static_cast<int64_t>(ReadTestFile(BufferFile()).size()));
  ASSERT_TRUE(b->Write(Payload("5")).has_value());
  EXPECT_EQ(DrainAll(*b), (std::vector<std::string>{PayloadJSON("1"), PayloadJSON("3"), PayloadJSON("5")}));
}

// A record the handler can never decode is moved aside and counted; the
// drain goes on past it.
TEST_F(BufferTest, UndecodableRecordIsMovedAsideAndTheDrainGoesOn) {
  WriteTestFile(BufferFile(), PayloadJSON("a") + "\n" + R"({"timestamp":17})" + "\n" + PayloadJSON("b") + "\n" +
                                  PayloadJSON("c") + "\n");
  auto b = Open();
  std::vector<std::string> sent;
  DrainResult r = b->DrainBatches(2, [&](std::span<const std::string> records) -> BatchOutcome {
    // The first number covers the whole batch, rejected records included. The rejected list then
    // names positions within this batch, not within the file.
    BatchOutcome out{records.size(), {}, {}};
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].find("event_id") == std::string::npos) {
        out.rejected.push_back(i);
      } else {
        sent.push_back(records[i]);
      }
    }
    return out;
  });
  EXPECT_TRUE(r.status.has_value());
  // The first batch holds a and the bad record and adds one handled and one rejected. The second
  // adds b and c, which makes three handled.
  EXPECT_EQ(r.handled, 3u);
  EXPECT_EQ(r.rejected, 1u);
  EXPECT_EQ(sent, (std::vector<std::string>{PayloadJSON("a"), PayloadJSON("b"), PayloadJSON("c")}));
  EXPECT_EQ(ReadTestFile(dir_.File("rejected")), std::string(R"({"timestamp":17})") + "\n");
  EXPECT_EQ(ReadTestFile(BufferFile()), "");
}

// While the file can't be rewritten (here the temporary file can't be
// created), records the handler took are not handed over again; new records
// are, once; and the first rewrite that works drops everything taken.
TEST_F(BufferTest, UnwritableDirectoryDoesNotResendTakenRecords) {
  auto b = Open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Write(Payload(std::to_string(i))).has_value());
  ASSERT_EQ(::mkdir(dir_.File("events.ndjson.tmp").c_str(), 0700), 0);
  std::vector<std::string> seen;
  auto take = [&](std::span<const std::string> records) -> BatchOutcome {
    seen.insert(seen.end(), records.begin(), records.end());
    return {records.size(), {}};
  };
  EXPECT_FALSE(b->DrainBatches(2, take).status.has_value());
  // Nothing is left to hand over, yet the drain still reports an error, because the taken records
  // still can't be removed from the file.
  EXPECT_FALSE(b->DrainBatches(2, take).status.has_value());
  EXPECT_EQ(seen.size(), 3u);
  // Taken records are not counted, although their bytes are still in the file at this point.
  EXPECT_EQ(b->Len(), 0);
  ASSERT_TRUE(b->Write(Payload("3")).has_value());
  EXPECT_EQ(b->Len(), 1);
  EXPECT_FALSE(b->DrainBatches(2, take).status.has_value());
  EXPECT_FALSE(b->DrainBatches(2, take).status.has_value());
  // Two more failing drains handed over record 3 once, so the total is 4, not 5.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), PayloadJSON("3"));
  ASSERT_EQ(::rmdir(dir_.File("events.ndjson.tmp").c_str()), 0);
  ASSERT_TRUE(b->Write(Payload("4")).has_value());
  EXPECT_EQ(DrainAll(*b), std::vector<std::string>{PayloadJSON("4")});
  // The first rewrite that works removes the records taken during the failures together with the
  // new one.
  EXPECT_EQ(ReadTestFile(BufferFile()), "");
  EXPECT_EQ(b->Size(), 0);
}

}  // namespace
}  // namespace talvo::buffer
