// Turning a command template and checked parameters into one shell command
// line.
//
// Template text is copied as it is, except for placeholders {{.name}} (blanks
// allowed inside the braces: {{ .name }}), which are replaced by the text of
// the parameter called name. No other template construct is supported.
//
// A value is inserted as it is when it is made only of the characters
// A-Za-z0-9@%+=:,./_- and is not empty; any other value is inserted as one
// single-quoted shell word, so that no value can split into several words,
// vanish, or be read by the shell as anything but a literal argument. A
// placeholder that the template itself puts inside quotes ('{{.x}}' or
// "{{.x}}") gets the value as literal text for those quotes instead: inside
// single quotes each ' is written '\'', inside double quotes " \ $ ` are
// escaped with a backslash, and nothing else changes.
//
// Errors: "parse template: ..." when the template text is malformed (an
// unclosed "{{", an unsupported construct) and "execute template: ..." when a
// placeholder names a parameter that is not in the map, or follows an unpaired
// backslash that would escape the inserted value.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talvo::executor {

Result<std::string> renderTemplate(std::string_view tmpl,
                                   const std::map<std::string, std::string>& params);

// The names of the placeholders that may stand where a command reads options:
// every placeholder that no "--" word (unquoted, in the same simple command:
// not before a ; | & or line end) precedes. A value beginning with "-" is
// only safe in the others. Empty when the template does not parse.
std::set<std::string> optionPositionPlaceholders(std::string_view tmpl);

// `value` as one shell word: as it is when it needs no quoting, otherwise in
// single quotes (with each ' written as '\'').
std::string shellWord(std::string_view value);

}  // namespace talvo::executor
