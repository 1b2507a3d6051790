/*
 * Verifies SendGrid's ECDSA signature and turns a JSON array into events. Signature and timestamp
 * come from headers, and the signed message is the timestamp followed by the raw body. key()
 * parses the configured PEM key on first use and shares the result between threads. Emit reads the
 * array twice through readEvent, once to check it and once to hand the events on through a
 * SliceWriter.
 */
#include "webhook/sendgrid.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/codec.h"
#include "webhook/event.h"
#include "webhook/json_body.h"
#include "webhook/pem.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kProvider = "sendgrid";
constexpr std::string_view kSignatureHeader = "X-Twilio-Email-Event-Webhook-Signature";
constexpr std::string_view kTimestampHeader = "X-Twilio-Email-Event-Webhook-Timestamp";

// An absent header and an empty one both give "", so callers need only one test.
std::string headerValue(std::span<const http::HeaderField> headers, std::string_view name) {
  return std::string(http::FindHeader(headers, name).value_or(""));
}

// The oldest queued OpenSSL error as text, and the queue emptied.
Error openSSLError(std::string_view fallback) {
  // OpenSSL keeps this queue per thread; entries left in it would turn up in the report of a
  // later, unrelated failure. A code of 0 means nothing was queued, hence the fallback text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

struct SendGridNormalizer::ParsedKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

SendGridNormalizer::SendGridNormalizer(std::string verification_key) : VerificationKey(std::move(verification_key)) {}
SendGridNormalizer::~SendGridNormalizer() = default;

// Only success is kept: after a failure the next call parses again and reports the error again.
// The returned shared_ptr lets callers use the key after the lock is released.
Result<std::shared_ptr<const SendGridNormalizer::ParsedKey>> SendGridNormalizer::key() const {
  std::lock_guard lock(mu_);
  if (parsedKey) return parsedKey;
  auto block = FirstPemBlock(VerificationKey);
  if (!block) return Fail("failed to parse PEM verification key");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->der.size())));
  if (!pkey) return Wrapped("parse public key", openSSLError("invalid SubjectPublicKeyInfo"));
  // d2i_PUBKEY moves p past the bytes it read. If 93 bytes were decoded and the structure takes
  // 91, p stops two bytes short of the end and the key is refused.
  if (p != reinterpret_cast<const unsigned char*>(block->der.data()) + block->der.size()) {
    return Wrapped("parse public key", Error("trailing data after SubjectPublicKeyInfo"));
  }
  // An RSA key, for example, parses without error above and is turned away here.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) return Fail("verification key is not ECDSA");
  auto parsed = std::make_shared<ParsedKey>();
  parsed->pkey = std::move(pkey);
  parsedKey = std::move(parsed);
  return parsedKey;
}

Status SendGridNormalizer::VerifySignature(std::span<const http::HeaderField> headers, std::string_view body) const {
  // Tested before key(), so that an unset key gets its own message and not a PEM error.
  if (VerificationKey.empty()) return Fail("no verification key configured for sendgrid");
  std::string signature = headerValue(headers, kSignatureHeader);
  std::string timestamp = headerValue(headers, kTimestampHeader);
  if (signature.empty() || timestamp.empty()) return Fail("missing SendGrid signature headers");
  auto parsed = key();
  if (!parsed) return std::unexpected(parsed.error());
  auto der = Base64Decode(signature);
  if (!der) return Wrapped("decode signature", der.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Each call is compared with 1 because EVP_DigestVerifyFinal can return a negative value on
  // error, which a plain truth test would take for success. The body goes in byte for byte as
  // received; JSON written out again could differ and fail.
  bool verified = md != nullptr &&
                  EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, (*parsed)->pkey.get()) == 1 &&
                  EVP_DigestVerifyUpdate(md.get(), timestamp.data(), timestamp.size()) == 1 &&
                  EVP_DigestVerifyUpdate(md.get(), body.data(), body.size()) == 1 &&
                  EVP_DigestVerifyFinal(md.get(), reinterpret_cast<const unsigned char*>(der->data()),
                                        der->size()) == 1;
  // A failed check can leave entries in the error queue, which openSSLError would otherwise report
  // for a later key failure.
  ERR_clear_error();
  if (!verified) return Fail("invalid ECDSA signature");
  return {};
}

