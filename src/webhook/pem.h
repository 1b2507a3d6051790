// The first PEM block (RFC 7468) of a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo::webhook {

struct PemBlock {
  std::string label;  // "PUBLIC KEY", ...
  std::string der;    // the decoded content
};

// The first well-formed "-----BEGIN <label>-----" ... "-----END <label>-----"
// block of `text`, its base64 content decoded (white space ignored). Blocks
// whose end line is missing or whose content is not base64 are skipped.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

}  // namespace talvo::webhook
