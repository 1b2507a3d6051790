/*
 * Inspects the buffer file through its own short-lived descriptors and changes none of its
 * contents. The path from BufferFilePath is what the other two functions are given.
 */
#include "cli/buffer_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "buffer/buffer.h"
#include "core/file.h"

namespace talvo::cli {

std::string BufferFilePath(const std::string& buffer_dir) {
  return buffer_dir + "/" + std::string(buffer::kBufferFileName);
}

// The flag outlives each chunk, so a line split between two reads counts once. "a\n\nb" gives 2:
// the empty line is skipped and the unterminated "b" is added after the loop.
int64_t countLines(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return 0;
  int64_t count = 0;
  bool line_has_bytes = false;
  char chunk[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (line_has_bytes) ++count;
        line_has_bytes = false;
      } else {
        line_has_bytes = true;
      }
    }
  }
  if (line_has_bytes) ++count;
  return count;
}

bool isDaemonHoldingLock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  int rc;
  while ((rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return true;
  ::flock(fd.Get(), LOCK_UN);
  return false;
}

}  // namespace talvo::cli
