// Executor of the Plesk command-line utility for three mail actions: disable a
// mailbox, limit a mailbox's outgoing mail per hour, turn off a domain's mail.
//
// Each operation validates its input before anything runs, then runs "plesk"
// (found through PATH) with a fixed argument list in which the validated value
// is one separate argument; no shell is involved, so a value can't be
// reinterpreted. Values that begin with "-" are refused as well, so none can be
// taken for an option of the utility.
//
// Thread-safe: no mutable state; several operations may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace talvo::plesk {

// True when `address` is letters, digits and "._%+-", one "@", then letters,
// digits and ".-" (both parts non-empty), and does not begin with "-".
bool ValidEmail(std::string_view address);
// True when `name` is non-empty letters, digits and ".-", not beginning with "-".
bool ValidDomain(std::string_view name);

class CLIExecutor {
 public:
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

  explicit CLIExecutor(Duration timeout = kDefaultTimeout) : timeout_(timeout) {}

  // plesk bin mail -u <address> -mailbox false
  // Error "plesk cli: invalid email format" before running anything.
  Status DisableMailbox(const Context& ctx, std::string_view address) const;

  // plesk bin mail -u <address> -outgoing-mails-per-hour <perHour>
  // Errors "plesk cli: invalid email format", then "plesk cli: perHour must be
  // non-negative", before running anything.
  Status SetRateLimit(const Context& ctx, std::string_view address, int64_t perHour) const;

  // plesk bin mail --off -domain <name>
  // Error "plesk cli: invalid domain format" before running anything.
  Status DisableDomainMail(const Context& ctx, std::string_view name) const;

  // Runs `program` with `args` (output of both streams collected together),
  // killed when `timeout` passes or `ctx` ends. Any failure reads
  // "plesk cli: <args[1]>: <failure> (output: <output>)" with the failure as
  // its cause; on success the output is discarded.
  Status run(const Context& ctx, std::string_view program, const std::vector<std::string>& args) const;

  Duration timeout() const { return timeout_; }

 private:
  Duration timeout_;
};

}  // namespace talvo::plesk
