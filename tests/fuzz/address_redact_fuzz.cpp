// Finds and redacts the addresses of arbitrary text. The matches must lie
// inside the text, in order and without overlap, each around an "@"; each
// replacement must take away its "@", and a pseudonym adds none. Time is
// linear in the input: libFuzzer's -timeout catches a search that is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hasher/address_finder.h"
#include "hasher/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo::hasher;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<AddressMatch> found;
  FindAddresses(text, found);
  size_t previous_end = 0;
  for (const AddressMatch& m : found) {
    if (m.begin < previous_end || m.begin > m.address_begin || m.address_begin >= m.address_end ||
        m.address_end > m.end || m.end > text.size()) {
      __builtin_trap();
    }
    if (text.substr(m.address_begin, m.address_end - m.address_begin).find('@') == std::string_view::npos) {
      __builtin_trap();
    }
    previous_end = m.end;
  }
  auto token = [](std::string_view, std::string& out) { out += "<addr:0123456789abcdef>"; };
  std::string once;
  if (!RedactAddresses(text, token, once)) {
    if (!found.empty()) __builtin_trap();
    return 0;
  }
  // Each replacement takes away at least one "@", and a pseudonym holds none,
  // so any further pass must leave fewer.
  auto ats = [](std::string_view s) { return std::count(s.begin(), s.end(), '@'); };
  if (ats(once) >= ats(text)) __builtin_trap();
  std::string twice;
  if (RedactAddresses(once, token, twice)) {
    if (ats(twice) >= ats(once)) __builtin_trap();
  }
  return 0;
}
