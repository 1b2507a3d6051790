// What the operator commands share for reading the configuration file: the
// path resolution, a reduced view of the file and a byte-count formatter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace talvo::cli {

struct CLICollector {
  std::string type;                                    // "type"
  std::string log_path;                                // "log_path"
  bool start_end = false;                              // "start_from_end"
  std::string listen_addr;                             // "listen_addr"
  std::vector<std::string> providers;                  // "providers"
  std::map<std::string, std::string> webhook_secrets;  // "webhook_secrets" (secret)
  std::vector<std::string> sns_topic_arns;             // "sns_topic_arns"
  bool allow_unsigned_ses = false;                     // "allow_unsigned_ses"
  Duration max_message_age{0};                         // "max_message_age"; <= 0: the collector's default
  int64_t max_held_messages = 0;                       // "max_held_messages"; <= 0: the collector's default
};

struct CLIBuffer {
  std::string path;  // "path", default "/var/lib/talvo/buffer"
};

struct CLIMetrics {
  bool enabled = false;  // "enabled"
  std::string addr;      // "addr", default ":9092"
};

// The part of the configuration file the operator commands read; every
// other key is ignored. Not validated.
struct CLIConfig {
  std::string agent_id;           // "agent_id"
  std::string token;              // "token" (secret)
  std::string msp_id;             // "msp_id"
  std::string hmac_key;           // "hmac_key" (secret)
  std::string ingestion_url;      // "ingestion_url"
  std::string control_plane_url;  // "control_plane_url"
  bool redact_addresses = false;  // "redact_addresses"
  std::vector<CLICollector> collectors;
  CLIBuffer buffer;
  CLIMetrics metrics;

  // "<agent_id>:<token>", as the daemon's API client sends it.
  std::string BearerToken() const { return agent_id + ":" + token; }
};

// The configuration path of an operator command: the first argument that
// does not begin with "-" (an empty argument counts, and is returned empty);
// else TALVO_AGENT_CONFIG when set and not empty; else /etc/talvo/agent.yaml.
std::string ResolveConfigPath(const std::vector<std::string>& args);

// Reads ("read config: ...") and parses ("parse config: ...") the file, then
// fills the buffer path and metrics address defaults. No validation, no
// permission warning.
Result<CLIConfig> LoadCLIConfig(const std::string& path);

// "1.5 GB", "1.5 MB", "1.5 KB" (one decimal, base 1024) or "512 B" below 1024
// (negative counts included).
std::string FormatBytes(int64_t bytes);

}  // namespace talvo::cli
