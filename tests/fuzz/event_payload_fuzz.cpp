// Decodes arbitrary text as an EventPayload; whatever decodes must encode to
// JSON that decodes again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hasher/event_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = talvo::hasher::DecodeEventPayload(text);
  if (!payload) return 0;
  std::string encoded = talvo::hasher::EncodeEventPayload(*payload);
  auto again = talvo::hasher::DecodeEventPayload(encoded);
  if (!again || talvo::hasher::EncodeEventPayload(*again) != encoded) __builtin_trap();
  return 0;
}
