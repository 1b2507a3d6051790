/*
 * Holds the command-line help as one constant string: the commands, how the config path is found,
 * and examples. Nothing derives it from the commands themselves, so a changed option or default
 * must be edited here too.
 */
#include "cli/commands.h"

namespace talvo::cli {

// The adjacent literals join into one string, so each needs its own "\n". A hex escape takes in
// every hex digit that follows it; the space after the last one is what ends it. A const array is
// private to its file unless an earlier declaration says extern.
const char kUsage[] =
    "talvo-agent \xE2\x80\x94 TALVO outbound email abuse control agent\n"
    "\n"
    "Usage:\n"
    "  talvo-agent <command> [options] [config-path]\n"
    "\n"
    "Commands:\n"
    "  run                     Start the agent daemon (default if no command given)\n"
    "  status [--json]         Query the running daemon's health and metrics\n"
    "  test-connection         Test connectivity to ingestion and control plane\n"
    "  tail [--raw]            Tail collectors and print events to stdout\n"
    "  buffer stats            Show disk buffer statistics\n"
    "  buffer purge [--force]  Delete all buffered events\n"
    "  register                Interactive agent registration\n"
    "  detect                  Detect mail server and hosting panel\n"
    "  actions enable|disable  Run remote actions through the privileged helper (root)\n"
    "  validate-config <path>  Validate a config file\n"
    "  version                 Print agent version\n"
    "  help                    Show this help message\n"
    "\n"
    "Config Resolution:\n"
    "  1. Path argument:        talvo-agent status /path/to/agent.yaml\n"
    "  2. Environment variable: TALVO_AGENT_CONFIG=/path/to/agent.yaml\n"
    "  3. Default:              /etc/talvo/agent.yaml\n"
    "\n"
    "Examples:\n"
    "  talvo-agent run /etc/talvo/agent.yaml\n"
    "  talvo-agent status --json\n"
    "  talvo-agent test-connection ./agent.yaml\n"
    "  talvo-agent tail --raw ./agent.yaml\n"
    "  talvo-agent buffer stats\n"
    "  talvo-agent register\n";

}  // namespace talvo::cli
