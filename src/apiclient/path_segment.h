// Percent-encoding of one URL path segment.
#pragma once

#include <string>
#include <string_view>

namespace talvo::apiclient {

// Encodes `text` so that it stays exactly one path segment: every byte other
// than the unreserved characters A-Z a-z 0-9 "-" "." "_" "~" is written as
// %XX (upper-case hex), and the dot segments "." and ".." are written as
// "%2E" and "%2E%2E" so that no client or server resolves them. Text made of
// unreserved characters only (such as a UUID) comes back unchanged.
std::string EscapePathSegment(std::string_view text);

}  // namespace talvo::apiclient
