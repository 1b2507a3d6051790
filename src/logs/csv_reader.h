// A strict reader of one comma-separated record held on a single line.
//
// Rules (those of RFC 4180 as applied to one line):
//   - fields are separated by ",", and their number is not fixed;
//   - a field whose first character is a double quote is a quoted field: commas
//     inside it are data and a double quote is written twice ("");
//   - the record is unreadable when a double quote appears inside an unquoted
//     field, when anything but "," or the end of the line follows a closing
//     quote, or when a quoted field is not terminated.
// No white space is trimmed; callers trim what they need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvo::logs {

// Splits `line` into `fields` (replacing its contents; the vector's capacity is
// reused, so one vector can serve many lines). An empty line is one empty
// field. On failure `fields` holds what was read before the fault and the
// error tells the column (1-based, in bytes) and the reason.
Status ReadCSVRecord(std::string_view line, std::vector<std::string>& fields);

}  // namespace talvo::logs
