#include "hasher/event_id.h"

#include <array>
#include <cstring>

namespace talvo::hasher {

HmacSha256 EventIdMac(const HmacSha256& mac) { return mac.WithPrefix(kEventIdDomain); }

UUIDText DeriveEventId(const HmacSha256& id_mac, std::string_view source_key) {
  const std::array<uint8_t, 32> sum = id_mac.Sum(source_key);
  unsigned char first[16];
  std::memcpy(first, sum.data(), sizeof first);
  return UUIDText::FromBytesV4(first);
}

UUIDText EventIdFor(const HmacSha256& id_mac, const collector::RawEvent& event) {
  if (!event.EventID.empty()) return event.EventID;
  if (!event.SourceKey.empty()) return DeriveEventId(id_mac, event.SourceKey);
  return UUIDText::New();
}

}  // namespace talvo::hasher
