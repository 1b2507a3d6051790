// MailgunNormalizer: Mailgun's event webhooks ("mailgun").
//
// Mailgun posts one JSON object per event:
//   {"signature": {"timestamp", "token", "signature"},
//    "event-data": {"id", "event", "timestamp", "recipient", "ip",
//                   "envelope": {"sender", "sending-ip"},
//                   "message": {"headers": {"from", "to"}},
//                   "delivery-status": {"code", "message"}}}
// and signs it with HMAC-SHA256 over timestamp + token keyed with the
// webhook signing key. The sending IP is envelope "sending-ip"; the
// top-level "ip" (the recipient's client on opens and clicks) stands in
// only when it is absent.
#pragma once

#include <optional>
#include <string>

#include "hasher/hmac.h"
#include "webhook/normalizer.h"

namespace talvo::webhook {

class MailgunNormalizer : public SignedWebhookNormalizer {
 public:
  // `signing_key`: the signing key as Mailgun shows it, used byte for byte
  // (not decoded from hexadecimal). Empty: every request fails verification.
  explicit MailgunNormalizer(std::string signing_key);

  // Errors: "no signing key configured for mailgun", "parse signature: <json
  // error>", "missing signature fields", "invalid HMAC signature". The
  // expected HMAC is compared in constant time, as 64 lower-case hex digits.
  Status VerifySignature(std::span<const http::HeaderField> headers, std::string_view body) const override;

  // The token, and the timestamp as the signing time. Errors: "parse
  // signature: ...", "signature.timestamp: not a whole number of seconds".
  Result<RequestStamp> Stamp(std::span<const http::HeaderField> headers, std::string_view body) const override;

  // Exactly one event per body (stamped with the time of receipt when the
  // body has no event time), its source key Mailgun's "id" of the event, or
  // a digest of "event-data" when it has none.
  Result<size_t> Emit(std::string_view body, const EventSink& sink) const override;

 private:
  std::string SigningKey;
  std::optional<hasher::HmacSha256> mac_;  // empty when SigningKey is
};

}  // namespace talvo::webhook
