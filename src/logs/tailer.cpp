#include "logs/tailer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/file.h"
#include "core/log.h"
#include "metrics/metrics.h"

namespace talvo::logs {
namespace {

// One read takes up to this much: a few hundred log lines, handed over in one
// batch.
constexpr size_t kReadBuffer = 64 * 1024;

int OpenReadOnly(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int TimeoutMillis(SteadyTime deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

}  // namespace

uint64_t fileInode(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

uint64_t pathInode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

std::string watchDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<int> waitForFile(const Context& ctx, const std::string& path, Duration initial, Duration max) {
  int fd = OpenReadOnly(path);
  if (fd >= 0) return fd;
  log::Info("waiting for log file to appear", {{"path", path}});
  Duration wait = initial;
  for (;;) {
    if (!ctx.WaitFor(wait)) return std::unexpected(*ctx.Err());
    fd = OpenReadOnly(path);
    if (fd >= 0) {
      log::Info("log file found", {{"path", path}});
      return fd;
    }
    // Any failure counts as "not there yet": 1, 2, 4, 8, 16, 30, 30, ... s.
    if (wait < max) wait = std::min(wait * 2, max);
  }
}

Tailer::Tailer(std::string path, bool startFromEnd, std::string stateDir, TailerOptions options)
    : path_(std::move(path)),
      startFromEnd_(startFromEnd),
      state_(std::move(stateDir), path_),
      options_(options) {}

ReadAcks::Saver Tailer::finalSaver() const {
  return [file = state_, state = last_, generation = lastGeneration_](const ReadPosition& pos) {
    if (pos.Generation != generation) return;
    tailerState saved = state;
    saved.Offset = pos.Offset;
    file.Save(saved);
  };
}

// One call of Tail or pollTail: the open file, its reader and lastSize.
class Tailer::Run {
 public:
  Run(const Tailer& tailer, const Context& ctx, Channel<TailLine>& lines)
      : t_(tailer), ctx_(ctx), lines_(lines), buf_(new char[kReadBuffer]),
        tooLong_(metrics::LogLinesTooLong()) {}

  Status Notify();
  Status Poll();

  // The open file's inode and fingerprint, and its generation.
  tailerState fileState() const { return {inode_, 0, fp_}; }
  uint32_t generation() const { return gen_; }

 private:
  Status ctxErr() const { return std::unexpected(*ctx_.Err()); }
  Result<int> wait() { return waitForFile(ctx_, t_.path_, t_.options_.wait_initial, t_.options_.wait_max); }
  void adopt(int fd) {
    fd_.Reset(fd);
    startOver();
    fp_ = fd_.Valid() ? FingerprintOf(fd_.Get(), fileSize()) : std::nullopt;
  }
  // Forgets what was read: a new file, or new content at the same inode.
  void startOver() {
    pos_ = len_ = 0;
    partial_.clear();
    skipping_ = false;
    warnedLong_ = false;
    ++gen_;
  }
  int64_t fileSize() const {
    struct stat st;
    if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) return -1;
    return st.st_size;
  }
  // Offset of the first byte not yet handed out; -1 without an open file.
  int64_t position() const {
    if (!fd_.Valid()) return -1;
    off_t pos = ::lseek(fd_.Get(), 0, SEEK_CUR);
    if (pos < 0) return -1;
    return static_cast<int64_t>(pos) - static_cast<int64_t>(len_ - pos_) - static_cast<int64_t>(partial_.size());
  }
  // The file is shorter than what was already read from it: truncated, even
  // when it grew again to lastSize before this check looked.
  bool shrunk(int64_t size) const { return size < lastSize_ || size < position(); }
  void updateLastSize() {
    if (int64_t size = fileSize(); size >= 0) lastSize_ = size;
  }
  bool startChanged(int64_t size);
  void rewindTruncated();
  void lineTooLong();
  bool readStep();
  // Adds a complete line to the batch.
  void addLine(std::string_view text, const ReadPosition& end);
  void unreadPartial();
  bool sendBatch();
  const FileIdentity& identity();
  void savePosition();
  bool rotationCheck();
  void reopen();
  void resumeOrStart();

  const Tailer& t_;
  const Context& ctx_;
  Channel<TailLine>& lines_;
  UniqueFd fd_;
  uint64_t inode_ = 0;
  int64_t lastSize_ = 0;
  std::optional<Fingerprint> fp_;  // of the open file's first bytes
  uint32_t gen_ = 0;               // counts startOver calls
  std::unique_ptr<char[]> buf_;
  int64_t bufStart_ = 0;  // file offset of buf_[0]
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string partial_;  // bytes of a line not yet terminated
  bool skipping_ = false;    // inside a line over the cap, up to its line feed
  bool warnedLong_ = false;  // the cap was logged for this file
  prometheus::Counter& tooLong_;
  // Complete lines of the current buffer not handed out yet; batchStart_ is
  // where the first of them begins in the buffer (negative: inside partial_,
  // before the buffer).
  std::vector<TailLine> batch_;
  // Their texts, one after the other, and where each one lies in it: one
  // allocation per batch instead of one per line.
  std::string batchText_;
  std::vector<std::pair<size_t, size_t>> batchSpans_;
  int64_t batchStart_ = 0;
  std::optional<tailerState> saved_;
  // The identity of the content of generation identityGen_.
  FileIdentity identity_;
  uint32_t identityGen_ = 0;
};

// Whether the file no longer starts with the bytes it started with: new
// content at the same inode. Extends the fingerprint while the file is
// shorter than its full length.
bool Tailer::Run::startChanged(int64_t size) {
  if (!fd_.Valid()) return false;
  if (fp_ && !SameStart(fd_.Get(), *fp_)) return true;
  if (!fp_ || (fp_->Length < kFingerprintBytes && size > fp_->Length)) fp_ = FingerprintOf(fd_.Get(), size);
  return false;
}

// Reads the same file again from its start: it was truncated.
void Tailer::Run::rewindTruncated() {
  log::Info("truncation detected, reopening", {{"path", t_.path_}});
  (void)::lseek(fd_.Get(), 0, SEEK_SET);
  startOver();
  lastSize_ = 0;
  fp_ = FingerprintOf(fd_.Get(), fileSize());
}

void Tailer::Run::lineTooLong() {
  tooLong_.Increment();
  if (warnedLong_) return;
  warnedLong_ = true;
  log::Warn("log line too long, skipping the rest of it",
            {{"path", t_.path_}, {"max_bytes", static_cast<int64_t>(t_.options_.max_line)}});
}

// Steps the file position back over the bytes of an unfinished line, so
// that they are read again, from the line's first byte, by the next read.
void Tailer::Run::unreadPartial() {
  if (partial_.empty()) return;
  (void)::lseek(fd_.Get(), -static_cast<off_t>(partial_.size()), SEEK_CUR);
  partial_.clear();
}

// Hands out every complete line available, the lines of each read in one
// batch. Returns false when the context ended (while lines waited for room,
// or before the next read); the position then lies just past the last line
// handed out.
bool Tailer::Run::readStep() {
  if (!fd_.Valid()) return true;
  const size_t maxLine = t_.options_.max_line;
  for (;;) {
    if (pos_ == len_) {
      if (!sendBatch()) return false;
      if (ctx_.Done()) {
        // No more reading once the context has ended: the position stays
        // just past the last line handed out.
        unreadPartial();
        return false;
      }
      // New content at the same inode, written while this run waited (for
      // room in the channel, or for its next look), is read from its start.
      if (startChanged(fileSize())) rewindTruncated();
      off_t at = ::lseek(fd_.Get(), 0, SEEK_CUR);
      ssize_t n;
      do {
        n = ::read(fd_.Get(), buf_.get(), kReadBuffer);
      } while (n < 0 && errno == EINTR);
      pos_ = len_ = 0;
      if (n <= 0) {
        // End of file (or an error) inside a line: step back so that the next
        // read step starts at the line's first byte.
        unreadPartial();
        return true;
      }
      bufStart_ = static_cast<int64_t>(at);
      len_ = static_cast<size_t>(n);
      batchStart_ = -static_cast<int64_t>(partial_.size());
    }
    const char* start = buf_.get() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    if (skipping_) {
      // The rest of a line over the cap goes, up to its line feed.
      if (nl == nullptr) {
        pos_ = len_;
        continue;
      }
      pos_ += static_cast<size_t>(nl - start) + 1;
      skipping_ = false;
      continue;
    }
    if (nl == nullptr) {
      size_t n = len_ - pos_;
      if (partial_.size() + n > maxLine) {
        lineTooLong();
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(start, n);
      }
      pos_ = len_;
      continue;
    }
    size_t n = static_cast<size_t>(nl - start);
    pos_ += n + 1;
    ReadPosition end{gen_, bufStart_ + static_cast<int64_t>(pos_)};
    if (partial_.size() + n > maxLine) {
      lineTooLong();
      partial_.clear();
      continue;
    }
    if (partial_.empty()) {
      if (n == 0) continue;
      addLine(std::string_view(start, n), end);
    } else {
      partial_.append(start, n);
      addLine(partial_, end);
      partial_.clear();
    }
  }
}

// Adds a line to the batch. The lines of one read take at most the bytes read
// plus the unfinished line carried over: reserved at once, one allocation.
void Tailer::Run::addLine(std::string_view text, const ReadPosition& end) {
  if (batchText_.empty()) batchText_.reserve(len_ + partial_.size());
  batchSpans_.emplace_back(batchText_.size(), text.size());
  batchText_.append(text);
  batch_.push_back(TailLine{{}, end, nullptr});
}

// Hands the batch over in one call. When the context ends first, the lines
// not handed over are dropped and the file position goes back to just past
// the last line that was, so that the saved offset covers exactly the lines
// delivered.
bool Tailer::Run::sendBatch() {
  if (batch_.empty()) return true;
  // The lines' texts share one block, which lives as long as any of them.
  auto block = std::make_shared<const LineBlock>(LineBlock{std::move(batchText_), identity()});
  batchText_ = std::string();
  for (size_t i = 0; i < batch_.size(); ++i) {
    batch_[i].Text = std::string_view(block->Text).substr(batchSpans_[i].first, batchSpans_[i].second);
    batch_[i].Block = block;
  }
  batchSpans_.clear();
  size_t sent = lines_.SendMany(ctx_, std::span<TailLine>(batch_));
  bool all = sent == batch_.size();
  if (!all) {
    // All lines of the batch ended in the buffer.
    int64_t back = sent > 0 ? batch_[sent - 1].End.Offset : bufStart_ + batchStart_;
    (void)::lseek(fd_.Get(), static_cast<off_t>(back), SEEK_SET);
    pos_ = len_ = 0;
    partial_.clear();
    skipping_ = false;
  }
  batch_.clear();
  return all;
}

// The identity of the open file's current content, taken once per
// generation, at its first batch: a complete line exists by then, so its
// first line is complete too.
const FileIdentity& Tailer::Run::identity() {
  if (identityGen_ != gen_ || !identity_.FirstLine) {
    identity_ = FileIdentity{inode_, FirstLineFingerprint(fd_.Get())};
    identityGen_ = gen_;
  }
  return identity_;
}

void Tailer::Run::savePosition() {
  if (t_.state_.path().empty() || !fd_.Valid()) return;
  int64_t offset;
  if (t_.acks_) {
    // Only positions of the open file's current content are saved.
    auto committed = t_.acks_->TakeCommitted();
    if (!committed || committed->Generation != gen_) return;
    offset = committed->Offset;
  } else {
    offset = position();
  }
  if (offset < 0) return;
  tailerState state{inode_, offset, fp_};
  // Unchanged positions are not rewritten: an idle tailer touches no disk.
  if (saved_ && *saved_ == state) return;
  t_.saveState(state);
  saved_ = state;
}

void Tailer::Run::reopen() {
  adopt(-1);
  auto fd = wait();
  if (!fd) {
    log::Warn("failed to reopen rotated file", {{"error", fd.error()}});
    return;
  }
  adopt(*fd);
  lastSize_ = 0;
  inode_ = fileInode(fd_.Get());
}

// Reports whether the file was reopened.
bool Tailer::Run::rotationCheck() {
  uint64_t inode = pathInode(t_.path_);
  if (inode != 0 && inode != inode_) {
    log::Info("inode change detected, reopening", {{"path", t_.path_}});
    // The old file is still open: hand out what was appended to it before
    // the switch, so a rename rotation loses no complete line.
    if (!readStep()) return false;
    reopen();
    return true;
  }
  int64_t size = fileSize();
  if (size < 0 || shrunk(size)) {
    log::Info("truncation detected, reopening", {{"path", t_.path_}});
    reopen();
    return true;
  }
  if (startChanged(size)) {
    rewindTruncated();
    return true;
  }
  return false;
}

void Tailer::Run::resumeOrStart() {
  std::optional<tailerState> state = t_.loadState();
  int64_t size = fileSize();
  // Offset 0 is used only when the file held lines at the save (its
  // fingerprint covers some bytes): nothing of it was done yet, which a held
  // queue entry on its first line leaves. A file that was empty then is
  // treated as new.
  bool usable = state && (state->Offset > 0 || (state->Fp && state->Fp->Length > 0));
  if (usable && state->Inode == inode_ && size >= 0 && size >= state->Offset) {
    if (state->Fp && !SameStart(fd_.Get(), *state->Fp)) {
      // Truncated and written again since the position was saved.
      log::Info("log file content replaced since the saved offset, reading from its start", {{"path", t_.path_}});
      return;
    }
    (void)::lseek(fd_.Get(), state->Offset, SEEK_SET);
    log::Info("resumed from saved offset", {{"path", t_.path_}, {"offset", state->Offset}});
    saved_ = state;
    return;
  }
  if (t_.startFromEnd_) (void)::lseek(fd_.Get(), 0, SEEK_END);
}

Status Tailer::Run::Notify() {
  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify.Valid()) {
    log::Warn("file-change notification unavailable, falling back to polling",
              {{"error", ErrnoError(errno)}});
    return Poll();
  }
  constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO;
  if (::inotify_add_watch(notify.Get(), watchDirOf(t_.path_).c_str(), kMask) < 0 &&
      ::inotify_add_watch(notify.Get(), t_.path_.c_str(), kMask) < 0) {
    log::Warn("cannot watch file or dir, falling back to polling",
              {{"error", ErrnoError(errno)}, {"path", t_.path_}});
    return Poll();
  }

  auto fd = wait();
  if (!fd) return ctxErr();
  adopt(*fd);
  inode_ = fileInode(fd_.Get());
  resumeOrStart();
  updateLastSize();
  if (!readStep()) {
    savePosition();
    return ctxErr();
  }

  alignas(struct inotify_event) char events[4096];
  SteadyTime nextTick = std::chrono::steady_clock::now() + t_.options_.tick;
  for (;;) {
    pollfd fds[2] = {{ctx_.EventFd(), POLLIN, 0}, {notify.Get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, TimeoutMillis(nextTick));
    if (rc < 0 && errno != EINTR) {
      log::Warn("watcher error", {{"error", ErrnoError(errno)}});
    }
    if (ctx_.Done()) {
      savePosition();
      return ctxErr();
    }
    if (rc > 0 && fds[1].revents != 0) {
      bool relevant = false;
      bool closed = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      for (;;) {
        ssize_t n = ::read(notify.Get(), events, sizeof(events));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          closed = true;
          break;
        }
        for (char* p = events; p < events + n;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(p);
          if (ev->mask & kMask) relevant = true;
          p += sizeof(struct inotify_event) + ev->len;
        }
      }
      if (closed) {
        savePosition();
        return {};
      }
      if (relevant) {
        (void)rotationCheck();
        if (!readStep()) continue;  // the context ended; handled above
        updateLastSize();
      }
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick = std::chrono::steady_clock::now() + t_.options_.tick;
      savePosition();
      if (rotationCheck()) {
        if (!readStep()) continue;
        updateLastSize();
      } else {
        struct stat st;
        if (::stat(t_.path_.c_str(), &st) == 0 && st.st_size > lastSize_) {
          if (!readStep()) continue;
          lastSize_ = st.st_size;
        }
      }
    }
  }
}

Status Tailer::Run::Poll() {
  auto fd = wait();
  if (!fd) return ctxErr();
  adopt(*fd);
  if (t_.startFromEnd_) (void)::lseek(fd_.Get(), 0, SEEK_END);
  updateLastSize();
  inode_ = fileInode(fd_.Get());
  for (;;) {
    if (!ctx_.WaitFor(t_.options_.tick)) return ctxErr();
    struct stat st;
    if (::stat(t_.path_.c_str(), &st) != 0) continue;
    uint64_t inode = static_cast<uint64_t>(st.st_ino);
    if (inode != 0 && inode != inode_) {
      // Finish the old file first (see rotationCheck).
      if (!readStep()) return ctxErr();
      adopt(-1);
      auto next = wait();
      if (!next) return ctxErr();
      adopt(*next);
      inode_ = fileInode(fd_.Get());
      lastSize_ = 0;
    } else if (shrunk(st.st_size)) {
      adopt(OpenReadOnly(t_.path_));
      if (!fd_.Valid()) continue;
      inode_ = fileInode(fd_.Get());
      lastSize_ = 0;
    }
    if (!readStep()) return ctxErr();
    updateLastSize();
  }
}

Status Tailer::Tail(const Context& ctx, Channel<TailLine>& lines) {
  Run run(*this, ctx, lines);
  Status st = options_.force_polling ? run.Poll() : run.Notify();
  last_ = run.fileState();
  lastGeneration_ = run.generation();
  return st;
}

Status Tailer::pollTail(const Context& ctx, Channel<TailLine>& lines) {
  Run run(*this, ctx, lines);
  return run.Poll();
}

}  // namespace talvo::logs
