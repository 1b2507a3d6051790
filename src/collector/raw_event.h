// RawEvent: one normalised delivery event as a collector emits it, before any
// personal data is hashed. Every source of the agent produces this shape.
//
// Conventions every producer and consumer relies on:
//   - an empty text or a zero number means "not known";
//   - Metadata always holds "collector" (the producing source: a log
//     collector's type name, "webhook" or "cloud_api") and, for delivery
//     outcomes, "delivery_status";
//   - events are values: once sent the producer keeps no reference.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "collector/metadata.h"
#include "core/time.h"
#include "core/uuid.h"

namespace talvo::collector {

// Told when a source's events are done with: accepted by the ingestion
// service, written to the disk buffer, or dropped for good. A source that
// waits for that (a log tailer that saves its read position only past lines
// whose events are done) sets it on its events; every other source leaves it
// empty.
class EventAck {
 public:
  virtual ~EventAck() = default;
  // The next `count` events of the source, in the order it sent them, are
  // done. Called from the batching task.
  virtual void Acknowledge(uint64_t count) = 0;
};

// Where the record of a log event lies: the file generation it was read
// from, the line that completed the event, and the event among those that
// line completed. Fixed-size values, so that giving every event of a log its
// identity costs a few stores and no allocation.
struct LogPosition {
  // Names a file generation: the first 16 bytes of a SHA-256 of the
  // collector's kind, the path, the inode and the first-line fingerprint
  // (see logs::LinePositions).
  using FileName = std::array<uint8_t, 16>;
  FileName File{};
  int64_t Line = -1;   // offset where the completing line begins; -1: no position
  uint32_t Index = 0;  // the event's place among the events of that line
  bool Known() const { return Line >= 0; }
  auto operator<=>(const LogPosition&) const = default;
};

struct RawEvent {
  Time Timestamp;               // when the outcome happened, with its zone
  std::string SenderEmail;      // as the source gives it, not normalised
  std::string RecipientDomain;  // part after the recipient's last "@"
  std::string EnvelopeFrom;     // return path (log collectors: = SenderEmail)
  std::string HeloName;
  std::string SendingIP;
  int64_t MessageSize = 0;  // bytes; 0 = unknown
  std::string SMTPResponse;
  int64_t QueueTimeMs = 0;  // 0 = unknown
  std::string TLSStatus;
  std::string DKIMStatus;
  std::string AuthMethod;
  UUIDText EventID;  // UUID v4 form, 36 lower-case characters (see SourceKey)
  MetadataMap Metadata;
  // The identity of the source record the event comes from: the same on
  // every re-read of the record and different for every other event. The
  // event's EventID is derived from it with the agent's key, so that a
  // re-delivery carries the same id (see hasher/event_id.h). Webhook and
  // cloud events name their record by a SourceKey built with MakeSourceKey;
  // log events by their SourcePosition. With neither, the source has no
  // stable identity and the event gets a random EventID. Not part of its
  // JSON.
  std::string SourceKey;
  LogPosition SourcePosition;
  // Where to acknowledge the event; not part of its JSON.
  std::shared_ptr<EventAck> Ack;
};

// Appends the JSON form of `ev`: one compact object with every field, in the
// order above, keyed by the field names ("Timestamp", "SenderEmail", ...).
// Timestamp is RFC 3339 with the fraction trimmed and the event's own zone;
// Metadata is an object with keys in byte order, or null when empty.
void AppendRawEventJSON(std::string& out, const RawEvent& ev);
std::string RawEventJSON(const RawEvent& ev);

// A source key made of `parts` in order: each part with its length in front,
// so that no two different lists of parts give the same key. The first part
// names the kind of source ("postfix", "mailgun", "m365", ...).
std::string MakeSourceKey(std::initializer_list<std::string_view> parts);

// Appends one part to a source key, as MakeSourceKey writes it: a key built
// part by part equals MakeSourceKey of the same parts (so a prefix shared by
// many keys can be built once).
void AppendSourceKeyPart(std::string& key, std::string_view part);

// The part of `address` after its last "@"; "" when it holds none.
std::string DomainOf(std::string_view address);

}  // namespace talvo::collector
