// The checks every action parameter passes before it can reach a command line,
// and the text form a parameter value takes.
//
// A value is first turned into text (valueText). The text must then be at most
// 512 bytes, hold none of the shell's special characters (kForbiddenChars, or
// a NUL byte, which would cut the command line short), and fit the class that
// the parameter's exact name selects:
//   "IP", "Ip"        an IPv4 (dotted decimal, no leading zeros) or IPv6
//                     address, ASCII only, no zone suffix;
//   "Account"         ASCII letters, digits, '.', '_', '@', '-' (one or more);
//   "Limit", "Rate", "Port"  ASCII digits (one or more);
//   any other name    ASCII only.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace talvo::executor {

inline constexpr size_t kMaxParamLength = 512;
// Tested in this order; the first one found in the text is reported.
inline constexpr std::string_view kForbiddenChars = "`$(){}|;&<>\\'\"\n\r\t*?#!~[]^";

enum class paramType { kUnclassified, kIPAddress, kAccountName, kNumeric };

// The class selected by the whole, case-sensitive parameter name.
paramType paramTypeOf(std::string_view name);

// The default text form of a decoded JSON value: strings as they are; numbers
// as doubles in the shortest form, plain when the decimal exponent is within
// -4..5 and otherwise like 1e+06 or 1.5e-05; true/false; null as "<nil>";
// arrays as "[a b]"; objects as "map[k1:v1 k2:v2]" sorted by key.
std::string valueText(const nlohmann::json& value);

// Checks one parameter's text.
Status sanitizeParam(std::string_view name, std::string_view text);

// Refuses a text that a command would read as an option (it begins with "-"):
// `parameter "<name>" begins with "-": "<text>"`.
Status refuseOptionLike(std::string_view name, std::string_view text);

// Every parameter of `params` (null or an object) to its checked text; the
// first failing parameter's error otherwise. Null gives an empty map.
Result<std::map<std::string, std::string>> sanitizeParams(const nlohmann::json& params);

}  // namespace talvo::executor
