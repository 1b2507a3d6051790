/*
 * Splits a descriptor's bytes into lines through one reused buffer. Next looks for a line feed
 * from the first unscanned byte and calls Fill when there is none; Fill moves the unread bytes to
 * the front and reads more behind them. End of file and read errors are remembered, so later calls
 * don't read again.
 */
#include "buffer/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvo::buffer {
namespace {
constexpr size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, size_t max_line, int64_t start_offset)
    : fd_(fd), max_line_(max_line), buf_offset_(start_offset) {
  buf_.resize(std::min(kChunk, max_line + 1));
}

bool LineReader::Fill() {
  if (eof_ || errno_ != 0) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    buf_offset_ += static_cast<int64_t>(pos_);
    pos_ = 0;
  }
  // Next gives up before more than max_line_ bytes wait here, so growing always makes room and
  // read() is never asked for 0 bytes, which would look like the end of the file.
  if (end_ == buf_.size()) {
    // A line longer than the buffer: grow it, up to one maximum line plus its
    // line feed.
    buf_.resize(std::min(buf_.size() * 2, max_line_ + 1 + kChunk));
  }
  while (true) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) {
      errno_ = errno;
      return false;
    }
  }
}

LineReader::Kind LineReader::Next(std::string_view& line) {
  size_t scanned = pos_;  // bytes before this index hold no "\n"
  while (true) {
    const char* begin = buf_.data() + scanned;
    const void* nl = std::memchr(begin, '\n', end_ - scanned);
    line_start_ = buf_offset_ + static_cast<int64_t>(pos_);
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      size_t len = at - pos_;
      // pos_ stays put, so a repeated call reports the same line again. A "\r" counts towards the
      // length.
      if (len > max_line_) return Kind::kTooLong;
      line = std::string_view(buf_.data() + pos_, len);
      pos_ = at + 1;
      line_end_ = buf_offset_ + static_cast<int64_t>(pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return Kind::kLine;
    }
    if (end_ - pos_ > max_line_) return Kind::kTooLong;
    size_t pending = end_ - pos_;
    if (!Fill()) {
      // Checked before the pending bytes, so that a line cut short by an error doesn't pass for an
      // unterminated last line.
      if (errno_ != 0) return Kind::kError;
      if (pending == 0) return Kind::kEof;
      line = std::string_view(buf_.data() + pos_, pending);
      pos_ = end_;
      line_end_ = buf_offset_ + static_cast<int64_t>(pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return Kind::kLine;
    }
    scanned = pos_ + pending;  // Fill moved the pending bytes to the front
  }
}

}  // namespace talvo::buffer
