/*
 * Turns a page of Google Workspace activity items into the agent's raw events. parseGWSPage()
 * checks each item, and ReadItem() flattens its nested parameters into lists of texts under dotted
 * paths. gwsItemEvents() then makes one event per delivery outcome and recipient, or falls back to
 * a single event for the older flat form. parseGWSPage() also runs gwsItemEvents() as a trial, so
 * an item that would yield damaged events is set aside while the rest of the page survives.
 */
#include "cloud/gworkspace_activity.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/answer_page.h"
#include "cloud/poll_support.h"

namespace talvo::cloud {
namespace {

// Values and member names of one page: some 300 per item at the item limit.
constexpr size_t kGWSMaxValuesPerPage = 300'000;

// The event names and parameters of the older flat form.
constexpr std::string_view kFlatEventNames[] = {"message_send", "message_bounce", "message_spam_identified"};
constexpr std::string_view kFlatParams[] = {"message_recipient", "delivery_status", "message_id", "actor_email"};

// Null for a missing member and also when `obj` is not an object, so callers can step into
// unexpected shapes without checking first. A member that is JSON null is returned as a value.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and one that is not a string both give "".
std::string StringMember(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

// A scalar value as text: strings as they are, integers in decimal, booleans
// as "true"/"false"; nullopt for anything else.
std::optional<std::string> ScalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned must be tested first: is_number_integer() is true for unsigned numbers as well, and
  // one above the int64 range would be changed by that conversion.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

// Declared ahead because it and AddParameter() call each other. The depth limit ReadAnswerPage()
// puts on the document also bounds this recursion.
void AddParameters(const nlohmann::json& list, const std::string& prefix, GWSParams& out);

// One parameter and its nested records under `prefix`.
void AddParameter(const nlohmann::json& p, const std::string& prefix, GWSParams& out) {
  std::string name = StringMember(p, "name");
  // Without a name there is no path, so the parameter's nested records are dropped along with it.
  if (name.empty()) return;
  const std::string path = prefix.empty() ? name : prefix + "." + name;
  // Values are appended and never replace one another, so a path met twice keeps both.
  // ScalarText() takes an intValue written as a number or as a string.
  for (const char* scalar : {"value", "intValue", "boolValue"}) {
    if (const nlohmann::json* v = Member(p, scalar)) {
      if (auto text = ScalarText(*v)) out[path].push_back(std::move(*text));
    }
  }
  for (const char* list : {"multiValue", "multiIntValue", "multiBoolValue"}) {
    const nlohmann::json* values = Member(p, list);
    if (values == nullptr || !values->is_array()) continue;
    for (const nlohmann::json& v : *values) {
      if (auto text = ScalarText(v)) out[path].push_back(std::move(*text));
    }
  }
  // A nested record adds its parent's name to the path: "mail_event_type" inside "event_info" is
  // stored as "event_info.mail_event_type".
  if (const nlohmann::json* record = Member(p, "messageValue")) {
    if (const nlohmann::json* nested = Member(*record, "parameter")) AddParameters(*nested, path, out);
  }
  // All records of the list share one path. Two records under "message_info.destination", each
  // with an "address", leave two values at "message_info.destination.address", which
  // gwsItemEvents() reads as two recipients.
  if (const nlohmann::json* records = Member(p, "multiMessageValue"); records != nullptr && records->is_array()) {
    for (const nlohmann::json& record : *records) {
      if (const nlohmann::json* nested = Member(record, "parameter")) AddParameters(*nested, path, out);
    }
  }
}

void AddParameters(const nlohmann::json& list, const std::string& prefix, GWSParams& out) {
  if (!list.is_array()) return;
  for (const nlohmann::json& p : list) AddParameter(p, prefix, out);
}

// Rejects nothing: whatever is missing or of another type stays empty, and gwsItemEvents() decides
// later what can be used.
GWSActivityItem ReadItem(const nlohmann::json& it) {
  GWSActivityItem item;
  if (const nlohmann::json* id = Member(it, "id")) {
    item.time = StringMember(*id, "time");
    item.uniqueQualifier = StringMember(*id, "uniqueQualifier");
  }
  item.ipAddress = StringMember(it, "ipAddress");
  if (const nlohmann::json* actor = Member(it, "actor")) item.actorEmail = StringMember(*actor, "email");
  if (const nlohmann::json* events = Member(it, "events"); events != nullptr && events->is_array()) {
    for (const nlohmann::json& e : *events) {
      GWSEvent event{.name = StringMember(e, "name"), .params = {}};
      if (const nlohmann::json* params = Member(e, "parameters")) AddParameters(*params, "", event.params);
      // Events without a name or parameters are kept too, so positions match the source list;
      // gwsItemEvents() puts them into the source key.
      item.events.push_back(std::move(event));
    }
  }
  return item;
}

// The whole text must be one number in range: "12a", "+5", "" and a value too large for int64 all
// give nullopt.
std::optional<int64_t> Integer(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Tries the item's own time, then the event's microsecond stamp, and takes `now` only when neither
// can be read.
Time ItemTime(const GWSActivityItem& item, const GWSParams& params, Time now) {
  if (auto t = ParseRFC3339(item.time)) return *t;
  if (auto usec = Integer(gwsParam(params, "event_info.timestamp_usec")); usec && *usec > 0) {
    // Splits the stamp into seconds and nanoseconds: 1'700'000'000'123'456 becomes 1'700'000'000
    // and 123'456'000.
    return FromUnix(*usec / 1'000'000, (*usec % 1'000'000) * 1000);
  }
  return now;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One known event name or one of the undotted parameter names is enough. Nested parameters do not
// match by accident, since their paths carry a prefix.
bool IsFlatForm(const GWSActivityItem& item) {
  for (const GWSEvent& e : item.events) {
    if (std::ranges::find(kFlatEventNames, e.name) != std::end(kFlatEventNames)) return true;
    for (std::string_view name : kFlatParams) {
      if (e.params.contains(name)) return true;
    }
  }
  return false;
}

std::string EventNames(const GWSActivityItem& item) {
  std::string names;
  for (size_t i = 0; i < item.events.size(); ++i) {
    if (i > 0) names.push_back(',');
    names += item.events[i].name;
  }
  return names;
}

// The older flat form: the parameters of all events (later ones override),
// the status settled by the event names.
collector::RawEvent FlatFormEvent(const GWSActivityItem& item, Time now) {
  std::map<std::string, std::string, std::less<>> params;
  for (const GWSEvent& event : item.events) {
    for (const auto& [name, values] : event.params) {
      // Takes the first non-empty value, so an empty one in a later event does not erase what an
      // earlier event gave.
      auto value = std::ranges::find_if(values, [](const std::string& v) { return !v.empty(); });
      if (value != values.end()) params[name] = *value;
    }
    if (event.name == "message_send") {
      // A send only fills a gap, while a bounce or spam report overwrites. Send then bounce gives
      // "bounced", and a bounce followed by a send without a delivery_status of its own stays
      // "bounced".
      if (params["delivery_status"].empty()) params["delivery_status"] = "sent";
    } else if (event.name == "message_bounce") {
      params["delivery_status"] = "bounced";
    } else if (event.name == "message_spam_identified") {
      params["delivery_status"] = "spam";
    }
  }
  // Looks up without inserting, unlike operator[] above.
  auto param = [&](std::string_view name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  };
  collector::RawEvent ev;
  auto t = ParseRFC3339(item.time);
  ev.Timestamp = t ? *t : now;
  std::string sender = param("actor_email");
  // The parameter wins over the item's actor, which is only the fallback.
  if (sender.empty()) sender = item.actorEmail;
  ev.SenderEmail = sender;
  ev.EnvelopeFrom = sender;
  std::string recipient = param("message_recipient");
  ev.RecipientDomain = collector::DomainOf(recipient);
  ev.SendingIP = item.ipAddress;
  ev.SMTPResponse = gwsStatusToSMTPResponse(param("delivery_status"));
  ev.Metadata = {{"collector", "cloud_api"},
                 {"provider", "gworkspace"},
                 {"event_names", EventNames(item)},
                 {"message_id", param("message_id")},
                 {"unique_qualifier", item.uniqueQualifier}};
  // With a qualifier a few fields identify the event. Without one, more of them are needed, and
  // the different first part keeps the two kinds of key apart. `now` is in neither, so reading the
  // same item again gives the same key.
  if (!item.uniqueQualifier.empty()) {
    ev.SourceKey = collector::MakeSourceKey({"gworkspace", item.uniqueQualifier, item.time, recipient,
                                             param("delivery_status")});
  } else {
    ev.SourceKey = collector::MakeSourceKey({"gworkspace-item", item.time, param("message_id"), sender, recipient,
                                             param("delivery_status"), item.ipAddress});
  }
  return ev;
}

// Why a mail_event_type makes no event, or "" when it is a delivery outcome.
std::string NotADeliveryOutcome(std::string_view text, bool& odd) {
  auto type = Integer(text);
  if (!type) {
    // `odd` separates values that do not fit the known list from ordinary types that merely are
    // not deliveries.
    odd = true;
    return text.empty() ? "no mail_event_type" : fmt::format("mail_event_type \"{}\" is not a number", text);
  }
  // These types must match the cases of gwsEventResponse(), whose result gwsItemEvents()
  // dereferences without a test.
  if (*type == 1 || *type == 3 || *type == 4 || *type == 5 || *type == 30) return "";
  // Type 12 is skipped with `odd` false, while 40 lies outside 0 to 34 and sets it.
  odd = *type < 0 || *type > 34;
  return odd ? fmt::format("mail_event_type {} is not in the list", *type)
             : fmt::format("mail_event_type {} is not a delivery outcome", *type);
}

}  // namespace

// Fails only when the page as a whole cannot be read. A bad item is noted in `invalid_items` and
// the loop goes on.
Result<GWSPage> parseGWSPage(std::string_view body) {
  auto doc = ReadAnswerPage(body, kMaxAPIAnswerBytes, kGWSMaxValuesPerPage);
  if (!doc) return Fail(doc.error());
  auto items = PageRows(*doc, "items", kGWSMaxItemsPerPage);
  if (!items) return Fail(items.error());
  GWSPage page;
  if (auto token = doc->find("nextPageToken"); token != doc->end() && token->is_string()) {
    page.nextPageToken = token->get<std::string>();
  }
  // A page without a list may still carry a token, so the token is read before this return.
  if (*items == nullptr) return page;
  page.items.reserve((*items)->size());
  size_t index = 0;
  for (const nlohmann::json& it : **items) {
    // Counted before any check, so the number in a message is the item's position on the page,
    // starting at 1.
    ++index;
    if (auto problem = CheckRow(it, kGWSMaxValuesPerItem)) {
      page.invalid_items.push_back(fmt::format("item {}: {}", index, *problem));
      continue;
    }
    GWSActivityItem item = ReadItem(it);
    // An undecodable byte in what the item's events carry spoils the item;
    // elsewhere (the subject, say: not sent) it is never read into an event.
    const GWSItemEvents made = gwsItemEvents(item, Time{});
    // The trial events serve this check alone and are dropped, so the zero time they were made
    // with goes nowhere.
    if (std::any_of(made.events.begin(), made.events.end(), EventHoldsMarker)) {
      page.invalid_items.push_back(fmt::format("item {}: undecodable bytes", index));
      continue;
    }
    page.items.push_back(std::move(item));
  }
  return page;
}

// The first non-empty value, as a view into `params`, which must therefore outlive it. An absent
// name and a list of empty values look the same to the caller.
std::string_view gwsParam(const GWSParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return "";
  for (const std::string& v : it->second) {
    if (!v.empty()) return v;
  }
  return "";
}

std::optional<std::string> gwsEventResponse(int mail_event_type, std::string_view success,
                                            std::string_view reply_code, std::string_view reason) {
  std::string code, text;
  switch (mail_event_type) {
    case 1:
      // Only an explicit "false", in any case, means rejection; a missing flag counts as success.
      if (Lower(success) == "false") {
        code = "550", text = "Rejected";
      } else {
        code = "250", text = "OK";
      }
      break;
    case 30: code = "550", text = "Bounced"; break;
    case 3:
    // Returns at once, so the reply code and reason play no part for spam and quarantine.
    case 4: return "550 Filtered as spam";
    case 5: return "quarantined";
    default: return std::nullopt;
  }
  auto reply = Integer(reply_code);
  // The server's own reply replaces the defaults piece by piece. Type 1 with success "false", code
  // "421" and reason "Try later" gives "421 Try later"; a code of "0" is out of range and leaves
  // 550.
  if (reply && *reply >= 200 && *reply <= 599) code = std::to_string(*reply);
  if (!reason.empty()) text = std::string(reason);
  return code + " " + text;
}

// Walks the item's events and reports, besides the results, why nothing came of them (`skipped`,
// `odd`) or what was lacking (`warning`).
GWSItemEvents gwsItemEvents(const GWSActivityItem& item, Time now) {
  GWSItemEvents out;
  bool any_typed = false;
  for (size_t index = 0; index < item.events.size(); ++index) {
    const GWSParams& params = item.events[index].params;
    if (!params.contains("event_info.mail_event_type")) continue;
    // Set before the type is judged, so an item whose typed events are all skipped does not fall
    // through to the flat form.
    any_typed = true;
    std::string_view type_text = gwsParam(params, "event_info.mail_event_type");
    if (std::string why = NotADeliveryOutcome(type_text, out.odd); !why.empty()) {
      // A later reason replaces an earlier one, so the last skipped event is the one reported.
      out.skipped = std::move(why);
      continue;
    }
    // NotADeliveryOutcome() has just parsed this text and let through only five small values, so
    // the optional holds a number that fits an int.
    const int type = static_cast<int>(*Integer(type_text));
    // Only these two types have their SMTP reply read; for the others empty texts are passed.
    const bool connection = type == 1 || type == 30;
    std::string response = *gwsEventResponse(
        type, gwsParam(params, "event_info.success"),
        connection ? gwsParam(params, "message_info.connection_info.smtp_reply_code") : "",
        connection ? gwsParam(params, "message_info.connection_info.smtp_response_reason") : "");
    std::string sender(gwsParam(params, "message_info.source.address"));
    if (sender.empty()) sender = item.actorEmail;
    std::string sending_ip = item.ipAddress;
    if (sending_ip.empty()) sending_ip = gwsParam(params, "message_info.connection_info.smtp_out_connect_ip");
    const std::string message_id(gwsParam(params, "message_info.rfc2822_message_id"));
    const Time at = ItemTime(item, params, now);
    // A missing or unreadable size counts as 0, and a negative one is raised to 0 when the event
    // is filled.
    const int64_t size = Integer(gwsParam(params, "message_info.payload_size")).value_or(0);
    const std::string event_index = std::to_string(index);

    std::vector<std::string> recipients;
    if (auto it = params.find("message_info.destination.address"); it != params.end()) recipients = it->second;
    std::erase(recipients, std::string());
    // One empty recipient stands in, so the outcome is still reported once instead of vanishing
    // with the loop below.
    if (recipients.empty()) {
      out.warning = "no destination address";
      recipients.emplace_back();
    }
    for (const std::string& recipient : recipients) {
      collector::RawEvent ev;
      ev.Timestamp = at;
      ev.SenderEmail = sender;
      ev.EnvelopeFrom = sender;
      ev.RecipientDomain = collector::DomainOf(recipient);
      ev.SendingIP = sending_ip;
      ev.MessageSize = size > 0 ? size : 0;
      ev.SMTPResponse = response;
      ev.Metadata = {{"collector", "cloud_api"},
                     {"provider", "gworkspace"},
                     {"event_names", EventNames(item)},
                     {"message_id", message_id},
                     {"unique_qualifier", item.uniqueQualifier},
                     {"mail_event_type", std::string(type_text)}};
      // The event's index and the recipient are part of both keys, so the several events made from
      // one item get different keys even when they share a type.
      if (!item.uniqueQualifier.empty()) {
        ev.SourceKey = collector::MakeSourceKey(
            {"gworkspace", item.uniqueQualifier, item.time, event_index, recipient, type_text});
      } else {
        ev.SourceKey = collector::MakeSourceKey({"gworkspace-item", item.time, event_index, message_id, sender,
                                                 recipient, type_text, response, item.ipAddress});
      }
      out.events.push_back(std::move(ev));
    }
  }
  // Once anything was delivered, skipped neighbours are no longer worth reporting; `warning`
  // stays.
  if (!out.events.empty()) {
    out.skipped.clear();
    out.odd = false;
  }
  if (any_typed) return out;
  if (IsFlatForm(item)) {
    out.events.push_back(FlatFormEvent(item, now));
    return out;
  }
  // Reached only when no event had a type and nothing looked like the flat form, so the shape is
  // unknown and flagged as odd.
  out.skipped = "no mail_event_type";
  out.odd = true;
  return out;
}

// Matching ignores case, so "DELIVERED" gives "250 OK". A status not listed, such as "Deferred",
// is passed on as it was written, and an empty one becomes "unknown".
std::string gwsStatusToSMTPResponse(std::string_view status) {
  if (status.empty()) return "unknown";
  std::string s = Lower(status);
  if (s == "sent" || s == "delivered") return "250 OK";
  if (s == "bounced") return "550 Bounced";
  if (s == "failed") return "550 Delivery failed";
  if (s == "spam") return "550 Filtered as spam";
  return std::string(status);
}

}  // namespace talvo::cloud
