// SESNormalizer: Amazon SES event notifications ("ses").
//
// The body is the SES notification itself (not wrapped in an SNS envelope):
//   {"notificationType": "Bounce" | "Delivery" | "Complaint",
//    "mail": {"timestamp", "source", "destination": [...]},
//    "bounce": {"bounceType", "bouncedRecipients": [{"emailAddress"}]},
//    "complaint": {"complainedRecipients": [{"emailAddress"}]},
//    "delivery": {"timestamp", "recipients": [...], "smtpResponse"}}
// One event per recipient. SES requests carry no signature this receiver
// checks.
#pragma once

#include "webhook/normalizer.h"

namespace talvo::webhook {

class SESNormalizer : public WebhookNormalizer {
 public:
  // Another notification type, or the type's object absent: no events and no
  // error. All events of a body share "mail"."timestamp" (RFC 3339, its own
  // offset kept), or the time of receipt when it is absent or unreadable.
  Result<std::vector<RawEvent>> Normalize(std::string_view body) const override;
};

}  // namespace talvo::webhook
