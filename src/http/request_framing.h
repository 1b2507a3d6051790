// Checks on a request's framing and target made before it is routed
// (RFC 9112 sections 3.2 and 6), so that the server and any proxy in front
// of it agree on where a request ends and which resource it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/client.h"  // HeaderField

namespace talvo::http {

enum class FramingFault {
  kNone,
  // Content-Length values that differ, or one that is not a number: the
  // message length cannot be told (answer 400 and close the connection).
  kBadContentLength,
  // Transfer-Encoding together with Content-Length: a proxy may frame the
  // body by one and this server by the other (answer 400 and close).
  kLengthAndEncoding,
  // A transfer coding list whose last coding is not "chunked" (answer 400
  // and close).
  kChunkedNotLast,
  // A transfer coding other than "chunked" (answer 501 and close).
  kUnknownCoding,
};

// `headers` with names in lower case, in arrival order; repeated fields and
// comma-separated lists count alike.
FramingFault CheckBodyFraming(const std::vector<HeaderField>& headers);

// The body length a request's Content-Length announces (saturated at the
// largest uint64 value), or nullopt without one. REQUIRES: CheckBodyFraming
// found no fault.
std::optional<uint64_t> ContentLength(const std::vector<HeaderField>& headers);

// True when the path, as sent, holds no control byte (below 0x20, or 0x7F)
// raw or percent-encoded and no percent-encoded "/".
bool IsRoutablePath(std::string_view raw_path);

}  // namespace talvo::http
