// The action helper's own configuration, written by `talvo-agent actions
// enable` and owned by root:
//
//   agent_user: talvo                 # the only user allowed on the socket
//   signing_key: "<64 hex>"           # the control plane's action key
//   msp_id: "msp-1"
//   state_dir: /var/lib/talvo-agent-actions   # replay journal, counters
//   action_templates:                 # the only commands the helper runs
//     hold_queue:
//       command: /usr/lib/talvo-agent/actions/postfix hold
//       timeout: 60s
//
// LoadHelperConfig refuses a file that is not a regular file owned by
// `owner`, or that its group or others may read or write (the file holds the
// signing key and decides what runs as root): "config <path> must be owned by
// uid N and not accessible to group or others (mode 0600)".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "executor/executor.h"

namespace talvo::actionhelper {

inline constexpr char kDefaultHelperConfig[] = "/etc/talvo/actions.yaml";
inline constexpr char kDefaultStateDir[] = "/var/lib/talvo-agent-actions";

struct HelperConfig {
  std::string agent_user;
  std::string signing_key;
  std::string msp_id;
  std::string state_dir = kDefaultStateDir;
  executor::Templates templates;
};

// Parses and checks the text: agent_user, signing_key and at least one
// template are required, and every template has a command.
Result<HelperConfig> ParseHelperConfig(std::string_view yaml);

Result<HelperConfig> LoadHelperConfig(const std::string& path, uid_t owner);

// Checks that `path` is a regular file owned by `owner` with no group or
// other permission bits.
Status CheckPrivateFile(const std::string& path, uid_t owner);

}  // namespace talvo::actionhelper
