#include "buffer/buffer.h"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "buffer/dir_lock.h"
#include "buffer/line_reader.h"
#include "buffer/recovery.h"
#include "core/codec.h"
#include "core/log.h"

namespace talvo::buffer {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

UniqueFd OpenForAppend(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

Error LockError(int errnum) {
  if (errnum == EWOULDBLOCK) return Error::Wrap(kLockBusyContext, kErrWouldBlock);
  return Error::Wrap(kLockBusyContext, ErrnoError(errnum));
}

}  // namespace

Buffer::Buffer(std::string dir, int64_t max_size, LineKey key)
    : dir_(std::move(dir)), max_size_(max_size), encryption_key_(std::move(key)) {
  if (encryption_key_.Size() == 32) sealer_ = std::make_unique<LineSealer>(encryption_key_);
}

Buffer::~Buffer() { (void)Close(); }

std::string Buffer::BufferPath() const { return dir_ + "/" + std::string(kBufferFileName); }
std::string Buffer::TempPath() const { return dir_ + "/" + std::string(kTempFileName); }

Result<std::unique_ptr<Buffer>> Buffer::New(std::string dir, int64_t max_size, LineKey key) {
  if (auto st = MakeDirs(dir, 0700); !st) return Wrapped("create buffer dir", st.error());
  // The directory is taken before anything in it is touched: a second agent
  // must not remove the first one's drain file or cut its records.
  auto dir_lock = DirLock::Acquire(dir);
  if (!dir_lock) return std::unexpected(dir_lock.error());
  std::unique_ptr<Buffer> b(new Buffer(std::move(dir), max_size, std::move(key)));
  b->dir_lock_.emplace(std::move(*dir_lock));
  const std::string path = b->BufferPath();
  const std::string tmp = b->TempPath();

  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0) {
    // A drain died before its rename: the temporary file may be torn, while
    // the buffer file still holds every record.
    log::Warn("removing leftover buffer temp file", {{"path", tmp}});
    if (::unlink(tmp.c_str()) != 0) {
      log::Error("failed to remove leftover buffer temp file", {{"error", PathError("unlink", tmp, errno)}});
    }
  }

  UniqueFd fd = OpenForAppend(path);
  if (!fd.Valid()) return Wrapped("open buffer file", PathError("open", path, errno));
  // The buffer file is locked too, as agents of earlier versions did: they
  // and their `buffer purge` look at this lock only.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(LockError(errno));
  }
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  b->size_ = st.st_size;
  // A crash in the middle of an append leaves the last record without its
  // line end; the next record must not be glued onto that torn one.
  if (auto st2 = RecoverTail(fd.Get(), path, b->encryption_key_, kMaxDrainLine, b->size_); !st2) {
    return Wrapped("open buffer file", st2.error());
  }
  b->file_ = std::move(fd);
  b->file_path_ = path;
  return b;
}

Status Buffer::Write(const hasher::EventPayload& payload) {
  std::lock_guard lock(mu_);
  if (!file_.Valid()) return Fail("buffer file not open");
  if (size_ >= max_size_) noticeTruncation();
  if (size_ >= max_size_) return Failf("buffer full ({} bytes)", size_);
  scratch_.clear();
  hasher::AppendEventPayloadJSON(scratch_, payload);
  return appendLine(scratch_);
}

Status Buffer::WriteJSON(std::string_view json) {
  std::lock_guard lock(mu_);
  if (!file_.Valid()) return Fail("buffer file not open");
  if (size_ >= max_size_) noticeTruncation();
  if (size_ >= max_size_) return Failf("buffer full ({} bytes)", size_);
  return appendLine(json);
}

Status Buffer::encodeRecord(std::string_view line, std::string& out) {
  if (sealer_) {
    if (Status st = sealer_->Seal(line, out); !st) return Wrapped("encrypt buffer line", st.error());
  } else {
    out.append(line);
  }
  out += '\n';
  return {};
}

Status Buffer::appendLine(std::string_view line) {
  sealed_.clear();
  if (Status st = encodeRecord(line, sealed_); !st) return st;
  // One write() per record: once Write returns, the record is in the file
  // (not yet on the disk: only a drain flushes).
  int64_t written = 0;
  Status st = WriteAll(file_.Get(), sealed_, file_path_, &written);
  if (!st) {
    if (written > 0) CutBack(file_.Get(), file_path_, size_);
    return st;
  }
  size_ += written;
  return st;
}

Buffer::BatchResult Buffer::WriteBatch(std::span<const hasher::EventPayload> payloads) {
  std::lock_guard lock(mu_);
  return writeRecords(payloads.size(), [&](size_t i) -> std::string_view {
    scratch_.clear();
    hasher::AppendEventPayloadJSON(scratch_, payloads[i]);
    return scratch_;
  });
}

