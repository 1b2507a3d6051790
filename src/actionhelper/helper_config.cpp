/*
 * Turns the helper's YAML text into a HelperConfig and refuses unknown keys and missing required
 * values, so a caller that gets a result can rely on the required fields being set. Loading keeps
 * a fixed order: the file's type, owner and mode are checked, then it is read, then parsed, and
 * the first failure ends it with an error. Parsing walks the root mapping key by key and hands the
 * template section to a nested walk of the same kind.
 */
#include "actionhelper/helper_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/yaml_decode.h"
#include "core/file.h"

namespace talvo::actionhelper {

namespace yd = config::yamldecode;

namespace {

Status decodeTemplates(const YAML::Node& n, executor::Templates& out) {
  return yd::ForEachEntry(n, "action_templates", [&](const std::string& type, const YAML::Node& v) -> Status {
    executor::ActionTemplate t;
    auto st = yd::ForEachEntry(v, type, [&](const std::string& key, const YAML::Node& f) -> Status {
      if (key == "command") return yd::String(f, key, t.Command);
      if (key == "timeout") return yd::Duration(f, key, t.Timeout);
      return Fail("action_templates." + type + ": unknown key \"" + key + "\"");
    });
    if (!st) return st;
    if (t.Command.empty()) return Fail("action_templates." + type + ": command is required");
    // Stored only after the checks above, so a template without a command never reaches `out`.
    out[type] = std::move(t);
    return {};
  });
}

}  // namespace

Result<HelperConfig> ParseHelperConfig(std::string_view yaml) {
  auto root = yd::Parse(yaml);
  if (!root) return Wrapped("parse helper config", root.error());
  HelperConfig c;
  auto st = yd::ForEachEntry(*root, "", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "agent_user") return yd::String(v, key, c.agent_user);
    if (key == "signing_key") return yd::String(v, key, c.signing_key);
    if (key == "msp_id") return yd::String(v, key, c.msp_id);
    if (key == "state_dir") return yd::String(v, key, c.state_dir);
    if (key == "action_templates") return decodeTemplates(v, c.templates);
    if (key == "mail_system") return {};  // informative: what `actions enable` set up
    return Fail("unknown key \"" + key + "\"");
  });
  if (!st) return Wrapped("parse helper config", st.error());
  if (c.agent_user.empty()) return Fail("helper config: agent_user is required");
  if (c.signing_key.empty()) return Fail("helper config: signing_key is required");
  if (c.templates.empty()) return Fail("helper config: action_templates has no entry");
  // A missing key keeps the default from HelperConfig and passes; an explicit empty or relative
  // value fails.
  if (c.state_dir.empty() || c.state_dir[0] != '/') {
    return Fail("helper config: state_dir must be an absolute path");
  }
  return c;
}

Status CheckPrivateFile(const std::string& path, uid_t owner) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail("stat " + path + ": " + std::strerror(errno));
  }
  // The mask covers the group and other bits: 0600 and 0400 pass, while 0640 fails because 0640 &
  // 077 leaves 040. stat follows symbolic links, so the owner and mode tested are the target's.
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) {
    return Fail("config " + path + " must be owned by uid " + std::to_string(owner) +
                " and not accessible to group or others (mode 0600)");
  }
  return {};
}

Result<HelperConfig> LoadHelperConfig(const std::string& path, uid_t owner) {
  if (auto ok = CheckPrivateFile(path, owner); !ok) return Fail(ok.error());
  auto text = ReadFile(path);
  if (!text) return Wrapped("read helper config", text.error());
  return ParseHelperConfig(*text);
}

}  // namespace talvo::actionhelper
