/*
 * Loads the agent's configuration from YAML into a Config. LoadConfig checks the file's mode,
 * reads it, and passes the text to ParseConfig, which walks the tree through one Decode function
 * per section; each matches keys by name and hands the value to a typed reader. Defaults and
 * validation come afterwards and only in LoadConfig, so a caller of ParseConfig alone gets just
 * what the text said. The first error ends the load and travels up as a Result, with the failing
 * stage named in front.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/yaml_decode.h"
#include "core/file.h"
#include "core/log.h"

namespace talvo::config {
namespace {

namespace yd = yamldecode;
using std::chrono::seconds;

// Fills one collector entry. The keys of every collector type share this one flat struct, and
// nothing here checks that a key suits the entry's `type`.
Status DecodeCollector(const YAML::Node& n, CollectorConfig& c) {
  return yd::ForEachEntry(n, "collectors", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "type") return yd::String(v, key, c.type);
    if (key == "log_path") return yd::String(v, key, c.log_path);
    if (key == "start_from_end") return yd::Bool(v, key, c.start_end);
    if (key == "listen_addr") return yd::String(v, key, c.listen_addr);
    if (key == "providers") return yd::StringList(v, key, c.providers);
    if (key == "webhook_secrets") return yd::StringMap(v, key, c.webhook_secrets);
    if (key == "sns_topic_arns") return yd::StringList(v, key, c.sns_topic_arns);
    // A text, so that a bare 0 ("off") is read as well as "15m".
    if (key == "signature_max_age") return yd::String(v, key, c.signature_max_age);
    // Read as text, like signature_max_age above, so a size can carry a unit; this step does not
    // interpret it.
    if (key == "max_inflight_bytes") return yd::String(v, key, c.max_inflight_bytes);
    if (key == "max_connections_per_address") return yd::Int(v, key, c.max_connections_per_address);
    if (key == "allow_unsigned_ses") return yd::Bool(v, key, c.allow_unsigned_ses);
    if (key == "poll_interval") return yd::Duration(v, key, c.poll_interval);
    if (key == "tenant_id") return yd::String(v, key, c.tenant_id);
    if (key == "client_id") return yd::String(v, key, c.client_id);
    if (key == "client_secret") return yd::String(v, key, c.client_secret);
    if (key == "service_account_path") return yd::String(v, key, c.service_account_path);
    if (key == "delegated_admin") return yd::String(v, key, c.delegated_admin);
    if (key == "login_url") return yd::String(v, key, c.login_url);
    if (key == "graph_url") return yd::String(v, key, c.graph_url);
    if (key == "reports_url") return yd::String(v, key, c.reports_url);
    if (key == "lag") return yd::Duration(v, key, c.lag);
    if (key == "lookback") return yd::Duration(v, key, c.lookback);
    if (key == "max_message_age") return yd::Duration(v, key, c.max_message_age);
    if (key == "max_held_messages") return yd::Int(v, key, c.max_held_messages);
    // A key that matches none of the names above counts as success and leaves `c` unchanged, so a
    // misspelt key gives no error from this function. The other sections end the same way.
    return {};
  });
}

Status DecodeBuffer(const YAML::Node& n, BufferConfig& b) {
  return yd::ForEachEntry(n, "buffer", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "path") return yd::String(v, key, b.path);
    if (key == "max_size") return yd::String(v, key, b.max_size);
    // Read as an optional so that an explicit false stays distinct from a missing key; SetDefaults
    // turns only the missing one into true.
    if (key == "encrypted") return yd::OptionalBool(v, key, b.encrypted);
    return {};
  });
}

Status DecodeRetry(const YAML::Node& n, RetryConfig& r) {
  return yd::ForEachEntry(n, "retry", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "initial_backoff") return yd::Duration(v, key, r.initial_backoff);
    if (key == "max_backoff") return yd::Duration(v, key, r.max_backoff);
    return {};
  });
}

Status DecodeMetrics(const YAML::Node& n, MetricsConfig& m) {
  return yd::ForEachEntry(n, "metrics", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "enabled") return yd::Bool(v, key, m.enabled);
    if (key == "addr") return yd::String(v, key, m.addr);
    return {};
  });
}

// Here the outer keys are not fixed names: each one is the name of a template, and its value is a
// map with `command` and `timeout`.
Status DecodeActionTemplates(const YAML::Node& n, std::map<std::string, ActionTemplate>& out) {
  return yd::ForEachEntry(
      n, "action_templates", [&](const std::string& name, const YAML::Node& v) -> Status {
        ActionTemplate t;
        auto st = yd::ForEachEntry(v, name, [&](const std::string& key, const YAML::Node& f) -> Status {
          if (key == "command") return yd::String(f, key, t.command);
          if (key == "timeout") return yd::Duration(f, key, t.timeout);
          return {};
        });
        if (!st) return st;
        // Stored only after the whole template decoded, so a failed one never enters `out`.
        // Assigning by name means a repeated name would replace the earlier template.
        out[name] = std::move(t);
        return {};
      });
}

Status DecodeConfig(const YAML::Node& root, Config& c) {
  return yd::ForEachEntry(root, "config", [&](const std::string& key, const YAML::Node& v) -> Status {
    if (key == "agent_id") return yd::String(v, key, c.agent_id);
    if (key == "token") return yd::String(v, key, c.token);
    if (key == "msp_id") return yd::String(v, key, c.msp_id);
    if (key == "hmac_key") return yd::String(v, key, c.hmac_key);
    if (key == "signing_key") return yd::String(v, key, c.sign_key);
    if (key == "version") return yd::String(v, key, c.version);
    if (key == "ingestion_url") return yd::String(v, key, c.ingestion_url);
    if (key == "control_plane_url") return yd::String(v, key, c.control_plane_url);
    if (key == "capabilities") return yd::StringList(v, key, c.capabilities);
    if (key == "collectors") {
      // The list is gathered aside and moved into `c` at the end, so an error in any element
      // leaves c.collectors as it was, and the key replaces the list rather than adding to it.
      std::vector<CollectorConfig> list;
      auto st = yd::ForEachElement(v, key, [&](size_t, const YAML::Node& item) -> Status {
        // A fresh struct for each element keeps one collector's settings from leaking into the
        // next.
        CollectorConfig cc;
        if (auto st = DecodeCollector(item, cc); !st) return st;
        list.push_back(std::move(cc));
        return {};
      });
      if (!st) return st;
      c.collectors = std::move(list);
      return {};
    }
    if (key == "batch_size") return yd::Int(v, key, c.batch_size);
    if (key == "batch_interval") return yd::Duration(v, key, c.batch_interval);
    if (key == "heartbeat_interval") return yd::Duration(v, key, c.heartbeat_interval);
    // This is the agent-wide interval; a collector entry has its own poll_interval, and neither is
    // copied to the other here.
    if (key == "poll_interval") return yd::Duration(v, key, c.poll_interval);
    if (key == "action_templates") return DecodeActionTemplates(v, c.action_templates);
    if (key == "action_helper") return yd::String(v, key, c.action_helper);
    if (key == "buffer") return DecodeBuffer(v, c.buffer);
    if (key == "retry") return DecodeRetry(v, c.retry);
    if (key == "metrics") return DecodeMetrics(v, c.metrics);
    if (key == "log_level") return yd::String(v, key, c.log_level);
    if (key == "log_format") return yd::String(v, key, c.log_format);
    if (key == "redact_addresses") return yd::Bool(v, key, c.redact_addresses);
    return {};
  });
}

// Treats a field equal to its type's empty value as not set. An explicit zero therefore cannot be
// told from a missing key: `batch_size: 0` becomes 500, while a negative number passes through
// unchanged.
template <typename T>
void DefaultIfZero(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

// Fills only what is still empty, so values from the file win and a second call changes nothing. A
// new setting for which zero or false is a real choice needs an optional, as buffer.encrypted has.
void Config::SetDefaults() {
  DefaultIfZero(version, std::string("dev"));
  DefaultIfZero(batch_size, int64_t{500});
  DefaultIfZero(batch_interval, Duration(seconds(5)));
  DefaultIfZero(heartbeat_interval, Duration(seconds(60)));
  DefaultIfZero(poll_interval, Duration(seconds(10)));
  DefaultIfZero(buffer.path, std::string(kDefaultBufferPath));
  DefaultIfZero(buffer.max_size, std::string("100MB"));
  if (!buffer.encrypted.has_value()) buffer.encrypted = true;
  DefaultIfZero(retry.initial_backoff, Duration(seconds(1)));
  DefaultIfZero(retry.max_backoff, Duration(seconds(30)));
  DefaultIfZero(metrics.addr, std::string(kDefaultMetricsAddr));
  DefaultIfZero(log_level, std::string("info"));
  DefaultIfZero(log_format, std::string("json"));
}

Result<Config> ParseConfig(std::string_view yaml) {
  auto root = yd::Parse(yaml);
  if (!root) return std::unexpected(root.error());
  Config c;
  // The decoders work on yaml-cpp nodes, which report bad access by throwing; the catch turns that
  // into an ordinary error, so callers have only the Result to check for it.
  try {
    if (auto st = DecodeConfig(*root, c); !st) return std::unexpected(st.error());
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.msg));
  }
  return c;
}

namespace {

// The file holds the agent's credentials: others may not read or write it,
// and its group may read it only when that is the agent's own group (the
// packaged 0640 root:talvo), never write it.
bool PrivateEnough(const struct stat& st) {
  // Keeps the six group and other bits: 0600 gives 0 and passes, 0640 gives 040 and passes only if
  // the group matches, 0644 gives 044 and does not pass.
  const mode_t group_and_others = st.st_mode & 077;
  if (group_and_others == 0) return true;
  return group_and_others == 040 && st.st_gid == ::getegid();
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode examined is that of the target file. A missing file
  // already ends the load here, before any read.
  if (::stat(path.c_str(), &st) != 0) return Wrapped("stat config", PathError("stat", path, errno));
  if (!PrivateEnough(st)) {
    // A wide mode is only logged and loading goes on. The 0777 mask drops the file type bits, so a
    // regular file's 0100644 is shown as 0644.
    log::Warn("config file has overly permissive permissions \xE2\x80\x94 should be 0600 or 0400",
              {{"path", path}, {"current_mode", fmt::format("{:04o}", st.st_mode & 0777)}});
  }
  auto data = ReadFile(path);
  if (!data) return Wrapped("read config", data.error());
  auto cfg = ParseConfig(*data);
  if (!cfg) return Wrapped("parse config", cfg.error());
  // Defaults must come before Validate, so that the check sees the values the agent will run with,
  // such as a batch_size of 500 instead of the 0 left by a missing key.
  cfg->SetDefaults();
  if (auto valid = cfg->Validate(); !valid) return Wrapped("validate config", valid.error());
  return cfg;
}

}  // namespace talvo::config
