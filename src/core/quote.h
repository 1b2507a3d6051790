// Double-quoted text with backslash escapes: the "%q" form of messages.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// "\"" + s + "\"" with '"' and '\\' escaped, \a \b \f \n \r \t \v short forms,
// other control bytes and bytes that are not valid UTF-8 as \xHH, DEL as
// \x7f; valid non-ASCII UTF-8 is kept as it is.
std::string Quote(std::string_view s);

}  // namespace talvo
