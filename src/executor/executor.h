// Carrying out a signed action: verify it, find the command template of its
// type, check its parameters, render the command line, run it with "sh -c"
// under a time-out and report what happened.
//
//   Executor exec(std::move(verifier), TemplatesFromConfig(cfg.action_templates));
//   ExecResult r = exec.Execute(ctx, action);   // never fails: r.Status says
//
// Execute, in this order (the first failure decides the result):
//   1. signature check          -> "failed", {"error":"signature_verification_failed","reason":..}
//   2. template for the type    -> "failed", {"error":"unknown_action_type","type":..}
//   3. parameter checks         -> "failed", {"error":"parameter_sanitization_failed","reason":..}
//                                  (logged at warn); a value that begins with
//                                  "-" is refused unless its placeholder
//                                  follows a "--" word of the template

//   4. rendering                -> "failed", {"error":"template_render_failed","reason":..}
//   5. run "sh" "-c" <line> with stdin from /dev/null, stdout and stderr each
//      captured up to 1 MiB, under the template's time-out (30 s when zero)
//      and the caller's context; at the end of either the shell's whole
//      process group is killed. A non-zero exit, a kill or a failed start gives
//      "failed" with {"error": "exit status N" / "signal: killed" / ...} and
//      ExitCode N or -1; exit 0 gives "completed".
// Output that reached 1 MiB is followed by kTruncationMarker and flagged with
// "output_truncated": true in Details.
//
// With a helper socket set (SetHelperSocket), step 5 does not run anything
// here: the complete signed action goes to the privileged action helper
// (helper_client.h), which checks it again and runs its own template for the
// type under its own time-out; its result is returned as it is. The agent
// waits for the template's time-out plus kHelperGrace.
//
// Thread-safe: Execute may run from many threads at once; UpdateTemplates
// swaps the template map, and runs already started keep the template they
// looked up.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actionsign/action.h"
#include "actionsign/verifier.h"
#include "config/config.h"
#include "core/context.h"
#include "core/duration.h"

namespace talvo::executor {

// One configured command.
struct ActionTemplate {
  std::string Command;    // template text with {{.name}} placeholders
  Duration Timeout{0};    // zero: kDefaultTimeout
};

// Action type to its template.
using Templates = std::map<std::string, ActionTemplate>;

Templates TemplatesFromConfig(const std::map<std::string, config::ActionTemplate>& templates);

inline constexpr size_t kOutputLimit = 1 << 20;
inline constexpr std::string_view kTruncationMarker = "\n... [truncated at 1MB]";
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
// How much longer than the template's time-out the agent waits for the helper.
inline constexpr Duration kHelperGrace = std::chrono::seconds(15);

// The outcome of one action.
struct ExecResult {
  std::string Status;       // "completed" or "failed"
  int ExitCode = 0;         // the shell's exit code; -1 when killed or not started
  std::string Stdout;       // captured, possibly truncated
  std::string Stderr;
  talvo::Duration Duration{0};  // the shell's run time; 0 when nothing ran
  // A JSON object of failure information and flags; unset when empty.
  std::optional<nlohmann::json> Details;
};

class Executor {
 public:
  Executor(actionsign::Verifier verifier, Templates templates);

  // Replaces the whole template map.
  void UpdateTemplates(Templates templates);

  // Forward checked actions to the helper at this Unix socket path instead of
  // running them here. Call before the first Execute.
  void SetHelperSocket(std::string path) { helper_socket_ = std::move(path); }

  // The configured action types, in order.
  std::vector<std::string> Types() const;

  // Blocks until the action has finished or failed.
  ExecResult Execute(const Context& ctx, const actionsign::Action& action) const;

  const actionsign::Verifier& Verifier() const { return verifier_; }

 private:
  std::optional<ActionTemplate> lookup(const std::string& type) const;
  // Step 5 in this process: "sh" "-c" `command`.
  ExecResult runHere(const Context& ctx, const std::string& command) const;

  const actionsign::Verifier verifier_;
  mutable std::shared_mutex mu_;
  Templates templates_;  // guarded by mu_
  std::string helper_socket_;
};

}  // namespace talvo::executor
