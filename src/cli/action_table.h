// The action templates of each mail system: one table, used by `register`
// (the agent's action_templates) and by `talvo-agent actions enable` (the
// helper's own configuration).
//
// Every row lists only the action types its mail system can carry out with
// their real meaning; a type the system has no mechanism for is left out,
// so the heartbeat's capabilities (the configured types) never promise it.
// The scripts under kActionScriptDir implement the mechanisms; "setup" and
// "teardown" of a row's script install and remove its mail-system hooks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detect/detector.h"

namespace talvo::cli {

inline constexpr char kActionScriptDir[] = "/usr/lib/talvo-agent/actions";
inline constexpr char kActionHelperSocket[] = "/run/talvo-agent-actions.sock";

struct ActionRow {
  std::string_view type;     // "rate_limit_sender", ...
  std::string_view command;  // template text, {{.Account}} / {{.Limit}}
  std::string_view timeout;  // "30s"
};

struct MailSystemActions {
  std::string_view system;       // collector type from detection: "postfix", ...
  std::string_view script;       // script name under kActionScriptDir with setup/teardown; "" for none
  std::vector<ActionRow> actions;
  std::string_view note;         // what the operator should know (per account, not proven, ...)
};

const std::vector<MailSystemActions>& ActionTable();

// The row for a mail system, or nullptr.
const MailSystemActions* ActionsFor(std::string_view system);

// The row for the first local finding that has one (cPanel before Exim,
// Plesk before Postfix, as detection orders them), or nullptr.
const MailSystemActions* ActionsForFindings(const std::vector<detect::DetectionResult>& findings);

// The "action_templates:" block (with its entries, each line ended) of a row.
std::string ActionTemplatesYAML(const MailSystemActions& row);

// The row's action types, in table order.
std::vector<std::string> ActionTypes(const MailSystemActions& row);

}  // namespace talvo::cli
