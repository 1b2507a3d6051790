// Any page text: Parse never fails, and every value it keeps is finite and
// belongs to a name that the page holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "promparse/promparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : talvo::promparse::Parse(text)) {
    if (name.empty() || !std::isfinite(value) || text.find(name) == std::string_view::npos) std::abort();
  }
  return 0;
}
