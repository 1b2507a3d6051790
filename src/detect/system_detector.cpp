// The Detector bound to this machine.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/context.h"
#include "core/file.h"
#include "core/process.h"
#include "detect/detector.h"
#include "detect/text.h"

namespace talvo::detect {
namespace {

// A version query that hangs must not hang the command.
constexpr auto kCommandTimeout = std::chrono::seconds(10);
// Version texts are short; keep only this much of a command's output.
constexpr size_t kOutputLimit = 64 << 10;

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

}  // namespace

Detector NewSystemDetector() {
  Detector d;
  d.fileExists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  d.readFile = [](const std::string& path) { return ReadFile(path); };
  d.runCommand = [](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.output_limit = kOutputLimit;
    ProcessResult r = RunCombined(Context::Background().WithTimeout(kCommandTimeout), argv, options);
    return CommandOutput{.output = TrimSpace(r.stdout_text), .error = r.error};
  };
  d.envSet = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
  };
  d.home_dir = homeDirectory();
  return d;
}

}  // namespace talvo::detect
