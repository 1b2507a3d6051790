// The Exchange Online message trace of Microsoft Graph
// (GET <graph>/admin/exchange/tracing/messageTraces) as the M365 collector
// reads it: answer pages, rows, and the mapping of a row to a RawEvent.
//
// Rows are camelCase ("receivedDateTime", "senderAddress", ..., "id"). The
// PascalCase members of the older Reporting Web Service ("Received" or
// "ReceivedDateTime", "SenderAddress", ..., "MessageTraceId") are read where
// a row has no camelCase one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/raw_event.h"
#include "core/error.h"
#include "core/time.h"

namespace talvo::cloud {

// Rows one page may hold ("$top" is at most 5000); more fail the page.
inline constexpr size_t kM365MaxRowsPerPage = 5000;
// Values and member names one row may hold (a real row has about 20).
inline constexpr size_t kM365MaxValuesPerRow = 200;

// One message trace row; members absent or of another JSON type read as
// empty / 0.
struct M365Row {
  std::string Id;  // the trace row's own id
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
  std::vector<M365Row> rows;  // "value", in the page's order
  std::string next_link;      // "@odata.nextLink"; "" on the last page
  // Rows of "value" that were skipped, one reason each ("row 3: undecodable bytes").
  std::vector<std::string> invalid_rows;
};

// Parses one answer body: a JSON object whose "value" (absent or null: no
// rows) is a list of at most kM365MaxRowsPerPage rows. A row that is not an
// object, holds an undecodable byte or more than kM365MaxValuesPerRow values
// is skipped and named in `invalid_rows`; the page fails only as a whole
// (not JSON, over the reader's limits, too many rows).
Result<M365Page> parseM365Page(std::string_view body);

// True for the statuses that are not final yet ("pending", "gettingStatus",
// compared lower-cased): such a row changes later.
bool isNonFinalM365Status(std::string_view status);

// One row to one event: EventID empty, SourceKey m365SourceKey(row). `now`
// stands in for a "receivedDateTime" that can't be read.
collector::RawEvent normalizeM365Row(const M365Row& row, Time now);

// "receivedDateTime": RFC 3339, else a date and time without zone taken as
// UTC; nullopt when neither reads.
std::optional<Time> parseM365Time(std::string_view text);

// The SMTP response that stands for a trace status (compared lower-cased):
// delivered "250 OK", expanded "250 Expanded", failed "550 Delivery failed",
// spam and filteredasspam "550 Filtered as spam", quarantined "quarantined";
// another status as received; an empty one "unknown".
std::string statusToSMTPResponse(std::string_view status);

// The filter text with " " as "%20", "<" as "%3C" and ">" as "%3E"; every
// other character is kept.
std::string urlEncodeFilter(std::string_view filter);

// What tells a row from every other, also its event's source key: the row's
// own id with its recipient and status; a row without an id is told by all
// its members.
std::string m365SourceKey(const M365Row& row);

// The row as long as it stays held back: its id and recipient (status left
// out, so the final row of a held one has the same key).
std::string m365HoldKey(const M365Row& row);

}  // namespace talvo::cloud
