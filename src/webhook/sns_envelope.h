// Amazon SNS HTTP(S) envelopes: reading one, the text its signature covers,
// and the rule for the URLs it names.
//
// SNS posts every message as a JSON object of strings:
//   {"Type": "Notification" | "SubscriptionConfirmation" | "UnsubscribeConfirmation",
//    "MessageId", "TopicArn", "Subject" (Notification, optional), "Message",
//    "Timestamp", "SignatureVersion": "1" | "2", "Signature" (base64),
//    "SigningCertURL", "SubscribeURL" and "Token" (confirmations),
//    "UnsubscribeURL" (Notification)}
// The signature (RSA PKCS#1 v1.5; SHA-1 for version 1, SHA-256 for version
// 2) covers "<Key>\n<Value>\n" for each of these keys that is present, in
// this order:
//   Notification:   Message, MessageId, Subject, Timestamp, TopicArn, Type
//   confirmations:  Message, MessageId, SubscribeURL, Timestamp, Token, TopicArn, Type
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/client.h"  // HeaderField
#include "webhook/json_body.h"

namespace talvo::webhook {

enum class SnsType { kNotification, kSubscriptionConfirmation, kUnsubscribeConfirmation };

struct SnsEnvelope {
  SnsType type = SnsType::kNotification;
  std::string type_name;  // "Type" as sent
  std::string message_id, topic_arn, message, timestamp;
  std::optional<std::string> subject;  // absent or null: not signed
  std::string signature_version, signature, signing_cert_url;
  std::string subscribe_url, token;  // confirmations only
};

// The header SNS names the message type in.
inline constexpr std::string_view kSnsTypeHeader = "x-amz-sns-message-type";

// Whether a request to the SES route is an SNS envelope: the header above is
// there, or the body is an object with a "Type" member.
bool IsSnsEnvelope(std::span<const http::HeaderField> headers, const Json& body);

// The envelope of `body`, every key its type needs present as a string
// ("Subject" may be null; "SigningCertUrl", the spelling of SNS's Lambda
// events, stands for "SigningCertURL"). `header_type` is the value of the
// type header, if sent; it must equal "Type". Errors: "sns envelope: unknown
// Type \"...\"", "sns envelope: missing MessageId", "sns envelope: Type
// \"...\" differs from the x-amz-sns-message-type header", or a wrong JSON
// type.
Result<SnsEnvelope> ReadSnsEnvelope(const Json& body, std::optional<std::string_view> header_type);

// The text the envelope's signature covers (see above).
std::string SnsStringToSign(const SnsEnvelope& envelope);

// Checks a URL an envelope names against SNS's own endpoints: "https://",
// no user name or password, host "sns.<region>.amazonaws.com" or
// "sns.<region>.amazonaws.com.cn" (region: at least three of [A-Za-z0-9-]),
// no port other than 443, and, when `certificate`, a path ending ".pem"
// with no query or fragment.
// Errors name the broken rule, quoting the URL without its query.
Status CheckSnsURL(std::string_view url, bool certificate);

// `url` without its query and fragment: how URLs are shown in errors and
// logs (a SubscribeURL's query holds the subscription's token).
std::string_view WithoutQuery(std::string_view url);

}  // namespace talvo::webhook
