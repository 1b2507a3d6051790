// talvo-agent-actions: the privileged action helper and the mail systems'
// rate-limit hooks.
//
//   talvo-agent-actions serve [CONFIG]     one connection on standard input
//                                          (systemd socket unit, Accept=yes)
//   talvo-agent-actions check-config [CONFIG]
//   talvo-agent-actions postfix-policy LIMITS COUNTS_DIR
//   talvo-agent-actions ratelimit LIMITS COUNTS_DIR KEY...
//                                          exit 0 admitted, 1 over the limit
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "actionhelper/helper_config.h"
#include "actionhelper/postfix_policy.h"
#include "actionhelper/rate_counter.h"
#include "actionhelper/server.h"
#include "core/file.h"
#include "core/log.h"

namespace {

using namespace talvo;
using namespace talvo::actionhelper;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr char kUsage[] =
    "usage: talvo-agent-actions serve [CONFIG]\n"
    "       talvo-agent-actions check-config [CONFIG]\n"
    "       talvo-agent-actions postfix-policy LIMITS COUNTS_DIR\n"
    "       talvo-agent-actions ratelimit LIMITS COUNTS_DIR KEY...\n";

// The configuration and the agent's user id, or why not.
Result<std::pair<HelperConfig, uid_t>> load(const std::string& path) {
  // The file must belong to the effective user of this process, so check-config gives the same
  // answer as serve only when run as the same user.
  auto cfg = LoadHelperConfig(path, ::geteuid());
  if (!cfg) return Fail(cfg.error());
  // `pw` points to storage that the C library may reuse on the next lookup, so only the uid is
  // copied out of it, at once.
  const passwd* pw = ::getpwnam(cfg->agent_user.c_str());
  if (pw == nullptr) return Fail("helper config: no such user \"" + cfg->agent_user + "\"");
  // The number is tested and not the name, so another account name that maps to uid 0 is refused
  // as well.
  if (pw->pw_uid == 0) return Fail("helper config: agent_user must not be root");
  return std::pair{std::move(*cfg), pw->pw_uid};
}

// The configuration names the state directory, which therefore is created after loading and before
// Helper::New. Each failure is logged and returns 1 before the connection is handed over.
int serve(const std::string& path) {
  auto loaded = load(path);
  if (!loaded) {
    log::Error("helper refuses to start", {{"error", loaded.error()}});
    return 1;
  }
  // These bind to the pair inside `loaded` without copying it, so `loaded` has to outlive their
  // use.
  auto& [cfg, uid] = *loaded;
  if (auto made = MakeDirs(cfg.state_dir, 0700); !made) {
    log::Error("helper refuses to start", {{"error", made.error()}});
    return 1;
  }
  auto helper = Helper::New(cfg, uid);
  if (!helper) {
    log::Error("helper refuses to start", {{"error", helper.error()}});
    return 1;
  }
  (*helper)->ServeConnection(Context::Background(), STDIN_FILENO);
  return 0;
}

// Goes through the same load and Helper::New steps as serve, but doesn't call MakeDirs and answers
// on the standard streams instead of the log.
int checkConfig(const std::string& path) {
  auto loaded = load(path);
  if (!loaded) {
    std::fprintf(stderr, "error: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  if (auto helper = Helper::New(loaded->first, loaded->second); !helper) {
    std::fprintf(stderr, "error: %s\n", helper.error().Message().c_str());
    return 1;
  }
  std::printf("helper config %s is valid (%zu action types)\n", path.c_str(),
              loaded->first.templates.size());
  return 0;
}

// Relies on main having checked for at least three arguments: the first two are paths and the rest
// are keys in order of preference.
int ratelimit(const std::vector<std::string>& args) {
  RateCounter counter(args[0], args[1]);
  auto d = counter.Admit(std::vector<std::string>(args.begin() + 2, args.end()), unixNow());
  if (!d) {
    std::fprintf(stderr, "error: %s\n", d.error().Message().c_str());
    return 0;  // fail open: mail flows when the counter cannot work
  }
  // The count includes the message just admitted. With a limit of 3, the third message prints
  // "admitted" and 3/3; the next prints "over" and 3/3, and exits with 1.
  std::printf("%s %s %lld/%lld\n", d->admitted ? "admitted" : "over", d->key.c_str(),
              static_cast<long long>(d->count), static_cast<long long>(d->limit));
  return d->admitted ? 0 : 1;
}

}  // namespace

// Each command is matched together with its number of arguments, so a known command with the wrong
// number falls through to the usage text and status 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "serve" && args.size() <= 1) {
    log::SetDefault(log::NewTextLogger(stderr, log::Level::kInfo));
    return serve(args.empty() ? kDefaultHelperConfig : args[0]);
  }
  if (command == "check-config" && args.size() <= 1) {
    return checkConfig(args.empty() ? kDefaultHelperConfig : args[0]);
  }
  if (command == "postfix-policy" && args.size() == 2) {
    // spawn(8) may connect standard error to Postfix too: nothing but the
    // protocol may reach it.
    std::FILE* null_out = std::fopen("/dev/null", "w");
    // If /dev/null can't be opened the log falls back to stderr, where the error level still holds
    // back the warning that decide gives when the counter fails.
    log::SetDefault(log::NewTextLogger(null_out != nullptr ? null_out : stderr, log::Level::kError));
    RateCounter counter(args[0], args[1]);
    ServePostfixPolicy(std::cin, std::cout, counter, unixNow);
    return 0;
  }
  if (command == "ratelimit" && args.size() >= 3) return ratelimit(args);
  std::fputs(kUsage, stderr);
  return 2;
}
