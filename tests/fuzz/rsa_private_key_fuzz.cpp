// Feeds arbitrary bytes to the private key reader: it must return a key or
// an error, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto key = talvo::cloud::parseRSAPrivateKey(pem);
  if (!key) (void)key.error().Message().size();
  return 0;
}
