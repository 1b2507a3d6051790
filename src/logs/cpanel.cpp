/*
 * Finds the hosting account a mail log line names and adds it to the event's metadata. A collector
 * built from settings calls this per event through adjustMetadata.
 */
#include "logs/cpanel.h"

#include "logs/regex.h"

namespace talvo::logs {
namespace {

const Regex& AccountPattern() {
  static const Regex re(R"(Cwd:\s*/home/(\w+))");
  return re;
}

// Compiled when the program starts, not on the first line.
[[maybe_unused]] const Regex& kCompileAtStart = AccountPattern();

}  // namespace

std::string extractCPanelAccount(std::string_view line) {
  RegexMatch m;
  // The plain substring test spares most lines the regex. A "Cwd:" without a matching path still
  // falls through to the search below.
  if (line.find("Cwd:") != std::string_view::npos && AccountPattern().Search(line, m)) {
    return std::string(m[1]);
  }
  constexpr std::string_view kMark = "cwd=/home/";
  size_t at = line.find(kMark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + kMark.size());
  size_t end = rest.find_first_of(" /\t");
  // "cwd=/home/bob/www" gives "bob": the rest is "bob/www" and end is 3.
  if (end != std::string_view::npos && end > 0) return std::string(rest.substr(0, end));
  return std::string(rest);
}

void CPanelCollector::adjustMetadata(std::string_view line, RawEvent& ev) const {
  ev.Metadata.Set("collector", "cpanel");
  std::string account = extractCPanelAccount(line);
  // A line without a mark sets no account here.
  if (!account.empty()) ev.Metadata.Set("cpanel_account", std::move(account));
}

Result<std::unique_ptr<Collector>> newCPanelFromConfig(const Settings& settings) {
  auto config = ParseLogCollectorSettings("cpanel", settings);
  if (!config) return std::unexpected(config.error());
  return std::make_unique<CPanelCollector>(std::move(*config));
}

}  // namespace talvo::logs
