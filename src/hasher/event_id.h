// Event ids: the "event_id" each event leaves the agent with.
//
// Delivery is at least once: after a crash or restart a log tailer reads
// again the lines past its last saved position, a provider retries a webhook
// whose answer it did not get, a cloud collector polls its last interval
// again. So that the ingestion service can drop such a repeat, an event whose
// source knows a stable identity of its record (RawEvent::SourceKey) gets an
// id derived from that identity, the same on every re-delivery:
//
//   HMAC-SHA256(hmac_key, kEventIdDomain + SourceKey)
//
// of which the first 16 bytes, with the version 4 and RFC 4122 variant bits
// set, are written as a 36-character lower-case UUID text: the form every
// random id has, so the ingestion service and every stored buffer line read
// it as before. Being keyed, the id reveals nothing about the record.
//
// kEventIdDomain keeps ids apart from every other keyed hash the agent sends:
// those are HMACs of canonical forms (canonical.h), which are valid UTF-8 and
// so never hold the byte 0xFF that begins it. It fills one SHA-256 block, so
// that it is absorbed once (EventIdMac) and a source key of up to 55 bytes
// costs two compressions: one HMAC is the whole price of an id.
#pragma once

#include <string_view>

#include "collector/raw_event.h"
#include "core/uuid.h"
#include "hasher/hmac.h"

namespace talvo::hasher {

inline constexpr std::string_view kEventIdDomain{
    "\xff" "talvo event id, derived from the identity of its source record\n", 64};
static_assert(kEventIdDomain.size() == 64 && kEventIdDomain.back() == '\n');

// The key for ids: `mac` with kEventIdDomain absorbed.
HmacSha256 EventIdMac(const HmacSha256& mac);

// The id derived from `source_key` under `id_mac` (made by EventIdMac).
UUIDText DeriveEventId(const HmacSha256& id_mac, std::string_view source_key);

// The id `event` goes out with:
//   - its EventID when set (a source that made its own, or an event whose id
//     was already chosen);
//   - else, with a SourceKey, the id derived from it;
//   - else a new random version 4 UUID: the source has no identity of its
//     records that stays the same across re-reads, so a repeat of such an
//     event can't be recognised and gets a new id.
// At most one HMAC.
UUIDText EventIdFor(const HmacSha256& id_mac, const collector::RawEvent& event);

}  // namespace talvo::hasher
