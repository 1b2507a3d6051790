// The `detect` command: what mail systems this machine runs, and which
// collectors would read them.
#include <cstdio>

#include "cli/commands.h"
#include "detect/detector.h"

namespace talvo::cli {

int RunDetect(std::vector<std::string> /*args*/) {
  std::string report = detect::FormatReport(detect::NewSystemDetector().DetectAll());
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

}  // namespace talvo::cli
