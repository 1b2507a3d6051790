/*
 * Runs mail server detection against machines described in data and compares the findings with
 * exact expected lists. FakeMachine::Bind fills the hooks of a Detector, DetectAll asks its
 * questions through them, and each row of Cases() pairs one machine with its findings. Other tests
 * fix the order of findings, the commands probed on an empty machine and the path fallback. The
 * rest pin the text of FormatReport and the escaping done by ForTerminal, which keeps outside text
 * from controlling the terminal.
 */
#include "detect/detector.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detect/text.h"

namespace talvo::detect {
namespace {

// A machine described by its files, environment and command answers. A
// command that is not listed fails to start; nothing reaches the real system.
struct FakeMachine {
  // Paths that exist but cannot be read: fileExists is true for them, while readFile fails unless
  // the path is also in contents.
  std::set<std::string> files;
  // Paths that can be read; they count as existing too, so they need no second entry in files.
  std::map<std::string, std::string> contents;
  // Names only, because detection asks whether a variable is set and gets no value from envSet.
  std::set<std::string> env;
  // "program arg1 arg2" -> output and whether it succeeded.
  std::map<std::string, std::pair<std::string, bool>> commands;
  // Left empty, it describes a machine whose home directory is unknown.
  std::string home;

  // The hooks keep pointers to this machine and to ran, so both must outlive the returned
  // Detector.
  Detector Bind(std::vector<std::string>* ran) const {
    Detector d;
    d.fileExists = [this](const std::string& p) { return files.count(p) > 0 || contents.count(p) > 0; };
    d.readFile = [this](const std::string& p) -> Result<std::string> {
      auto it = contents.find(p);
      if (it == contents.end()) return Fail("open " + p + ": no such file or directory");
      return it->second;
    };
    d.runCommand = [this, ran](const std::string& program, const std::vector<std::string>& args) {
      // Builds the lookup key by joining program and arguments with single spaces: postconf with
      // -h and mail_version becomes "postconf -h mail_version". An argument that itself holds a
      // space would look like two.
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      // Recorded before the lookup, so that commands which fail to start are listed as well.
      ran->push_back(line);
      auto it = commands.find(line);
      if (it == commands.end()) {
        return CommandOutput{.output = "", .error = Error("exec: \"" + program + "\": executable file not found")};
      }
      CommandOutput out{.output = it->second.first};
      // A listed command that fails keeps its output beside the error, unlike an unlisted one,
      // whose output is empty. The Zimbra and OpenSMTPD rows depend on this: their text is used
      // although the command failed.
      if (!it->second.second) out.error = Error("exit status 1");
      return out;
    };
    d.envSet = [this](const std::string& name) { return env.count(name) > 0; };
    d.home_dir = home;
    return d;
  }
};

// A server found on the machine itself: suggested and providers keep their defaults, which must
// match what DetectAll leaves there.
DetectionResult Local(std::string type, std::string log, std::string version, std::string description) {
  return {.collector_type = type, .log_path = log, .version = version, .description = description};
}

// A hint drawn from credentials or variables. It has no log path or version, and providers stays
// empty for the Microsoft 365 and Google Workspace rows.
DetectionResult Suggestion(std::string type, std::string description, std::vector<std::string> providers = {}) {
  return {.collector_type = type, .description = description, .suggested = true, .providers = providers};
}

// One row of the table. The order within want counts, since vectors are compared element by
// element.
struct Case {
  std::string name;
  FakeMachine machine;
  std::vector<DetectionResult> want;
};

// Fields a row leaves out are empty, so everything not listed is absent from that machine. The
// panel rows show that cPanel and Plesk hide the server beneath them: "exim -bV" answers in the
// cPanel row, yet only the cpanel finding is wanted. Version text is trimmed, so " 18.0.56 Ubuntu
// 22.04 \n" is reported without the outer blanks. An unreadable version file still gives a
// finding, with an empty version and a description that leaves the number out.
std::vector<Case> Cases() {
  // A configured log path counts only if the file exists: with /var/log/gone.log missing, Postfix
  // falls back to /var/log/maillog, which is there. With no log file at all, its first default,
  // /var/log/mail.log, is reported. Exim's /var/log/exim4/%slog is a pattern and leads to
  // /var/log/exim4/mainlog. An unknown home leaves the tilde in the SES path, but the Azure path
  // is skipped, so /.azure/config must not match.
  return {
      {"nothing", {}, {}},
      {"cpanel_hides_exim",
       {.contents = {{"/usr/local/cpanel/version", "11.110.0.4\n"}},
        .commands = {{"exim -bV", {"Exim version 4.96 #2 built 02-Jan-2023", true}}}},
       {Local("cpanel", "/var/log/exim_mainlog", "11.110.0.4",
              "cPanel 11.110.0.4 with Exim on /var/log/exim_mainlog")}},
      {"cpanel_unreadable_version",
       {.files = {"/usr/local/cpanel/version"}},
       {Local("cpanel", "/var/log/exim_mainlog", "", "cPanel with Exim on /var/log/exim_mainlog")}},
      {"plesk_hides_postfix",
       {.contents = {{"/usr/local/psa/version", " 18.0.56 Ubuntu 22.04 \n"}},
        .commands = {{"postconf -h mail_version", {"3.6.4", true}}}},
       {Local("plesk", "/var/log/maillog", "18.0.56 Ubuntu 22.04", "Plesk 18.0.56 Ubuntu 22.04 on /var/log/maillog")}},
      {"postfix_maillog_file",
       {.files = {"/var/log/postfix.log", "/var/log/mail.log"},
        .commands = {{"postconf -h mail_version", {"3.7.11", true}},
                     {"postconf -h maillog_file", {"/var/log/postfix.log", true}}}},
       {Local("postfix", "/var/log/postfix.log", "3.7.11", "Postfix 3.7.11 on /var/log/postfix.log")}},
      {"postfix_maillog_file_missing_falls_back_to_maillog",
       {.files = {"/var/log/maillog"},
        .commands = {{"postconf -h mail_version", {"3.7.11", true}},
                     {"postconf -h maillog_file", {"/var/log/gone.log", true}}}},
       {Local("postfix", "/var/log/maillog", "3.7.11", "Postfix 3.7.11 on /var/log/maillog")}},
      {"postfix_found_by_which_without_version_or_logs",
       {.commands = {{"postconf -h mail_version", {"", false}}, {"which postfix", {"/usr/sbin/postfix", true}}}},
       {Local("postfix", "/var/log/mail.log", "", "Postfix on /var/log/mail.log")}},
      {"postfix_failed_query_text_is_the_version",
       {.commands = {{"postconf -h mail_version", {"postconf: fatal: bad", false}},
                     {"which postfix", {"/usr/sbin/postfix", true}}}},
       {Local("postfix", "/var/log/mail.log", "postconf: fatal: bad", "Postfix postconf: fatal: bad on /var/log/mail.log")}},
      {"exim4_with_placeholder_log_path",
       {.files = {"/var/log/exim4/mainlog"},
        .commands = {{"exim4 -bV", {"Exim version 4.96 #2 built 02-Jan-2023\nCopyright (c) University of Cambridge", true}},
                     {"exim4 -bP log_file_path", {"log_file_path = /var/log/exim4/%slog", true}}}},
       {Local("exim", "/var/log/exim4/mainlog", "4.96", "Exim 4.96 on /var/log/exim4/mainlog")}},
      {"exim_configured_log_path",
       {.files = {"/srv/exim/main.log"},
        .commands = {{"exim -bV", {"Exim version 4.97 uid=0\n", true}},
                     {"exim -bP log_file_path", {"log_file_path = /srv/exim/main.log", true}}}},
       {Local("exim", "/srv/exim/main.log", "4.97", "Exim 4.97 on /srv/exim/main.log")}},
      {"exim4_failing_version_query_found_by_which",
       {.commands = {{"exim4 -bV", {"exim4: permission denied", false}}, {"which exim4", {"/usr/sbin/exim4", true}}}},
       {Local("exim", "/var/log/exim/mainlog", "", "Exim on /var/log/exim/mainlog")}},
      {"zimbra",
       {.files = {"/opt/zimbra/bin/zmcontrol", "/opt/zimbra/log/mailbox.log"},
        .commands = {{"/opt/zimbra/bin/zmcontrol version", {"Release 9.0.0.GA", false}}}},
       {Local("zimbra", "/opt/zimbra/log/mailbox.log", "Release 9.0.0.GA",
              "Zimbra Release 9.0.0.GA on /opt/zimbra/log/mailbox.log")}},
      {"powermta_without_directories",
       {.files = {"/usr/sbin/pmta"}, .commands = {{"pmta version", {"PowerMTA v5.0r8", true}}}},
       {Local("powermta", "/var/log/pmta/acct/acct-current.csv", "PowerMTA v5.0r8",
              "PowerMTA PowerMTA v5.0r8 on /var/log/pmta/acct/acct-current.csv")}},
      {"powermta_second_directory",
       {.files = {"/var/log/pmta"}, .commands = {{"which pmta", {"/usr/sbin/pmta", true}}}},
       {Local("powermta", "/var/log/pmta/acct-current.csv", "", "PowerMTA on /var/log/pmta/acct-current.csv")}},
      {"opensmtpd_from_smtpctl",
       {.files = {"/var/log/mail.log"},
        .commands = {{"which smtpctl", {"/usr/sbin/smtpctl", true}},
                     {"smtpctl show status", {"OpenSMTPD is running", false}}}},
       {Local("opensmtpd", "/var/log/mail.log", "", "OpenSMTPD on /var/log/mail.log")}},
      {"opensmtpd_needs_name_or_config",
       {.commands = {{"smtpd -h", {"usage: smtpd [-dFhnv]", true}}}},
       {}},
      {"opensmtpd_config_file",
       {.files = {"/etc/smtpd.conf"}, .commands = {{"smtpd -h", {"usage: smtpd", true}}}},
       {Local("opensmtpd", "/var/log/maillog", "", "OpenSMTPD on /var/log/maillog")}},
      {"providers_in_order",
       {.env = {"SENDGRID_API_KEY", "MAILGUN_API_KEY"}},
       {Suggestion("webhook", "Suggested: Mailgun webhook collector (MAILGUN_API_KEY env var found)", {"mailgun"}),
        Suggestion("webhook", "Suggested: SendGrid webhook collector (SENDGRID_API_KEY env var found)", {"sendgrid"})}},
      {"ses_from_file_in_home",
       {.files = {"/home/op/.aws/config"}, .home = "/home/op"},
       {Suggestion("webhook", "Suggested: Amazon SES webhook collector (/home/op/.aws/config found)", {"ses"})}},
      {"ses_env_before_file",
       {.files = {"/home/op/.aws/credentials"}, .env = {"AWS_ACCESS_KEY_ID"}, .home = "/home/op"},
       {Suggestion("webhook", "Suggested: Amazon SES webhook collector (AWS_ACCESS_KEY_ID env var found)", {"ses"})}},
      {"ses_home_unknown_keeps_tilde",
       {.files = {"~/.aws/credentials"}},
       {Suggestion("webhook", "Suggested: Amazon SES webhook collector (~/.aws/credentials found)", {"ses"})}},
      {"cloud_files_before_env",
       {.files = {"/home/op/.azure/config", "/home/op/.gws-service-account.json"},
        .env = {"AZURE_TENANT_ID", "GOOGLE_APPLICATION_CREDENTIALS"},
        .home = "/home/op"},
       {Suggestion("m365", "Suggested: Microsoft 365 API collector (/home/op/.azure/config found)"),
        Suggestion("gworkspace",
                   "Suggested: Google Workspace API collector (/home/op/.gws-service-account.json found)")}},
      {"cloud_env_and_etc_file",
       {.files = {"/etc/talvo/google-service-account.json"}, .env = {"M365_TENANT_ID"}},
       {Suggestion("m365", "Suggested: Microsoft 365 API collector (M365_TENANT_ID env var found)"),
        Suggestion("gworkspace",
                   "Suggested: Google Workspace API collector (/etc/talvo/google-service-account.json found)")}},
      {"home_paths_skipped_without_home",
       {.files = {"/.azure/config"}},
       {}},
  };
}

TEST(DetectAll, FindsWhatEachMachineHas) {
  for (const Case& c : Cases()) {
    // Adds the row's name to a failure message, which would otherwise not tell which machine was
    // being tested.
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    EXPECT_EQ(c.machine.Bind(&ran).DetectAll(), c.want);
  }
}

// Without a panel, Postfix and Exim are both reported, and local servers come before suggestions.
// The fake keeps files and variables in sorted sets, so the order seen here is the one DetectAll
// itself uses.
TEST(DetectAll, PostfixAndEximAndSuggestionsComeInOrder) {
  FakeMachine m{.files = {"/var/log/mail.log", "/etc/talvo/gws-sa.json"},
                .env = {"AWS_ACCESS_KEY_ID", "AZURE_CLIENT_ID"},
                .commands = {{"postconf -h mail_version", {"3.7.11", true}},
                             {"exim -bV", {"Exim version 4.96", true}}}};
  std::vector<std::string> ran;
  std::vector<std::string> types;
  for (const auto& f : m.Bind(&ran).DetectAll()) types.push_back(f.collector_type);
  EXPECT_EQ(types, (std::vector<std::string>{"postfix", "exim", "webhook", "m365", "gworkspace"}));
}

// The list is compared in order, so a new or moved probe has to be entered here. Follow-up queries
// are missing from it because they depend on an earlier answer: "smtpctl show status" is not run
// once "which smtpctl" has failed, and cPanel, Plesk and Zimbra run no command when their files
// are absent.
TEST(DetectAll, FakeThatFailsEverythingFindsNothingAndOnlyAsksTheFake) {
  std::vector<std::string> ran;
  FakeMachine nothing;
  EXPECT_TRUE(nothing.Bind(&ran).DetectAll().empty());
  // Every probe went through the fake: the commands detection runs when
  // everything fails, and nothing else.
  EXPECT_EQ(ran, (std::vector<std::string>{"postconf -h mail_version", "which postfix", "exim -bV", "exim4 -bV",
                                           "which exim", "which exim4", "which pmta", "smtpd -h", "which smtpctl"}));
}

// The order of the arguments decides: /b and /c both exist and /b wins. When none exists the first
// candidate is returned, so a finding still has a path to show, and an empty list gives an empty
// string.
TEST(FindFirstExisting, FirstExistingElseFirstElseEmpty) {
  std::vector<std::string> ran;
  FakeMachine m{.files = {"/b", "/c"}};
  Detector d = m.Bind(&ran);
  EXPECT_EQ(d.findFirstExisting({"/a", "/b", "/c"}), "/b");
  EXPECT_EQ(d.findFirstExisting({"/x", "/y"}), "/x");
  EXPECT_EQ(d.findFirstExisting({}), "");
}

// The whole text is compared, so a change to the list of products checked must be made here too.
TEST(FormatReport, NothingFound) {
  EXPECT_EQ(FormatReport({}),
            "No mail servers or hosting panels detected.\n"
            "\n"
            "Checked for: cPanel, Plesk, Postfix, Exim, Zimbra, PowerMTA, OpenSMTPD, SES, Mailgun, SendGrid, "
            "Microsoft 365, Google Workspace\n"
            "If your mail server is running, ensure its binaries are in PATH.\n");
}

TEST(FormatReport, FindingsAndSuggestions) {
  std::vector<DetectionResult> findings{
      Local("postfix", "/var/log/mail.log", "3.7.11", "Postfix 3.7.11 on /var/log/mail.log"),
      Suggestion("webhook", "Suggested: Mailgun webhook collector (MAILGUN_API_KEY env var found)", {"mailgun"}),
      Suggestion("m365", "Suggested: Microsoft 365 API collector (AZURE_CLIENT_ID env var found)"),
  };
  // The heading counts suggestions as well, hence 3 with only one server detected, and the
  // numbering runs through both kinds. Lines for empty fields are left out: the suggestions show
  // no log_path or version, and m365 shows no providers. The listen_addr note belongs to the
  // webhook entry.
  EXPECT_EQ(FormatReport(findings),
            "Detected 3 mail server configuration(s):\n"
            "\n"
            "  [1] Detected: Postfix 3.7.11 on /var/log/mail.log\n"
            "      collector_type: postfix\n"
            "      log_path:       /var/log/mail.log\n"
            "      version:        3.7.11\n"
            "\n"
            "  [2] Suggested: Suggested: Mailgun webhook collector (MAILGUN_API_KEY env var found)\n"
            "      collector_type: webhook\n"
            "      providers:      mailgun\n"
            "      note:           Requires listen_addr config for webhook endpoint\n"
            "\n"
            "  [3] Suggested: Suggested: Microsoft 365 API collector (AZURE_CLIENT_ID env var found)\n"
            "      collector_type: m365\n"
            "\n"
            "Use 'talvo-agent register' to generate config with selected collectors.\n");
}

// What a program prints or a path holds reaches the terminal with its
// control characters escaped: no escape sequence, line break or C1 control
// gets through, and the text stays readable.
TEST(ForTerminal, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Postfix 3.7.11", "Postfix 3.7.11"},
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},        // window title
      {"3.7\x1b[2J\x1b[H", "3.7\\x1b[2J\\x1b[H"},          // screen clear
      {"/var/log/mail.log\ncontrol_plane_url: x", "/var/log/mail.log\\ncontrol_plane_url: x"},
      {"a\rb\tc\x7f", "a\\rb\\tc\\x7f"},
      {"csi \xC2\x9B" "2J nel \xC2\x85", "csi \\u009b2J nel \\u0085"},  // C1 controls
      {"bad \xff\xC3 end", "bad \\xff\\xc3 end"},            // not UTF-8
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xA7", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xA7"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ForTerminal(c.in), c.out);
  }
}

TEST(FormatReport, OutsideTextIsEscaped) {
  // The same control bytes are put into the path, the version and the description, because each is
  // printed on its own line and has to be escaped there.
  std::string report = FormatReport({Local("postfix", "/var/log/x\n\x1b[2J", "3.7\x1b]0;t\x07",
                                           "Postfix 3.7\x1b]0;t\x07 on /var/log/x\n\x1b[2J")});
  EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
  // In the expected text a doubled backslash is an escape the reader sees, while a plain \n is the
  // report's own line end. An unescaped line break in the path would split these lines and the
  // block would not be found.
  EXPECT_NE(report.find("  [1] Detected: Postfix 3.7\\x1b]0;t\\x07 on /var/log/x\\n\\x1b[2J\n"
                        "      collector_type: postfix\n"
                        "      log_path:       /var/log/x\\n\\x1b[2J\n"
                        "      version:        3.7\\x1b]0;t\\x07\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace talvo::detect
