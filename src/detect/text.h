// Small text helpers of detection and the operator commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo::detect {

// `s` without leading and trailing ASCII white space.
std::string TrimSpace(std::string_view s);
// The words of `s` separated by runs of ASCII white space.
std::vector<std::string> SplitFields(std::string_view s);
// `s` with A-Z lowered.
std::string AsciiLower(std::string_view s);

// `s` made safe to show on a terminal: control characters (C0, DEL and the
// C1 range U+0080..U+009F) escaped as \n \r \t, \xHH or \u00HH, bytes that
// are not valid UTF-8 as \xHH, and a backslash doubled, so that what a
// program printed or a file name holds can't move the cursor, clear the
// screen or set the window title. Everything else is kept as it is.
std::string ForTerminal(std::string_view s);

}  // namespace talvo::detect
