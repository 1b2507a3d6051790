// One connection to the action helper: check who is calling, read one signed
// action, check it again from the start and run it with the helper's own
// templates, answer with the result (helper_protocol.h).
//
// In order; the first failure decides the answer, always a "failed" result
// with Details {"error": ..., "reason": ...}:
//   1. the peer's user (SO_PEERCRED) must be the agent's  -> no answer at all,
//      the connection is closed ("peer_refused" in the log);
//   2. one request frame within kRequestWait              -> "malformed_request";
//   3. the signature, MSP, expiry (same Verifier)          -> "signature_verification_failed";
//   4. the helper's replay journal                         -> "replayed_action";
//   5. the executor's own checks and run (executor.h): unknown type, parameter
//      checks, rendering, "sh -c" under the template's time-out with 1 MiB of
//      output per stream.
// Every request is logged with the peer's pid and the action's id and type.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>

#include "actionhelper/helper_config.h"
#include "actionhelper/replay_journal.h"
#include "actionsign/verifier.h"
#include "core/context.h"
#include "core/error.h"
#include "executor/executor.h"

namespace talvo::actionhelper {

inline constexpr Duration kRequestWait = std::chrono::seconds(10);

class Helper {
 public:
  // Builds the verifier and executor from `cfg`; `agent_uid` is the only user
  // served.
  static Result<std::unique_ptr<Helper>> New(const HelperConfig& cfg, uid_t agent_uid);

  // Serves the connected socket `fd` (not closed here).
  void ServeConnection(const Context& ctx, int fd) const;

 private:
  Helper(actionsign::Verifier verifier, executor::Templates templates, std::string journal_path,
         uid_t agent_uid);

  const actionsign::Verifier verifier_;
  executor::Executor executor_;
  ReplayJournal journal_;
  const uid_t agent_uid_;
};

// The user id of the process at the other end of the Unix socket `fd`.
Result<uid_t> PeerUID(int fd, pid_t* pid = nullptr);

}  // namespace talvo::actionhelper
