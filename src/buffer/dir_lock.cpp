#include "buffer/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace talvo::buffer {
namespace {

std::string lockPath(const std::string& dir) { return dir + "/" + std::string(kLockFileName); }

// Replaces the file's content with "<pid>\n". Only the holder writes, so a
// reader sees the old id, nothing, or the new one; never a mix of two. The
// pid only helps messages name the holder, so a failed write is left as it is.
void writePid(int fd) {
  std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return;
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
}

}  // namespace

Result<DirLock> DirLock::Acquire(const std::string& dir, bool create) {
  const std::string path = lockPath(dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Wrapped(kLockBusyContext, ErrnoError(errno));
    if (std::optional<pid_t> pid = LockHolderPid(dir)) {
      return Wrapped(kLockBusyContext, Error::Wrap(fmt::format("held by pid {}", *pid), kErrWouldBlock));
    }
    return Wrapped(kLockBusyContext, kErrWouldBlock);
  }
  writePid(fd.Get());
  return DirLock(std::move(fd));
}

std::optional<pid_t> LockHolderPid(const std::string& dir) {
  UniqueFd fd(::open(lockPath(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return std::nullopt;
  char buf[32];
  ssize_t n;
  while ((n = ::pread(fd.Get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace talvo::buffer
