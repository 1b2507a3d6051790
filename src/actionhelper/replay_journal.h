// The helper's own record of the actions it has accepted, so that an action
// is run at most once however often it is presented (a replay by a
// compromised agent, a repeat after a crash).
//
// The file is a JSON object {"<action id>": "<expires_at>", ...} replaced
// through a temporary file. Entries stay until their action's expiry has
// passed, after which the verifier refuses the action anyway. Helper instances
// run one per connection, so Claim holds an exclusive lock on "<path>.lock"
// for its read-check-write.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace talvo::actionhelper {

// Beyond this many unexpired entries new actions are refused (a bound on the
// file, which would otherwise grow with every action signed far ahead).
inline constexpr size_t kMaxJournalEntries = 100000;

inline const Error kErrReplayed = Error::Sentinel("action was already presented to the helper");

class ReplayJournal {
 public:
  explicit ReplayJournal(std::string path) : path_(std::move(path)) {}

  // Records `action_id` (expiring at `expires_at`, RFC 3339) unless it is
  // recorded already (kErrReplayed). The entry is on disk before this returns.
  // A journal file that cannot be read or parsed is an error: the helper then
  // runs nothing rather than forget what it ran.
  Status Claim(const std::string& action_id, const std::string& expires_at, SysNanos now) const;

 private:
  const std::string path_;
};

}  // namespace talvo::actionhelper
