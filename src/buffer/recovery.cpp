/*
 * Repairs the end of a buffer file and stores rejected records. RecoverTail looks at the bytes
 * after the last line feed: a whole record gets its line feed, a torn one is cut off, and the
 * caller's size follows the change. CutBack and AppendRejected work on their own, one shortening a
 * file, the other adding to a separate one.
 */
#include "buffer/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/log.h"

namespace talvo::buffer {
namespace {

constexpr int64_t kScanChunk = 64 * 1024;

// Offset just past the last line feed of the first `size` bytes of `fd`; 0
// when there is none; -1 on a read error.
int64_t EndOfLastLine(int fd, int64_t size) {
  std::string chunk;
  for (int64_t end = size; end > 0;) {
    // Works back from the end: for 100000 bytes the first chunk starts at 34464, and a line feed
    // at its index 10 gives 34475.
    int64_t from = std::max<int64_t>(0, end - kScanChunk);
    chunk.resize(static_cast<size_t>(end - from));
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), from);
    if (n != static_cast<ssize_t>(chunk.size())) return -1;
    size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) return from + static_cast<int64_t>(nl) + 1;
    end = from;
  }
  return 0;
}

bool WholeRecord(std::string_view tail, const LineKey& key) {
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  if (tail.empty()) return false;
  // Neither bracket is in the Base64 alphabet, so such a tail is judged as JSON even when a key is
  // set. A sealed tail is whole only if it decrypts.
  if (tail.front() == '{' || tail.front() == '[' || key.Size() != 32) {
    return nlohmann::json::accept(tail);
  }
  return DecryptLine(key, tail).has_value();
}

}  // namespace

Status RecoverTail(int fd, const std::string& path, const LineKey& key, size_t max_line, int64_t& size) {
  if (size == 0) return {};
  int64_t keep = EndOfLastLine(fd, size);
  if (keep < 0) return Fail(PathError("read", path, errno));
  if (keep == size) return {};
  const int64_t tail_size = size - keep;
  // A tail over the limit is not loaded or checked; it is kept and closed rather than cut.
  bool close_it = tail_size > static_cast<int64_t>(max_line);
  if (!close_it) {
    std::string tail(static_cast<size_t>(tail_size), '\0');
    if (::pread(fd, tail.data(), tail.size(), keep) != tail_size) return Fail(PathError("read", path, errno));
    close_it = WholeRecord(tail, key);
  }
  if (close_it) {
    log::Warn("buffer file ends in an unterminated record, closing it", {{"path", path}});
    if (Status st = WriteAll(fd, "\n", path); !st) return st;
    size += 1;
    return {};
  }
  log::Warn("buffer file ends in a torn record, cutting it off",
            {{"path", path}, {"offset", keep}, {"bytes", tail_size}});
  if (::ftruncate(fd, keep) != 0) return Fail(PathError("truncate", path, errno));
  // With size 150 and the last line feed at offset 99, keep is 100: cutting gives 100, closing
  // would give 151.
  size = keep;
  return {};
}

void CutBack(int fd, const std::string& path, int64_t size) {
  if (::ftruncate(fd, size) != 0) {
    log::Error("failed to cut back a partial buffer write", {{"error", PathError("truncate", path, errno)}});
  }
}

Status AppendRejected(const std::string& dir, std::string_view record) {
  const std::string path = dir + "/" + std::string(kRejectedFileName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string line(record);
  line += '\n';
  if (Status st = WriteAll(fd.Get(), line, path); !st) return st;
  // Synced before success is reported, so that a caller can then drop its own copy of the record.
  if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

}  // namespace talvo::buffer
