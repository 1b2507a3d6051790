/*
 * Parses message trace answers into rows and rows into events, accepting both spellings of the
 * member names. A page with a broken frame fails as a whole, while a bad row is skipped and listed
 * with its reason. The same row also yields two identities: one that includes the status, for
 * recognizing delivered events, and one without it, for following a row until its status is final.
 * Nothing here keeps state between calls.
 */
#include "cloud/m365_report.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/answer_page.h"
#include "cloud/poll_support.h"

namespace talvo::cloud {
namespace {

// Values and member names of one page: its rows at their limit, and the
// page's own members.
constexpr size_t kM365MaxValuesPerPage = kM365MaxRowsPerPage * 48 + 64;

// The first member of `keys` that `obj` holds (camelCase first, then the
// older PascalCase names).
const nlohmann::json* FirstMember(const nlohmann::json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    // A null member counts as absent, so {"id":null,"MessageTraceId":"x"} yields "x".
    if (it != obj.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string StringMember(const nlohmann::json& obj, std::initializer_list<const char*> keys) {
  const nlohmann::json* m = FirstMember(obj, keys);
  // The first member present decides: if it is not a string the result is empty, even when a later
  // name holds one.
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

int64_t IntegerMember(const nlohmann::json& obj, std::initializer_list<const char*> keys) {
  const nlohmann::json* m = FirstMember(obj, keys);
  if (m == nullptr) return 0;
  // Tested before is_number_integer, which is also true for unsigned values; larger ones are
  // capped at INT64_MAX instead of turning negative.
  if (m->is_number_unsigned()) {
    uint64_t v = m->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    double v = m->get<double>();
    // Converting a double outside the int64 range is undefined, and the limit lies just below
    // 2^63, about 9.22e18. Within it the fraction is cut off: 1234.9 gives 1234.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<int64_t>(v);
  }
  return 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

M365Row ReadRow(const nlohmann::json& r) {
  return M365Row{.Id = StringMember(r, {"id", "MessageTraceId"}),
                 .ReceivedDateTime = StringMember(r, {"receivedDateTime", "ReceivedDateTime", "Received"}),
                 .SenderAddress = StringMember(r, {"senderAddress", "SenderAddress"}),
                 .RecipientAddress = StringMember(r, {"recipientAddress", "RecipientAddress"}),
                 .Subject = StringMember(r, {"subject", "Subject"}),
                 .Status = StringMember(r, {"status", "Status"}),
                 .MessageId = StringMember(r, {"messageId", "MessageId"}),
                 .Size = IntegerMember(r, {"size", "Size"}),
                 .FromIP = StringMember(r, {"fromIP", "FromIP"}),
                 .ToIP = StringMember(r, {"toIP", "ToIP"})};
}

}  // namespace

Result<M365Page> parseM365Page(std::string_view body) {
  auto doc = ReadAnswerPage(body, kMaxAPIAnswerBytes, kM365MaxValuesPerPage);
  if (!doc) return Fail(doc.error());
  auto rows = PageRows(*doc, "value", kM365MaxRowsPerPage);
  if (!rows) return Fail(rows.error());
  M365Page page;
  if (auto link = doc->find("@odata.nextLink"); link != doc->end() && link->is_string()) {
    page.next_link = link->get<std::string>();
  }
  // A page without a row list is not an error; it keeps its link, so paging can go on past it.
  if (*rows == nullptr) return page;
  page.rows.reserve((*rows)->size());
  size_t index = 0;
  for (const nlohmann::json& r : **rows) {
    // Counted before the checks, so the numbers in the messages start at 1 and match the row's
    // position in the answer, skipped rows included.
    ++index;
    if (auto problem = CheckRow(r, kM365MaxValuesPerRow)) {
      page.invalid_rows.push_back(fmt::format("row {}: {}", index, *problem));
      continue;
    }
    // The row is normalized once just for the check below. Time{} merely fills the timestamp if
    // the row's own time is unreadable, and that event is thrown away.
    M365Row row = ReadRow(r);
    // An undecodable byte in what the event carries spoils the row; in the
    // subject (not sent) it stands for U+FFFD.
    if (EventHoldsMarker(normalizeM365Row(row, Time{}))) {
      page.invalid_rows.push_back(fmt::format("row {}: undecodable bytes", index));
      continue;
    }
    ReplaceMarkers(row.Subject);
    page.rows.push_back(std::move(row));
  }
  return page;
}

bool isNonFinalM365Status(std::string_view status) {
  std::string s = Lower(status);
  return s == "pending" || s == "gettingstatus";
}

std::optional<Time> parseM365Time(std::string_view text) {
  if (auto t = ParseRFC3339(text)) return *t;
  // year-month-day "T" hours:minutes:seconds, optional fraction, no zone.
  if (text.size() < 19 || text.size() > 29) return std::nullopt;
  // After this loop the first 19 characters are known to be digits and separators in their places,
  // so `num` needs no checks of its own.
  for (size_t i = 0; i < 19; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0' ? !digit : text[i] != expected) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int64_t nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    // The first fraction digit counts tenths of a second, or 100000000 ns. ".25" adds 200000000
    // and 50000000; the length limit of 29 leaves room for nine digits, the last worth 1 ns.
    int64_t scale = 100000000;
    for (size_t i = 20; i < text.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  auto instant = CivilInstant(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), nanos, 0);
  if (!instant) return std::nullopt;
  return Time{*instant, 0};
}

collector::RawEvent normalizeM365Row(const M365Row& row, Time now) {
  collector::RawEvent ev;
  // An unreadable time becomes `now`, so the row still yields an event.
  ev.Timestamp = parseM365Time(row.ReceivedDateTime).value_or(now);
  ev.SenderEmail = row.SenderAddress;
  ev.EnvelopeFrom = row.SenderAddress;
  ev.RecipientDomain = collector::DomainOf(row.RecipientAddress);
  ev.SendingIP = row.FromIP;
  ev.MessageSize = row.Size;
  ev.SMTPResponse = statusToSMTPResponse(row.Status);
  ev.SourceKey = m365SourceKey(row);
  ev.Metadata = {{"collector", "cloud_api"},
                 {"provider", "m365"},
                 {"message_id", row.MessageId},
                 {"status", row.Status},
                 {"to_ip", row.ToIP}};
  return ev;
}

std::string statusToSMTPResponse(std::string_view status) {
  if (status.empty()) return "unknown";
  std::string s = Lower(status);
  if (s == "delivered") return "250 OK";
  if (s == "expanded") return "250 Expanded";
  if (s == "failed") return "550 Delivery failed";
  if (s == "spam" || s == "filteredasspam") return "550 Filtered as spam";
  if (s == "quarantined") return "quarantined";
  // A status without a mapping, such as "pending", passes through in its original spelling, though
  // the comparisons above ignore case.
  return std::string(status);
}

// Escapes spaces and angle brackets and copies the rest, so the filter must not contain "&", "#"
// or "%". messageTraceURL passes fixed words and formatted times; its six spaces add 12
// characters, within the 16 reserved.
std::string urlEncodeFilter(std::string_view filter) {
  std::string out;
  out.reserve(filter.size() + 16);
  for (char c : filter) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The status is part of the key, so the same row listed with another status counts as a different
// event. Rows without an Id are identified by their contents, under a separate "m365-row" tag.
std::string m365SourceKey(const M365Row& row) {
  if (!row.Id.empty()) return collector::MakeSourceKey({"m365", row.Id, row.RecipientAddress, row.Status});
  std::string size = std::to_string(row.Size);
  return collector::MakeSourceKey({"m365-row", row.ReceivedDateTime, row.MessageId, row.RecipientAddress, row.Status,
                                   row.SenderAddress, row.Subject, size, row.FromIP, row.ToIP});
}

// Leaves out the status and, for rows without an Id, also the size and ToIP, so a listing in which
// these have changed still finds its held entry.
std::string m365HoldKey(const M365Row& row) {
  if (!row.Id.empty()) return collector::MakeSourceKey({"m365", row.Id, row.RecipientAddress});
  return collector::MakeSourceKey({"m365-row", row.ReceivedDateTime, row.MessageId, row.RecipientAddress,
                                   row.SenderAddress, row.Subject, row.FromIP});
}

}  // namespace talvo::cloud
