// Strict decoding of YAML nodes into plain values, shared by the loaders of
// the configuration file.
//
// yaml-cpp converts loosely (a null reads as the text "null", and throws on
// mismatches); these helpers give the file's rules instead:
//   - a null value ("key:", "key: ~") leaves the target unchanged;
//   - a list or mapping where a text, number or boolean is expected is an
//     error, and so is a text where a list or mapping is expected;
//   - a duration is a text with units ("5s"); a bare number is an error.
// Errors read "line N: <what went wrong>"; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/duration.h"
#include "core/error.h"

namespace talvo::config::yamldecode {

// Parses one YAML document. An empty document gives a null node.
Result<YAML::Node> Parse(std::string_view text);

Status String(const YAML::Node& n, std::string_view key, std::string& out);
Status Bool(const YAML::Node& n, std::string_view key, bool& out);
Status OptionalBool(const YAML::Node& n, std::string_view key, std::optional<bool>& out);
Status Int(const YAML::Node& n, std::string_view key, int64_t& out);
Status Duration(const YAML::Node& n, std::string_view key, talvo::Duration& out);
Status StringList(const YAML::Node& n, std::string_view key, std::vector<std::string>& out);
Status StringMap(const YAML::Node& n, std::string_view key,
                 std::map<std::string, std::string>& out);

// Calls `fn` with each key and value of the mapping `n` (nothing for a null
// node); stops at the first error. Entries with non-text keys are skipped.
using EntryFn = std::function<Status(const std::string& key, const YAML::Node& value)>;
Status ForEachEntry(const YAML::Node& n, std::string_view key, const EntryFn& fn);

// Calls `fn` with each element of the sequence `n` (nothing for a null node).
using ElementFn = std::function<Status(size_t index, const YAML::Node& value)>;
Status ForEachElement(const YAML::Node& n, std::string_view key, const ElementFn& fn);

}  // namespace talvo::config::yamldecode
