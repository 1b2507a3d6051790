/*
 * Takes a signed action through verification, template lookup, parameter checks and rendering,
 * then runs the command in a local shell or passes the action to the helper. Each stage before the
 * run ends the call with a failed result of its own. The template map is the state that changes
 * under concurrent calls, so it is read under a shared lock and replaced under an exclusive one.
 * The helper path is read without a lock and has to be set beforehand.
 */
#include "executor/executor.h"

#include <mutex>

#include "core/log.h"
#include "core/process.h"
#include "executor/helper_client.h"
#include "executor/limited_writer.h"
#include "executor/render.h"
#include "executor/sanitize.h"

namespace talvo::executor {

namespace {

// Used for refusals before anything runs, so the exit code and duration stay 0; callers must look
// at Status, not at ExitCode, to see the failure.
ExecResult Failed(nlohmann::json details) {
  ExecResult r;
  r.Status = "failed";
  r.Details = std::move(details);
  return r;
}

// The captured text, with the marker when the stream filled its limit.
std::string CapturedText(const limitedWriter& w, bool& truncated) {
  // The writer doesn't record whether it dropped bytes, so a stream of exactly the limit is marked
  // as truncated too.
  if (w.buf().size() < w.limit()) return w.buf();
  truncated = true;
  return w.buf() + std::string(kTruncationMarker);
}

}  // namespace

Templates TemplatesFromConfig(const std::map<std::string, config::ActionTemplate>& templates) {
  Templates out;
  for (const auto& [type, t] : templates) out.emplace(type, ActionTemplate{t.command, t.timeout});
  return out;
}

Executor::Executor(actionsign::Verifier verifier, Templates templates)
    : verifier_(std::move(verifier)), templates_(std::move(templates)) {}

void Executor::UpdateTemplates(Templates templates) {
  std::unique_lock lock(mu_);
  templates_.swap(templates);
  // The old map is released after the lock.
  lock.unlock();
}

std::vector<std::string> Executor::Types() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [type, t] : templates_) out.push_back(type);
  return out;
}

// Returns a copy, so the lock is not held while the command runs and a concurrent UpdateTemplates
// can't invalidate the template in use.
std::optional<ActionTemplate> Executor::lookup(const std::string& type) const {
  std::shared_lock lock(mu_);
  auto it = templates_.find(type);
  if (it == templates_.end()) return std::nullopt;
  return it->second;
}

ExecResult Executor::Execute(const Context& ctx, const actionsign::Action& action) const {
  // Comes first so that no type, parameter or template is acted on for an action whose signature
  // does not verify.
  if (auto verified = verifier_.Verify(action); !verified) {
    return Failed({{"error", "signature_verification_failed"},
                   {"reason", verified.error().Message()}});
  }
  std::optional<ActionTemplate> tmpl = lookup(action.Type);
  if (!tmpl) return Failed({{"error", "unknown_action_type"}, {"type", action.Type}});

  auto params = sanitizeParams(action.Parameters);
  if (params) {
    // A value that begins with "-" would be read as an option where the
    // command still reads options.
    for (const std::string& name : optionPositionPlaceholders(tmpl->Command)) {
      auto it = params->find(name);
      if (it == params->end()) continue;
      if (auto s = refuseOptionLike(name, it->second); !s) {
        // Storing the error in params sends this refusal through the same log line and result as a
        // failed sanitizeParams.
        params = std::unexpected(s.error());
        break;
      }
    }
  }
  if (!params) {
    log::Warn("parameter sanitization failed",
              {{"action_id", action.ID}, {"error", params.error()}});
    return Failed({{"error", "parameter_sanitization_failed"},
                   {"reason", params.error().Message()}});
  }
  auto command = renderTemplate(tmpl->Command, *params);
  if (!command) {
    return Failed({{"error", "template_render_failed"}, {"reason", command.error().Message()}});
  }

  // A negative time-out gets the default as well.
  Duration timeout = tmpl->Timeout > Duration::zero() ? tmpl->Timeout : kDefaultTimeout;
  Context run_ctx = ctx.WithTimeout(timeout);
  log::Info("executing action",
            {{"action_id", action.ID}, {"type", action.Type}, {"command", *command}});

  // With a helper, the command rendered above serves only as a local check and for the log; the
  // action itself is what gets sent.
  ExecResult result;
  if (helper_socket_.empty()) {
    result = runHere(run_ctx, *command);
  } else {
    // Derived from ctx, not run_ctx, which would end at the template's time-out and cut off the
    // grace: with the default of 30 s the agent waits up to 45 s.
    Context helper_ctx = ctx.WithTimeout(timeout + kHelperGrace);
    result = ForwardToHelper(helper_ctx, helper_socket_, action);
    helper_ctx.Cancel();
  }
  run_ctx.Cancel();

  if (result.Status == "failed") {
    log::Warn("action execution failed", {{"action_id", action.ID},
                                          {"exit_code", result.ExitCode},
                                          {"stderr", result.Stderr},
                                          {"duration", result.Duration}});
  } else {
    log::Info("action execution completed",
              {{"action_id", action.ID}, {"duration", result.Duration}});
  }
  return result;
}

ExecResult Executor::runHere(const Context& run_ctx, const std::string& command) const {
  limitedWriter out(kOutputLimit), err(kOutputLimit);
  ProcessOptions options;
  // The callbacks hold references to out and err, so both writers must outlive the RunShell call.
  options.on_stdout = [&out](std::string_view data) { out.Write(data); };
  options.on_stderr = [&err](std::string_view data) { err.Write(data); };
  ProcessResult run = RunShell(run_ctx, command, options);

  ExecResult result;
  result.Duration = run.duration;
  // Shared by both streams: one of them reaching its limit is enough to set the flag.
  bool truncated = false;
  result.Stdout = CapturedText(out, truncated);
  result.Stderr = CapturedText(err, truncated);
  nlohmann::json details = nlohmann::json::object();
  if (truncated) details["output_truncated"] = true;

  // The error decides the status, not the exit code; output captured before the failure is still
  // returned.
  if (run.error) {
    result.Status = "failed";
    result.ExitCode = run.exit_code;
    details["error"] = run.error->Message();
  } else {
    result.Status = "completed";
    result.ExitCode = 0;
  }
  if (!details.empty()) result.Details = std::move(details);
  return result;
}

}  // namespace talvo::executor
