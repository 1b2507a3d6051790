/*
 * Compares the device and inode in JOURNAL_STREAM with what fstat reports for a descriptor, and
 * maps log levels to syslog prefixes for lines written there.
 */
#include "core/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace talvo::log {

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr || fd < 0) return false;
  std::string_view text(env);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uintmax_t dev = 0, ino = 0;
  auto parse = [](std::string_view part, uintmax_t& out) {
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // trailing text: "8:12x" is malformed, not inode 12.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size() && !part.empty();
  };
  if (!parse(text.substr(0, colon), dev) || !parse(text.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

std::string_view JournalPriorityPrefix(Level level) {
  switch (level) {
    case Level::kDebug: return "<7>";
    case Level::kInfo: return "<6>";
    case Level::kWarn: return "<4>";
    case Level::kError: return "<3>";
  }
  return "<6>";
}

}  // namespace talvo::log
