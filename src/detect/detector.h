// Detection of the local mail systems and hosting panels, and suggestions of
// webhook and cloud-API collectors from credentials found on the machine.
//
// The detection logic reaches the system only through the four operations of
// a Detector: NewSystemDetector binds them to the real machine, tests bind a
// fake. Detection only looks: it reads files, checks environment variables
// and runs version queries; it never fails, missing evidence is just absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace talvo::detect {

// One finding.
struct DetectionResult {
  // "cpanel", "plesk", "postfix", "exim", "zimbra", "powermta", "opensmtpd",
  // "webhook", "m365" or "gworkspace".
  std::string collector_type;
  std::string log_path;     // empty for suggestions
  std::string version;      // may be empty
  std::string description;  // one line for the operator
  bool suggested = false;   // true for a webhook or cloud-API suggestion
  std::vector<std::string> providers;  // a webhook suggestion's provider key

  bool operator==(const DetectionResult&) const = default;
};

// What a command printed (standard output and standard error together, with
// surrounding white space removed) and why it failed, if it did.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;
};

struct Detector {
  // True when `path` can be examined (any kind of file); no "~" expansion.
  std::function<bool(const std::string& path)> fileExists;
  // The whole content of a file.
  std::function<Result<std::string>(const std::string& path)> readFile;
  // Runs a program found through the search path with its arguments.
  std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)> runCommand;
  // True when the environment variable is set to a non-empty value.
  std::function<bool(const std::string& name)> envSet;
  // The user's home directory for "~/" paths; empty when it is not known.
  std::string home_dir;

  // Every finding, in this order: cPanel, Plesk, Postfix (without Plesk),
  // Exim (without cPanel), Zimbra, PowerMTA, OpenSMTPD, the webhook
  // suggestions (SES, Mailgun, SendGrid), Microsoft 365, Google Workspace.
  std::vector<DetectionResult> DetectAll() const;

  // The first candidate for which fileExists is true; the first candidate
  // when none exists; "" for an empty list.
  std::string findFirstExisting(const std::vector<std::string>& candidates) const;
};

// A Detector bound to this machine.
Detector NewSystemDetector();

// The `detect` report for `findings`, as printed to standard output; the
// descriptions, paths and versions in it pass through ForTerminal
// (detect/text.h).
std::string FormatReport(const std::vector<DetectionResult>& findings);

}  // namespace talvo::detect
