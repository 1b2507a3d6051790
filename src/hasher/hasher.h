// Hasher: replaces the personal data of a RawEvent (addresses, domains, HELO
// name) by keyed HMAC-SHA256 hashes, producing the EventPayload that leaves
// the agent. Under one key, equal addresses and equal domains always give
// equal hashes, whatever their case, surrounding white space, Unicode
// composition or (for domains) Unicode versus "xn--" spelling.
//
// With the redaction setting on, it also replaces every e-mail address inside
// the texts that otherwise go out in clear (the SMTP response and every
// metadata value) by a pseudonym, "<addr:" plus the first 16 hex digits of
// the HMAC of the address's canonical form plus ">": stable for one key,
// readable in place, and equal to the start of the address's HashEmail.
//
// A Hasher is immutable after New except for the redaction setting, which
// may be switched at any time (configuration reload) while other threads use
// it; it may be used from any number of threads at once without locking. The
// key never leaves the object (it is not printable and never logged).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/uuid.h"
#include "hasher/event_id.h"
#include "hasher/event_payload.h"
#include "hasher/hmac.h"

namespace talvo::hasher {

class Hasher {
 public:
  // Builds a Hasher from the hexadecimal text of the key (upper- and
  // lower-case digits accepted). Errors: "hmac key is empty" when the text is
  // empty; "invalid hmac key: <decoder error>" for an odd length or a
  // character that is not a hexadecimal digit.
  static Result<Hasher> New(std::string_view hex_key);

  // "" for an empty input; otherwise the 64 lower-case hex digits of the HMAC
  // of the canonical form of the address (see canonicalize()). An input of
  // white space alone is not empty: it hashes as the empty string.
  std::string HashEmail(std::string_view email) const;

  // "" for an empty input; otherwise the HMAC of the canonical domain form
  // (see canonicalizeDomain()).
  std::string HashDomain(std::string_view domain) const;

  // The payload of one event; never fails. Hashes SenderEmail and
  // EnvelopeFrom as addresses; the sender domain (from SenderEmail, else from
  // EnvelopeFrom: the text after the last "@"), RecipientDomain and HeloName
  // as domains; copies the other facts when not empty or greater than 0; and
  // takes over the event's Metadata map without copying it. "event_id" is
  // EventIdOf(event).
  EventPayload Transform(collector::RawEvent event) const;

  // Appends the JSON object of Transform(event) to `out`, byte for byte what
  // AppendEventPayloadJSON(out, Transform(event)) appends, without building
  // the payload: the hashes are written straight into `out`. This is the
  // batching path, where each event is encoded once and then dropped.
  // Like Transform, it chooses the event's id once (a random one differs
  // from call to call).
  void AppendPayloadJSON(const collector::RawEvent& event, std::string& out) const;

  // The id the event goes out with: its EventID, else the one derived from
  // its SourceKey, else a random one (see event_id.h).
  UUIDText EventIdOf(const collector::RawEvent& event) const { return EventIdFor(id_mac_, event); }

  // The redact_addresses setting (off after New). Switching it affects the
  // events encoded from then on.
  void SetRedactAddresses(bool on) { redact_.on.store(on, std::memory_order_relaxed); }
  bool RedactsAddresses() const { return redact_.on.load(std::memory_order_relaxed); }

  // Appends the pseudonym of one address, "<addr:" + 16 hex digits + ">".
  void AppendPseudonym(std::string_view address, std::string& out) const;

  // With the redaction setting on, replaces the addresses inside the
  // payload's "smtp_response" and metadata values by their pseudonyms; does
  // nothing with it off. For payloads that did not come from Transform
  // (buffered ones read back), which may predate the setting.
  void RedactPayload(EventPayload& payload) const;

  // The text after the last "@" of `address`, or "" when there is no "@" or
  // it is the last character.
  static std::string_view extractDomain(std::string_view address);

 private:
  explicit Hasher(HmacSha256 mac) : mac_(std::move(mac)), id_mac_(EventIdMac(mac_)) {}

  // HMAC of `data` as 64 lower-case hex digits, written over `out`.
  void hmacHex(std::string_view data, std::string& out) const { mac_.SumHex(data, out); }
  void hashEmailInto(std::string_view email, std::string& out) const;
  void hashDomainInto(std::string_view domain, std::string& out) const;

  // One hash as a JSON string value: '"', 64 hex digits, '"'.
  struct QuotedHash {
    char text[66];
    bool set = false;
    std::string_view Quoted() const { return {text, sizeof text}; }
    std::string_view Hex() const { return {text + 1, sizeof text - 2}; }
  };
  // The hashes of one event, chosen as Transform describes (a domain that
  // appears twice is hashed once).
  struct EventHashes {
    QuotedHash sender, sender_domain, recipient_domain, envelope_from, helo;
  };
  EventHashes hashesOf(const collector::RawEvent& event) const;

  // An atomic that moves with its Hasher (Result<Hasher> moves it once).
  struct RedactSwitch {
    std::atomic<bool> on{false};
    RedactSwitch() = default;
    RedactSwitch(const RedactSwitch& other) : on(other.on.load(std::memory_order_relaxed)) {}
    RedactSwitch& operator=(const RedactSwitch& other) {
      on.store(other.on.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };

  HmacSha256 mac_;
  HmacSha256 id_mac_;  // mac_ for event ids (EventIdMac)
  RedactSwitch redact_;
};

}  // namespace talvo::hasher
