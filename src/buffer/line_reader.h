// Reads newline-separated lines from a file descriptor with a bounded
// buffer, so that memory stays at about one maximum line however large the
// file is. Lines are returned without their "\n" and without one "\r" before
// it; a last line without "\n" is returned at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::buffer {

class LineReader {
 public:
  enum class Kind {
    kLine,     // `line` holds the next line
    kTooLong,  // the next line is longer than the maximum; reading stops
    kEof,      // no more lines
    kError,    // a read failed (errno in Errno()); reading stops
  };

  // Reads `fd` (not owned) from its current position, which is taken as
  // offset `start_offset` for LineStart(). Lines longer than `max_line`
  // bytes are reported as kTooLong.
  LineReader(int fd, size_t max_line, int64_t start_offset = 0);

  // The next line; `line` stays valid until the following call.
  Kind Next(std::string_view& line);

  // File offset of the first byte of the line last returned (or of the line
  // that was too long).
  int64_t LineStart() const { return line_start_; }
  // File offset just past the line last returned, its "\n" included.
  int64_t LineEnd() const { return line_end_; }
  int Errno() const { return errno_; }

 private:
  bool Fill();  // reads more bytes after compacting; false at EOF or error

  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;              // first unread byte in buf_
  size_t end_ = 0;              // end of valid bytes in buf_
  int64_t buf_offset_;          // file offset of buf_[0]
  int64_t line_start_ = 0;
  int64_t line_end_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

}  // namespace talvo::buffer
