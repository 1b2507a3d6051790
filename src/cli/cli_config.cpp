/*
 * Loads the part of the agent's configuration that the command-line tools need and offers two
 * small helpers, for finding the file and for printing sizes. LoadCLIConfig reads and parses the
 * file, hands the root node to Decode, which uses DecodeCollector for each collector, and then
 * fills in defaults. Failures come back as errors with the stage, reading or parsing, put in
 * front.
 */
#include "cli/cli_config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "config/yaml_decode.h"
#include "core/file.h"

namespace talvo::cli {
namespace {

namespace yd = config::yamldecode;

// A key not listed here returns success, so other settings in a collector entry do not stop the
// command.
Status DecodeCollector(const YAML::Node& n, CLICollector& c) {
  return yd::ForEachEntry(n, "collectors", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "type") return yd::String(v, key, c.type);
    if (key == "log_path") return yd::String(v, key, c.log_path);
    if (key == "start_from_end") return yd::Bool(v, key, c.start_end);
    if (key == "listen_addr") return yd::String(v, key, c.listen_addr);
    if (key == "providers") return yd::StringList(v, key, c.providers);
    if (key == "webhook_secrets") return yd::StringMap(v, key, c.webhook_secrets);
    if (key == "sns_topic_arns") return yd::StringList(v, key, c.sns_topic_arns);
    if (key == "allow_unsigned_ses") return yd::Bool(v, key, c.allow_unsigned_ses);
    if (key == "max_message_age") return yd::Duration(v, key, c.max_message_age);
    if (key == "max_held_messages") return yd::Int(v, key, c.max_held_messages);
    return {};
  });
}

Status Decode(const YAML::Node& root, CLIConfig& c) {
  return yd::ForEachEntry(root, "config", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "agent_id") return yd::String(v, key, c.agent_id);
    if (key == "token") return yd::String(v, key, c.token);
    if (key == "msp_id") return yd::String(v, key, c.msp_id);
    if (key == "hmac_key") return yd::String(v, key, c.hmac_key);
    if (key == "ingestion_url") return yd::String(v, key, c.ingestion_url);
    if (key == "control_plane_url") return yd::String(v, key, c.control_plane_url);
    if (key == "redact_addresses") return yd::Bool(v, key, c.redact_addresses);
    if (key == "collectors") {
      // The list is built apart and moved in after every element has decoded, so a bad element
      // leaves c.collectors as it was.
      std::vector<CLICollector> list;
      auto st = yd::ForEachElement(v, key, [&](size_t, const YAML::Node& item) -> Status {
        CLICollector cc;
        if (auto st = DecodeCollector(item, cc); !st) return st;
        list.push_back(std::move(cc));
        return {};
      });
      if (!st) return st;
      c.collectors = std::move(list);
      return {};
    }
    if (key == "buffer") {
      return yd::ForEachEntry(v, key, [&](const std::string& k, const YAML::Node& f) -> Status {
        if (k == "path") return yd::String(f, k, c.buffer.path);
        return {};
      });
    }
    if (key == "metrics") {
      return yd::ForEachEntry(v, key, [&](const std::string& k, const YAML::Node& f) -> Status {
        if (k == "enabled") return yd::Bool(f, k, c.metrics.enabled);
        if (k == "addr") return yd::String(f, k, c.metrics.addr);
        return {};
      });
    }
    return {};
  });
}

}  // namespace

// The first argument without a leading dash wins, so callers must take out options together with
// their values first, as RunActions does; otherwise a value would be taken for the path. An empty
// argument also counts as a path and hides the environment variable.
std::string ResolveConfigPath(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty() || a[0] != '-') return a;
  }
  const char* env = std::getenv("TALVO_AGENT_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return std::string(config::kDefaultConfigPath);
}

Result<CLIConfig> LoadCLIConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Wrapped("read config", data.error());
  auto root = yd::Parse(*data);
  if (!root) return Wrapped("parse config", root.error());
  CLIConfig c;
  // yaml-cpp reports some failures by throwing; they are turned into an Error here so that callers
  // have one way to check.
  try {
    if (auto st = Decode(*root, c); !st) return Wrapped("parse config", st.error());
  } catch (const YAML::Exception& e) {
    return Wrapped("parse config", Error(fmt::format("yaml: {}", e.msg)));
  }
  // Defaults are set after decoding, so a key present with an empty string gets the default too.
  if (c.buffer.path.empty()) c.buffer.path = std::string(config::kDefaultBufferPath);
  if (c.metrics.addr.empty()) c.metrics.addr = std::string(config::kDefaultMetricsAddr);
  return c;
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575, one byte short of the
// next unit, gives "1024.0 KB".
std::string FormatBytes(int64_t bytes) {
  auto b = static_cast<double>(bytes);
  if (bytes >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", b / (1 << 30));
  if (bytes >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", b / (1 << 20));
  if (bytes >= 1024) return fmt::format("{:.1f} KB", b / 1024);
  return fmt::format("{} B", bytes);
}

}  // namespace talvo::cli
