// The conversation with the control plane: heartbeats, polls for actions and
// configuration updates, running actions at most five at a time, and
// reporting their results (queued for retry when the report fails).
#include <thread>

#include "core/log.h"
#include "daemon/daemon.h"
#include "daemon/ticker.h"

namespace talvo::daemon {

void Daemon::sendHeartbeat(const Context& ctx, bool initial) {
  auto sent = client_->Heartbeat(ctx, cfg_.version, cfg_.capabilities);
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
        startActionTask(ctx, std::move(action));
      }
      continue;
    }
    Duration interval = getPollInterval();
    if (interval != ticker.Period()) ticker.Reset(interval);
  }
}

void Daemon::startActionTask(const Context& ctx, actionsign::Action action) {
  {
    std::lock_guard lock(action_tasks_mu_);
    ++action_tasks_running_;
  }
  std::thread([this, ctx, action = std::move(action)] {
    try {
      executeAction(ctx, action);
    } catch (...) {
      log::Error("action task failed unexpectedly", {{"action_id", action.ID},
                                                     {"panic", CurrentExceptionText()},
                                                     {"stack", CurrentStackText()}});
      metrics_->CollectorErrors.Add({{"collector", "action_panic"}}).Increment();
    }
    action_sem_.Release();
    {
      std::lock_guard lock(action_tasks_mu_);
      --action_tasks_running_;
    }
    action_tasks_cv_.notify_all();
  }).detach();
}

void Daemon::executeAction(const Context& ctx, const actionsign::Action& action) {
  if (auto acked = client_->Ack(ctx, action.ID); !acked) {
    log::Warn("ack failed", {{"action_id", action.ID}, {"error", acked.error()}});
  }
  executor::ExecResult result = executor_->Execute(ctx, action);

  nlohmann::json map = nlohmann::json::object();
  map["exit_code"] = result.ExitCode;
  map["stdout"] = result.Stdout;
  map["stderr"] = result.Stderr;
  map["duration"] = FormatDuration(result.Duration);
  if (result.Details) map["details"] = *result.Details;

  if (auto reported = client_->Result(ctx, action.ID, result.Status, map); !reported) {
    log::Warn("result report failed, queuing for retry", {{"action_id", action.ID}, {"error", reported.error()}});
    pending_results_->Enqueue(action.ID, result.Status, std::move(map));
  }
  metrics_->ActionsExecuted.Add({{"type", action.Type}, {"status", result.Status}}).Increment();
}

void Daemon::retryPendingResults(const Context& ctx) {
  pending_results_->Retry([&](const PendingResult& entry) {
    return client_->Result(ctx, entry.action_id, entry.status, entry.result);
  });
}

}  // namespace talvo::daemon
