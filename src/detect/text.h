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

}  // namespace talvo::detect
