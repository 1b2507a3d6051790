// The agent's configuration file: records, defaults, validation and loading.
//
// A file is read with LoadConfig(), which parses the YAML into a zeroed
// Config, fills defaults (SetDefaults) and validates it (Validate). Keys are
// matched exactly; unknown keys are ignored; a missing key leaves its field at
// the zero value; durations are texts such as "5s" or "1m30s" (a bare number
// is a parse error).
//
// Secrets (token, hmac_key, signing_key, client_secret, webhook_secrets) are
// plain fields here and must never be logged or printed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace talvo::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/talvo/agent.yaml";
inline constexpr std::string_view kDefaultBufferPath = "/var/lib/talvo/buffer";
inline constexpr std::string_view kDefaultMetricsAddr = ":9092";

// One entry of "collectors". Which fields a type uses depends on the type.
struct CollectorConfig {
  std::string type;                                    // "type"
  std::string log_path;                                // "log_path"
  bool start_end = false;                              // "start_from_end"
  std::string listen_addr;                             // "listen_addr"
  std::vector<std::string> providers;                  // "providers"
  std::map<std::string, std::string> webhook_secrets;  // "webhook_secrets" (secret)
  std::vector<std::string> sns_topic_arns;             // "sns_topic_arns" (webhook, ses): topics taken
  std::string signature_max_age;  // "signature_max_age" (webhook): duration text; "0" = off; empty: 15m
  // "max_inflight_bytes" (webhook): bytes that requests in flight may hold,
  // a size text ("256MiB", "64MB", "1048576"); empty: 256 MiB.
  std::string max_inflight_bytes;
  int64_t max_connections_per_address = 0;  // "max_connections_per_address" (webhook); 0: 64
  bool allow_unsigned_ses = false;          // "allow_unsigned_ses" (webhook): take bare SES bodies
  Duration poll_interval{0};                           // "poll_interval"; <= 0: collector default
  std::string tenant_id;                               // "tenant_id"
  std::string client_id;                               // "client_id"
  std::string client_secret;                           // "client_secret" (secret)
  std::string service_account_path;                    // "service_account_path"
  std::string delegated_admin;                         // "delegated_admin"
  std::string login_url;    // "login_url" (m365): identity platform base, https; empty: public cloud
  std::string graph_url;    // "graph_url" (m365): Graph root incl. "/v1.0", https; empty: public cloud
  std::string reports_url;  // "reports_url" (gworkspace): Reports base, https; empty: Google's
  // "lag" (m365, gworkspace): a window ends this long before now; zero: the
  // collector's default (10m m365, 5m gworkspace).
  Duration lag{0};
  // "lookback" (m365, gworkspace): rows listed late are looked for this far
  // back; zero: 2h. At least the lag, at most the service's limit.
  Duration lookback{0};
  // Log collectors of Postfix and Exim (and the collectors built on them):
  // how long a message is held for its later deliveries, and how many.
  Duration max_message_age{0};  // "max_message_age"; <= 0: 5 days
  int64_t max_held_messages = 0;  // "max_held_messages"; 0: 200000
};

// "buffer"
struct BufferConfig {
  std::string path;                // "path", default "/var/lib/talvo/buffer"
  std::string max_size;            // "max_size", default "100MB" (see parseMaxSize)
  std::optional<bool> encrypted;   // "encrypted"; absent becomes true in SetDefaults

  // The "encrypted" setting; false when absent (which SetDefaults rules out).
  bool IsEncrypted() const { return encrypted.value_or(false); }
};

// "retry"
struct RetryConfig {
  Duration initial_backoff{0};  // "initial_backoff", default 1s
  Duration max_backoff{0};      // "max_backoff", default 30s
};

// "metrics"
struct MetricsConfig {
  bool enabled = false;  // "enabled"
  std::string addr;      // "addr", default ":9092"
};

// One value of "action_templates".
struct ActionTemplate {
  std::string command;   // "command"
  Duration timeout{0};   // "timeout"; zero: the executor's default
};

// The whole file.
struct Config {
  std::string agent_id;            // "agent_id"
  std::string token;               // "token" (secret)
  std::string msp_id;              // "msp_id"
  std::string hmac_key;            // "hmac_key" (secret, hex)
  std::string sign_key;            // "signing_key" (secret, hex)
  std::string version;             // "version", default "dev"
  std::string ingestion_url;       // "ingestion_url"
  std::string control_plane_url;   // "control_plane_url"
  std::vector<std::string> capabilities;             // "capabilities"
  std::vector<CollectorConfig> collectors;           // "collectors"
  int64_t batch_size = 0;                            // "batch_size", default 500
  Duration batch_interval{0};                        // "batch_interval", default 5s
  Duration heartbeat_interval{0};                    // "heartbeat_interval", default 60s
  Duration poll_interval{0};                         // "poll_interval", default 10s
  std::map<std::string, ActionTemplate> action_templates;  // "action_templates"
  // "action_helper": the Unix socket of the privileged action helper; when
  // set, actions are checked here and run by the helper. Needs a restart.
  std::string action_helper;
  BufferConfig buffer;                               // "buffer"
  RetryConfig retry;                                 // "retry"
  MetricsConfig metrics;                             // "metrics"
  std::string log_level;                             // "log_level", default "info"
  std::string log_format;                            // "log_format", default "json"
  // "redact_addresses": replace the e-mail addresses inside SMTP responses
  // and metadata values by keyed pseudonyms; off by default. Reloadable.
  bool redact_addresses = false;

  // Fills every zero field that has a default, in place. Negative values are
  // not zero and stay.
  void SetDefaults();

  // The first validation failure, or success. Writes warnings (plain-HTTP
  // URLs, short cloud poll intervals) through the process logger; changes
  // nothing.
  Status Validate() const;

  // "<agent_id>:<token>", the credential of every API request.
  std::string BearerToken() const { return agent_id + ":" + token; }
};

// Parses YAML text into a zeroed Config: no defaults, no validation. Type
// mismatches are errors (a list where a text is expected, a bare number
// where a duration is expected).
Result<Config> ParseConfig(std::string_view yaml);

// Reads, parses, fills defaults and validates the file at `path`. Warns (does
// not fail) when others may read or write the file, or its group may write it,
// or read it while that group is not the process's effective group (0640
// root:talvo is fine for an agent running as group talvo). Errors read
// "stat config: ...", "read config: ...", "parse config: ..." or
// "validate config: ...".
Result<Config> LoadConfig(const std::string& path);

// The buffer size limit in bytes from a text such as "100MB", "2 GB", "512kb"
// or "4096". Never fails: a text that does not parse gives 100 MiB.
int64_t parseMaxSize(std::string_view text);

// A byte size for a limit: digits with an optional unit B, KB/KiB, MB/MiB or
// GB/GiB (any case; all 1024-based), white space allowed before the unit.
// Errors: "invalid size \"<text>\"", "size \"<text>\" is too large".
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace talvo::config
