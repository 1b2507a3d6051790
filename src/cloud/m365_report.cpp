#include "cloud/m365_report.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/uuid.h"

namespace talvo::cloud {
namespace {

std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t IntegerMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<int64_t>(v);
  }
  return 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<M365Page> parseM365Page(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("answer is not a JSON object");
  M365Page page;
  page.next_link = StringMember(doc, "@odata.nextLink");
  auto value = doc.find("value");
  if (value == doc.end() || value->is_null()) return page;
  if (!value->is_array()) return Fail("\"value\" is not a list");
  page.rows.reserve(value->size());
  for (const nlohmann::json& r : *value) {
    if (!r.is_object()) return Fail("a row of \"value\" is not an object");
    page.rows.push_back(M365Row{.ReceivedDateTime = StringMember(r, "ReceivedDateTime"),
                                .SenderAddress = StringMember(r, "SenderAddress"),
                                .RecipientAddress = StringMember(r, "RecipientAddress"),
                                .Subject = StringMember(r, "Subject"),
                                .Status = StringMember(r, "Status"),
                                .MessageId = StringMember(r, "MessageId"),
                                .Size = IntegerMember(r, "Size"),
                                .FromIP = StringMember(r, "FromIP"),
                                .ToIP = StringMember(r, "ToIP")});
  }
  return page;
}

std::optional<Time> parseM365Time(std::string_view text) {
  if (auto t = ParseRFC3339(text)) return *t;
  // year-month-day "T" hours:minutes:seconds, optional fraction, no zone.
  if (text.size() < 19 || text.size() > 29) return std::nullopt;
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
  ev.Timestamp = parseM365Time(row.ReceivedDateTime).value_or(now);
  ev.SenderEmail = row.SenderAddress;
  ev.EnvelopeFrom = row.SenderAddress;
  size_t at = row.RecipientAddress.rfind('@');
  if (at != std::string::npos) ev.RecipientDomain = row.RecipientAddress.substr(at + 1);
  ev.SendingIP = row.FromIP;
  ev.MessageSize = row.Size;
  ev.SMTPResponse = statusToSMTPResponse(row.Status);
  ev.EventID = UUIDText::New();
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
  return std::string(status);
}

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

std::string m365RowIdentity(const M365Row& row) {
  std::string id;
  for (const std::string* part : {&row.MessageId, &row.RecipientAddress, &row.Status, &row.ReceivedDateTime}) {
    id += *part;
    id.push_back('\x1f');
  }
  return id;
}

}  // namespace talvo::cloud
