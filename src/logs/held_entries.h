// The entries a parser held when a run ended, kept for the next run.
//
// A graceful stop acknowledges the position past every line read, so the next
// run does not read them again; the queue entries those lines built (sender,
// size, HELO name, ...) would be gone with the process. They are written
// beside the tailer's state file, together with the state they belong to:
//
//   "<state file without .state>.held", mode 0600 (sender addresses):
//   {"inode":N,"offset":M,"held":<the parser's saveHeld value>}
//
// The next run restores them only when the saved state is that same inode and
// offset, i.e. when it resumes exactly where the entries were taken. After a
// crash the state lies at or before the first line of every entry still held
// (see HeldLines), so the entries are rebuilt by reading those lines again
// and a file left from an earlier stop no longer matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "logs/log_collector.h"
#include "logs/tail_state.h"

namespace talvo::logs {

// The held-entries file beside `statePath`; "" when there is no state file.
std::string HeldEntriesPath(const std::string& statePath);

// Writes the parser's held entries for `state`, or removes the file when the
// parser holds none. True when the file now says what the parser holds.
bool SaveHeldEntries(const std::string& path, const tailerState& state, const LineParser& parser);

// Restores the entries of the file into `parser` when it was written for
// `state` (same inode and offset). Returns how many were restored; a missing,
// unreadable or foreign file restores nothing.
size_t LoadHeldEntries(const std::string& path, const std::optional<tailerState>& state, LineParser& parser);

// Reads the fields of one saved entry. A missing field reads as "" or 0; a
// field of another type, or an entry that is not an object, makes ok() false.
class HeldEntryReader {
 public:
  explicit HeldEntryReader(const nlohmann::json& entry);
  std::string Text(std::string_view key);
  int64_t Int(std::string_view key);
  bool ok() const { return ok_; }

 private:
  const nlohmann::json& entry_;
  bool ok_;
};

}  // namespace talvo::logs
