/*
 * Decides whether one more message fits a sender's limit within a sliding time window, and records
 * it if it does. The limits are read afresh on each call, the first given key that has a limit is
 * chosen, and the times of its admitted messages are kept one per line in a file of its own. An
 * exclusive lock on that file is held from before the read until after the rewrite, so two
 * processes can't both take the last free place.
 */
#include "actionhelper/rate_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "core/file.h"

namespace talvo::actionhelper {

namespace {

// Addresses and logins compare without regard to ASCII letter case.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes lines of the form "name 20". A line without a space, with an empty name, or whose number
// is negative, too large or followed by other text is skipped. A repeated name keeps its last
// limit, and a limit of 0 admits nothing.
std::map<std::string, int64_t, std::less<>> readLimits(const std::string& text) {
  std::map<std::string, int64_t, std::less<>> limits;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    std::string_view number = line.substr(space + 1);
    int64_t limit = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), limit);
    if (ec != std::errc() || p != number.data() + number.size() || limit < 0) continue;
    limits[lowerASCII(line.substr(0, space))] = limit;
  }
  return limits;
}

// A key may hold '/', which a file name can't; two hex digits per byte avoid that and keep names
// distinct, so "a/b" becomes 612f62. The unsigned type keeps the index within 0 to 15 for bytes
// above 127.
std::string hexName(std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> readFd(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("read counts: ") + std::strerror(errno));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<RateDecision> RateCounter::Admit(const std::vector<std::string>& keys, int64_t now) const {
  RateDecision d;
  auto text = ReadFile(limits_path_);
  if (!text) {
    if (::access(limits_path_.c_str(), F_OK) != 0) return d;  // no limits at all
    return Wrapped("read limits", text.error());
  }
  auto limits = readLimits(*text);
  for (const std::string& key : keys) {
    // An empty key, such as the login of an unauthenticated sender, is passed over so that the
    // next key can decide.
    if (key.empty() || key.size() > 512) continue;
    auto it = limits.find(lowerASCII(key));
    if (it == limits.end()) continue;
    d.key = it->first;
    d.limit = it->second;
    break;
  }
  if (d.key.empty()) return d;

  const std::string path = counts_dir_ + "/" + hexName(d.key);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return Fail("lock " + path + ": " + std::strerror(e));
  }
  auto counts = readFd(fd);
  if (!counts) {
    ::close(fd);
    return Fail(counts.error());
  }
  std::string kept;
  int64_t count = 0;
  size_t pos = 0;
  while (pos < counts->size()) {
    size_t end = counts->find('\n', pos);
    if (end == std::string::npos) end = counts->size();
    std::string_view line(counts->data() + pos, end - pos);
    pos = end + 1;
    int64_t t = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), t);
    // A time exactly kRateWindowSeconds old is already out, and lines that don't start with a
    // number are dropped too.
    if (ec != std::errc() || t <= now - kRateWindowSeconds) continue;
    kept.append(line);
    kept += '\n';
    ++count;
  }
  // With a limit of 3 and two kept times the message is admitted as the third. The next one is
  // refused and not recorded, so refused attempts don't prolong the wait.
  d.admitted = count < d.limit;
  if (d.admitted) {
    kept += std::to_string(now) + "\n";
    ++count;
  }
  d.count = count;
  Status written = {};
  // Done after a refusal too, which clears out expired times. Reading left the offset at the old
  // end, so without the seek the new text would follow a gap of zero bytes.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    written = Fail("rewrite " + path + ": " + std::strerror(errno));
  } else {
    written = WriteAll(fd, kept, path);
  }
  ::close(fd);
  if (!written) return Fail(written.error());
  return d;
}

}  // namespace talvo::actionhelper
