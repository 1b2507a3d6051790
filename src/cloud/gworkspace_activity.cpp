#include "cloud/gworkspace_activity.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/uuid.h"

namespace talvo::cloud {
namespace {

const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

// "intValue": a string, or a plain integer written as its decimal text.
std::string IntValueMember(const nlohmann::json& obj) {
  const nlohmann::json* m = Member(obj, "intValue");
  if (m == nullptr) return "";
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number_unsigned()) return std::to_string(m->get<uint64_t>());
  if (m->is_number_integer()) return std::to_string(m->get<int64_t>());
  return "";
}

GWSEvent ParseEvent(const nlohmann::json& e) {
  GWSEvent event{.name = StringMember(e, "name"), .parameters = {}};
  const nlohmann::json* params = Member(e, "parameters");
  if (params == nullptr || !params->is_array()) return event;
  for (const nlohmann::json& p : *params) {
    event.parameters.push_back(
        GWSParameter{.name = StringMember(p, "name"), .value = StringMember(p, "value"), .intValue = IntValueMember(p)});
  }
  return event;
}

}  // namespace

Result<GWSPage> parseGWSPage(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("answer is not a JSON object");
  GWSPage page;
  page.nextPageToken = StringMember(doc, "nextPageToken");
  const nlohmann::json* items = Member(doc, "items");
  if (items == nullptr || items->is_null()) return page;
  if (!items->is_array()) return Fail("\"items\" is not a list");
  page.items.reserve(items->size());
  for (const nlohmann::json& it : *items) {
    if (!it.is_object()) return Fail("an item of \"items\" is not an object");
    GWSActivityItem item;
    if (const nlohmann::json* id = Member(it, "id")) {
      item.time = StringMember(*id, "time");
      item.uniqueQualifier = StringMember(*id, "uniqueQualifier");
    }
    item.ipAddress = StringMember(it, "ipAddress");
    if (const nlohmann::json* actor = Member(it, "actor")) item.actorEmail = StringMember(*actor, "email");
    if (const nlohmann::json* events = Member(it, "events"); events != nullptr && events->is_array()) {
      for (const nlohmann::json& e : *events) item.events.push_back(ParseEvent(e));
    }
    page.items.push_back(std::move(item));
  }
  return page;
}

std::map<std::string, std::string, std::less<>> extractGWSParams(const GWSActivityItem& item) {
  std::map<std::string, std::string, std::less<>> params;
  for (const GWSEvent& event : item.events) {
    for (const GWSParameter& p : event.parameters) {
      const std::string& value = p.value.empty() ? p.intValue : p.value;
      if (!value.empty()) params[p.name] = value;
    }
    if (event.name == "message_send") {
      if (params["delivery_status"].empty()) params["delivery_status"] = "sent";
    } else if (event.name == "message_bounce") {
      params["delivery_status"] = "bounced";
    } else if (event.name == "message_spam_identified") {
      params["delivery_status"] = "spam";
    }
  }
  return params;
}

std::string_view firstNonEmpty(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

collector::RawEvent normalizeGWSActivityItem(const GWSActivityItem& item, Time now) {
  auto params = extractGWSParams(item);
  auto param = [&](std::string_view name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  };
  collector::RawEvent ev;
  auto t = ParseRFC3339(item.time);
  ev.Timestamp = t ? *t : now;
  std::string sender(firstNonEmpty(param("actor_email"), item.actorEmail));
  ev.SenderEmail = sender;
  ev.EnvelopeFrom = sender;
  std::string recipient = param("message_recipient");
  if (size_t at = recipient.rfind('@'); at != std::string::npos) ev.RecipientDomain = recipient.substr(at + 1);
  ev.SendingIP = item.ipAddress;
  ev.SMTPResponse = gwsStatusToSMTPResponse(param("delivery_status"));
  ev.EventID = UUIDText::New();
  std::string names;
  for (size_t i = 0; i < item.events.size(); ++i) {
    if (i > 0) names.push_back(',');
    names += item.events[i].name;
  }
  ev.Metadata = {{"collector", "cloud_api"},
                 {"provider", "gworkspace"},
                 {"event_names", names},
                 {"message_id", param("message_id")},
                 {"unique_qualifier", item.uniqueQualifier}};
  return ev;
}

std::string gwsStatusToSMTPResponse(std::string_view status) {
  if (status.empty()) return "unknown";
  std::string s(status);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "sent" || s == "delivered") return "250 OK";
  if (s == "bounced") return "550 Bounced";
  if (s == "failed") return "550 Delivery failed";
  if (s == "spam") return "550 Filtered as spam";
  return std::string(status);
}

std::string gwsItemIdentity(const GWSActivityItem& item) { return item.uniqueQualifier + '\x1f' + item.time; }

}  // namespace talvo::cloud
