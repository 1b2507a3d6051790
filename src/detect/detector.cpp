/*
 * Finds the mail systems on this host and suggests collectors for cloud mail services. DetectAll
 * makes a Run that probes in a fixed order through the Detector's file, command and environment
 * calls, and each probe appends what it finds to one shared list. Local servers come first, with a
 * log path and, where known, a version; suggestions follow, each giving the evidence it rests on.
 * A probe that finds nothing adds nothing, and the panel probes decide whether the probes for the
 * plain servers run.
 */
#include "detect/detector.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "detect/text.h"

namespace talvo::detect {
namespace {

// "Name version" when the version is known, else "Name".
std::string named(std::string_view name, const std::string& version) {
  return version.empty() ? std::string(name) : fmt::format("{} {}", name, version);
}

// Builds the result for a server found on this host; `suggested` and `providers` keep their
// defaults, unlike in the results for cloud services.
DetectionResult local(std::string type, std::string log_path, std::string version, std::string description) {
  return DetectionResult{.collector_type = std::move(type),
                         .log_path = std::move(log_path),
                         .version = std::move(version),
                         .description = std::move(description)};
}

bool succeeded(const CommandOutput& out) { return !out.error.has_value(); }

// The word after the first "version" of the first line containing
// "Exim version", or "".
std::string eximVersion(const std::string& source) {
  std::istringstream lines(source);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Exim version") == std::string::npos) continue;
    // For "Exim version 4.96 #2 built", the words are "Exim", "version", "4.96" and so on, and
    // "4.96" is returned. The end checks cover a line with nothing after "version" and one where
    // it is only part of a longer word.
    std::vector<std::string> words = SplitFields(line);
    auto it = std::find(words.begin(), words.end(), "version");
    if (it == words.end() || it + 1 == words.end()) return "";
    return *(it + 1);
  }
  return "";
}

// Signs that a service is in use. One hit in either list is enough, and the order within a list
// decides which one is named as the reason.
struct Evidence {
  std::vector<std::string> paths;
  std::vector<std::string> env;
};

}  // namespace

// When no candidate exists the first one is returned, so a caller with a non-empty list still gets
// a path to report, though the file may not be there. Put the most likely path first.
std::string Detector::findFirstExisting(const std::vector<std::string>& candidates) const {
  for (const std::string& path : candidates) {
    if (fileExists(path)) return path;
  }
  return candidates.empty() ? "" : candidates.front();
}

namespace {

// One detection pass. It keeps a reference to the Detector, which must outlive it, and All moves
// the list out, so a Run serves for a single call.
class Run {
 public:
  explicit Run(const Detector& d) : d_(d) {}

  std::vector<DetectionResult> All() {
    bool cpanel = Cpanel();
    bool plesk = Plesk();
    // A panel's result already covers the mail log, so the plain server is skipped to avoid
    // reporting the same mail twice: Plesk replaces Postfix, and cPanel replaces Exim. Both panel
    // probes must therefore run before these two.
    if (!plesk) Postfix();
    if (!cpanel) Exim();
    Zimbra();
    PowerMTA();
    OpenSMTPD();
    Providers();
    CloudAPIs();
    return std::move(found_);
  }

 private:
  // An unreadable file gives "", which named() turns into a name without a version, so the panel
  // is still reported.
  std::string trimmedFile(const std::string& path) {
    auto content = d_.readFile(path);
    return content ? TrimSpace(*content) : "";
  }

  bool Cpanel() {
    const std::string marker = "/usr/local/cpanel/version";
    if (!d_.fileExists(marker)) return false;
    std::string version = trimmedFile(marker);
    std::string log = "/var/log/exim_mainlog";
    found_.push_back(local("cpanel", log, version, named("cPanel", version) + " with Exim on " + log));
    return true;
  }

  bool Plesk() {
    const std::string marker = "/usr/local/psa/version";
    if (!d_.fileExists(marker)) return false;
    std::string version = trimmedFile(marker);
    std::string log = "/var/log/maillog";
    found_.push_back(local("plesk", log, version, named("Plesk", version) + " on " + log));
    return true;
  }