Result<RequestStamp> SendGridNormalizer::Stamp(std::span<const http::HeaderField> headers, std::string_view) const {
  // The timestamp serves only as part of the identity; signed_at stays empty.
  return RequestStamp{.identity = collector::MakeSourceKey({kProvider, headerValue(headers, kTimestampHeader),
                                                            headerValue(headers, kSignatureHeader)})};
}

namespace {

// The event of array element `index`.
Result<RawEvent> readEvent(const Json& item, size_t index) {
  auto obj = AsObject(item, "event");
  if (!obj) return std::unexpected(obj.error());
  std::string email, event, response, reason, ip, type, id;
  int64_t timestamp = 0, tls = 0;
  FieldReader r;
  r.String(*obj, "email", "email", email);
  r.Int(*obj, "timestamp", "timestamp", timestamp);
  r.String(*obj, "event", "event", event);
  r.String(*obj, "response", "response", response);
  r.String(*obj, "ip", "ip", ip);
  r.Int(*obj, "tls", "tls", tls);
  r.String(*obj, "reason", "reason", reason);
  r.String(*obj, "type", "type", type);
  r.String(*obj, "sg_event_id", "sg_event_id", id);
  if (auto ok = r.Result(); !ok) return std::unexpected(ok.error());
  auto when = EventTimeFromUnix(timestamp, "timestamp");
  if (!when) return std::unexpected(when.error());

  // The index keeps equal elements without an id apart: at positions 0 and 3 they share a digest
  // but get different keys.
  std::string source_key = !id.empty() ? collector::MakeSourceKey({kProvider, "id", id})
                                       : collector::MakeSourceKey({kProvider, "digest", JsonDigest(item),
                                                                   std::to_string(index)});
  RawEvent ev = NewWebhookEvent(kProvider, event, std::move(source_key));
  ev.Timestamp = *when;
  ev.RecipientDomain = collector::DomainOf(email);
  ev.SendingIP = ip;
  // The server's response comes first, then the reason with the event name before it, as in
  // "dropped: Invalid", and last the event name alone.
  if (!response.empty()) {
    ev.SMTPResponse = response;
  } else if (!reason.empty()) {
    ev.SMTPResponse = event + ": " + reason;
  } else {
    ev.SMTPResponse = event;
  }
  // Any value but 1, including the initial 0, leaves TLSStatus as NewWebhookEvent set it.
  if (tls == 1) ev.TLSStatus = "TLS";
  return ev;
}

}  // namespace

Result<size_t> SendGridNormalizer::Emit(std::string_view body, const EventSink& sink) const {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  // A body of JSON null counts as no events, and the sink is not called.
  if (doc->is_null()) return 0;
  if (!doc->is_array()) return Failf("json: cannot read {} as array of events", doc->type_name());
  // Exactly 10,000 elements pass; 10,001 are refused before one is read.
  if (doc->size() > kMaxEventsPerRequest) return std::unexpected(kErrTooManyEvents);
  // Every element is read before the first event is handed on, so a body
  // with a bad element gives no event at all.
  for (size_t i = 0; i < doc->size(); ++i) {
    if (auto ev = readEvent((*doc)[i], i); !ev) return std::unexpected(ev.error());
  }
  SliceWriter out(sink);
  for (size_t i = 0; i < doc->size(); ++i) {
    // Elements are read again instead of being kept from the first pass, so that no more than one
    // slice of events is held. Dereferencing the result relies on that pass having accepted the
    // same element.
    if (!out.Add(*readEvent((*doc)[i], i))) break;
  }
  // Hands on the last, partly filled slice: 600 events go out as 256, 256 and 88. After a stop it
  // does nothing.
  out.Finish();
  return out.Count();
}

}  // namespace talvo::webhook
