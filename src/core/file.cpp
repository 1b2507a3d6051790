/*
 * Reads, writes and locks files through POSIX calls, turning errno into errors that name the
 * operation and path. Interrupted reads, writes and lock attempts are retried. WriteFileAtomic()
 * builds on WriteFile(), rename and SyncDir(), in that order, so the new data is on disk before
 * the name points to it.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvo {

// Loops because write() may take only part of the data. `written`, if given, is increased rather
// than set, and on failure still counts the bytes that went out.
Status WriteAll(int fd, std::string_view data, const std::string& path, int64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    if (written != nullptr) *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Gives "/a" for "/a/b", "/" for "/a" and "." for a bare name.
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Truncates an existing file on open, so a failure later on can leave it empty or partly written.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  // open() applies the mode only to a new file (and through the umask).
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  if (auto st = WriteAll(fd.Get(), data, path); !st) return st;
  if (sync && ::fsync(fd.Get()) != 0) return Fail(PathError("sync", path, errno));
  // Release() gives up ownership first, so the destructor does not close the same number again,
  // and a close error can still be reported.
  if (::close(fd.Release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Placed beside the target so that rename() stays within one file system.
  std::string tmp = path + ".tmp";
  if (auto st = WriteFile(tmp, data, mode, /*sync=*/true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink() may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  // Makes the rename itself durable. An error here comes after the new file has already replaced
  // the old one.
  return SyncDir(DirOf(path));
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps a leading
  // slash from giving an empty name.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // EEXIST is fine for parents already there or just made by another process; the final stat()
    // catches a path that is not a directory.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", part, errno));
    }
  }
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return {};
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", dir, errno));
  struct stat st {};
  // Given a file instead of a directory, sync the directory that holds it.
  if (::fstat(fd.Get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    fd.Reset(::open(DirOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(PathError("open", DirOf(dir), errno));
  }
  if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", dir, errno));
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The old descriptor is closed and `o` gives up its own, leaving one owner.
  if (this != &o) Reset(o.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  // Does not wait for a holder: a taken lock gives an error that Is(kErrWouldBlock) recognises.
  // The lock belongs to the open file, so it lasts while the returned FileLock keeps the
  // descriptor open.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Wrapped("lock " + path, kErrWouldBlock);
    return Fail(PathError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace talvo