  void Postfix() {
    CommandOutput probe = d_.runCommand("postconf", {"-h", "mail_version"});
    // Either sign is enough: postconf answers, or `which` finds the postfix program.
    if (!succeeded(probe) && !succeeded(d_.runCommand("which", {"postfix"}))) return;
    std::string version = TrimSpace(probe.output);
    std::string log;
    CommandOutput configured = d_.runCommand("postconf", {"-h", "maillog_file"});
    if (succeeded(configured)) {
      std::string path = TrimSpace(configured.output);
      // maillog_file is empty when Postfix logs through syslog, and a configured file may not
      // exist yet; both cases fall through to the usual syslog paths.
      if (!path.empty() && d_.fileExists(path)) log = path;
    }
    if (log.empty()) log = d_.findFirstExisting({"/var/log/mail.log", "/var/log/maillog"});
    found_.push_back(local("postfix", log, version, named("Postfix", version) + " on " + log));
  }

  // Tries "exim" and then "exim4", the name Debian uses. `which` is the fallback for a program
  // that is installed but whose -bV fails; the version may then stay empty. `program` remembers
  // the name that worked, because the log path is asked of the same binary.
  void Exim() {
    std::string program;
    std::string source;
    if (CommandOutput out = d_.runCommand("exim", {"-bV"}); succeeded(out)) {
      program = "exim";
      source = out.output;
    } else {
      CommandOutput out4 = d_.runCommand("exim4", {"-bV"});
      source = out4.output;
      if (succeeded(out4)) {
        program = "exim4";
      } else if (succeeded(d_.runCommand("which", {"exim"}))) {
        program = "exim";
      } else if (succeeded(d_.runCommand("which", {"exim4"}))) {
        program = "exim4";
      } else {
        return;
      }
    }
    std::string version = eximVersion(source);
    std::string log;
    if (CommandOutput out = d_.runCommand(program, {"-bP", "log_file_path"}); succeeded(out)) {
      std::string path = TrimSpace(out.output);
      // Exim prints the option as "log_file_path = /var/log/exim/mainlog", so the part after "="
      // is kept. The setting may also be a pattern such as "/var/log/exim4/%slog"; no file has
      // that name, so the candidates below are used.
      if (size_t eq = path.find('='); eq != std::string::npos) path = TrimSpace(path.substr(eq + 1));
      if (!path.empty() && d_.fileExists(path)) log = path;
    }
    if (log.empty()) {
      log = d_.findFirstExisting({"/var/log/exim/mainlog", "/var/log/exim4/mainlog", "/var/log/exim_mainlog"});
    }
    found_.push_back(local("exim", log, version, named("Exim", version) + " on " + log));
  }

  void Zimbra() {
    const std::string zmcontrol = "/opt/zimbra/bin/zmcontrol";
    if (!d_.fileExists(zmcontrol)) return;
    std::string version = TrimSpace(d_.runCommand(zmcontrol, {"version"}).output);
    std::string log = d_.findFirstExisting({"/var/log/zimbra.log", "/opt/zimbra/log/mailbox.log"});
    found_.push_back(local("zimbra", log, version, named("Zimbra", version) + " on " + log));
  }

  void PowerMTA() {
    if (!succeeded(d_.runCommand("which", {"pmta"})) && !d_.fileExists("/usr/sbin/pmta")) return;
    std::string version = TrimSpace(d_.runCommand("pmta", {"version"}).output);
    // The candidates here are directories, and the file name is added afterwards without a check
    // that it exists. With neither directory present the result is
    // "/var/log/pmta/acct/acct-current.csv".
    std::string log = d_.findFirstExisting({"/var/log/pmta/acct", "/var/log/pmta"}) + "/acct-current.csv";
    found_.push_back(local("powermta", log, version, named("PowerMTA", version) + " on " + log));
  }

  void OpenSMTPD() {
    std::string probe;
    if (CommandOutput out = d_.runCommand("smtpd", {"-h"}); succeeded(out)) {
      probe = out.output;
    } else {
      if (!succeeded(d_.runCommand("which", {"smtpctl"}))) return;
      probe = d_.runCommand("smtpctl", {"show", "status"}).output;
    }
    // Other mail servers also have a program called smtpd, so an answer alone proves little: the
    // output must name OpenSMTPD, in any letter case, or its configuration file must exist.
    if (AsciiLower(probe).find("opensmtpd") == std::string::npos && !d_.fileExists("/etc/smtpd.conf")) return;
    std::string log = d_.findFirstExisting({"/var/log/maillog", "/var/log/mail.log"});
    found_.push_back(local("opensmtpd", log, "", "OpenSMTPD on " + log));
  }

