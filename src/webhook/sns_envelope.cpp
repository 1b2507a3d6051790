/*
 * Reads an SNS envelope out of parsed JSON, rebuilds the text its signature covers, and checks the
 * URLs it names. ReadSnsEnvelope settles the type first, since that decides which further members
 * are required and which ones SnsStringToSign includes. It checks form only: the signature, the
 * signature version and the URLs are left to whoever uses the envelope. The functions keep no
 * state between calls.
 */
#include "webhook/sns_envelope.h"

#include "core/quote.h"

namespace talvo::webhook {
namespace {

std::optional<SnsType> typeOf(std::string_view name) {
  if (name == "Notification") return SnsType::kNotification;
  if (name == "SubscriptionConfirmation") return SnsType::kSubscriptionConfirmation;
  if (name == "UnsubscribeConfirmation") return SnsType::kUnsubscribeConfirmation;
  return std::nullopt;
}

// A required string member.
Status required(const Json* root, std::string_view key, std::string& out) {
  // An empty string is treated like an absent member: both end in "missing <key>". A value of the
  // wrong JSON type fails here first, with its own error.
  if (auto ok = StringField(root, key, key, out); !ok) return Wrapped("sns envelope", ok.error());
  if (out.empty()) return Failf("sns envelope: missing {}", key);
  return {};
}

// A region label: at least three of [A-Za-z0-9-].
bool isRegion(std::string_view s) {
  // Dots are not in the allowed set, so a region is a single host label: "a.b" is refused although
  // it has three characters.
  if (s.size() < 3) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Strips "sns." and a known suffix and checks what is left as a region. With region "eu-west-1",
// 23 characters remain after the prefix; the last 14 match ".amazonaws.com" and the first 9 go to
// isRegion. The comparison is case-sensitive, so a host in capitals is refused.
bool isSnsHost(std::string_view host) {
  constexpr std::string_view prefix = "sns.";
  if (!host.starts_with(prefix)) return false;
  host.remove_prefix(prefix.size());
  for (std::string_view suffix : {std::string_view(".amazonaws.com"), std::string_view(".amazonaws.com.cn")}) {
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        isRegion(host.substr(0, host.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsSnsEnvelope(std::span<const http::HeaderField> headers, const Json& body) {
  // The header alone is enough, even when the body is not an object; ReadSnsEnvelope then turns
  // such a body down.
  if (http::FindHeader(headers, kSnsTypeHeader)) return true;
  return body.is_object() && body.contains("Type");
}

Result<SnsEnvelope> ReadSnsEnvelope(const Json& body, std::optional<std::string_view> header_type) {
  if (!body.is_object()) return Fail("sns envelope: not a JSON object");
  const Json* root = &body;
  SnsEnvelope e;
  if (auto ok = required(root, "Type", e.type_name); !ok) return std::unexpected(ok.error());
  auto type = typeOf(e.type_name);
  if (!type) return Failf("sns envelope: unknown Type {}", Quote(e.type_name));
  e.type = *type;
  // Compared only when the header was sent. Without it, "Type" in the body stands alone.
  if (header_type && *header_type != e.type_name) {
    return Failf("sns envelope: Type {} differs from the {} header", Quote(e.type_name), kSnsTypeHeader);
  }
  // These members are needed for all three types. Only their presence is checked, so a
  // SignatureVersion of "9" passes here and is refused in SnsVerifier::Verify.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"MessageId", &e.message_id},
                          {"TopicArn", &e.topic_arn},
                          {"Timestamp", &e.timestamp},
                          {"SignatureVersion", &e.signature_version},
                          {"Signature", &e.signature}}) {
    if (auto ok = required(root, key, *out); !ok) return std::unexpected(ok.error());
  }
  // The message itself may be empty text, but must be there.
  if (!body.contains("Message")) return Fail("sns envelope: missing Message");
  if (auto ok = StringField(root, "Message", "Message", e.message); !ok) return Wrapped("sns envelope", ok.error());
  // When both spellings are present, "SigningCertURL" wins and the other is not read.
  std::string_view cert_key = body.contains("SigningCertURL") ? "SigningCertURL" : "SigningCertUrl";
  if (auto ok = StringField(root, cert_key, cert_key, e.signing_cert_url); !ok) {
    return Wrapped("sns envelope", ok.error());
  }
  if (e.signing_cert_url.empty()) return Fail("sns envelope: missing SigningCertURL");
  if (e.type == SnsType::kNotification) {
    // Absent and null leave `subject` unset, while an empty string sets it. The difference matters
    // for the signature: an empty subject adds "Subject\n\n" to the signed text, an unset one adds
    // nothing.
    if (auto it = body.find("Subject"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("sns envelope: json: cannot read Subject as string");
      e.subject = it->get<std::string>();
    }
  } else {
    if (auto ok = required(root, "SubscribeURL", e.subscribe_url); !ok) return std::unexpected(ok.error());
    if (auto ok = required(root, "Token", e.token); !ok) return std::unexpected(ok.error());
  }
  return e;
}

// Values go in exactly as parsed, without escaping, and each ends in a newline, the last one too:
// the message "hi" starts the text as "Message\nhi\n". A changed order, key or newline would make
// valid signatures fail.
std::string SnsStringToSign(const SnsEnvelope& e) {
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("\n").append(value).append("\n");
  };
  add("Message", e.message);
  add("MessageId", e.message_id);
  if (e.type == SnsType::kNotification) {
    if (e.subject) add("Subject", *e.subject);
    add("Timestamp", e.timestamp);
  } else {
    add("SubscribeURL", e.subscribe_url);
    add("Timestamp", e.timestamp);
    add("Token", e.token);
  }
  add("TopicArn", e.topic_arn);
  add("Type", e.type_name);
  return out;
}

// Without '?' or '#' the search gives npos and substr returns the whole URL. The result is a view
// into `url` and must not outlive it.
std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

Status CheckSnsURL(std::string_view url, bool certificate) {
  constexpr std::string_view scheme = "https://";
  // Spaces, control bytes, non-ASCII bytes and backslashes are refused anywhere in the URL, so the
  // splitting below deals with printable ASCII only.
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') return Failf("sns url {}: not a plain URL", Quote(WithoutQuery(url)));
  }
  if (!url.starts_with(scheme)) return Failf("sns url {}: not https", Quote(WithoutQuery(url)));
  std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first '/', '?' or '#'. A URL with none of them leaves `after` empty,
  // which fails the ".pem" test when a certificate is wanted.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Failf("sns url {}: has user information", Quote(WithoutQuery(url)));
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // The text after the first colon must be exactly "443": an empty port and "0443" are both
    // refused.
    if (authority.substr(colon + 1) != "443") return Failf("sns url {}: port other than 443", Quote(WithoutQuery(url)));
  }
  if (!isSnsHost(host)) return Failf("sns url {}: host is not sns.<region>.amazonaws.com", Quote(WithoutQuery(url)));
  if (certificate) {
    // The whole URL ends in ".pem": no query or fragment after the path.
    if (after.find_first_of("?#") != std::string_view::npos || !after.ends_with(".pem")) {
      return Failf("sns url {}: path does not end in .pem", Quote(WithoutQuery(url)));
    }
  }
  return {};
}

}  // namespace talvo::webhook
