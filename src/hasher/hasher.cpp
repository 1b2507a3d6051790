/*
 * Replaces the addresses and host names of a RawEvent by keyed hashes and produces the record to
 * send, either as an EventPayload (Transform) or straight as JSON (AppendPayloadJSON). Both take
 * their hashes from hashesOf and then apply the same rules for empty texts, counts, redaction and
 * the event id, so a change to one needs its counterpart in the other. Scratch texts and recently
 * computed hashes are kept per thread, so calls on different threads do not share them.
 */
#include "hasher/hasher.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "core/codec.h"
#include "hasher/canonical.h"
#include "hasher/recent_hashes.h"
#include "hasher/redact.h"

namespace talvo::hasher {
namespace {

// Canonical forms are built here and hashed at once, so one buffer per
// thread serves every call.
std::string& CanonicalScratch() {
  // The text lasts only until the same thread builds its next canonical form, so it must be hashed
  // before that.
  thread_local std::string scratch;
  return scratch;
}

// The redacted form of one text; kept per thread for the batching path.
std::string& RedactScratch() {
  // Apart from CanonicalScratch because AppendPseudonym overwrites that buffer while
  // RedactAddresses is filling this one.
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
  // The decoded key is wiped only after the mac has been built from it; hex_key still belongs to
  // the caller.
  OPENSSL_cleanse(key->data(), key->size());
  return h;
}

std::string_view Hasher::extractDomain(std::string_view address) {
  // The last "@" counts, since a quoted local part may hold one: "a@b"@example.com gives
  // example.com. No "@" and a trailing "@" both give an empty view, which callers take as no
  // domain.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return address.substr(at + 1);
}

void Hasher::hashEmailInto(std::string_view email, std::string& out) const {
  std::string& c = CanonicalScratch();
  canonicalize(email, c);
  hmacHex(c, out);
}

// The Unicode and "xn--" spellings of a domain hash alike here. hashEmailInto leaves the domain
// inside an address unconverted, so there the two spellings give different hashes.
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

// The 16 digits are the first quarter of the 64 that hashesOf gives for the same address, so a
// pseudonym in a text can be matched with a sender_hash.
void Hasher::AppendPseudonym(std::string_view address, std::string& out) const {
  std::string& c = CanonicalScratch();
  canonicalize(address, c);
  char hex[64];
  mac_.SumHex(c, hex);
  out += "<addr:";
  out.append(hex, 16);
  out += '>';
}

void Hasher::RedactPayload(EventPayload& p) const {
  if (!RedactsAddresses()) return;
  PseudonymFn pseudonym = [this](std::string_view a, std::string& out) { AppendPseudonym(a, out); };
  if (p.smtp_response) {
    std::string& redacted = RedactScratch();
    if (RedactAddresses(*p.smtp_response, pseudonym, redacted)) p.smtp_response->swap(redacted);
  }
  if (MetadataMayHoldAddress(p.metadata)) RedactMetadata(p.metadata, pseudonym);
}

Hasher::EventHashes Hasher::hashesOf(const collector::RawEvent& e) const {
  EventHashes h;
  auto hash = [&](const std::string& canonical, QuotedHash& to) {
    to.text[0] = '"';
    mac_.SumHex(canonical, to.text + 1);
    to.text[sizeof to.text - 1] = '"';
    to.set = true;
  };
  // Inputs seen lately take their hash from the thread's cache.
  static_assert(sizeof(QuotedHash::text) == RecentHashes::kQuoted);
  RecentHashes& recent = RecentHashes::ForThisThread();
  const uint64_t key = mac_.Id();
  // The lookup uses the raw input, so a hit saves canonicalizing as well as the HMAC. mac_.Id()
  // keeps hashers with other keys apart, and the kind keeps an address apart from a domain of the
  // same text, since their canonical forms can differ.
  auto cached = [&](RecentHashes::Kind kind, std::string_view input, QuotedHash& to) {
    const char* hit = recent.Find(key, kind, input);
    if (hit == nullptr) return false;
    std::memcpy(to.text, hit, sizeof to.text);
    to.set = true;
    return true;
  };
  auto hash_email = [&](std::string_view address, QuotedHash& to) {
    if (cached(RecentHashes::Kind::kAddress, address, to)) return;
    std::string& c = CanonicalScratch();
    canonicalize(address, c);
    hash(c, to);
    recent.Store(key, RecentHashes::Kind::kAddress, address, to.text);
  };
  // Domains already hashed for this event, so that a domain that appears
  // twice (sender and recipient, say) is hashed once.
  std::string_view done_input[3];
  const QuotedHash* done_hash[3] = {};
  size_t done = 0;
  auto hash_domain = [&](std::string_view domain, QuotedHash& to) {
    for (size_t i = 0; i < done; ++i) {
      if (done_input[i] == domain) {
        to = *done_hash[i];
        return;
      }
    }
    if (!cached(RecentHashes::Kind::kDomain, domain, to)) {
      std::string& c = CanonicalScratch();
      canonicalizeDomain(domain, c);
      hash(c, to);
      recent.Store(key, RecentHashes::Kind::kDomain, domain, to.text);
    }
    if (done < 3) {
      done_input[done] = domain;
      done_hash[done] = &to;
      ++done;
    }
  };

  if (!e.SenderEmail.empty()) {
    hash_email(e.SenderEmail, h.sender);
    if (auto d = extractDomain(e.SenderEmail); !d.empty()) hash_domain(d, h.sender_domain);
  }
  if (!e.RecipientDomain.empty()) hash_domain(e.RecipientDomain, h.recipient_domain);
  if (!e.EnvelopeFrom.empty()) {
    // Log collectors set the envelope sender to the sender: reuse its hash.
    if (h.sender.set && e.EnvelopeFrom == e.SenderEmail) {
      h.envelope_from = h.sender;
    } else {
      hash_email(e.EnvelopeFrom, h.envelope_from);
    }
    if (!h.sender_domain.set) {
      if (auto d = extractDomain(e.EnvelopeFrom); !d.empty()) hash_domain(d, h.sender_domain);
    }
  }
  if (!e.HeloName.empty()) hash_domain(e.HeloName, h.helo);
  return h;
}

// `e` is taken by value so that its texts and metadata can be moved into the payload.
// RedactPayload comes last because it works on what has been moved there.
EventPayload Hasher::Transform(collector::RawEvent e) const {
  EventPayload p;
  p.timestamp = e.Timestamp;
  const EventHashes h = hashesOf(e);
  auto take = [](const QuotedHash& from, std::optional<std::string>& to) {
    if (from.set) to.emplace(from.Hex());
  };
  take(h.sender, p.sender_hash);
  take(h.sender_domain, p.sender_domain_hash);
  take(h.recipient_domain, p.recipient_domain_hash);
  take(h.envelope_from, p.envelope_from_hash);
  take(h.helo, p.helo_hash);

  CopyIfSet(e.SendingIP, p.sending_ip);
  if (e.MessageSize > 0) p.message_size = e.MessageSize;
  CopyIfSet(e.SMTPResponse, p.smtp_response);
  if (e.QueueTimeMs > 0) p.queue_time_ms = e.QueueTimeMs;
  CopyIfSet(e.TLSStatus, p.tls_status);
  CopyIfSet(e.DKIMStatus, p.dkim_status);
  CopyIfSet(e.AuthMethod, p.auth_method);
  p.event_id = EventIdOf(e).str();
  p.metadata = std::move(e.Metadata);
  RedactPayload(p);
  return p;
}

void Hasher::AppendPayloadJSON(const collector::RawEvent& e, std::string& out) const {
  const EventHashes h = hashesOf(e);
  // With redaction on, the two clear texts are replaced by redacted copies
  // only when they hold an address: the common case copies nothing.
  const bool redact = RedactsAddresses();
  PseudonymFn pseudonym;
  if (redact) pseudonym = [this](std::string_view a, std::string& o) { AppendPseudonym(a, o); };
  const std::string* smtp_response = &e.SMTPResponse;
  // The pointer into RedactScratch stays good until the text is written below, because nothing
  // after this line fills that buffer again.
  if (redact && RedactAddresses(e.SMTPResponse, pseudonym, RedactScratch())) smtp_response = &RedactScratch();
  std::optional<PayloadMetadata> redacted_metadata;
  if (redact && MetadataMayHoldAddress(e.Metadata)) {
    // `e` is const, so the metadata is copied before it is changed, and the optional keeps the
    // copy alive until it is written.
    redacted_metadata.emplace(e.Metadata);
    RedactMetadata(*redacted_metadata, pseudonym);
  }
  const PayloadMetadata& metadata = redacted_metadata ? *redacted_metadata : e.Metadata;
  // The fields in the payload's key order; hex digits need no escaping.
  out.reserve(out.size() + 640);
  json::Writer w(out);
  auto hash = [&](std::string_view quoted_key, const QuotedHash& v) {
    if (!v.set) return;
    w.RawKey(quoted_key);
    // The hash carries its quotes already; String would add a second pair.
    w.Raw(v.Quoted());
  };
  auto text = [&](std::string_view quoted_key, std::string_view v) {
    if (v.empty()) return;
    w.RawKey(quoted_key);
    w.String(v);
  };
  auto count = [&](std::string_view quoted_key, int64_t v) {
    // Zero and negative counts are left out, as in Transform, so both paths give the same keys.
    if (v <= 0) return;
    w.RawKey(quoted_key);
    w.Int(v);
  };
  w.BeginObject();
  w.RawKey("\"timestamp\"");
  WritePayloadTimestamp(w, e.Timestamp);
  hash("\"sender_hash\"", h.sender);
  hash("\"sender_domain_hash\"", h.sender_domain);
  hash("\"recipient_domain_hash\"", h.recipient_domain);
  text("\"auth_method\"", e.AuthMethod);
  text("\"sending_ip\"", e.SendingIP);
  count("\"message_size\"", e.MessageSize);
  text("\"smtp_response\"", *smtp_response);
  count("\"queue_time_ms\"", e.QueueTimeMs);
  text("\"tls_status\"", e.TLSStatus);
  text("\"dkim_status\"", e.DKIMStatus);
  hash("\"envelope_from_hash\"", h.envelope_from);
  hash("\"helo_hash\"", h.helo);
  if (!metadata.empty()) {
    w.RawKey("\"metadata\"");
    WritePayloadMetadata(w, metadata);
  }
  const UUIDText id = EventIdOf(e);
  text("\"event_id\"", id.view());
  w.EndObject();
}

}  // namespace talvo::hasher
