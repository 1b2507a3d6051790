/*
 * Maps a mail system's name to the remote actions it offers and renders those actions as YAML. A
 * row is picked by name through ActionsFor, or from detection results through ActionsForFindings,
 * which tries ActionsFor on one finding after another. ActionTemplatesYAML and ActionTypes then
 * turn the chosen row into configuration text and a list of type names. The functions share one
 * constant table and change nothing in it, so the order of calls does not matter.
 */
#include "cli/action_table.h"

#include <fmt/format.h>

namespace talvo::cli {

namespace {

// Commands of the mail systems whose mechanisms live in one script each.
#define TALVO_SCRIPT_ACTIONS(S)                                                           \
  ActionRow{"rate_limit_sender", "/usr/lib/talvo-agent/actions/" S " rate-limit {{.Account}} {{.Limit}}", "30s"}, \
  ActionRow{"remove_rate_limit", "/usr/lib/talvo-agent/actions/" S " remove-rate-limit {{.Account}}", "30s"},     \
  ActionRow{"hold_queue", "/usr/lib/talvo-agent/actions/" S " hold", "120s"},                                     \
  ActionRow{"release_queue", "/usr/lib/talvo-agent/actions/" S " release", "120s"},                               \
  ActionRow{"disable_account", "/usr/lib/talvo-agent/actions/" S " disable {{.Account}}", "30s"},                 \
  ActionRow{"enable_account", "/usr/lib/talvo-agent/actions/" S " enable {{.Account}}", "30s"}

// Rows built with the macro need a string literal as the script name, because S is joined to the
// path by literal concatenation. The second field names the script that enable and disable run
// with setup and teardown, while each command carries its own path: the plesk row sets up through
// plesk but holds the queue through the postfix script. The empty script of powermta makes both
// skip that step.
const std::vector<MailSystemActions> kTable = {
    {"postfix", "postfix", {TALVO_SCRIPT_ACTIONS("postfix")},
     "rate limits count mail through smtpd (SMTP AUTH login, else envelope sender); local sendmail "
     "is not counted, disable_account stops it"},
    {"exim", "exim", {TALVO_SCRIPT_ACTIONS("exim")},
     "Debian's exim4 config, split or not; rate limits count SMTP and local (sendmail) mail"},
    {"opensmtpd", "opensmtpd",
     {
         {"hold_queue", "/usr/lib/talvo-agent/actions/opensmtpd hold", "60s"},
         {"release_queue", "/usr/lib/talvo-agent/actions/opensmtpd release", "60s"},
         {"disable_account", "/usr/lib/talvo-agent/actions/opensmtpd disable {{.Account}}", "30s"},
         {"enable_account", "/usr/lib/talvo-agent/actions/opensmtpd enable {{.Account}}", "30s"},
     },
     "OpenSMTPD has no per-sender rate limit: rate_limit_sender is not offered"},
    {"cpanel", "cpanel",
     {
         {"rate_limit_sender", "/usr/lib/talvo-agent/actions/cpanel rate-limit {{.Account}} {{.Limit}}", "60s"},
         {"remove_rate_limit", "/usr/lib/talvo-agent/actions/cpanel remove-rate-limit {{.Account}}", "60s"},
         {"disable_account", "/usr/lib/talvo-agent/actions/cpanel disable {{.Account}}", "60s"},
         {"enable_account", "/usr/lib/talvo-agent/actions/cpanel enable {{.Account}}", "60s"},
     },
     "WHM API: Account is the cPanel user; the rate limit is per cPanel account (its domains), "
     "not per mailbox; no whole-server hold (not proven on a real host)"},
    {"plesk", "plesk",
     {
         {"rate_limit_sender", "/usr/lib/talvo-agent/actions/plesk rate-limit {{.Account}} {{.Limit}}", "60s"},
         {"remove_rate_limit", "/usr/lib/talvo-agent/actions/plesk remove-rate-limit {{.Account}}", "60s"},
         {"hold_queue", "/usr/lib/talvo-agent/actions/postfix hold", "120s"},
         {"release_queue", "/usr/lib/talvo-agent/actions/postfix release", "120s"},
         {"disable_account", "/usr/lib/talvo-agent/actions/plesk disable {{.Account}}", "60s"},
         {"enable_account", "/usr/lib/talvo-agent/actions/plesk enable {{.Account}}", "60s"},
     },
     "Plesk outgoing-mail limits: Account is a mailbox; the queue is Postfix's (not proven on a real host)"},
    {"zimbra", "zimbra",
     {
         {"disable_account", "/usr/lib/talvo-agent/actions/zimbra disable {{.Account}}", "120s"},
         {"enable_account", "/usr/lib/talvo-agent/actions/zimbra enable {{.Account}}", "120s"},
     },
     "sender restriction map of Zimbra's MTA; no rate limit or hold (not proven on a real host)"},
    {"powermta", "",
     {
         {"hold_queue", "pmta pause queue '*/*'", "60s"},
         {"release_queue", "pmta resume queue '*/*'", "60s"},
     },
     "PowerMTA pauses its queues; it has no per-sender limit or account (not proven on a real host)"},
};

#undef TALVO_SCRIPT_ACTIONS

}  // namespace

const std::vector<MailSystemActions>& ActionTable() { return kTable; }

// The match is exact and case-sensitive. No row has an empty name, so disable, which passes ""
// when it knows no mail system, gets nullptr and skips the teardown. The pointer refers into the
// constant table, so the caller must not free it.
const MailSystemActions* ActionsFor(std::string_view system) {
  for (const auto& row : kTable) {
    if (row.system == system) return &row;
  }
  return nullptr;
}

// The order of the findings decides, not that of the table: with cpanel found before exim, the
// cpanel row wins although exim stands earlier in kTable. A finding whose type has no row is
// passed over.
const MailSystemActions* ActionsForFindings(const std::vector<detect::DetectionResult>& findings) {
  for (const auto& f : findings) {
    if (f.suggested) continue;
    if (const auto* row = ActionsFor(f.collector_type)) return row;
  }
  return nullptr;
}

// The block ends with a line feed, as ReplaceTopLevelEntry requires. The command is passed to fmt
// as an argument, so its {{.Account}} comes out unchanged; inside the format string the double
// braces would shrink to single ones.
std::string ActionTemplatesYAML(const MailSystemActions& row) {
  std::string out = "action_templates:\n";
  for (const auto& a : row.actions) {
    // Template texts are the table's own: plain double-quoted YAML suffices
    // as long as they hold no quotation mark or backslash.
    out += fmt::format("  {}:\n    command: \"{}\"\n    timeout: {}\n", a.type, a.command, a.timeout);
  }
  return out;
}

std::vector<std::string> ActionTypes(const MailSystemActions& row) {
  std::vector<std::string> out;
  for (const auto& a : row.actions) out.emplace_back(a.type);
  return out;
}

}  // namespace talvo::cli
