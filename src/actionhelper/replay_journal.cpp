/*
 * Records an action id in a JSON file and refuses an id that is already there. Claim reads,
 * checks, prunes and rewrites the file while it holds a FileLock, so concurrent callers take turns
 * and two of them cannot both claim one id. A failure to lock, read, parse or write is returned as
 * an error instead of a claim.
 */
#include "actionhelper/replay_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/file.h"

namespace talvo::actionhelper {

namespace {

// Holds an exclusive flock on a file for its lifetime.
class FileLock {
 public:
  // Waits until the current holder lets go. O_CLOEXEC matters because a started program that
  // inherited the descriptor would keep the flock held after this object is gone.
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Text that does not parse counts as not expired, so such an entry is kept. An entry expiring
// exactly at `now` is kept too, since the verifier still accepts an action at that instant.
bool expired(const std::string& expires_at, SysNanos now) {
  auto t = ParseRFC3339(expires_at);
  return t && t->instant < now;
}

}  // namespace

Status ReplayJournal::Claim(const std::string& action_id, const std::string& expires_at,
                            SysNanos now) const {
  // The lock sits on a separate file because the journal itself is replaced: a lock on the old
  // file would not hold back a caller that opens the new one.
  FileLock lock(path_ + ".lock");
  if (!lock.Held()) return Fail("lock replay journal: " + std::string(std::strerror(errno)));

  nlohmann::json entries = nlohmann::json::object();
  if (::access(path_.c_str(), F_OK) == 0) {
    auto text = ReadFile(path_);
    if (!text) return Wrapped("read replay journal", text.error());
    entries = nlohmann::json::parse(*text, nullptr, false);
    if (entries.is_discarded() || !entries.is_object()) {
      return Fail("read replay journal: " + path_ + " is not a JSON object");
    }
  }
  // Looked up before pruning, so an expired entry still in the file also counts as a repeat.
  if (entries.contains(action_id)) return Fail(kErrReplayed);

  nlohmann::json kept = nlohmann::json::object();
  for (auto& [id, exp] : entries.items()) {
    if (exp.is_string() && expired(exp.get<std::string>(), now)) continue;
    kept[id] = exp;
  }
  // Counts what is left after pruning: with 99999 entries the new one still fits, with 100000 it
  // is refused and the file stays as it was.
  if (kept.size() >= kMaxJournalEntries) {
    return Fail("replay journal full (" + std::to_string(kept.size()) + " unexpired actions)");
  }
  kept[action_id] = expires_at;
  auto written = WriteFileAtomic(path_, kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
  if (!written) return Wrapped("write replay journal", written.error());
  return {};
}

}  // namespace talvo::actionhelper
