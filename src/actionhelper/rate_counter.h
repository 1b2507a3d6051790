// Exact hourly message counts per sender, shared by the mail systems' hooks
// (the Postfix policy service, Exim's ACL) and the rate_limit_sender action.
//
// Limits file: one "<key> <limit>" line per limited sender (a login, an
// address or a local user name), written by the action scripts; other lines
// are ignored. Counts: one file per limited key in the counts directory
// (named by the key's hex digits), holding the Unix times of the messages
// accepted in the last hour, one per line.
//
// Admit takes the candidate keys of one message in order of trust (the SMTP
// AUTH login, then the envelope sender, then the local user) and counts the
// message against the first key that has a limit (keys compare without
// regard to ASCII letter case). Under an exclusive lock on
// that key's file it drops times older than an hour and admits the message
// only when fewer than the limit remain, recording it. So at most `limit`
// messages are admitted in any hour-long window, exactly, whatever the number
// of concurrent callers. A message admitted but then not delivered still
// counts (the limit errs on the strict side). A key without a limit is
// admitted without counting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace talvo::actionhelper {

inline constexpr int64_t kRateWindowSeconds = 3600;

struct RateDecision {
  bool admitted = true;
  std::string key;      // the key counted against; empty when none had a limit
  int64_t limit = 0;
  int64_t count = 0;    // messages in the window, this one included when admitted
};

class RateCounter {
 public:
  RateCounter(std::string limits_path, std::string counts_dir)
      : limits_path_(std::move(limits_path)), counts_dir_(std::move(counts_dir)) {}

  // `now` is a Unix time in seconds. An error (unreadable counts) is returned
  // as such; callers fail open (the message passes) so that mail flows when
  // the counter cannot work.
  Result<RateDecision> Admit(const std::vector<std::string>& keys, int64_t now) const;

 private:
  const std::string limits_path_;
  const std::string counts_dir_;
};

}  // namespace talvo::actionhelper
