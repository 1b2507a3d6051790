// Random version 4 UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

namespace talvo {

std::string NewUUIDv4();

}  // namespace talvo
