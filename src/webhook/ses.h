// SESNormalizer: Amazon SES event notifications ("ses").
//
// The SES notification is the bare body (SNS raw message delivery) or the
// "Message" of an SNS envelope (see sns_gate.h). SES writes it in one of two
// dialects, told apart by the key that names the event:
//   identity notifications:      "notificationType": Bounce | Delivery | Complaint
//   configuration-set events:    "eventType": Send | Reject | Bounce | Complaint |
//                                Delivery | DeliveryDelay | Rendering Failure |
//                                Open | Click | Subscription
// Both share
//   {"mail": {"timestamp", "messageId", "source", "destination": [...],
//             "tags": {"ses:outgoing-ip": ["<ip>"], ...}},
//    "bounce": {"bounceType", "timestamp", "bouncedRecipients": [{"emailAddress"}]},
//    "complaint": {"timestamp", "complainedRecipients": [{"emailAddress"}]},
//    "delivery": {"timestamp", "recipients": [...], "smtpResponse"},
//    "reject": {"reason"},
//    "deliveryDelay": {"timestamp", "delayType",
//                      "delayedRecipients": [{"emailAddress", "diagnosticCode"}]}}
// Events, one per recipient of the event's own list:
//   Bounce         type "bounce", SMTPResponse "bounce:<bounceType>" (or "bounce"),
//                  Metadata "bounce_type"
//   Delivery       type "delivery", SMTPResponse "smtpResponse"
//   Complaint      type "complaint", no SMTPResponse
//   Reject         type "reject", one per "mail"."destination", SMTPResponse
//                  "554 <reason>" (or "554 rejected")
//   DeliveryDelay  type "delivery_delay", one per delayed recipient,
//                  SMTPResponse its "diagnosticCode" (or "451 <delayType>",
//                  or "451 delivery delayed"), Metadata "delay_type"
// Every other event (Send, Open, Click, Rendering Failure, Subscription, an
// unknown name, or the event's object absent) makes none and is no error.
// The sending IP is "mail"."tags"."ses:outgoing-ip" where given.
#pragma once

#include "webhook/json_body.h"
#include "webhook/normalizer.h"

namespace talvo::webhook {

class SESNormalizer : public WebhookNormalizer {
 public:
  // A bare SES notification. All events of a body share "mail"."timestamp"
  // (RFC 3339, its own offset kept), or the time of receipt when it is
  // absent or unreadable. Source keys: "mail"."messageId" with the event
  // type, the event object's timestamp, the recipient and its position; a
  // digest of the whole notification when it has no messageId.
  Result<size_t> Emit(std::string_view body, const EventSink& sink) const override;
  // Emit() for a body already parsed.
  Result<size_t> EmitDocument(const Json& doc, const EventSink& sink) const;

  // The notification `doc` of the SNS message `sns_message_id` (the source
  // key is that id with the recipient's position, address and event type).
  Result<size_t> EmitNotification(const Json& doc, std::string_view sns_message_id, const EventSink& sink) const;
};

}  // namespace talvo::webhook
