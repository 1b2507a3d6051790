#include "webhook/ses.h"

#include "webhook/event.h"
#include "webhook/json_body.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kProvider = "ses";

// The recipient addresses of `list`: objects with "emailAddress" (bounces,
// complaints) or plain strings (deliveries).
Result<std::vector<std::string>> recipients(const Json* list, std::string_view path, bool objects) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const Json& item : *list) {
    std::string address;
    if (objects) {
      auto obj = AsObject(item, path);
      if (!obj) return std::unexpected(obj.error());
      if (auto ok = StringField(*obj, "emailAddress", std::string(path) + ".emailAddress", address); !ok) {
        return std::unexpected(ok.error());
      }
    } else {
      auto s = AsString(item, path);
      if (!s) return std::unexpected(s.error());
      address = std::move(*s);
    }
    out.push_back(std::move(address));
  }
  return out;
}

// Reads every field of the format, so that a value of the wrong type
// anywhere rejects the body whatever its notification type.
struct Notification {
  std::string type, mail_timestamp, source;
  const Json* bounce = nullptr;
  const Json* complaint = nullptr;
  const Json* delivery = nullptr;
  std::string bounce_type, smtp_response;
  std::vector<std::string> bounced, complained, delivered;
};

Result<Notification> readNotification(const Json& doc) {
  Notification n;
  auto fail = [](const Error& e) { return std::unexpected(e); };
  auto root = AsObject(doc, "(body)");
  if (!root) return fail(root.error());
  if (auto ok = StringField(*root, "notificationType", "notificationType", n.type); !ok) return fail(ok.error());

  auto mail = ObjectField(*root, "mail", "mail");
  if (!mail) return fail(mail.error());
  if (auto ok = StringField(*mail, "timestamp", "mail.timestamp", n.mail_timestamp); !ok) return fail(ok.error());
  if (auto ok = StringField(*mail, "source", "mail.source", n.source); !ok) return fail(ok.error());
  auto destination = ArrayField(*mail, "destination", "mail.destination");
  if (!destination) return fail(destination.error());
  if (auto d = recipients(*destination, "mail.destination", false); !d) return fail(d.error());

  auto bounce = ObjectField(*root, "bounce", "bounce");
  if (!bounce) return fail(bounce.error());
  n.bounce = *bounce;
  if (auto ok = StringField(n.bounce, "bounceType", "bounce.bounceType", n.bounce_type); !ok) return fail(ok.error());
  auto bounced = ArrayField(n.bounce, "bouncedRecipients", "bounce.bouncedRecipients");
  if (!bounced) return fail(bounced.error());
  auto bounced_list = recipients(*bounced, "bounce.bouncedRecipients", true);
  if (!bounced_list) return fail(bounced_list.error());
  n.bounced = std::move(*bounced_list);

  auto complaint = ObjectField(*root, "complaint", "complaint");
  if (!complaint) return fail(complaint.error());
  n.complaint = *complaint;
  auto complained = ArrayField(n.complaint, "complainedRecipients", "complaint.complainedRecipients");
  if (!complained) return fail(complained.error());
  auto complained_list = recipients(*complained, "complaint.complainedRecipients", true);
  if (!complained_list) return fail(complained_list.error());
  n.complained = std::move(*complained_list);

  auto delivery = ObjectField(*root, "delivery", "delivery");
  if (!delivery) return fail(delivery.error());
  n.delivery = *delivery;
  std::string delivery_timestamp;
  if (auto ok = StringField(n.delivery, "timestamp", "delivery.timestamp", delivery_timestamp); !ok) {
    return fail(ok.error());
  }
  if (auto ok = StringField(n.delivery, "smtpResponse", "delivery.smtpResponse", n.smtp_response); !ok) {
    return fail(ok.error());
  }
  auto delivered = ArrayField(n.delivery, "recipients", "delivery.recipients");
  if (!delivered) return fail(delivered.error());
  auto delivered_list = recipients(*delivered, "delivery.recipients", false);
  if (!delivered_list) return fail(delivered_list.error());
  n.delivered = std::move(*delivered_list);
  return n;
}

}  // namespace

Result<std::vector<RawEvent>> SESNormalizer::Normalize(std::string_view body) const {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  auto n = readNotification(*doc);
  if (!n) return std::unexpected(n.error());

  Time when = Now();
  if (auto parsed = ParseRFC3339(n->mail_timestamp); parsed) when = *parsed;

  const std::vector<std::string>* list = nullptr;
  std::string type, response;
  if (n->type == "Bounce" && n->bounce != nullptr) {
    list = &n->bounced;
    type = "bounce";
    response = n->bounce_type.empty() ? "bounce" : "bounce:" + n->bounce_type;
  } else if (n->type == "Delivery" && n->delivery != nullptr) {
    list = &n->delivered;
    type = "delivery";
    response = n->smtp_response;
  } else if (n->type == "Complaint" && n->complaint != nullptr) {
    list = &n->complained;
    type = "complaint";
  } else {
    return std::vector<RawEvent>{};
  }

  std::vector<RawEvent> events;
  events.reserve(list->size());
  for (const std::string& address : *list) {
    RawEvent ev = NewWebhookEvent(kProvider, type);
    if (type == "bounce") ev.Metadata.Set("bounce_type", n->bounce_type);
    ev.Timestamp = when;
    ev.SenderEmail = n->source;
    ev.EnvelopeFrom = n->source;
    ev.RecipientDomain = collector::DomainOf(address);
    ev.SMTPResponse = response;
    events.push_back(std::move(ev));
  }
  return events;
}

}  // namespace talvo::webhook
