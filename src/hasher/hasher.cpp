#include "hasher/hasher.h"

#include <openssl/crypto.h>

#include <cstring>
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

// A hash as a JSON string value: the quotes and 64 hex digits.
constexpr size_t kQuotedHash = 66;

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

void Hasher::quotedEmailHash(std::string_view email, char* out) const {
  std::string& c = CanonicalScratch();
  canonicalize(email, c);
  out[0] = '"';
  mac_.SumHex(c, out + 1);
  out[kQuotedHash - 1] = '"';
}

void Hasher::quotedDomainHash(std::string_view domain, char* out) const {
  std::string& c = CanonicalScratch();
  canonicalizeDomain(domain, c);
  out[0] = '"';
  mac_.SumHex(c, out + 1);
  out[kQuotedHash - 1] = '"';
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

void Hasher::AppendPayloadJSON(const collector::RawEvent& e, std::string& out) const {
  // The hashes, chosen exactly as Transform chooses them (see there).
  struct QuotedHash {
    char text[kQuotedHash];
    bool set = false;
    std::string_view View() const { return {text, kQuotedHash}; }
  };
  QuotedHash sender, sender_domain, recipient_domain, envelope, helo;
  std::string_view done_input[3];
  const QuotedHash* done_hash[3] = {};
  size_t done = 0;
  auto hash_domain = [&](std::string_view domain, QuotedHash& to) {
    to.set = true;
    for (size_t i = 0; i < done; ++i) {
      if (done_input[i] == domain) {
        std::memcpy(to.text, done_hash[i]->text, kQuotedHash);
        return;
      }
    }
    quotedDomainHash(domain, to.text);
    if (done < 3) {
      done_input[done] = domain;
      done_hash[done] = &to;
      ++done;
    }
  };
  if (!e.SenderEmail.empty()) {
    quotedEmailHash(e.SenderEmail, sender.text);
    sender.set = true;
    if (auto d = extractDomain(e.SenderEmail); !d.empty()) hash_domain(d, sender_domain);
  }
  if (!e.RecipientDomain.empty()) hash_domain(e.RecipientDomain, recipient_domain);
  if (!e.EnvelopeFrom.empty()) {
    if (sender.set && e.EnvelopeFrom == e.SenderEmail) {
      std::memcpy(envelope.text, sender.text, kQuotedHash);
    } else {
      quotedEmailHash(e.EnvelopeFrom, envelope.text);
    }
    envelope.set = true;
    if (!sender_domain.set) {
      if (auto d = extractDomain(e.EnvelopeFrom); !d.empty()) hash_domain(d, sender_domain);
    }
  }
  if (!e.HeloName.empty()) hash_domain(e.HeloName, helo);

  // The fields in the payload's key order; hex digits need no escaping.
  out.reserve(out.size() + 640);
  json::Writer w(out);
  auto hash = [&](std::string_view quoted_key, const QuotedHash& h) {
    if (!h.set) return;
    w.RawKey(quoted_key);
    w.Raw(h.View());
  };
  auto text = [&](std::string_view quoted_key, const std::string& v) {
    if (v.empty()) return;
    w.RawKey(quoted_key);
    w.String(v);
  };
  auto count = [&](std::string_view quoted_key, int64_t v) {
    if (v <= 0) return;
    w.RawKey(quoted_key);
    w.Int(v);
  };
  w.BeginObject();
  w.RawKey("\"timestamp\"");
  WritePayloadTimestamp(w, e.Timestamp);
  hash("\"sender_hash\"", sender);
  hash("\"sender_domain_hash\"", sender_domain);
  hash("\"recipient_domain_hash\"", recipient_domain);
  text("\"auth_method\"", e.AuthMethod);
  text("\"sending_ip\"", e.SendingIP);
  count("\"message_size\"", e.MessageSize);
  text("\"smtp_response\"", e.SMTPResponse);
  count("\"queue_time_ms\"", e.QueueTimeMs);
  text("\"tls_status\"", e.TLSStatus);
  text("\"dkim_status\"", e.DKIMStatus);
  hash("\"envelope_from_hash\"", envelope);
  hash("\"helo_hash\"", helo);
  if (!e.Metadata.empty()) {
    w.RawKey("\"metadata\"");
    WritePayloadMetadata(w, e.Metadata);
  }
  text("\"event_id\"", e.EventID);
  w.EndObject();
}

}  // namespace talvo::hasher
