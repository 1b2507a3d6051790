/*
 * Turns one SES notification, given as JSON, into raw webhook events, one per recipient. The
 * document is read in full first: readNotification either fills a Notification or fails, so
 * nothing has reached the sink when a field turns out to have the wrong type. planFor then picks
 * the recipient list and response text that fit the event type, and emitEvents builds the events
 * and hands them to the sink. The callers supply the source key through a callback: EmitDocument
 * builds it from the mail's messageId or a digest, EmitNotification from the SNS message id.
 */
#include "webhook/ses.h"

#include "webhook/event.h"

namespace talvo::webhook {
namespace {

constexpr std::string_view kProvider = "ses";

struct Recipient {
  std::string address, diagnostic;
};

// The recipients of `list`: objects with "emailAddress" (and, for delays,
// "diagnosticCode"), or plain strings.
Result<std::vector<Recipient>> recipients(const Json* list, std::string_view path, bool objects) {
  std::vector<Recipient> out;
  // A missing list gives no recipients and no error, so an event object without its list ends up
  // making no events.
  if (list == nullptr) return out;
  // Tested before the reserve, and a list over the limit fails the whole notification instead of
  // being cut short. Each list is measured by itself, including lists of event objects that the
  // type does not name.
  if (list->size() > kMaxEventsPerRequest) return std::unexpected(kErrTooManyEvents);
  out.reserve(list->size());
  for (const Json& item : *list) {
    Recipient r;
    if (objects) {
      auto obj = AsObject(item, path);
      if (!obj) return std::unexpected(obj.error());
      FieldReader fields;
      fields.String(*obj, "emailAddress", std::string(path) + ".emailAddress", r.address);
      fields.String(*obj, "diagnosticCode", std::string(path) + ".diagnosticCode", r.diagnostic);
      if (auto ok = fields.Result(); !ok) return std::unexpected(ok.error());
    } else {
      auto s = AsString(item, path);
      if (!s) return std::unexpected(s.error());
      r.address = std::move(*s);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// One event object of the notification ("bounce", "deliveryDelay", ...).
struct Detail {
  // Null when the notification has no such object. planFor relies on this to tell an absent object
  // from an empty one.
  const Json* object = nullptr;
  std::string timestamp;
  std::vector<Recipient> recipients;
};

// Every field of the format, read whatever the event type, so that a value
// of the wrong type anywhere rejects the notification.
struct Notification {
  std::string type;  // notificationType, else eventType
  bool typed = false;  // one of the two keys is there
  std::string mail_timestamp, message_id, source, outgoing_ip;
  std::vector<Recipient> destination;
  Detail bounce, complaint, delivery, reject, delay;
  std::string bounce_type, smtp_response, reject_reason, delay_type;
};

// Fills `d` from the member `key` of `root`. The paths it builds, such as
// "bounce.bouncedRecipients", are there for error messages, while lookups use the bare keys.
Status readDetail(const Json* root, std::string_view key, std::string_view list_key, bool objects, Detail& d) {
  std::string path(key);
  auto object = ObjectField(root, key, path);
  if (!object) return std::unexpected(object.error());
  d.object = *object;
  if (auto ok = StringField(d.object, "timestamp", path + ".timestamp", d.timestamp); !ok) return ok;
  // An empty list_key means the object has no recipient list of its own, as with "reject";
  // d.recipients then stays empty.
  if (list_key.empty()) return {};
  std::string list_path = path + "." + std::string(list_key);
  auto list = ArrayField(d.object, list_key, list_path);
  if (!list) return std::unexpected(list.error());
  auto read = recipients(*list, list_path, objects);
  if (!read) return std::unexpected(read.error());
  d.recipients = std::move(*read);
  return {};
}

// The first entry of "mail"."tags"."ses:outgoing-ip" (an array of strings).
Status readOutgoingIP(const Json* mail, std::string& out) {
  auto tags = ObjectField(mail, "tags", "mail.tags");
  if (!tags) return std::unexpected(tags.error());
  auto ips = ArrayField(*tags, "ses:outgoing-ip", "mail.tags.ses:outgoing-ip");
  if (!ips) return std::unexpected(ips.error());
  if (*ips == nullptr) return {};
  for (const Json& item : **ips) {
    auto ip = AsString(item, "mail.tags.ses:outgoing-ip");
    if (!ip) return std::unexpected(ip.error());
    // Keeps the first entry that is not empty: ["", "a"] gives "a". The loop goes on after a match
    // so that a later entry that is not a string still fails the notification.
    if (out.empty()) out = std::move(*ip);
  }
  return {};
}

// Reads every part of the document whatever its type says. The FieldReader gathers the outcome of
// the single reads, and its Result() near the end decides whether `n` is returned.
Result<Notification> readNotification(const Json& doc) {
  Notification n;
  auto root = AsObject(doc, "(body)");
  if (!root) return std::unexpected(root.error());
  FieldReader r;
  std::string notification_type, event_type;
  r.String(*root, "notificationType", "notificationType", notification_type);
  r.String(*root, "eventType", "eventType", event_type);
  // Records that a key is present, not that it has a value: {"eventType": ""} counts as typed and
  // later makes no events. The null test must come first, as *root is dereferenced after it.
  n.typed = *root != nullptr && ((*root)->contains("notificationType") || (*root)->contains("eventType"));
  n.type = !notification_type.empty() ? notification_type : event_type;

  const Json* mail = r.Object(*root, "mail", "mail");
  r.String(mail, "timestamp", "mail.timestamp", n.mail_timestamp);
  r.String(mail, "messageId", "mail.messageId", n.message_id);
  r.String(mail, "source", "mail.source", n.source);
  const Json* destination = r.Array(mail, "destination", "mail.destination");
  // Runs only while no field has failed, because the early return below would otherwise report a
  // list error in place of the one the reader already holds.
  if (r.ok()) {
    auto d = recipients(destination, "mail.destination", false);
    if (!d) return std::unexpected(d.error());
    n.destination = std::move(*d);
  }
  if (r.ok()) r.Check(readOutgoingIP(mail, n.outgoing_ip));
  if (r.ok()) r.Check(readDetail(*root, "bounce", "bouncedRecipients", true, n.bounce));
  // Needs n.bounce.object, which the readDetail call above sets, so the two lines must keep this
  // order. The same goes for the delivery, reject and delay pairs below.
  r.String(n.bounce.object, "bounceType", "bounce.bounceType", n.bounce_type);
  if (r.ok()) r.Check(readDetail(*root, "complaint", "complainedRecipients", true, n.complaint));
  if (r.ok()) r.Check(readDetail(*root, "delivery", "recipients", false, n.delivery));
  r.String(n.delivery.object, "smtpResponse", "delivery.smtpResponse", n.smtp_response);
  if (r.ok()) r.Check(readDetail(*root, "reject", "", false, n.reject));
  r.String(n.reject.object, "reason", "reject.reason", n.reject_reason);
  if (r.ok()) r.Check(readDetail(*root, "deliveryDelay", "delayedRecipients", true, n.delay));
  r.String(n.delay.object, "delayType", "deliveryDelay.delayType", n.delay_type);
  if (auto ok = r.Result(); !ok) return std::unexpected(ok.error());
  return n;
}

// What one notification makes: the recipients and how each event reads.
struct Plan {
  // Points into the Notification the plan was made from, which must outlive the plan. Null means
  // the notification makes no events.
  const std::vector<Recipient>* list = nullptr;
  std::string type, response, detail_timestamp;
};

// Matches the type name exactly, case included, and also wants the matching object to be there;
// otherwise the plan keeps its null list. For example, type "Bounce" with bounceType "Permanent"
// gives the response "bounce:Permanent", and without a bounceType just "bounce".
Plan planFor(const Notification& n) {
  Plan p;
  if (n.type == "Bounce" && n.bounce.object != nullptr) {
    p = {&n.bounce.recipients, "bounce", n.bounce_type.empty() ? "bounce" : "bounce:" + n.bounce_type,
         n.bounce.timestamp};
  } else if (n.type == "Delivery" && n.delivery.object != nullptr) {
    p = {&n.delivery.recipients, "delivery", n.smtp_response, n.delivery.timestamp};
  } else if (n.type == "Complaint" && n.complaint.object != nullptr) {
    p = {&n.complaint.recipients, "complaint", "", n.complaint.timestamp};
  } else if (n.type == "Reject" && n.reject.object != nullptr) {
    // A reject names no recipients itself, so the list is the mail's destination. A reason of "Bad
    // content" reads "554 Bad content".
    p = {&n.destination, "reject", n.reject_reason.empty() ? "554 rejected" : "554 " + n.reject_reason,
         n.reject.timestamp};
  } else if (n.type == "DeliveryDelay" && n.delay.object != nullptr) {
    p = {&n.delay.recipients, "delivery_delay",
         n.delay_type.empty() ? "451 delivery delayed" : "451 " + n.delay_type, n.delay.timestamp};
  }
  return p;
}

// The events of `n` handed to `sink`; `key_of` gives each event's source
// key from its position and plan.
template <typename KeyOf>
size_t emitEvents(const Notification& n, const EventSink& sink, KeyOf key_of) {
  Plan plan = planFor(n);
  if (plan.list == nullptr) return 0;
  Time when = Now();
  // All events share the mail's time. The event object's own timestamp does not become the event
  // time; it travels in the plan for use in the source key.
  if (auto parsed = ParseRFC3339(n.mail_timestamp); parsed) when = *parsed;
  SliceWriter out(sink);
  for (size_t i = 0; i < plan.list->size(); ++i) {
    const Recipient& recipient = (*plan.list)[i];
    // The position goes into the key along with the address, so an address listed twice still
    // gives two different keys.
    RawEvent ev = NewWebhookEvent(kProvider, plan.type, key_of(plan, i, recipient.address));
    if (plan.type == "bounce") ev.Metadata.Set("bounce_type", n.bounce_type);
    if (plan.type == "delivery_delay") ev.Metadata.Set("delay_type", n.delay_type);
    ev.Timestamp = when;
    ev.SenderEmail = n.source;
    ev.EnvelopeFrom = n.source;
    ev.SendingIP = n.outgoing_ip;
    ev.RecipientDomain = collector::DomainOf(recipient.address);
    // recipients() reads a diagnosticCode for bounces and complaints too, so the type test is what
    // limits it to delays. A delayed recipient without one falls back to the plan's "451 ..."
    // text.
    ev.SMTPResponse = plan.type == "delivery_delay" && !recipient.diagnostic.empty() ? recipient.diagnostic
                                                                                       : plan.response;
    // A false from Add ends the loop and leaves out the remaining recipients. This is not reported
    // as an error: the count is returned as usual.
    if (!out.Add(std::move(ev))) break;
  }
  out.Finish();
  return out.Count();
}

}  // namespace

Result<size_t> SESNormalizer::Emit(std::string_view body, const EventSink& sink) const {
  auto doc = ParseBody(body);
  if (!doc) return std::unexpected(doc.error());
  return EmitDocument(*doc, sink);
}

Result<size_t> SESNormalizer::EmitDocument(const Json& doc, const EventSink& sink) const {
  auto n = readNotification(doc);
  if (!n) return std::unexpected(n.error());
  // A notification without a messageId has its whole text as identity.
  std::string digest = n->message_id.empty() ? JsonDigest(doc) : std::string();
  return emitEvents(*n, sink, [&](const Plan& plan, size_t i, const std::string& address) {
    // The digest is set only when messageId is empty, so a non-empty digest selects this form of
    // key. Position alone separates the recipients here.
    if (!digest.empty()) return collector::MakeSourceKey({kProvider, "digest", digest, std::to_string(i)});
    return collector::MakeSourceKey(
        {kProvider, "mail", n->message_id, plan.type, plan.detail_timestamp, address, std::to_string(i)});
  });
}

// Keys rest on the SNS message id, so handling the same SNS message again yields the same keys,
// whatever the mail's messageId is.
Result<size_t> SESNormalizer::EmitNotification(const Json& doc, std::string_view sns_message_id,
                                               const EventSink& sink) const {
  auto n = readNotification(doc);
  if (!n) return std::unexpected(n.error());
  // Stricter than EmitDocument, which accepts a document with neither key and returns 0 events.
  if (!n->typed) return Fail("not an SES notification: neither notificationType nor eventType");
  return emitEvents(*n, sink, [&](const Plan& plan, size_t i, const std::string& address) {
    return collector::MakeSourceKey({kProvider, "sns", sns_message_id, plan.type, address, std::to_string(i)});
  });
}

}  // namespace talvo::webhook
