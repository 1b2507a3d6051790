// Feeds arbitrary text to DecryptLine under a fixed key. A real record (from
// the seed corpus) must decrypt; anything else must fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buffer/line_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const talvo::buffer::LineKey key =
      *talvo::buffer::DeriveBufferKey("00112233445566778899aabbccddeeff0123456789abcdef0123456789ABCDEF");
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto plain = talvo::buffer::DecryptLine(key, line);
  if (plain) {
    // Whatever decrypts must encrypt and decrypt back to itself.
    auto again = talvo::buffer::DecryptLine(key, *talvo::buffer::EncryptLine(key, *plain));
    if (!again || *again != *plain) __builtin_trap();
  }
  return 0;
}
