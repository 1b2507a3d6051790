// The queue of action results that could not be reported, and its file
// "pending_results.json" in the buffer directory.
//
// The file holds the JSON of the whole queue, an array of
// {"action_id","status","result"} objects (or null for an empty queue), with
// no line end; with a buffer key it holds that JSON encrypted as one line
// record instead. Created with mode 0600 and replaced whole on every save.
//
// Thread-safe: every operation takes the queue's lock, which is also held
// while the file is written, and never while results are being sent.
#pragma once

#include <cstddef>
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
  PendingResults(std::string path, buffer::LineKey key, std::function<void()> on_drop = nullptr);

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

  // The plain JSON form of `entries` (null when empty).
  static std::string Encode(const std::deque<PendingResult>& entries);
  static Result<std::deque<PendingResult>> Decode(std::string_view text);

 private:
  // REQUIRES: mu_ is held.
  void saveLocked();

  const std::string path_;
  const buffer::LineKey key_;
  std::function<void()> on_drop_;
  mutable std::mutex mu_;
  std::deque<PendingResult> queue_;
};

}  // namespace talvo::daemon
