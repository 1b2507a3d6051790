// EventPayload: one delivery event with its personal data replaced by keyed
// hashes, as sent to the ingestion service and as stored in the disk buffer.
//
// JSON form (the only one): a flat object whose keys appear in this order,
// each optional key omitted when its field is absent:
//   "timestamp" (always), "sender_hash", "sender_domain_hash",
//   "recipient_domain_hash", "auth_method", "sending_ip", "message_size",
//   "smtp_response", "queue_time_ms", "tls_status", "dkim_status",
//   "envelope_from_hash", "helo_hash", "metadata", "event_id".
// Strings go through the project's JSON encoder ("<" ">" "&" as \u003c
// \u003e \u0026); "timestamp" is RFC 3339 with up to nine fraction digits,
// trailing zeros trimmed, and the time's own zone offset ("Z" for zero);
// "metadata" keys are written in ascending byte order.
//
// Decoding reads the same form back: a missing (or null) key is an absent
// field, unknown keys are ignored, and a decoded payload encodes again to the
// same content. A field present with an empty value (for example
// "sender_hash":"") stays present, so it survives the round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/metadata.h"
#include "core/error.h"
#include "core/time.h"
#include "json/writer.h"

namespace talvo::hasher {

// Source-specific extra facts of an event, copied through unchanged.
// Empty means absent (the "metadata" key is omitted).
using PayloadMetadata = collector::MetadataMap;

struct EventPayload {
  Time timestamp;
  std::optional<std::string> sender_hash;
  std::optional<std::string> sender_domain_hash;
  std::optional<std::string> recipient_domain_hash;
  std::optional<std::string> auth_method;
  std::optional<std::string> sending_ip;
  std::optional<int64_t> message_size;
  std::optional<std::string> smtp_response;
  std::optional<int64_t> queue_time_ms;
  std::optional<std::string> tls_status;
  std::optional<std::string> dkim_status;
  std::optional<std::string> envelope_from_hash;
  std::optional<std::string> helo_hash;
  PayloadMetadata metadata;
  std::optional<std::string> event_id;
};

// Writes `payload` as one JSON object value through `w` (for example as an
// element of a batch array).
void WriteEventPayload(json::Writer& w, const EventPayload& payload);

// The two composite values of that form, for writers that build the object
// without an EventPayload (Hasher::AppendPayloadJSON): the "timestamp"
// string and the "metadata" object (keys in ascending byte order).
void WritePayloadTimestamp(json::Writer& w, const Time& t);
void WritePayloadMetadata(json::Writer& w, const PayloadMetadata& metadata);

// Appends the JSON object of `payload` to `out` (no line end). Reusing `out`
// across calls avoids reallocating it.
void AppendEventPayloadJSON(std::string& out, const EventPayload& payload);

// The JSON object of `payload` as a new string.
std::string EncodeEventPayload(const EventPayload& payload);

// Parses one JSON object written by the functions above. Fails with
// "decode event payload: <reason>" on malformed JSON, a value that is not an
// object, a key whose value has the wrong type (integers must be integral
// numbers within 64 bits), or a "timestamp" that is not RFC 3339.
Result<EventPayload> DecodeEventPayload(std::string_view text);

}  // namespace talvo::hasher
