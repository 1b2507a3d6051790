// Feeds arbitrary bytes to the PowerMTA record parser, one line per
// newline-separated piece.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logs/powermta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvo::logs::powerMTAParser parser;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    if (auto ev = parser.parseLine(input.substr(0, nl))) {
      if (ev->Metadata.size() != 4) __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
