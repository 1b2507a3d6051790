/*
 * Serves one helper connection from the check of the caller to the answer. ServeConnection passes
 * the request through a chain of steps (peer, frame, decoding, signature, journal, execution), and
 * the first failure ends it. The order carries meaning: an id is claimed only after its signature
 * has passed, and the action runs only after the claim is on disk. Helper::New builds the verifier
 * that is shared, as copies, by the helper's own check and the executor.
 */
#include "actionhelper/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/time.h"
#include "executor/helper_protocol.h"

namespace talvo::actionhelper {

namespace {

executor::ExecResult refusal(const char* error, const std::string& reason) {
  executor::ExecResult r;
  r.Status = "failed";
  r.Details = nlohmann::json{{"error", error}, {"reason", reason}};
  return r;
}

// Sending gets its own time-out, counted from here and not from the start of the request, so a
// slow run does not use it up. A failed send is only logged, as there is nobody left to tell, and
// the action is not undone.
void answer(const Context& ctx, int fd, const executor::ExecResult& r) {
  if (auto sent = executor::WriteFrame(ctx.WithTimeout(kRequestWait), fd, executor::EncodeHelperAnswer(r));
      !sent) {
    log::Warn("helper answer not delivered", {{"error", sent.error()}});
  }
}

}  // namespace

Result<uid_t> PeerUID(int fd, pid_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, recorded when the connection was made, so the peer
  // cannot state a user of its choice.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(std::string("SO_PEERCRED: ") + std::strerror(errno));
  }
  // Written only on success; ServeConnection therefore starts from 0 and logs that pid when the
  // lookup fails.
  if (pid) *pid = cred.pid;
  return cred.uid;
}

Result<std::unique_ptr<Helper>> Helper::New(const HelperConfig& cfg, uid_t agent_uid) {
  auto verifier = actionsign::NewVerifierWithKey(cfg.signing_key, cfg.msp_id);
  if (!verifier) return Fail("helper config: " + verifier.error().Message());
  // Plain new, because std::make_unique cannot reach the private constructor. Helpers see each
  // other's claims only when they use the same state_dir.
  return std::unique_ptr<Helper>(new Helper(std::move(*verifier), cfg.templates,
                                            cfg.state_dir + "/replay.json", agent_uid));
}

// Copies the verifier into verifier_ and then moves the parameter into executor_. Members are
// initialised in their declared order, so verifier_ must stay declared before executor_, or it
// would be copied from a moved-from object.
Helper::Helper(actionsign::Verifier verifier, executor::Templates templates,
               std::string journal_path, uid_t agent_uid)
    : verifier_(verifier),
      executor_(std::move(verifier), std::move(templates)),
      journal_(std::move(journal_path)),
      agent_uid_(agent_uid) {}

void Helper::ServeConnection(const Context& ctx, int fd) const {
  pid_t pid = 0;
  auto uid = PeerUID(fd, &pid);
  // An unknown user is treated like a wrong one. Nothing has been read from the socket yet, and
  // the caller gets no answer.
  if (!uid || *uid != agent_uid_) {
    log::Warn("peer_refused: caller is not the agent's user",
              {{"peer_uid", uid ? std::to_string(*uid) : uid.error().Message()},
               {"peer_pid", static_cast<int64_t>(pid)}});
    return;
  }
  auto frame = executor::ReadFrame(ctx.WithTimeout(kRequestWait), fd, executor::kMaxRequestFrame);
  if (!frame) {
    log::Warn("malformed request", {{"peer_pid", static_cast<int64_t>(pid)}, {"error", frame.error()}});
    answer(ctx, fd, refusal("malformed_request", frame.error().Message()));
    return;
  }
  auto action = executor::DecodeHelperRequest(*frame);
  if (!action) {
    log::Warn("malformed request", {{"peer_pid", static_cast<int64_t>(pid)}, {"error", action.error()}});
    answer(ctx, fd, refusal("malformed_request", action.error().Message()));
    return;
  }
  log::Info("action request", {{"peer_pid", static_cast<int64_t>(pid)},
                               {"action_id", action->ID}, {"type", action->Type}});
  // Comes before the journal so that requests with a bad signature cannot fill it or use up the id
  // of a genuine action.
  if (auto verified = verifier_.Verify(*action); !verified) {
    log::Warn("action refused", {{"action_id", action->ID}, {"error", verified.error().Message()}});
    answer(ctx, fd, refusal("signature_verification_failed", verified.error().Message()));
    return;
  }
  // Claimed before the run: after a crash in between, the action counts as presented and is not
  // run again.
  if (auto claimed = journal_.Claim(action->ID, action->ExpiresAt, NowUTC().instant); !claimed) {
    log::Warn("action refused", {{"action_id", action->ID}, {"error", claimed.error()}});
    // Only a repeated id gives "replayed_action"; a lock, read or write failure and a full journal
    // give "replay_journal_failed".
    answer(ctx, fd, refusal(claimed.error().Is(kErrReplayed) ? "replayed_action" : "replay_journal_failed",
                            claimed.error().Message()));
    return;
  }
  answer(ctx, fd, executor_.Execute(ctx, *action));
}

}  // namespace talvo::actionhelper
