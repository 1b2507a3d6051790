// `talvo-agent actions enable|disable|status [--mail-system NAME] [config]`:
// switches remote actions to the privileged helper and back. Run as root.
//
// enable, each step idempotent:
//   1. the mail system: --mail-system or detection (the action table's row);
//   2. its script's "setup": the hooks of its real mechanisms (maps,
//      restrictions, ACLs, the rate-limit policy service);
//   3. /etc/talvo/actions.yaml (0600 root): the agent's signing key and MSP
//      id, and the row's templates, the only commands the helper runs;
//   4. the agent's configuration: its action_templates replaced by the row's
//      and action_helper set to the helper's socket (mode and owner kept);
//   5. systemctl enable --now talvo-agent-actions.socket; try-restart of the
//      agent.
// disable undoes them in reverse: the agent's action_helper line goes (its
// templates stay, and no longer reach the mail system), the socket is stopped
// and disabled, the helper's file removed, and the script's "teardown"
// releases holds, lifts limits and blocks and removes the hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/action_table.h"
#include "cli/actions_config.h"
#include "cli/cli_config.h"
#include "cli/commands.h"
#include "config/config.h"
#include "core/file.h"
#include "core/process.h"
#include "detect/detector.h"

namespace talvo::cli {

namespace {

struct Options {
  std::string verb;
  std::string mail_system;
  std::string helper_config = "/etc/talvo/actions.yaml";
  std::string script_dir = kActionScriptDir;
  std::string agent_user = "talvo";
  bool systemctl = true;
  std::vector<std::string> rest;
};

int failWith(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Runs a program with its output passed through to the operator.
Status runShown(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(Context::Background(), argv, ProcessOptions{.combine_output = true});
  std::fputs(r.stdout_text.c_str(), stdout);
  if (r.error) return Fail(fmt::format("{}: {}", fmt::join(argv, " "), r.error->Message()));
  return {};
}

// Writes `text` over `path` keeping its mode and owner.
Status replaceKeepingOwner(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path);
  if (auto w = WriteFileAtomic(path, text, st.st_mode & 07777); !w) return w;
  if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) return Fail("chown " + path);
  return {};
}

const MailSystemActions* chooseSystem(const Options& o) {
  if (!o.mail_system.empty()) return ActionsFor(o.mail_system);
  return ActionsForFindings(detect::NewSystemDetector().DetectAll());
}

int enable(const Options& o, const std::string& config_path) {
  auto text = ReadFile(config_path);
  if (!text) return failWith(text.error().Message());
  auto cfg = config::ParseConfig(*text);
  if (!cfg) return failWith(cfg.error().Message());
  if (cfg->sign_key.empty()) return failWith(config_path + " has no signing_key");
  const MailSystemActions* row = chooseSystem(o);
  if (row == nullptr) {
    return failWith(o.mail_system.empty() ? "no mail system with actions detected; use --mail-system NAME"
                                          : "no actions for mail system \"" + o.mail_system + "\"");
  }
  std::printf("Mail system: %s\n", std::string(row->system).c_str());
  if (!row->script.empty()) {
    if (auto s = runShown({o.script_dir + "/" + std::string(row->script), "setup"}); !s) {
      return failWith("set up " + std::string(row->system) + ": " + s.error().Message());
    }
  }
  std::string helper = HelperConfigYAML(*row, o.agent_user, cfg->sign_key, cfg->msp_id);
  if (auto w = WriteFileAtomic(o.helper_config, helper, 0600); !w) return failWith(w.error().Message());
  if (::chown(o.helper_config.c_str(), 0, 0) != 0 && ::geteuid() == 0) {
    return failWith("chown " + o.helper_config);
  }

  std::string updated = ReplaceTopLevelEntry(*text, "action_templates", ActionTemplatesYAML(*row));
  updated = ReplaceTopLevelEntry(updated, "action_helper",
                                 "action_helper: \"" + std::string(kActionHelperSocket) + "\"\n");
  if (auto parsed = config::ParseConfig(updated); !parsed) {
    return failWith("updated configuration does not parse: " + parsed.error().Message());
  }
  if (updated != *text) {
    if (auto w = replaceKeepingOwner(config_path, updated); !w) return failWith(w.error().Message());
  }
  if (o.systemctl) {
    if (auto s = runShown({"systemctl", "enable", "--now", "talvo-agent-actions.socket"}); !s) {
      return failWith(s.error().Message());
    }
    if (auto s = runShown({"systemctl", "try-restart", "talvo-agent.service"}); !s) {
      return failWith(s.error().Message());
    }
  }
  std::printf("Actions enabled through the helper: %s\n", fmt::format("{}", fmt::join(ActionTypes(*row), ", ")).c_str());
  std::printf("Note: %s\n", std::string(row->note).c_str());
  return 0;
}

int disable(const Options& o, const std::string& config_path) {
  auto text = ReadFile(config_path);
  if (!text) return failWith(text.error().Message());
  std::string updated = ReplaceTopLevelEntry(*text, "action_helper", "");
  if (updated != *text) {
    if (auto w = replaceKeepingOwner(config_path, updated); !w) return failWith(w.error().Message());
  }
  std::string system = o.mail_system;
  if (auto helper = ReadFile(o.helper_config); helper && system.empty()) {
    system = HelperMailSystem(*helper).value_or("");
  }
  if (o.systemctl) {
    (void)runShown({"systemctl", "disable", "--now", "talvo-agent-actions.socket"});
    (void)runShown({"systemctl", "try-restart", "talvo-agent.service"});
  }
  if (::unlink(o.helper_config.c_str()) != 0 && errno != ENOENT) {
    return failWith("remove " + o.helper_config);
  }
  if (const MailSystemActions* row = ActionsFor(system); row && !row->script.empty()) {
    if (auto s = runShown({o.script_dir + "/" + std::string(row->script), "teardown"}); !s) {
      return failWith("tear down " + system + ": " + s.error().Message());
    }
  }
  std::printf("Actions disabled.\n");
  return 0;
}

}  // namespace

int RunActions(std::vector<std::string> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--mail-system") {
      if (!value(o.mail_system)) return failWith("--mail-system needs a value");
    } else if (a == "--helper-config") {
      if (!value(o.helper_config)) return failWith("--helper-config needs a value");
    } else if (a == "--script-dir") {
      if (!value(o.script_dir)) return failWith("--script-dir needs a value");
    } else if (a == "--agent-user") {
      if (!value(o.agent_user)) return failWith("--agent-user needs a value");
    } else if (a == "--no-systemctl") {
      o.systemctl = false;
    } else if (o.verb.empty()) {
      o.verb = a;
    } else {
      o.rest.push_back(a);
    }
  }
  if (o.verb != "enable" && o.verb != "disable") {
    std::fputs("usage: talvo-agent actions enable|disable [--mail-system NAME] [config-path]\n", stderr);
    return 1;
  }
  if (::geteuid() != 0 && o.systemctl) return failWith("actions " + o.verb + " must run as root");
  std::string path = ResolveConfigPath(o.rest);
  return o.verb == "enable" ? enable(o, path) : disable(o, path);
}

}  // namespace talvo::cli
