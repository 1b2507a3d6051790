// Feeds arbitrary bytes to the Postfix parser, one line per line feed, with
// the same parser across lines so that correlation state is exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/postfix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvo::logs::postfixParser parser;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    for (const auto& ev : parser.parseLine(line)) {
      if (!ev.EventID.empty()) __builtin_trap();  // ids come from the line's identity, later
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  parser.expireOld(std::chrono::nanoseconds(0));
  return 0;
}
