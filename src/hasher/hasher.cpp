#include "hasher/hasher.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/codec.h"
#include "hasher/canonical.h"

namespace talvo::hasher {
namespace {

// Canonical forms are built here and hashed at once, so one buffer per
// thread serves every call.
std::string& CanonicalScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Moves a non-empty text into an optional field.
void CopyIfSet(std::string& from, std::optional<std::string>& to) {
  if (!from.empty()) to = std::move(from);
}

}  // namespace

Result<Hasher> Hasher::New(std::string_view hex_key) {
  auto key = HexDecode(hex_key);
  if (!key) return Wrapped("invalid hmac key", key.error());
  if (key->empty()) return Fail("hmac key is empty");
  Hasher h{HmacSha256(*key)};
  OPENSSL_cleanse(key->data(), key->size());
  return h;
}

std::string_view Hasher::extractDomain(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return address.substr(at + 1);
}

void Hasher::hashEmailInto(std::string_view email, std::string& out) const {
  std::string& c = CanonicalScratch();
  canonicalize(email, c);
  hmacHex(c, out);
}

void Hasher::hashDomainInto(std::string_view domain, std::string& out) const {
  std::string& c = CanonicalScratch();
  canonicalizeDomain(domain, c);
  hmacHex(c, out);
}

std::string Hasher::HashEmail(std::string_view email) const {
  std::string out;
  if (!email.empty()) hashEmailInto(email, out);
  return out;
}

std::string Hasher::HashDomain(std::string_view domain) const {
  std::string out;
  if (!domain.empty()) hashDomainInto(domain, out);
  return out;
}

EventPayload Hasher::Transform(collector::RawEvent e) const {
  EventPayload p;
  p.timestamp = e.Timestamp;

  // Domain hashes already computed for this event, so that a domain that
  // appears twice (sender and recipient, say) is hashed once.
  std::string_view done_input[3];
  const std::string* done_hash[3] = {};
  size_t done = 0;
  auto hash_domain = [&](std::string_view domain, std::optional<std::string>& to) {
    for (size_t i = 0; i < done; ++i) {
      if (done_input[i] == domain) {
        to = *done_hash[i];
        return;
      }
    }
    hashDomainInto(domain, to.emplace());
    if (done < 3) {
      done_input[done] = domain;
      done_hash[done] = &*to;
      ++done;
    }
  };

  if (!e.SenderEmail.empty()) {
    hashEmailInto(e.SenderEmail, p.sender_hash.emplace());
    if (auto d = extractDomain(e.SenderEmail); !d.empty()) hash_domain(d, p.sender_domain_hash);
  }
  if (!e.RecipientDomain.empty()) hash_domain(e.RecipientDomain, p.recipient_domain_hash);
  if (!e.EnvelopeFrom.empty()) {
    // Log collectors set the envelope sender to the sender: reuse its hash.
    if (p.sender_hash && e.EnvelopeFrom == e.SenderEmail) {
      p.envelope_from_hash = *p.sender_hash;
    } else {
      hashEmailInto(e.EnvelopeFrom, p.envelope_from_hash.emplace());
    }
    if (!p.sender_domain_hash) {
      if (auto d = extractDomain(e.EnvelopeFrom); !d.empty()) hash_domain(d, p.sender_domain_hash);
    }
  }
  if (!e.HeloName.empty()) hash_domain(e.HeloName, p.helo_hash);

  CopyIfSet(e.SendingIP, p.sending_ip);
  if (e.MessageSize > 0) p.message_size = e.MessageSize;
  CopyIfSet(e.SMTPResponse, p.smtp_response);
  if (e.QueueTimeMs > 0) p.queue_time_ms = e.QueueTimeMs;
  CopyIfSet(e.TLSStatus, p.tls_status);
  CopyIfSet(e.DKIMStatus, p.dkim_status);
  CopyIfSet(e.AuthMethod, p.auth_method);
  CopyIfSet(e.EventID, p.event_id);
  p.metadata = std::move(e.Metadata);
  return p;
}

}  // namespace talvo::hasher
