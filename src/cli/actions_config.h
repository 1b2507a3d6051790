// The file edits of `talvo-agent actions enable|disable`: small, exact text
// changes of the agent's YAML file that keep everything else (comments,
// order, the operator's own settings) as it was, and the helper's own file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/action_table.h"

namespace talvo::cli {

// `text` with the top-level mapping entry `key` (its line and every indented,
// blank or comment line that belongs to it, up to the next top-level entry;
// trailing blank and comment lines stay) replaced by `block`, which must end
// with a line end. When there is no such entry, `block` is appended (after a
// line end when `text` does not end with one). An empty `block` removes the
// entry.
std::string ReplaceTopLevelEntry(std::string_view text, std::string_view key, std::string_view block);

// The helper's configuration for `row`, with the agent's key and MSP id.
std::string HelperConfigYAML(const MailSystemActions& row, std::string_view agent_user,
                             std::string_view signing_key, std::string_view msp_id);

// The value of the top-level "mail_system:" line of a helper configuration.
std::optional<std::string> HelperMailSystem(std::string_view helper_yaml);

}  // namespace talvo::cli
