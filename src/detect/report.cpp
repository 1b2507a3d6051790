// The `detect` report. What detection read (program output, file contents,
// paths) is shown with its control characters escaped.
#include <fmt/format.h>

#include "detect/detector.h"
#include "detect/text.h"

namespace talvo::detect {

// Builds the whole text in one string and returns early for an empty list, so the closing hint
// about registering appears only when there is a finding to select.
std::string FormatReport(const std::vector<DetectionResult>& findings) {
  std::string out;
  if (findings.empty()) {
    out += "No mail servers or hosting panels detected.\n\n";
    out += "Checked for: cPanel, Plesk, Postfix, Exim, Zimbra, PowerMTA, OpenSMTPD, SES, Mailgun, SendGrid, "
           "Microsoft 365, Google Workspace\n";
    out += "If your mail server is running, ensure its binaries are in PATH.\n";
    return out;
  }
  out += fmt::format("Detected {} mail server configuration(s):\n\n", findings.size());
  for (size_t i = 0; i < findings.size(); ++i) {
    const DetectionResult& f = findings[i];
    // Numbers start at 1: the finding at index 0 is shown as [1]. The description goes through
    // ForTerminal so that a line break in it can't split the entry.
    out += fmt::format("  [{}] {}: {}\n", i + 1, f.suggested ? "Suggested" : "Detected", ForTerminal(f.description));
    out += fmt::format("      collector_type: {}\n", f.collector_type);
    // Fields without a value get no line at all; a suggestion, for example, has no log path.
    if (!f.log_path.empty()) out += fmt::format("      log_path:       {}\n", ForTerminal(f.log_path));
    if (!f.providers.empty()) out += fmt::format("      providers:      {}\n", fmt::join(f.providers, ", "));
    if (!f.version.empty()) out += fmt::format("      version:        {}\n", ForTerminal(f.version));
    // An m365 or gworkspace suggestion gets no such note.
    if (f.suggested && f.collector_type == "webhook") {
      out += "      note:           Requires listen_addr config for webhook endpoint\n";
    }
    out += "\n";
  }
  out += "Use 'talvo-agent register' to generate config with selected collectors.\n";
  return out;
}

}  // namespace talvo::detect
