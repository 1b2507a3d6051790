// File helpers: whole-file reads, creation with a mode, atomic replacement,
// advisory whole-file locks. Errors read like "open <path>: <strerror>".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace talvo {

Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd` (retrying short writes and EINTR); `path`
// names the file in the error. Adds the bytes written, also those of a write
// that then failed, to `*written` when given.
Status WriteAll(int fd, std::string_view data, const std::string& path, int64_t* written = nullptr);

// Creates (or truncates) `path` with `mode` (applied even if the file existed)
// and writes `data`; fsyncs when `sync` is true.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync = false);

// Writes `data` to "<path>.tmp" (mode `mode`), fsyncs it, renames it over
// `path`, and fsyncs the directory. On failure the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its parents with `mode` when missing.
Status MakeDirs(const std::string& path, mode_t mode);

// fsync of the directory that holds `path` (or of `path` if it is a directory).
Status SyncDir(const std::string& dir);

// Owns an open file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { int fd = fd_; fd_ = -1; return fd; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An exclusive, non-blocking flock() on a file, released on destruction.
class FileLock {
 public:
  // Opens (creating with `mode`) and locks `path`. Fails with
  // kErrWouldBlock-wrapped text when another process holds the lock.
  static Result<FileLock> Acquire(const std::string& path, mode_t mode = 0600);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  int Fd() const { return fd_.Get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The lock is held by someone else.
inline const Error kErrWouldBlock = Error::Sentinel("resource temporarily unavailable");

}  // namespace talvo
