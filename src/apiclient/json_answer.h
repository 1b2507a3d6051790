// Decoding the JSON answers of the two services without keeping what the
// agent does not read. The answers are outside input: they go through the
// shared reader (core/json_reader.h) and its limits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_reader.h"

namespace talvo::apiclient {

// Decides, for each object member, whether it is kept (see JsonMemberFilter).
using MemberFilter = JsonMemberFilter;

// Decodes the first JSON value of `body` (anything after it is not looked
// at). Members that `keep` refuses are skipped while parsing and never built.
// Errors are the reader's own text (see ReadFirstJsonValue).
Result<nlohmann::json> ParseFirstValue(std::string_view body, const MemberFilter& keep = nullptr);

}  // namespace talvo::apiclient
