// Decoding the JSON answers of the two services without keeping what the
// agent does not read.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace talvo::apiclient {

// Decides, for each object member, whether it is kept: called with the path
// of member names from the top (array levels add no name; an empty name
// stands for "inside an array") and the member's own name.
using MemberFilter = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// Decodes the first JSON value of `body` (anything after it is not looked
// at). Members that `keep` refuses are skipped while parsing and never built.
// Errors are the decoder's own text without its "[json.exception...] " tag.
Result<nlohmann::json> ParseFirstValue(std::string_view body, const MemberFilter& keep = nullptr);

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string LibraryMessage(const nlohmann::json::exception& e);

}  // namespace talvo::apiclient
