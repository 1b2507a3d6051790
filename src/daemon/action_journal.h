// The record of the actions this agent has started, so that an action
// delivered again (by a later poll, twice in one poll, or after a restart) is
// never run a second time.
//
// An entry is made when a verified action is about to run and is kept until
// the action's own expiry; after that the verifier refuses the action anyway.
// When the action ends, its status and result map are added to the entry, so
// that a repeat can be answered with the earlier result.
//
// The journal is kept in the file "executed_actions.json" in the buffer
// directory: a JSON array of {"action_id","expires_at","status","result"}
// objects (status "" while the action runs), encrypted as one line record like
// the pending results file when the buffer key exists. It is replaced through
// a temporary file on every change, before the command runs, so that a crash
// during a run cannot lead to a second run after the restart.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "buffer/line_crypto.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::daemon {

struct JournalEntry {
  SysNanos expires{};
  std::string expires_at;  // "expires_at": RFC 3339 text, as in the action
  std::string status;      // "status": "" while the action runs
  nlohmann::json result;   // "result": the result map, or null

  bool Finished() const { return !status.empty(); }
};

// The instant an action's expiry text names. An expiry too far in the future
// for an instant (after about 2261) gives the largest instant: such an entry
// is kept for the rest of the process's life and across restarts.
SysNanos ExpiryInstant(std::string_view expires_at);

class ActionJournal {
 public:
  ActionJournal(std::string path, buffer::LineKey key);

  // Reads the file; entries already expired at `now` are left out. A missing
  // file is silent; any other failure is logged at warn and leaves the
  // journal empty.
  void Load(SysNanos now);

  // Records `action_id` as started unless it is already recorded. Returns
  // nullopt when the caller may run the action (the entry is saved first);
  // otherwise the earlier entry, and nothing changes.
  std::optional<JournalEntry> Begin(const std::string& action_id, const std::string& expires_at,
                                    SysNanos expires, SysNanos now);

  // Adds the outcome to the entry of `action_id` and saves.
  void Finish(const std::string& action_id, std::string status, nlohmann::json result);

  size_t Size() const;

  static std::string Encode(const std::map<std::string, JournalEntry>& entries);
  static Result<std::map<std::string, JournalEntry>> Decode(std::string_view text);

 private:
  // REQUIRES: mu_ is held.
  void pruneLocked(SysNanos now);
  void saveLocked();

  const std::string path_;
  const buffer::LineKey key_;
  mutable std::mutex mu_;
  std::map<std::string, JournalEntry> entries_;  // by action ID
};

}  // namespace talvo::daemon
