// The Admin SDK Reports Gmail activity feed as the Google Workspace collector
// reads it: answer pages, activity items, and the mapping of an item to a
// RawEvent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

struct GWSParameter {
  std::string name;
  std::string value;     // "value"
  std::string intValue;  // "intValue" (the service writes integers as strings; numbers are accepted too)
};

struct GWSEvent {
  std::string name;
  std::vector<GWSParameter> parameters;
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
};

// Parses one answer body: a JSON object whose "items" (absent or null: none)
// is a list of item objects.
Result<GWSPage> parseGWSPage(std::string_view body);

// Parameter name to value over all the item's events (later ones override),
// with "delivery_status" settled by the event names: "message_send" sets
// "sent" when still empty, "message_bounce" "bounced",
// "message_spam_identified" "spam".
std::map<std::string, std::string, std::less<>> extractGWSParams(const GWSActivityItem& item);

// One item to one event (a new random EventID each time). `now` stands in
// for an unreadable time.
collector::RawEvent normalizeGWSActivityItem(const GWSActivityItem& item, Time now);

// sent, delivered "250 OK"; bounced "550 Bounced"; failed "550 Delivery
// failed"; spam "550 Filtered as spam" (compared lower-cased); another status
// as received; an empty one "unknown".
std::string gwsStatusToSMTPResponse(std::string_view status);

std::string_view firstNonEmpty(std::string_view a, std::string_view b);

// What tells an item from every other: its unique qualifier and time.
std::string gwsItemIdentity(const GWSActivityItem& item);

}  // namespace talvo::cloud
