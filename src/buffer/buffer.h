// Buffer: the encrypted disk buffer of undelivered events.
//
// One append-only file, "events.ndjson", in the buffer directory holds one
// record per line: the JSON of an EventPayload, or (with a 32-byte key) that
// JSON encrypted with EncryptLine. While a Buffer is open the process holds the
// directory's lock (buffer/dir_lock.h), so a second agent can't use the same
// directory, and also an advisory lock on the buffer file itself, which agents
// of earlier versions look at.
//
// Another process may empty the file in place while a Buffer has it open (a
// forced `buffer purge` truncates it): records appended afterwards land at
// the new end and are drained as usual; the Buffer notices the shorter file at
// its next drain, count or full check and adopts its size.
//
// Records that can never be decoded (a sealed line that does not decrypt, or
// a record the drain's handler reports as undecodable) are moved to the
// "rejected" file beside the buffer and counted, so the drain goes on past
// them. When the file can't be rewritten after a drain (an unwritable
// directory), the buffer remembers how far its records were taken and the
// next drains start there: records the handler took are not handed over again
// by this process.
//
// Every operation takes one mutex for its whole duration, including the
// handler calls of a Drain: a Drain blocks Write, Len, Size and Close until it
// ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer/dir_lock.h"
#include "buffer/line_crypto.h"
#include "core/error.h"
#include "core/file.h"
#include "hasher/event_payload.h"

namespace talvo::buffer {

inline constexpr std::string_view kBufferFileName = "events.ndjson";
inline constexpr std::string_view kTempFileName = "events.ndjson.tmp";
// Drain handles lines up to this length; a longer line and everything after
// it stay in the file untouched.
inline constexpr size_t kMaxDrainLine = 1 << 20;
// Len counts lines up to the first one longer than this.
inline constexpr size_t kMaxCountLine = 64 << 10;

// Receives the plain JSON of one record; an error keeps that record and all
// later ones in the buffer and ends the handling.
using LineHandler = std::function<Status(std::string_view json)>;

// What a BatchHandler did with the records it was given: the first `handled`
// of them leave the buffer; when `status` is an error, the first record not
// handled and every later one stay (a batch is never taken whole with an
// error: `handled` is then less than the batch's length).
struct BatchOutcome {
  size_t handled = 0;
  Status status;
  // Indexes of records (among the first `handled`) that can never be
  // decoded: they leave the buffer for the rejected file.
  std::vector<size_t> rejected;
};
// Receives the plain JSON of consecutive records.
using BatchHandler = std::function<BatchOutcome(std::span<const std::string> records)>;

struct DrainResult {
  size_t handled = 0;   // lines the handler accepted
  Status status;        // the drain's error, if any (handled is still valid)
  size_t rejected = 0;  // records moved to the rejected file
};

class Buffer {
 public:
  // Opens (creating with mode 0700 / 0600 when missing) the buffer in `dir`
  // and locks the directory. An "events.ndjson.tmp" left by a crashed drain is removed:
  // the buffer file is the truth until the rename (its records may be sent
  // again; they carry their event id). A torn last record is cut off.
  // `max_size` is the size limit in bytes; `key` is the encryption key (32
  // bytes to encrypt; anything else writes plain JSON). Errors:
  // "create buffer dir: ...", "open buffer file: ...",
  // "lock buffer file (another agent may be running): ..." (with "held by
  // pid N" when the holder is known; Is(kErrWouldBlock) holds then).
  static Result<std::unique_ptr<Buffer>> New(std::string dir, int64_t max_size, LineKey key);

  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends one record; a write that fails part-way is cut back. Errors: "buffer file not open", "buffer full (N
  // bytes)" when the tracked size is at or above the limit (checked before the
  // write, so the file may end up one record above it), "encrypt buffer line:
  // ...", or the write error.
  Status Write(const hasher::EventPayload& payload);
  // As Write, for a record already encoded as one line of JSON.
  Status WriteJSON(std::string_view json);

