// cPanel collector: cPanel servers deliver mail with Exim, so this collector
// follows Exim's main log with eximParser (exim.h) in its cPanel mode: events
// of locally submitted messages carry "cpanel_account" and "script_dir" from
// the submitting process's cwd= line (or "cpanel_account" from a hosting
// account's U=). Each event is relabelled "cpanel" and, when the delivery
// line itself names the cPanel account it was sent from (a "Cwd:
// /home/<account>" or "cwd=/home/<account>/..." mark), carries that account
// as "cpanel_account".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logs/exim.h"
#include "logs/log_collector.h"

namespace talvo::logs {

// The cPanel account named by `line`, "" when none:
//   1. "Cwd:", optional white space, "/home/" and a word: that word;
//   2. else the text after the first "cwd=/home/", up to the first space, "/"
//      or tab; when none follows (or the text starts with one), all of it.
std::string extractCPanelAccount(std::string_view line);

class CPanelCollector : public LogCollector {
 public:
  explicit CPanelCollector(LogCollectorConfig config) : LogCollector(std::move(config)) {}
  std::string Name() const override { return "cpanel"; }

 protected:
  std::unique_ptr<LineParser> newParser() const override {
    ParserOptions options = parserOptions();
    options.cpanel = true;
    return std::make_unique<eximParser>(nullptr, nullptr, std::move(options));
  }
  void adjustMetadata(std::string_view line, RawEvent& ev) const override;
};

Result<std::unique_ptr<Collector>> newCPanelFromConfig(const Settings& settings);

}  // namespace talvo::logs
