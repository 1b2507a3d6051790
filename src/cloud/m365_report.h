// The Microsoft Graph mail activity report as the M365 collector reads it:
// answer pages, rows, and the mapping of a row to a RawEvent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

// One report row; members absent or of another JSON type read as empty / 0.
struct M365Row {
  std::string ReceivedDateTime;
  std::string SenderAddress;
  std::string RecipientAddress;
  std::string Subject;
  std::string Status;
  std::string MessageId;
  int64_t Size = 0;
  std::string FromIP;
  std::string ToIP;
};

struct M365Page {
  std::vector<M365Row> rows;  // "value"
  std::string next_link;      // "@odata.nextLink"; "" on the last page
};

// Parses one answer body: a JSON object whose "value" (absent or null: no
// rows) is a list of row objects.
Result<M365Page> parseM365Page(std::string_view body);

// One row to one event (a new random EventID each time). `now` stands in for
// a "ReceivedDateTime" that can't be read.
collector::RawEvent normalizeM365Row(const M365Row& row, Time now);

// "ReceivedDateTime": RFC 3339, else a date and time without zone taken as
// UTC; nullopt when neither reads.
std::optional<Time> parseM365Time(std::string_view text);

// The SMTP response that stands for a report status (compared lower-cased):
// delivered "250 OK", expanded "250 Expanded", failed "550 Delivery failed",
// spam and filteredasspam "550 Filtered as spam", quarantined "quarantined";
// another status as received; an empty one "unknown".
std::string statusToSMTPResponse(std::string_view status);

// The filter text with " " as "%20", "<" as "%3C" and ">" as "%3E"; every
// other character is kept.
std::string urlEncodeFilter(std::string_view filter);

// What tells a row from every other: message id, recipient, status and time.
std::string m365RowIdentity(const M365Row& row);

}  // namespace talvo::cloud
