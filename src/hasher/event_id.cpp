#include "hasher/event_id.h"

#include <array>

namespace talvo::hasher {

HmacSha256 EventIdMac(const HmacSha256& mac) { return mac.WithPrefix(kEventIdDomain); }

UUIDText DeriveEventId(const HmacSha256& id_mac, std::string_view source_key) {
  std::array<uint8_t, 32> sum = id_mac.Sum(source_key);
  sum[6] = static_cast<uint8_t>((sum[6] & 0x0f) | 0x40);  // version 4
  sum[8] = static_cast<uint8_t>((sum[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  char text[UUIDText::kLength];
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[o++] = '-';
    text[o++] = kHex[sum[i] >> 4];
    text[o++] = kHex[sum[i] & 0x0f];
  }
  // The text has the UUID form by construction.
  return *UUIDText::Parse(std::string_view(text, sizeof text));
}

UUIDText EventIdFor(const HmacSha256& id_mac, const collector::RawEvent& event) {
  if (!event.EventID.empty()) return event.EventID;
  if (!event.SourceKey.empty()) return DeriveEventId(id_mac, event.SourceKey);
  return UUIDText::New();
}

}  // namespace talvo::hasher
