// SendGridNormalizer: SendGrid's event webhook ("sendgrid").
//
// SendGrid posts a JSON array of event objects ({"email", "timestamp",
// "event", "response", "reason", "ip", "tls", "type", "sg_event_id"}) and
// signs each request
// with ECDSA: the header "X-Twilio-Email-Event-Webhook-Signature" holds the
// base64 DER signature over SHA-256 of the header
// "X-Twilio-Email-Event-Webhook-Timestamp" followed by the raw body.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "webhook/normalizer.h"

namespace talvo::webhook {

class SendGridNormalizer : public SignedWebhookNormalizer {
 public:
  // `verification_key`: SendGrid's verification public key in PEM form
  // (the first PEM block is used, whatever its label). Empty: every request
  // fails verification. The key is parsed on first use.
  explicit SendGridNormalizer(std::string verification_key);
  ~SendGridNormalizer() override;

  // The signature covers the raw bytes: checked without parsing.
  bool VerifyParsesBody() const override { return false; }

  // Errors: "no verification key configured for sendgrid", "missing SendGrid
  // signature headers", "failed to parse PEM verification key", "parse
  // public key: ...", "verification key is not ECDSA", "decode signature:
  // ...", "invalid ECDSA signature". A key that fails to parse is tried again
  // on the next request.
  Status VerifySignature(std::span<const http::HeaderField> headers, std::string_view body) const override;

  // The (timestamp, signature) pair of the headers; no signing time.
  Result<RequestStamp> Stamp(std::span<const http::HeaderField> headers, std::string_view body) const override;

  // One event per array element, in order; an empty array gives none. The
  // source key is the element's "sg_event_id", or a digest of the element
  // with its position when it has none.
  Result<size_t> Emit(std::string_view body, const EventSink& sink) const override;

 private:
  struct ParsedKey;
  // The parsed key, parsing it first when no earlier call succeeded.
  Result<std::shared_ptr<const ParsedKey>> key() const;

  std::string VerificationKey;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ParsedKey> parsedKey;  // guarded by mu_
};

}  // namespace talvo::webhook
