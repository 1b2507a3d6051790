// Event ids: the "event_id" each event leaves the agent with.
//
// Delivery is at least once: after a crash or restart a log tailer reads
// again the lines past its last saved position, a provider retries a webhook
// whose answer it did not get, a cloud collector polls its last interval
// again. So that the ingestion service can drop such a repeat, an event whose
// source knows a stable identity of its record gets an id derived from that
// identity with the agent's key, the same on every re-delivery. Being keyed,
// the id reveals nothing about the record. It has the form every random id
// has (a 36-character lower-case UUID text with the version 4 and RFC 4122
// variant bits set), so the ingestion service and every stored buffer line
// read it as before.
//
// Webhook and cloud records are named by a text (RawEvent::SourceKey):
//
//   id bytes = HMAC-SHA256(hmac_key, kEventIdDomain + SourceKey)[0..16]
//
// kEventIdDomain keeps ids apart from every other keyed hash the agent sends:
// those are HMACs of canonical forms (canonical.h), which are valid UTF-8 and
// so never hold the byte 0xFF that begins it. It fills one SHA-256 block, so
// that it is absorbed once (EventIdMac).
//
// Log records, which come by the million, are named by their position
// (RawEvent::SourcePosition: file generation, line offset, event of the
// line), and cost one HMAC per file generation and one AES block per event:
//
//   file key = HMAC-SHA256(hmac_key, kEventIdDomain + kLogFileTag + File)[0..16]
//   id bytes = AES-128(file key, Line as 8 bytes little-endian
//                                + Index as 4 bytes little-endian + 4 zero bytes)
//
// AES under a secret key is a pseudorandom permutation: the positions of one
// file generation give distinct blocks that say nothing about the position
// without the key, and every file generation has a key of its own. The file
// keys are kept per thread for the 16 generations used last, so an HMAC is
// made again only when events of more files than that interleave.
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

// The id derived from a log record's `position` (Known()) under `id_mac`.
// Safe to call from many threads at once.
UUIDText DeriveEventId(const HmacSha256& id_mac, const collector::LogPosition& position);

// The id `event` goes out with:
//   - its EventID when set (a source that made its own, or an event whose id
//     was already chosen);
//   - else, with a SourceKey, the id derived from it;
//   - else, with a known SourcePosition, the id derived from that;
//   - else a new random version 4 UUID: the source has no identity of its
//     records that stays the same across re-reads (a log line of a file
//     the tailer could not identify, a record that names none), so a repeat
//     of such an event can't be recognised and gets a new id.
// At most one HMAC.
UUIDText EventIdFor(const HmacSha256& id_mac, const collector::RawEvent& event);

}  // namespace talvo::hasher
