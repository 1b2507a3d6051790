// Changing the live settings while the daemon runs: Reload (SIGHUP and remote
// updates), signed configuration updates from the control plane, and the
// record of received updates in "remote-overrides.yaml".
#include <cmath>

#include "core/file.h"
#include "core/log.h"
#include "daemon/daemon.h"
#include "json/writer.h"

namespace talvo::daemon {

// Matches the names exactly, case included, so "WARN" and "info" both end in `fallback`. Reload
// passes kInfo there, which is how "info", an empty string and a misspelt level come to mean info.
log::Level LevelFromConfig(std::string_view level, log::Level fallback) {
  if (level == "warn") return log::Level::kWarn;
  if (level == "debug") return log::Level::kDebug;
  if (level == "error") return log::Level::kError;
  return fallback;
}

// Only the exact word "text" selects the text logger; every other format, an unknown one included,
// gives JSON lines. Both write to stdout.
void InstallLogger(std::string_view log_format, log::Level level) {
  log::SetDefault(log_format == "text" ? log::NewTextLogger(stdout, level)
                                       : log::NewJSONLogger(stdout, level));
}

// Reads a duration given as text or as a bare number. Text goes through ParseDuration, and a
// number is taken as a count of nanoseconds, the unit the watchdog also builds its Durations from.
// Booleans, null, arrays and objects give nullopt, as does text that does not parse.
std::optional<Duration> toDuration(const nlohmann::json& value) {
  if (value.is_string()) {
    auto parsed = ParseDuration(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  if (value.is_number_integer()) return Duration(value.get<int64_t>());
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return Duration(static_cast<int64_t>(n));
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The limits are 2^63 and -2^63. 2^63 is one more than int64_t can hold, hence `>=`, while
    // -2^63 still fits, hence `<`. The check must precede the cast, which is undefined for a value
    // out of range. A fraction is cut toward zero, so 1.9 becomes 1.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return Duration(static_cast<int64_t>(d));
  }
  return std::nullopt;
}

// Applies the settings that can change in a running daemon and leaves the other fields of `cfg`
// unused. The logger is replaced first, so the closing "applied config reload" record is written
// in the new format and filtered by the new level.
void Daemon::Reload(const config::Config& cfg) {
  log::Level level = LevelFromConfig(cfg.log_level, log::Level::kInfo);
  if (options_.install_logger) {
    options_.install_logger(cfg.log_format, level);
  } else {
    InstallLogger(cfg.log_format, level);
  }
  {
    // The exclusive lock makes the group change as one: a reader holding the shared lock sees all
    // the old values or all the new ones. The batch size and the intervals go to members of their
    // own and are not copied into cfg_, which buildPatchedConfig has to allow for.
    std::unique_lock lock(config_mu_);
    batch_size_ = cfg.batch_size;
    batch_interval_ = cfg.batch_interval;
    heartbeat_interval_ = cfg.heartbeat_interval;
    poll_interval_ = cfg.poll_interval;
    cfg_.log_level = cfg.log_level;
    cfg_.log_format = cfg.log_format;
    cfg_.action_templates = cfg.action_templates;
    cfg_.redact_addresses = cfg.redact_addresses;
  }
  // The hasher and the executor are updated after config_mu_ is released, so for a moment cfg_ can
  // already hold new templates while the executor still has the old ones.
  hasher_->SetRedactAddresses(cfg.redact_addresses);
  executor_->UpdateTemplates(executor::TemplatesFromConfig(cfg.action_templates));
  addActionSeries(cfg.action_templates);
  log::Info("applied config reload", {{"log_level", cfg.log_level},
                                      {"batch_size", cfg.batch_size},
                                      {"heartbeat_interval", cfg.heartbeat_interval},
                                      {"poll_interval", cfg.poll_interval},
                                      {"redact_addresses", cfg.redact_addresses}});
}

namespace {

// The batch size from a remote value: a number, fraction cut off, 1 to 10000.
std::optional<int64_t> BatchSizeFrom(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  double n = std::trunc(value.get<double>());
  // The range is tested after truncation: 0.9 becomes 0 and is refused, 10000.7 becomes 10000 and
  // is accepted. Written as a negated range, the test also refuses NaN, for which both comparisons
  // are false.
  if (!(n >= 1 && n <= 10000)) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<Duration> PositiveDuration(const nlohmann::json& value) {
  auto d = toDuration(value);
  if (!d || *d <= Duration::zero()) return std::nullopt;
  return d;
}

// A remotely set interval: positive, and at least kMinRemoteInterval (a
// shorter one is raised to it, with a warning) so that an update cannot make
// a periodic task flood a service.
std::optional<Duration> RemoteInterval(std::string_view field, const nlohmann::json& value) {
  // Zero and negative values are refused before the minimum is considered, so they leave the
  // current interval in place instead of being raised to kMinRemoteInterval.
  auto d = PositiveDuration(value);
  if (d && *d < kMinRemoteInterval) {
    log::Warn("remote config interval below minimum, using minimum",
              {{"field", std::string(field)}, {"requested", *d}, {"applied", kMinRemoteInterval}});
    d = kMinRemoteInterval;
  }
  return d;
}

}  // namespace

// Starts from the settings now in force and lays the usable fields of `params` over them. A field
// of the wrong type or out of range keeps its current value, so one bad field does not stop the
// others. The text of log_level is not checked here; Reload treats an unknown level as info.
config::Config Daemon::buildPatchedConfig(const nlohmann::json& params) {
  config::Config patched;
  {
    std::shared_lock lock(config_mu_);
    patched = cfg_;
    // Reload does not write these four to cfg_, so they must be taken from the members. Say cfg_
    // holds batch size 100 and a reload has set batch_size_ to 200: without this line, an update
    // naming only log_level would put the size back to 100.
    patched.batch_size = batch_size_;
    patched.batch_interval = batch_interval_;
    patched.heartbeat_interval = heartbeat_interval_;
    patched.poll_interval = poll_interval_;
  }
  if (!params.is_object()) return patched;
  for (const auto& [key, value] : params.items()) {
    if (key == "log_level") {
      if (value.is_string()) patched.log_level = value.get<std::string>();
    } else if (key == "log_format") {
      if (value.is_string()) patched.log_format = value.get<std::string>();
    } else if (key == "batch_size") {
      if (auto n = BatchSizeFrom(value)) patched.batch_size = *n;
    } else if (key == "batch_interval") {
      if (auto d = RemoteInterval(key, value)) patched.batch_interval = *d;
    } else if (key == "heartbeat_interval") {
      if (auto d = RemoteInterval(key, value)) patched.heartbeat_interval = *d;
    } else if (key == "poll_interval") {
      if (auto d = RemoteInterval(key, value)) patched.poll_interval = *d;
    } else {
      // Action templates and address redaction have no branch above, so an update cannot change
      // them; they pass through with the values copied from cfg_.
      log::Debug("remote config update: ignoring unknown field", {{"field", key}});
    }
  }
  return patched;
}

// Merges `params` into the overrides file, key by key at the top level. A file with batch_size 100
// and log_level "debug", given batch_size 200, ends with 200 and "debug"; a nested value is
// replaced whole. Values are stored as received, including fields that buildPatchedConfig ignored
// and intervals it raised. The content is JSON despite the file's extension.
Status Daemon::persistRemoteOverrides(const nlohmann::json& params) {
  // Read without config_mu_ because Reload leaves cfg_.buffer alone; a reload that began to change
  // it would need the lock here.
  const std::string path = cfg_.buffer.path + "/remote-overrides.yaml";
  nlohmann::json merged = nlohmann::json::object();
  // A file that cannot be read, such as one not yet created, is no error: the merge then starts
  // from an empty object.
  if (auto existing = ReadFile(path)) {
    try {
      merged = nlohmann::json::parse(*existing);
      // Thrown so that valid JSON of another kind, such as an array, takes the same reset path as
      // text that does not parse.
      if (!merged.is_object()) throw std::runtime_error("overrides file does not hold a JSON object");
    } catch (const std::exception& e) {
      log::Warn("remote overrides file corrupt, resetting", {{"error", std::string(e.what())}});
      merged = nlohmann::json::object();
    }
  }
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) merged[key] = value;
  }
  std::string encoded = json::Encode(merged);
  if (auto written = WriteFileAtomic(path, encoded, 0600); !written) {
    return Wrapped("write overrides", written.error());
  }
  return {};
}

// Verifies the update, builds the full configuration, applies it through Reload and then records
// it. The signature check comes first, so a rejected update changes neither the live settings nor
// the file.
void Daemon::applyRemoteConfigUpdate(const std::optional<apiclient::SignedConfigAction>& update) {
  if (!update) return;
  actionsign::Action action = apiclient::ToActionsignAction(*update);
  if (auto verified = executor_->Verifier().Verify(action); !verified) {
    log::Warn("remote config update rejected: invalid signature",
              {{"update_id", update->ID}, {"error", verified.error().Message()}});
    return;
  }
  config::Config patched = buildPatchedConfig(update->Parameters);
  // The old values serve the log record below and must be read before Reload overwrites them.
  auto [batch_size_before, batch_interval_before] = getBatchConfig();
  (void)batch_interval_before;
  Duration poll_before = getPollInterval();
  std::string level_before;
  {
    // Reload assigns this string under the exclusive lock, so even copying it needs the shared
    // one.
    std::shared_lock lock(config_mu_);
    level_before = cfg_.log_level;
  }
  log::Info("applying remote config update", {{"update_id", update->ID},
                                              {"batch_size_before", batch_size_before},
                                              {"batch_size_after", patched.batch_size},
                                              {"poll_interval_before", poll_before},
                                              {"poll_interval_after", patched.poll_interval},
                                              {"log_level_before", level_before},
                                              {"log_level_after", patched.log_level}});
  Reload(patched);
  // Recording comes last, and its failure is only logged: the update stays in force in the running
  // process.
  if (auto persisted = persistRemoteOverrides(update->Parameters); !persisted) {
    log::Warn("failed to persist remote config overrides", {{"error", persisted.error()}});
  }
}

}  // namespace talvo::daemon
