// The queue of action results that could not be reported, and its file
// "pending_results.json" in the buffer directory.
//
// The file holds the JSON of the whole queue, an array of
// {"action_id","status","result"} objects (or null for an empty queue), with
// no line end; with a buffer key it holds that JSON encrypted as one line
// record instead. Created with mode 0600 and replaced whole on every save.
//
// Saves are coalesced: a call that changed the queue returns once a file that
// holds its change has been written, and a burst of changes from several
// threads shares one write, at most one per min_save_interval. So an entry is
// on disk when Enqueue returns, and a burst of refused results costs a few
// rewrites instead of one per result.
//
// Thread-safe: every operation takes the queue's lock, which is never held
// while the file is written or results are being sent; one thread writes the
// file at a time, each write holding the queue as it was when it began.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "buffer/line_crypto.h"
#include "core/error.h"

namespace talvo::daemon {

struct PendingResult {
  std::string action_id;  // "action_id"
  std::string status;     // "status"
  nlohmann::json result;  // "result": an object, or null when absent
};

class PendingResults {
 public:
  // The normal bound of the queue; loading a file does not apply it.
  static constexpr size_t kMaxEntries = 1000;

  // `on_drop` is called (outside no lock) for each entry dropped because the
  // queue was full.
  PendingResults(std::string path, buffer::LineKey key, std::function<void()> on_drop = nullptr,
                 std::chrono::milliseconds min_save_interval = std::chrono::milliseconds(100));

  // Appends the file's entries to the queue. A missing file is silent; any
  // other failure is logged at warn and leaves the queue as it was.
  void Load();

  // Queues one result (dropping the oldest when 1000 are queued) and saves.
  void Enqueue(std::string action_id, std::string status, nlohmann::json result);

  // Takes the whole queue, offers each entry to `send` in order, puts the
  // entries that failed back (after any queued meanwhile) and saves. Does
  // nothing, not even save, when the queue is empty.
  void Retry(const std::function<Status(const PendingResult&)>& send);

  // Writes the file with the current queue.
  void Save();

  size_t Size() const;
  // The number of times the file was written (or a write was attempted).
  uint64_t Saves() const;

  // The plain JSON form of `entries` (null when empty).
  static std::string Encode(const std::deque<PendingResult>& entries);
  static Result<std::deque<PendingResult>> Decode(std::string_view text);

 private:
  // Marks the queue changed and returns once a file holding the change is
  // written (by this thread or another).
  // REQUIRES: `lock` holds mu_.
  void saveChanges(std::unique_lock<std::mutex>& lock);
  // Encrypts (when there is a key) and writes `content`; logs failures.
  void writeFile(std::string content) const;

  const std::string path_;
  const buffer::LineKey key_;
  std::function<void()> on_drop_;
  const std::chrono::milliseconds min_save_interval_;
  mutable std::mutex mu_;
  std::condition_variable saved_cv_;
  std::deque<PendingResult> queue_;
  uint64_t changes_ = 0;  // changes made to the queue
  uint64_t saved_ = 0;    // changes held by the last file written
  bool saving_ = false;   // a thread is writing the file
  std::chrono::steady_clock::time_point last_save_{};
  uint64_t saves_ = 0;
};

}  // namespace talvo::daemon
