// An output sink that keeps at most `limit` bytes and silently drops the rest,
// so that a command's output never stalls or fails because of the cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::executor {

class limitedWriter {
 public:
  explicit limitedWriter(size_t limit) : limit_(limit) {}

  // Appends as much of `data` as there is room for; reports all of it written.
  size_t Write(std::string_view data) {
    if (buf_.size() < limit_) {
      size_t room = limit_ - buf_.size();
      buf_.append(data.substr(0, room));
    }
    return data.size();
  }

  const std::string& buf() const { return buf_; }
  std::string& buf() { return buf_; }
  size_t limit() const { return limit_; }

 private:
  std::string buf_;
  size_t limit_;
};

}  // namespace talvo::executor
