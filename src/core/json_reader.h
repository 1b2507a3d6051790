// Reading JSON that comes from outside the agent: webhook bodies, answers of
// the ingestion service, the control plane, token endpoints and cloud report
// APIs. Every such document goes through these functions, so that one size
// limit, one depth limit and one limit on the number of values hold on every
// road, whatever the document's shape.
//
// Before anything is built, one string-aware scan measures the document: its
// size, its deepest nesting and an upper bound of the values it would make
// (every value and member name counts). A document over a limit is refused
// with an error that names the limit, so a body of millions of "[" or of tiny
// elements costs one pass over its bytes and no memory.
//
// Error texts never quote the document (it may hold personal data or
// secrets): they are the parser's message without its "[json.exception...]"
// tag and without the "last read" excerpt.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace talvo {

struct JsonLimits {
  // Bytes of the document. Larger ones are refused without being parsed.
  size_t max_bytes = 10 * 1024 * 1024;
  // Arrays and objects nested deeper than this are refused.
  int max_depth = 64;
  // Values and member names of the document (an upper bound, counted from
  // its structure). Bounds the parsed tree's memory: about 100 bytes each at
  // worst, so the default allows some 100 MB for a document of tiny values.
  size_t max_values = 1'000'000;
};

// Decides, for each object member, whether it is kept: called with the path
// of member names from the top (array levels add an empty name) and the
// member's own name. Members it refuses are skipped while parsing and never
// built.
using JsonMemberFilter = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// The one JSON document of `text` (white space around it allowed). Errors:
// "document of N bytes is larger than the limit of M", "nesting deeper than
// N levels", "more than N values", or the parser's message.
Result<nlohmann::json> ReadJson(std::string_view text, const JsonLimits& limits = {});

// The first JSON value of `text`; whatever follows it is not looked at (the
// limits apply to that value only). Members that `keep` refuses are skipped.
Result<nlohmann::json> ReadFirstJsonValue(std::string_view text, const JsonMemberFilter& keep = nullptr,
                                          const JsonLimits& limits = {});

// The parser's message of `e` without its tag and its "last read" excerpt,
// at most 200 bytes.
std::string JsonErrorMessage(const nlohmann::json::exception& e);

}  // namespace talvo
