// The parts of `register` that turn a registration into a configuration
// file, and the operator's choice of detected collectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/action_table.h"
#include "core/error.h"
#include "detect/detector.h"

namespace talvo::cli {

// What the control plane answers to a registration.
struct registerResponse {
  std::string id;           // "id"
  std::string token;        // "token" (secret)
  std::string signing_key;  // "signing_key" (secret)
  std::string hmac_key;     // "hmac_key" (secret)
  std::string msp_id;       // "msp_id"
};

// The findings the answer selects: "" or "all" (any case) selects all;
// otherwise comma-separated numbers from 1, in the order given (repeats
// repeat); pieces that are no number in range are skipped; when nothing is
// left, all.
std::vector<detect::DetectionResult> selectDetections(const std::vector<detect::DetectionResult>& findings,
                                                      std::string_view answer);

// The collectors section (no line end after its last line). Detected log
// paths are written as YAML double-quoted scalars, like every other value.
// A suggested webhook block naming ses also gets its "sns_topic_arns" line:
// `ses_topic_arn` when given, else a placeholder to replace.
std::string generateCollectorsYAML(const std::vector<detect::DetectionResult>& selected,
                                   std::string_view ses_topic_arn = {});

// The actions the configuration gets: those of the first selected local mail
// system that has a row in the action table, else Postfix's.
const MailSystemActions& RegisteredActions(const std::vector<detect::DetectionResult>& selected);

// The whole configuration file. Its capabilities and action templates are
// RegisteredActions(selected), run through the action helper's socket. Every inserted value is written as a YAML
// double-quoted scalar that reads back as the value itself.
std::string generateConfigYAML(const registerResponse& resp, const std::string& ingestion_url,
                               const std::string& control_plane_url,
                               const std::vector<detect::DetectionResult>& selected,
                               std::string_view ses_topic_arn = {});

// Whether the selection suggests the ses webhook provider.
bool selectsSes(const std::vector<detect::DetectionResult>& selected);

// `s` as the inside of a YAML double-quoted scalar: backslash, quote, control
// characters (C0, DEL, C1) and the Unicode line breaks escaped; everything
// else as it is.
std::string YAMLDoubleQuotedBody(std::string_view s);

// The tenant as one path segment: percent-encoded so that "/", "?", "#",
// blanks and the dot segments "." and ".." can't change the URL's path.
std::string TenantPathSegment(std::string_view tenant);

// Writes `data` to `path` through a new 0600 file in the same directory that
// is renamed over the target: the content is never readable by others, not
// even for a moment.
Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace talvo::cli
