// The Admin SDK Reports Gmail activity feed as the Google Workspace collector
// reads it: answer pages, activity items, and the mapping of an item to
// RawEvents.
//
// Gmail items carry one event, "delivery", whose parameters are two groups,
// "event_info" and "message_info", with typed values ("value", "intValue" as
// a string, "boolValue", "multiValue", ...) and nested records
// ("messageValue", "multiMessageValue"). Deeper records ("source",
// "destination", "connection_info") come either nested or as dotted names
// inside "message_info": both read the same, because every value is stored
// under its full dotted name ("message_info.destination.address").
//
// What happened is event_info.mail_event_type; only delivery outcomes make
// events (see gwsEventResponse), one per destination address.
//
// Items of the older flat form (parameters "message_recipient",
// "delivery_status", "message_id", "actor_email"; events "message_send",
// "message_bounce", "message_spam_identified") are still read: one event per
// item, as before.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

// Items one page may hold ("maxResults" is at most 1000); more fail the page.
inline constexpr size_t kGWSMaxItemsPerPage = 1000;
// Values and member names one item may hold (a real one has about 100; a
// message to 2000 recipients some 10,000).
inline constexpr size_t kGWSMaxValuesPerItem = 20000;

// Every value of an event's parameters under its dotted name, in order.
using GWSParams = std::map<std::string, std::vector<std::string>, std::less<>>;

struct GWSEvent {
  std::string name;
  GWSParams params;
};

// One activity item; members absent or of another JSON type read as empty.
struct GWSActivityItem {
  std::string time;             // "id"/"time"
  std::string uniqueQualifier;  // "id"/"uniqueQualifier"
  std::string ipAddress;
  std::string actorEmail;  // "actor"/"email"
  std::vector<GWSEvent> events;
};

struct GWSPage {
  std::vector<GWSActivityItem> items;  // "items"
  std::string nextPageToken;           // "" on the last page
  // Items skipped, one reason each ("item 3: undecodable bytes").
  std::vector<std::string> invalid_items;
};

// Parses one answer body: a JSON object whose "items" (absent or null: none)
// is a list of at most kGWSMaxItemsPerPage items. An item that is not an
// object, holds an undecodable byte or more than kGWSMaxValuesPerItem values
// is skipped and named in `invalid_items`.
Result<GWSPage> parseGWSPage(std::string_view body);

// The first value of `name` in `params`; "" when absent.
std::string_view gwsParam(const GWSParams& params, std::string_view name);

// The response of a delivery outcome: mail_event_type 1 (sent) "250 OK", or
// "550 Rejected" when `success` is "false"; 30 (bounced) "550 Bounced"; 3 and
// 4 (spam) "550 Filtered as spam"; 5 "quarantined". For 1 and 30 an SMTP
// reply code and response reason of connection_info replace the code and the
// text ("550 5.1.1 no such user"). nullopt for every other type.
std::optional<std::string> gwsEventResponse(int mail_event_type, std::string_view success,
                                            std::string_view reply_code, std::string_view reason);

// What one item makes.
struct GWSItemEvents {
  std::vector<collector::RawEvent> events;  // EventID empty, SourceKey set
  // Set when the item made no event: why ("mail_event_type 7 is not a
  // delivery outcome", "mail_event_type \"x\" is not in the list", ...).
  std::string skipped;
  bool odd = false;  // the reason is something the service should not send
  // Set when the events were made from an item that lacks something
  // ("no destination address").
  std::string warning;
};

// The events of one item. `now` stands in for an unreadable time.
GWSItemEvents gwsItemEvents(const GWSActivityItem& item, Time now);

// sent, delivered "250 OK"; bounced "550 Bounced"; failed "550 Delivery
// failed"; spam "550 Filtered as spam" (compared lower-cased); another status
// as received; an empty one "unknown". (The older flat form.)
std::string gwsStatusToSMTPResponse(std::string_view status);

}  // namespace talvo::cloud
