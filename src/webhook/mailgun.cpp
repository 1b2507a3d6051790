/*
 * Checks Mailgun webhook requests and turns each body into one event. The signature travels inside
 * the JSON body, so VerifySignature and Stamp both parse the body through readSignature and ignore
 * the headers. Emit parses the body again for "event-data" and hands its event to the sink through
 * a SliceWriter. No method calls another or checks that another has run, so the caller must verify
 * a request before using Stamp or Emit.
 */
#include "webhook/mailgun.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>

#include "webhook/event.h"
#include "webhook/json_body.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kProvider = "mailgun";

struct MailgunSignature {
  std::string timestamp, token, signature;
};

// Does not refuse empty fields itself: its callers test the ones they need. Reading errors gather
// in the FieldReader and are looked at once, after the last field.
Result<MailgunSignature> readSignature(std::string_view body) {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  auto root = AsObject(*doc, "(body)");
  if (!root) return std::unexpected(root.error());
  FieldReader r;
  const Json* sig = r.Object(*root, "signature", "signature");
  MailgunSignature out;
  r.String(sig, "timestamp", "signature.timestamp", out.timestamp);
  r.String(sig, "token", "signature.token", out.token);
  r.String(sig, "signature", "signature.signature", out.signature);
  if (auto ok = r.Result(); !ok) return std::unexpected(ok.error());
  return out;
}

// Event seconds with the fraction dropped; 0 means "not given".
Result<int64_t> wholeSeconds(double seconds) {
  // Rounds toward zero, so 1700000000.9 gives 1700000000 and -1.5 gives -1. The range test below
  // is written as a negation so that NaN, for which both comparisons are false, is refused too.
  double whole = std::trunc(seconds);
  // Doubles at or beyond 2^63 do not convert to int64.
  if (!(whole > -9.2e18 && whole < 9.2e18)) return Failf("event-data.timestamp: timestamp {} out of range", seconds);
  return static_cast<int64_t>(whole);
}

}  // namespace

// The argument has been moved from by the time the body runs, so the body must read the member
// SigningKey.
MailgunNormalizer::MailgunNormalizer(std::string signing_key) : SigningKey(std::move(signing_key)) {
  if (!SigningKey.empty()) mac_.emplace(SigningKey);
}

Status MailgunNormalizer::VerifySignature(std::span<const http::HeaderField>, std::string_view body) const {
  if (!mac_) return Fail("no signing key configured for mailgun");
  auto sig = readSignature(body);
  if (!sig) return Wrapped("parse signature", sig.error());
  // Tested before the HMAC is computed, so that an incomplete request is reported as such and not
  // as a wrong signature.
  if (sig->timestamp.empty() || sig->token.empty() || sig->signature.empty()) {
    return Fail("missing signature fields");
  }
  std::string expected;
  // The two parts are joined with nothing between them: timestamp "1700000000" and token "abc" are
  // signed as "1700000000abc".
  mac_->SumHex(sig->timestamp + sig->token, expected);
  // The sizes must be compared first: CRYPTO_memcmp reads expected.size() bytes from both buffers
  // and would run past the end of a shorter signature.
  if (expected.size() != sig->signature.size() ||
      CRYPTO_memcmp(expected.data(), sig->signature.data(), expected.size()) != 0) {
    return Fail("invalid HMAC signature");
  }
  return {};
}

Result<RequestStamp> MailgunNormalizer::Stamp(std::span<const http::HeaderField>, std::string_view body) const {
  auto sig = readSignature(body);
  if (!sig) return Wrapped("parse signature", sig.error());
  int64_t seconds = 0;
  // from_chars stops at the first character that is not part of the number, so the end must be
  // checked as well: "1700000000.5" parses up to the dot and is refused. A number too large for
  // int64_t comes back as an error in ec.
  auto [end, ec] = std::from_chars(sig->timestamp.data(), sig->timestamp.data() + sig->timestamp.size(), seconds);
  if (ec != std::errc() || end != sig->timestamp.data() + sig->timestamp.size() || sig->timestamp.empty()) {
    return Fail("signature.timestamp: not a whole number of seconds");
  }
  return RequestStamp{.identity = collector::MakeSourceKey({"mailgun", sig->token}), .signed_at = seconds};
}

