// The lock that gives one process a buffer directory.
//
// The lock is an exclusive flock() on "<dir>/agent.lock", a file that is
// created once and never removed, renamed or truncated by anyone: unlike the
// buffer file, which a drain replaces, its inode stays the same for the
// directory's life, so the lock keeps meaning "this directory is taken". The
// holder writes its process id into the file, so that a process that finds
// the directory taken can name the holder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace talvo::buffer {

inline constexpr std::string_view kLockFileName = "agent.lock";

// Error text of a directory another process holds (kErrWouldBlock stays
// reachable through Is()).
inline constexpr std::string_view kLockBusyContext = "lock buffer file (another agent may be running)";

class DirLock {
 public:
  // Opens (creating with mode 0600 when `create`) and locks the lock file of
  // `dir`, then writes this process's id into it. A process that only visits
  // the directory (`buffer purge`, maybe as root) passes create = false, so
  // that it never leaves behind a lock file the agent's user can't open. Errors: "lock buffer file (another
  // agent may be running): held by pid N: resource temporarily unavailable"
  // ("held by pid N" only when the holder's id can be read; Is(kErrWouldBlock)
  // holds), or the open / lock error.
  static Result<DirLock> Acquire(const std::string& dir, bool create = true);

  DirLock(DirLock&&) noexcept = default;
  DirLock& operator=(DirLock&&) noexcept = default;

  // Releases the lock (closing the file does too).
  void Release() { fd_.Reset(); }
  bool Held() const { return fd_.Valid(); }

 private:
  explicit DirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The process id written in the lock file of `dir`; nullopt when there is
// none (no file, empty, or not a positive number).
std::optional<pid_t> LockHolderPid(const std::string& dir);

}  // namespace talvo::buffer