Buffer::BatchResult Buffer::WriteJSONBatch(std::span<const std::string_view> records) {
  std::lock_guard lock(mu_);
  return writeRecords(records.size(), [&](size_t i) { return records[i]; });
}

Buffer::BatchResult Buffer::writeRecords(size_t count, const std::function<std::string_view(size_t)>& record) {
  // Records are gathered up to this many bytes per write().
  constexpr size_t kBatchBytes = 256 * 1024;
  BatchResult result;
  if (size_ >= max_size_) noticeTruncation();
  pending_.clear();
  size_t pending_records = 0;
  // Writes the gathered records; counts those that reached the file whole.
  auto flush = [&]() -> Status {
    if (pending_.empty()) return {};
    int64_t written = 0;
    Status st = WriteAll(file_.Get(), pending_, file_path_, &written);
    if (st) {
      size_ += written;
      result.written += pending_records;
    } else {
      // Keep the records before the first one that was cut short, and cut
      // that one off.
      std::string_view done(pending_.data(), static_cast<size_t>(written));
      size_t whole = done.rfind('\n');
      int64_t kept = whole == std::string_view::npos ? 0 : static_cast<int64_t>(whole) + 1;
      for (char c : done.substr(0, static_cast<size_t>(kept))) result.written += c == '\n' ? 1 : 0;
      if (kept < written) CutBack(file_.Get(), file_path_, size_ + kept);
      size_ += kept;
    }
    pending_.clear();
    pending_records = 0;
    return st;
  };
  for (size_t i = 0; i < count; ++i) {
    if (!file_.Valid()) {
      result.status = Fail("buffer file not open");
      break;
    }
    // The limit is checked against what the file will hold once the
    // gathered records are written, as successive Writes would see it.
    const int64_t size = size_ + static_cast<int64_t>(pending_.size());
    if (size >= max_size_) {
      result.status = Failf("buffer full ({} bytes)", size);
      break;
    }
    if (Status st = encodeRecord(record(i), pending_); !st) {
      result.status = st;
      break;
    }
    ++pending_records;
    if (pending_.size() >= kBatchBytes) {
      if (Status st = flush(); !st) {
        result.status = st;
        return result;
      }
    }
  }
  if (Status st = flush(); !st && result.status) result.status = st;
  if (pending_.capacity() > 2 * kBatchBytes) std::string().swap(pending_);
  return result;
}

Result<std::string> Buffer::decodeLine(std::string_view line) const {
  if (line.front() == '{' || line.front() == '[') return std::string(line);
  if (encryption_key_.Size() == 32) return DecryptLine(encryption_key_, line);
  return std::string(line);
}

void Buffer::noticeTruncation() {
  if (!file_.Valid() || file_path_ != BufferPath()) return;
  struct stat st {};
  // Only this process appends, so a file shorter than what it wrote was cut
  // by someone else (a forced `buffer purge`); what is in it now was
  // appended after that, and is all still to be drained.
  if (::fstat(file_.Get(), &st) != 0 || st.st_size >= size_) return;
  log::Warn("buffer file was emptied by another process",
            {{"path", file_path_}, {"written_bytes", static_cast<int64_t>(size_)},
             {"found_bytes", static_cast<int64_t>(st.st_size)}});
  size_ = st.st_size;
  handed_over_ = 0;
}

