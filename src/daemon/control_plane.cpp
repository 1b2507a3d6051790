// The conversation with the control plane: heartbeats, polls for actions and
// configuration updates, running actions at most five at a time, and
// reporting their results (queued for retry when the report fails).
#include <thread>

#include "core/log.h"
#include "daemon/daemon.h"
#include "daemon/ticker.h"

namespace talvo::daemon {

void Daemon::sendHeartbeat(const Context& ctx, bool initial) {
  // The capabilities are the action types configured now (reloads change them).
  auto sent = client_->Heartbeat(ctx, cfg_.version, executor_->Types());
  if (!sent) {
    log::Warn(initial ? "initial heartbeat failed" : "heartbeat failed", {{"error", sent.error()}});
    metrics_->HeartbeatErrors.Increment();
    setHeartbeatOK(false);
    return;
  }
  metrics_->HeartbeatsSent.Increment();
  setHeartbeatOK(true);
}

void Daemon::heartbeatLoop(const Context& ctx) {
  Ticker ticker(getHeartbeatInterval());
  sendHeartbeat(ctx, true);
  for (;;) {
    if (!ctx.WaitUntil(ticker.Next())) return;
    sendHeartbeat(ctx, false);
    Duration interval = getHeartbeatInterval();
    if (interval != ticker.Period()) {
      ticker.Reset(interval);
    } else {
      ticker.Advance();
    }
  }
}

void Daemon::pollLoop(const Context& ctx) {
  Ticker ticker(getPollInterval());
  for (;;) {
    if (!ctx.WaitUntil(ticker.Next())) return;
    ticker.Advance();
    auto response = client_->Poll(ctx);
    if (!response) {
      log::Warn("poll failed", {{"error", response.error()}});
      continue;
    }
    if (response->config_update) applyRemoteConfigUpdate(response->config_update);
    if (!response->actions.empty()) {
      metrics_->ActionsPolled.Increment(static_cast<double>(response->actions.size()));
      log::Info("received actions", {{"count", response->actions.size()}});
      for (const apiclient::SignedConfigAction& polled : response->actions) {
        actionsign::Action action = apiclient::ToActionsignAction(polled);
        if (!action_sem_.Acquire(ctx)) return;
        if (!runActionTask(ctx, action)) return;
      }
      continue;
    }
    Duration interval = getPollInterval();
    if (interval != ticker.Period()) ticker.Reset(interval);
  }
}

bool Daemon::startActionTask(const Context& ctx, const actionsign::Action& action) {
  // The count goes up before the thread starts (so that a task that ends at
  // once never takes it below zero) and back down when the thread could not
  // be made: only threads that exist are waited for.
  {
    std::lock_guard lock(action_tasks_mu_);
    ++action_tasks_running_;
  }
  auto task = [this, ctx, action] {
    try {
      executeAction(ctx, action);
    } catch (...) {
      log::Error("action task failed unexpectedly", {{"action_id", action.ID},
                                                     {"panic", CurrentExceptionText()},
                                                     {"stack", FailureStackText()}});
      metrics_->CollectorErrors.Add({{"collector", "action_panic"}}).Increment();
    }
    action_sem_.Release();
    // Notified under the lock: once the count reads 0, ~Daemon may destroy the
    // condition variable, so this thread must not touch it after unlocking.
    std::lock_guard lock(action_tasks_mu_);
    --action_tasks_running_;
    action_tasks_cv_.notify_all();
  };
  auto started = StartThread(options_.start_thread, std::move(task));
  if (started) {
    started->detach();
    return true;
  }
  {
    std::lock_guard lock(action_tasks_mu_);
    --action_tasks_running_;
    action_tasks_cv_.notify_all();
  }
  log::Error("failed to start action task", {{"action_id", action.ID}, {"error", started.error()}});
  metrics_->CollectorErrors.Add({{"collector", "action_task_start"}}).Increment();
  return false;
}

bool Daemon::runActionTask(const Context& ctx, const actionsign::Action& action) {
  for (;;) {
    if (startActionTask(ctx, action)) return true;
    if (!ctx.WaitFor(options_.thread_start_retry)) {
      action_sem_.Release();
      return false;
    }
  }
}

std::optional<JournalEntry> Daemon::claimAction(const actionsign::Action& action, bool& claimed) {
  claimed = false;
  // Only verified actions are recorded: anything else fails in Execute and
  // must not take room in the journal.
  if (!executor_->Verifier().Verify(action)) return std::nullopt;
  auto earlier = action_journal_->Begin(action.ID, action.ExpiresAt,
                                        ExpiryInstant(action.ExpiresAt), NowUTC().instant);
  claimed = !earlier;
  return earlier;
}

void Daemon::answerRepeatedAction(const Context& ctx, const actionsign::Action& action,
                                  const JournalEntry& earlier) {
  if (!earlier.Finished()) {
    log::Info("action already started, not run again", {{"action_id", action.ID}});
    return;
  }
  log::Info("action already executed, reporting earlier result", {{"action_id", action.ID}});
  reportResult(ctx, action.ID, earlier.status, earlier.result);
}

void Daemon::reportResult(const Context& ctx, const std::string& action_id,
                          const std::string& status, const nlohmann::json& map) {
  if (auto reported = client_->Result(ctx, action_id, status, map); !reported) {
    log::Warn("result report failed, queuing for retry", {{"action_id", action_id}, {"error", reported.error()}});
    pending_results_->Enqueue(action_id, status, map);
  }
}

void Daemon::executeAction(const Context& ctx, const actionsign::Action& action) {
  if (auto acked = client_->Ack(ctx, action.ID); !acked) {
    log::Warn("ack failed", {{"action_id", action.ID}, {"error", acked.error()}});
  }
  bool claimed = false;
  if (auto earlier = claimAction(action, claimed)) {
    answerRepeatedAction(ctx, action, *earlier);
    return;
  }
  executor::ExecResult result = executor_->Execute(ctx, action);

  nlohmann::json map = nlohmann::json::object();
  map["exit_code"] = result.ExitCode;
  map["stdout"] = result.Stdout;
  map["stderr"] = result.Stderr;
  map["duration"] = FormatDuration(result.Duration);
  if (result.Details) map["details"] = *result.Details;
  if (claimed) action_journal_->Finish(action.ID, result.Status, map);

  reportResult(ctx, action.ID, result.Status, map);
  metrics_->ActionsExecuted.Add({{"type", action.Type}, {"status", result.Status}}).Increment();
}

void Daemon::retryPendingResults(const Context& ctx) {
  pending_results_->Retry([&](const PendingResult& entry) {
    return client_->Result(ctx, entry.action_id, entry.status, entry.result);
  });
}

}  // namespace talvo::daemon