  // "~/x" with the home directory, or unchanged when it is not known.
  std::string expandHome(const std::string& path) const {
    // substr(1) drops only the "~" and keeps the slash: with home "/root", "~/.aws/config" becomes
    // "/root/.aws/config".
    if (path.starts_with("~/") && !d_.home_dir.empty()) return d_.home_dir + path.substr(1);
    return path;
  }

  // The reason of the first evidence found: an environment variable first,
  // then a file. Empty when there is none.
  std::string envThenFiles(const Evidence& e) const {
    for (const std::string& name : e.env) {
      // The reason gives the variable's name and not its value, since these variables hold
      // credentials and the text ends up in a description.
      if (d_.envSet(name)) return name + " env var found";
    }
    for (const std::string& path : e.paths) {
      std::string expanded = expandHome(path);
      if (d_.fileExists(expanded)) return expanded + " found";
    }
    return "";
  }

  // The reverse order of envThenFiles: a file is named before a variable. Paths are used as they
  // stand, with no "~" expansion, so CloudAPIs builds its home paths in full.
  std::string filesThenEnv(const Evidence& e) const {
    for (const std::string& path : e.paths) {
      if (d_.fileExists(path)) return path + " found";
    }
    for (const std::string& name : e.env) {
      if (d_.envSet(name)) return name + " env var found";
    }
    return "";
  }

  void Providers() {
    struct Provider {
      const char* name;
      const char* key;
      Evidence evidence;
    };
    const Provider providers[] = {
        {"Amazon SES", "ses", {{"~/.aws/credentials", "~/.aws/config"}, {"AWS_ACCESS_KEY_ID"}}},
        {"Mailgun", "mailgun", {{}, {"MAILGUN_API_KEY"}}},
        {"SendGrid", "sendgrid", {{}, {"SENDGRID_API_KEY"}}},
    };
    // Each provider with evidence gets a suggestion of its own, so a host with both the Mailgun
    // and the SendGrid key yields two webhook results.
    for (const Provider& p : providers) {
      std::string reason = envThenFiles(p.evidence);
      if (reason.empty()) continue;
      found_.push_back(DetectionResult{
          .collector_type = "webhook",
          .description = fmt::format("Suggested: {} webhook collector ({})", p.name, reason),
          .suggested = true,
          .providers = {p.key}});
    }
  }

  void CloudAPIs() {
    Evidence m365{.env = {"AZURE_CLIENT_ID", "AZURE_TENANT_ID", "M365_TENANT_ID"}};
    Evidence gws{.paths = {"/etc/talvo/gws-sa.json", "/etc/talvo/google-service-account.json"},
                 .env = {"GOOGLE_APPLICATION_CREDENTIALS", "GWS_SERVICE_ACCOUNT_PATH"}};
    // Without a home directory these paths would start at the root, as "/.azure/config", and be
    // looked for in the wrong place, so they are left out; the fixed paths and the variables still
    // count.
    if (!d_.home_dir.empty()) {
      // The order matters only for the text: the first file that exists is the one named as the
      // reason.
      for (const char* rel : {"/.azure/msal_token_cache.json", "/.azure/accessTokens.json", "/.azure/config"}) {
        m365.paths.push_back(d_.home_dir + rel);
      }
      gws.paths.push_back(d_.home_dir + "/.config/gcloud/application_default_credentials.json");
      gws.paths.push_back(d_.home_dir + "/.gws-service-account.json");
    }
    if (std::string reason = filesThenEnv(m365); !reason.empty()) {
      found_.push_back(DetectionResult{
          .collector_type = "m365",
          .description = fmt::format("Suggested: Microsoft 365 API collector ({})", reason),
          .suggested = true});
    }
    if (std::string reason = filesThenEnv(gws); !reason.empty()) {
      found_.push_back(DetectionResult{
          .collector_type = "gworkspace",
          .description = fmt::format("Suggested: Google Workspace API collector ({})", reason),
          .suggested = true});
    }
  }

  const Detector& d_;
  std::vector<DetectionResult> found_;
};

}  // namespace

std::vector<DetectionResult> Detector::DetectAll() const { return Run(*this).All(); }

}  // namespace talvo::detect