Result<size_t> MailgunNormalizer::Emit(std::string_view body, const EventSink& sink) const {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  auto root = AsObject(*doc, "(body)");
  if (!root) return std::unexpected(root.error());

  FieldReader r;
  const Json* data = r.Object(*root, "event-data", "event-data");
  std::string id, event, recipient, ip, sending_ip, sender, from, to, status_message;
  double timestamp = 0;
  int64_t code = 0;
  r.String(data, "id", "event-data.id", id);
  r.String(data, "event", "event-data.event", event);
  r.Number(data, "timestamp", "event-data.timestamp", timestamp);
  r.String(data, "recipient", "event-data.recipient", recipient);
  r.String(data, "ip", "event-data.ip", ip);
  const Json* envelope = r.Object(data, "envelope", "event-data.envelope");
  r.String(envelope, "sender", "event-data.envelope.sender", sender);
  r.String(envelope, "sending-ip", "event-data.envelope.sending-ip", sending_ip);
  const Json* message = r.Object(data, "message", "event-data.message");
  const Json* headers = r.Object(message, "headers", "event-data.message.headers");
  r.String(headers, "from", "event-data.message.headers.from", from);
  r.String(headers, "to", "event-data.message.headers.to", to);
  const Json* status = r.Object(data, "delivery-status", "event-data.delivery-status");
  r.Int(status, "code", "event-data.delivery-status.code", code);
  r.String(status, "message", "event-data.delivery-status.message", status_message);
  // The one check for all the reads above. It stands before any use of the sink, so a body with a
  // bad field gives no event.
  if (auto ok = r.Result(); !ok) return std::unexpected(ok.error());

  // A timestamp of 0 skips the conversion and goes on as "not given". 1700000000.25 becomes
  // 1700000000, while 0.5 becomes 0 with timestamp still non-zero, which is how the next test
  // tells it from an absent time.
  auto seconds = timestamp == 0 ? Result<int64_t>(0) : wholeSeconds(timestamp);
  if (!seconds) return std::unexpected(seconds.error());
  // A fraction-only time (0 < |t| < 1) is 1970 itself, not "absent".
  auto when = *seconds == 0 && timestamp != 0 ? Result<Time>(InLocal(FromUnix(0).instant))
                                               : EventTimeFromUnix(*seconds, "event-data.timestamp");
  if (!when) return std::unexpected(when.error());

  // The digest covers "event-data" alone, so the same event sent again under a new token and
  // signature keeps its key. Without "event-data" a null JSON value is digested.
  std::string source_key = !id.empty() ? collector::MakeSourceKey({kProvider, "id", id})
                                        : collector::MakeSourceKey({kProvider, "digest", JsonDigest(data != nullptr ? *data : Json())});
  RawEvent ev = NewWebhookEvent(kProvider, event, std::move(source_key));
  ev.Timestamp = *when;
  // The From header stands in for SenderEmail only; EnvelopeFrom stays empty when the envelope
  // names no sender.
  ev.SenderEmail = !sender.empty() ? sender : from;
  ev.RecipientDomain = collector::DomainOf(!recipient.empty() ? recipient : to);
  ev.EnvelopeFrom = sender;
  ev.SendingIP = !sending_ip.empty() ? sending_ip : ip;
  // An event "delivered" without a status message gets the response "delivered".
  ev.SMTPResponse = !status_message.empty() ? status_message : event;
  SliceWriter out(sink);
  out.Add(std::move(ev));
  // One event does not fill a slice, so Add only stores it and this call is what reaches the sink.
  // The count is 0 if the sink refuses it.
  out.Finish();
  return out.Count();
}

}  // namespace talvo::webhook