  // Appends `payloads` in order, with the same records, size checks and
  // errors as calling Write on each in turn, but handing them to the file in
  // few write() calls instead of one per record. The first record that
  // fails (the buffer is full, or encryption or the write fails) ends the
  // batch: it and every later record are not written. When it returns, the
  // records it counts as written are in the file, as after Write.
  struct BatchResult {
    size_t written = 0;  // records appended, a prefix of `payloads`
    Status status;       // why the batch ended early, if it did
  };
  BatchResult WriteBatch(std::span<const hasher::EventPayload> payloads);
  // As WriteBatch, for records already encoded as one line of JSON each.
  BatchResult WriteJSONBatch(std::span<const std::string_view> records);

  // Hands each record, oldest first, to `handler` as plain JSON and rewrites
  // the file (temporary file, fsync, rename, directory fsync) with what was
  // not handled: the record the handler rejected and all after it, and any
  // line too long to read and all after it. Records that can't be decrypted
  // go to the rejected file; empty lines disappear. On a failure before the
  // rename the file is left unchanged, and the next drains of this Buffer
  // start after the records already handled.
  DrainResult Drain(const LineHandler& handler);

  // As Drain, handing the records over in batches of `batch_size` (the last
  // one possibly shorter), every batch before the file is rewritten. A record
  // leaves the file only once the handler took it, so a crash at any point of
  // a drain loses nothing (records may be handed over again). A handler that
  // takes only the first records of a batch ends the drain there: the rest of
  // that batch and every later record stay.
  DrainResult DrainBatches(size_t batch_size, const BatchHandler& handler);

  // Non-empty lines in the buffer file not yet handled, counted up to the first line longer
  // than 64 KiB; 0 when the file can't be opened.
  int64_t Len();
  // The tracked size in bytes.
  int64_t Size();
  // Releases the lock and closes the file; later writes fail with
  // "buffer file not open".
  Status Close();

  const std::string& Dir() const { return dir_; }

 private:
  Buffer(std::string dir, int64_t max_size, LineKey key);

  std::string BufferPath() const;
  std::string TempPath() const;
  // REQUIRES: mu_ is held.
  Status appendLine(std::string_view line);
  // Appends the record for the JSON in `line` (encrypted when a key is set)
  // and a line feed to `out`. REQUIRES: mu_ is held.
  Status encodeRecord(std::string_view line, std::string& out);
  Result<std::string> decodeLine(std::string_view line) const;
  void lockFile();
  // Adopts the file's real size when another process cut the file (a
  // forced purge empties it in place), and forgets the offset of records
  // handed over before. REQUIRES: mu_ held.
  void noticeTruncation();
  void reopenAfterDrain(DrainResult& result, bool replaced);
  void moveAside(int src_fd, const std::vector<std::pair<int64_t, int64_t>>& spans, int64_t taken_to,
                 std::string& kept_head, DrainResult& result);
  Status writeRemainder(int src_fd, int64_t from, int dst_fd, int64_t& written);

  std::mutex mu_;
  const std::string dir_;
  std::optional<DirLock> dir_lock_;  // held from New until Close
  const int64_t max_size_;
  UniqueFd file_;   // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
  // Offset in the buffer file up to which every record was handled by a
  // drain whose rewrite failed; 0 once a rewrite succeeds. Guarded by mu_.
  int64_t handed_over_ = 0;
  std::string file_path_;  // path of file_ (the fallback file after a failed reopen)
  const LineKey encryption_key_;
  std::unique_ptr<LineSealer> sealer_;  // set when encrypting; guarded by mu_
  std::string scratch_;  // reused encoding buffer; guarded by mu_
  std::string sealed_;   // reused encrypted line; guarded by mu_
  std::string pending_;  // records of a WriteBatch not yet written; guarded by mu_

  // WriteBatch of `count` records, the i-th one given by `record(i)` (valid
  // until the next call). REQUIRES: mu_ held.
  BatchResult writeRecords(size_t count, const std::function<std::string_view(size_t)>& record);
};

}  // namespace talvo::buffer
