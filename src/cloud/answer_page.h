// Reading one answer page of a cloud report API: the JSON document through
// the shared reader with limits suited to a page, its list of rows with a
// bound on their number, and a check of each row on its own.
//
// A byte that is not valid UTF-8 spoils at most the row that holds it: before
// parsing, each such byte is replaced by U+FDD0, a Unicode noncharacter
// (reserved for a program's internal use, never sent by a service), so the
// page still parses. A row whose event would carry U+FDD0 (EventHoldsMarker:
// the byte lies in a field the agent sends or names the row by), or whose
// member name holds it, is refused; in any other text (a subject, say) the
// marker stands for U+FFFD and the row is delivered. Bytes outside strings remain a syntax error of the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace talvo::cloud {

// UTF-8 of U+FDD0, which stands in for each undecodable byte of an answer.
inline constexpr std::string_view kUndecodableMarker = "\xEF\xB7\x90";
// Arrays and objects of an answer page nest at most this deep.
inline constexpr int kMaxAnswerDepth = 32;

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by kUndecodableMarker; nullopt when it is valid UTF-8 as it is.
std::optional<std::string> MarkUndecodableBytes(std::string_view text);

// The page's document: at most `max_bytes` bytes, nesting at most
// kMaxAnswerDepth, at most `max_values` values and member names, undecodable
// bytes marked. Errors are the reader's ("more than N values", ...).
Result<nlohmann::json> ReadAnswerPage(std::string_view body, size_t max_bytes, size_t max_values);

// The list `member` of the page object `doc`: nullptr when absent or null.
// Errors: "answer is not a JSON object", "\"<member>\" is not a list",
// "\"<member>\" holds N rows, more than the page limit of M".
Result<const nlohmann::json*> PageRows(const nlohmann::json& doc, std::string_view member, size_t max_rows);

// Why a row cannot be read, or nullopt when it can: "not an object",
// "undecodable bytes" (a member name holds kUndecodableMarker: the row's
// shape itself is damaged), or "more than N values" (the row's values and
// member names, nested ones included, bound the memory one row takes).
std::optional<std::string> CheckRow(const nlohmann::json& row, size_t max_values);

// True when a text of `ev` that is sent, or its SourceKey, holds
// kUndecodableMarker.
bool EventHoldsMarker(const collector::RawEvent& ev);
// `text` with every kUndecodableMarker replaced by U+FFFD.
void ReplaceMarkers(std::string& text);

}  // namespace talvo::cloud
