/*
 * Keeps a bounded queue of action results waiting to be sent again and mirrors it to a file, so
 * that they survive a restart. Enqueue and Retry change the queue and then save it through
 * saveChanges, where one thread's write can serve several callers. A single mutex guards the queue
 * and the save counters, but it is released while results are sent and while the file is written.
 */
#include "daemon/pending_results.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file.h"
#include "core/log.h"
#include "json/writer.h"

namespace talvo::daemon {

PendingResults::PendingResults(std::string path, buffer::LineKey key, std::function<void()> on_drop,
                               std::chrono::milliseconds min_save_interval)
    : path_(std::move(path)),
      key_(std::move(key)),
      on_drop_(std::move(on_drop)),
      min_save_interval_(min_save_interval) {}

std::string PendingResults::Encode(const std::deque<PendingResult>& entries) {
  std::string out;
  // Decode reads null back as an empty queue.
  if (entries.empty()) return "null";
  json::Writer w(out);
  w.BeginArray();
  for (const PendingResult& e : entries) {
    w.BeginObject();
    w.Field("action_id", e.action_id);
    w.Field("status", e.status);
    w.Key("result");
    w.Value(e.result);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// All or nothing: one malformed entry fails the whole text, and Load then queues none of it. A
// missing or null field is no error and keeps its default, so an entry with only an action_id is
// accepted.
Result<std::deque<PendingResult>> PendingResults::Decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  std::deque<PendingResult> entries;
  if (doc.is_null()) return entries;
  if (!doc.is_array()) return Fail("pending results file does not hold a list");
  for (const auto& item : doc) {
    if (!item.is_object()) return Fail("pending result is not an object");
    PendingResult e;
    auto text_of = [&](const char* key, std::string& into) -> Status {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return {};
      if (!it->is_string()) return Failf("pending result field {:?} is not a string", key);
      into = it->get<std::string>();
      return {};
    };
    if (auto s = text_of("action_id", e.action_id); !s) return std::unexpected(s.error());
    if (auto s = text_of("status", e.status); !s) return std::unexpected(s.error());
    if (auto it = item.find("result"); it != item.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("pending result field \"result\" is not an object");
      e.result = *it;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void PendingResults::Load() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
  auto content = ReadFile(path_);
  if (!content) {
    log::Warn("failed to load pending results", {{"error", content.error()}});
    return;
  }
  std::string text = std::move(*content);
  // Text that starts like JSON is read as it is even when a key is set, so a list saved without
  // encryption still loads after encryption is turned on.
  bool plain = !text.empty() && (text[0] == '{' || text[0] == '[');
  if (!key_.Empty() && !plain) {
    auto decrypted = buffer::DecryptLine(key_, text);
    if (!decrypted) {
      log::Warn("failed to decrypt pending results", {{"error", decrypted.error()}});
      return;
    }
    text = std::move(*decrypted);
  }
  auto entries = Decode(text);
  if (!entries) {
    log::Warn("failed to parse pending results file", {{"error", entries.error()}});
    return;
  }
  size_t count = entries->size();
  {
    std::lock_guard lock(mu_);
    for (auto& e : *entries) queue_.push_back(std::move(e));
  }
  log::Info("loaded pending results from disk", {{"count", count}});
}

// Returns only after a file write that covers this entry has been tried, so it can block for the
// minimum save interval and the write itself.
void PendingResults::Enqueue(std::string action_id, std::string status, nlohmann::json result) {
  bool dropped = false;
  {
    std::unique_lock lock(mu_);
    if (queue_.size() >= kMaxEntries) {
      // Copied first, because pop_front destroys the entry that holds the string.
      std::string dropped_id = queue_.front().action_id;
      queue_.pop_front();
      log::Warn("pending results queue full, dropping oldest",
                {{"dropped_action_id", dropped_id}, {"queue_size", int64_t{kMaxEntries}}});
      dropped = true;
    }
    queue_.push_back(PendingResult{std::move(action_id), std::move(status), std::move(result)});
    saveChanges(lock);
  }
  // Called with the mutex released, so the callback may use this object without deadlock.
  if (dropped && on_drop_) on_drop_();
}

void PendingResults::Retry(const std::function<Status(const PendingResult&)>& send) {
  std::deque<PendingResult> taken;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    // Taking the whole queue lets the sends run without the lock, and Enqueue can add entries
    // meanwhile.
    taken.swap(queue_);
  }
  std::deque<PendingResult> kept;
  for (PendingResult& e : taken) {
    if (auto s = send(e); !s) {
      log::Warn("retry result report still failing", {{"action_id", e.action_id}, {"error", s.error()}});
      kept.push_back(std::move(e));
    } else {
      log::Info("retried result report succeeded", {{"action_id", e.action_id}});
    }
  }
  std::unique_lock lock(mu_);
  // Failed entries go behind those added during the sends. If A and B were taken, C arrived and B
  // failed, the queue is now C, B.
  for (auto& e : kept) queue_.push_back(std::move(e));
  saveChanges(lock);
}

void PendingResults::Save() {
  std::unique_lock lock(mu_);
  saveChanges(lock);
}

uint64_t PendingResults::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

size_t PendingResults::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Returns once a write that covers the caller's change has been tried. Each call takes the next
// number from changes_, and saved_ is the highest number covered. If call 5 is waiting out the
// interval when calls 6 and 7 arrive, its single write covers 7 and all three return.
void PendingResults::saveChanges(std::unique_lock<std::mutex>& lock) {
  const uint64_t mine = ++changes_;
  while (saved_ < mine) {
    if (saving_) {
      saved_cv_.wait(lock);
      continue;
    }
    // This thread writes. Changes made while it waits out the interval since
    // the last write go into the same file.
    saving_ = true;
    // The timed wait releases the lock, so other threads can add changes. It can also wake early,
    // hence the loop around it.
    auto not_before = last_save_ + min_save_interval_;
    while (std::chrono::steady_clock::now() < not_before) saved_cv_.wait_until(lock, not_before);
    // Read under the same lock as the queue, so the number matches exactly what the encoded text
    // holds.
    const uint64_t holds = changes_;
    std::string content = Encode(queue_);
    ++saves_;
    // Still marked as saving, so no second thread starts a write while the lock is free.
    lock.unlock();
    writeFile(std::move(content));
    lock.lock();
    last_save_ = std::chrono::steady_clock::now();
    // Advanced even when the write failed, which writeFile only logs; otherwise the callers would
    // keep looping. The next change writes the whole queue again.
    saved_ = holds;
    saving_ = false;
    saved_cv_.notify_all();
  }
}

void PendingResults::writeFile(std::string content) const {
  if (!key_.Empty()) {
    auto encrypted = buffer::EncryptLine(key_, content);
    if (!encrypted) {
      log::Warn("failed to encrypt pending results", {{"error", encrypted.error()}});
      // Leaves the earlier file in place rather than writing the results unencrypted.
      return;
    }
    content = std::move(*encrypted);
  }
  // Replaced through a temporary file so that a crash never leaves half a file.
  if (auto s = WriteFileAtomic(path_, content, 0600); !s) {
    log::Warn("failed to save pending results", {{"error", s.error()}});
  }
}

}  // namespace talvo::daemon