void Buffer::lockFile() {
  while (::flock(file_.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

// Reopens the buffer file for appending after a drain that replaced it (or,
// when that fails, a fresh fallback file so that later writes are not lost to
// a closed file). After a drain that left the file in place, the open file is
// kept.
void Buffer::reopenAfterDrain(DrainResult& result, bool replaced) {
  if (!replaced && file_.Valid()) return;
  const std::string path = BufferPath();
  UniqueFd fd = OpenForAppend(path);
  if (fd.Valid()) {
    file_ = std::move(fd);
    file_path_ = path;
    lockFile();
    return;
  }
  Error err = PathError("open", path, errno);
  log::Error("failed to reopen buffer file after drain", {{"error", err}});
  std::string fallback = dir_ + "/events-" + HexEncode(RandomBytes(8)) + ".ndjson";
  file_.Reset(::open(fallback.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  file_path_ = file_.Valid() ? fallback : std::string();
  if (result.status) result.status = std::unexpected(err);
}

// Copies the records of `src_fd` from offset `from` to `dst_fd`, one line at
// a time without empty lines, until the end of the file; from a line too long
// to read on, the bytes are copied as they are. Adds the bytes written to
// `written`.
Status Buffer::writeRemainder(int src_fd, int64_t from, int dst_fd, int64_t& written) {
  const std::string tmp = TempPath();
  if (::lseek(src_fd, from, SEEK_SET) < 0) return Fail(PathError("seek", BufferPath(), errno));
  LineReader reader(src_fd, kMaxDrainLine, from);
  std::string out;
  auto flush = [&]() -> Status {
    Status st = WriteAll(dst_fd, out, tmp, &written);
    out.clear();
    return st;
  };
  std::string_view line;
  while (true) {
    LineReader::Kind kind = reader.Next(line);
    if (kind == LineReader::Kind::kEof) return flush();
    if (kind == LineReader::Kind::kError) return Fail(PathError("read", BufferPath(), reader.Errno()));
    if (kind == LineReader::Kind::kTooLong) break;
    if (line.empty()) continue;
    out.append(line);
    out += '\n';
    if (out.size() >= kCopyChunk) {
      if (auto st = flush(); !st) return st;
    }
  }
  if (auto st = flush(); !st) return st;
  // Verbatim copy from the start of the long line to the end of the file.
  if (::lseek(src_fd, reader.LineStart(), SEEK_SET) < 0) return Fail(PathError("seek", BufferPath(), errno));
  out.resize(kCopyChunk);
  while (true) {
    ssize_t n = ::read(src_fd, out.data(), out.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", BufferPath(), errno));
    }
    if (auto st = WriteAll(dst_fd, std::string_view(out.data(), static_cast<size_t>(n)), tmp, &written); !st) {
      return st;
    }
  }
}

DrainResult Buffer::Drain(const LineHandler& handler) {
  return DrainBatches(1, [&](std::span<const std::string> records) {
    Status st = handler(records.front());
    return BatchOutcome{st ? size_t{1} : size_t{0}, std::move(st)};
  });
}

DrainResult Buffer::DrainBatches(size_t batch_size, const BatchHandler& handler) {
  if (batch_size == 0) batch_size = 1;
  std::lock_guard lock(mu_);
  DrainResult result;
  const std::string path = BufferPath();
  const std::string tmp = TempPath();

  // 1. Flush the file. It stays open (and locked) until it is replaced.
  if (file_.Valid()) ::fsync(file_.Get());
  noticeTruncation();

  // 2. Read it, from where an earlier drain of this Buffer left off when its
  //    rewrite failed. The records are read through the open file, so that
  //    what this process appended is drained even if the name no longer
  //    leads to it.
  UniqueFd src(file_.Valid() && file_path_ == path ? ::fcntl(file_.Get(), F_DUPFD_CLOEXEC, 0)
                                                   : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!src.Valid() || ::fstat(src.Get(), &st) != 0) {
    result.status = Fail(PathError("open", path, errno));
    reopenAfterDrain(result, false);
    return result;
  }
  const int64_t file_end = st.st_size;
  if (handed_over_ > file_end || ::lseek(src.Get(), handed_over_, SEEK_SET) < 0) handed_over_ = 0;

  // 3. Hand the records over, a batch at a time, until a batch is rejected or
  //    a line can't be read. Only lines from `keep_from` on are kept, so
  //    nothing but the current batch is held in memory: the kept lines are
  //    copied from the file in the rewrite below. Everything before
  //    `taken_to` has been dealt with.
  int64_t keep_from = -1;
  int64_t taken_to = handed_over_;
  bool read_failed = false;
  // Lines that can never be decoded, as [start, end) in the file.
  std::vector<std::pair<int64_t, int64_t>> undecodable;
  {
    LineReader reader(src.Get(), kMaxDrainLine, handed_over_);
    std::vector<std::string> batch;
    std::vector<std::pair<int64_t, int64_t>> spans;  // file span of each line of the batch
    auto hand_over = [&]() -> bool {
      if (batch.empty()) return true;
      BatchOutcome outcome = handler(batch);
      // An error with the whole batch taken is read as the last record not
      // taken: it is kept and may be handed over again, never lost.
      size_t handled = outcome.status ? batch.size() : std::min(outcome.handled, batch.size() - 1);
      size_t rejected = 0;
      for (size_t i : outcome.rejected) {
        if (i >= handled) continue;
        undecodable.push_back(spans[i]);
        ++rejected;
      }
      result.handled += handled - rejected;
      if (handled > 0) taken_to = spans[handled - 1].second;
      if (!outcome.status) {
        log::Warn("drain callback failed, keeping remaining events", {{"error", outcome.status.error()}});
        keep_from = spans[handled].first;
        return false;
      }
      batch.clear();
      spans.clear();
      return true;
    };
    std::string_view line;
    while (keep_from < 0) {
      LineReader::Kind kind = reader.Next(line);
      if (kind == LineReader::Kind::kEof) {
        if (hand_over()) taken_to = file_end;
        break;
      }
      if (kind == LineReader::Kind::kError) {
        // The unread rest can't be carried over: leave the file as it is.
        result.status = Fail(PathError("read", path, reader.Errno()));
        read_failed = true;
        break;
      }
      if (kind == LineReader::Kind::kTooLong) {
        int64_t too_long_at = reader.LineStart();
        if (hand_over()) keep_from = too_long_at;
        break;
      }
      if (line.empty()) continue;
      auto plain = decodeLine(line);
      if (!plain) {
        log::Warn("buffer line decrypt failed, skipping", {{"error", plain.error()}});
        undecodable.emplace_back(reader.LineStart(), reader.LineEnd());
        continue;
      }
      spans.emplace_back(reader.LineStart(), reader.LineEnd());
      batch.push_back(std::move(*plain));
      if (batch.size() >= batch_size && !hand_over()) break;
    }
  }
  if (keep_from >= 0) taken_to = keep_from;

  // 4. Move the undecodable records that leave the file to the rejected
  //    file; one that can't be moved stays in the buffer.
  std::string kept_head;
  moveAside(src.Get(), undecodable, taken_to, kept_head, result);

  if (read_failed) {
    handed_over_ = taken_to;
    reopenAfterDrain(result, false);
    return result;
  }

  // 5. Write what is kept to the temporary file.
  auto rewrite_failed = [&](Status st) {
    result.status = std::move(st);
    handed_over_ = taken_to;
    reopenAfterDrain(result, false);
    return result;
  };
  UniqueFd dst(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!dst.Valid()) return rewrite_failed(Fail(PathError("open", tmp, errno)));
  int64_t written = 0;
  Status wst = WriteAll(dst.Get(), kept_head, tmp, &written);
  if (wst && keep_from >= 0) wst = writeRemainder(src.Get(), keep_from, dst.Get(), written);
  src.Reset();
  // 6. Flush it to the disk; a file that may not be durable must not replace
  //    the buffer.
  if (wst && ::fsync(dst.Get()) != 0) wst = Fail(PathError("sync", tmp, errno));
  if (wst && ::close(dst.Release()) != 0) wst = Fail(PathError("close", tmp, errno));
  if (!wst) {
    log::Error("failed writing remaining buffer events", {{"error", wst.error()}});
    dst.Reset();
    ::unlink(tmp.c_str());
    return rewrite_failed(std::move(wst));
  }

  // 7. Replace the buffer file, and make the rename itself durable.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = PathError("rename", tmp, errno);
    log::Error("atomic rename failed during drain", {{"error", err}});
    ::unlink(tmp.c_str());
    return rewrite_failed(std::unexpected(err));
  }
  if (auto synced = SyncDir(dir_); !synced) {
    log::Warn("buffer directory sync failed", {{"error", synced.error()}});
  }
  size_ = written;
  handed_over_ = 0;

  // 8. Open the new file for appending and lock it.
  reopenAfterDrain(result, true);
  return result;
}

// Appends each undecodable record that starts before `taken_to` to the
// rejected file; those that can't be appended go to `kept_head`, to stay in
// the buffer.
void Buffer::moveAside(int src_fd, const std::vector<std::pair<int64_t, int64_t>>& spans, int64_t taken_to,
                       std::string& kept_head, DrainResult& result) {
  std::string record;
  for (auto [start, end] : spans) {
    if (start >= taken_to) continue;
    record.resize(static_cast<size_t>(end - start));
    if (::pread(src_fd, record.data(), record.size(), start) != end - start) continue;
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
    if (Status st = AppendRejected(dir_, record); !st) {
      log::Error("failed to move an undecodable buffer record aside, keeping it", {{"error", st.error()}});
      kept_head.append(record);
      kept_head += '\n';
      continue;
    }
    ++result.rejected;
    log::Warn("undecodable buffer record moved to the rejected file",
              {{"path", dir_ + "/" + std::string(kRejectedFileName)}});
  }
}

int64_t Buffer::Len() {
  std::lock_guard lock(mu_);
  noticeTruncation();
  UniqueFd fd(::open(BufferPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return 0;
  int64_t from = handed_over_;
  if (::lseek(fd.Get(), from, SEEK_SET) < 0) from = 0;
  LineReader reader(fd.Get(), kMaxCountLine, from);
  int64_t count = 0;
  std::string_view line;
  while (reader.Next(line) == LineReader::Kind::kLine) {
    if (!line.empty()) ++count;
  }
  return count;
}

int64_t Buffer::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

Status Buffer::Close() {
  std::lock_guard lock(mu_);
  Status st;
  if (file_.Valid()) {
    ::flock(file_.Get(), LOCK_UN);
    int fd = file_.Release();
    if (::close(fd) != 0) st = Fail(PathError("close", file_path_, errno));
  }
  // Released last: nobody takes the directory while the file is still open.
  dir_lock_.reset();
  return st;
}

}  // namespace talvo::buffer
