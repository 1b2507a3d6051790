/*
 * Turns an EventPayload into its flat JSON object and back. Writing runs through
 * WriteEventPayload, which sends the fields in turn to a json::Writer. Reading parses the whole
 * text first, then hands each member to DecodeKey, which picks the field by name; the first
 * failure ends the decoding and no payload is returned. The key names stand both in
 * WriteEventPayload and in DecodeKey, so a new field has to be added to both or it is lost on a
 * round trip.
 */
#include "hasher/event_payload.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/time.h"

namespace talvo::hasher {
namespace {

// Record keys are passed pre-quoted (none of them needs escaping), so they
// are copied instead of being encoded again for every record.
void OptionalString(json::Writer& w, std::string_view quoted_key, const std::optional<std::string>& v) {
  if (v) {
    w.RawKey(quoted_key);
    w.String(*v);
  }
}

void OptionalInt(json::Writer& w, std::string_view quoted_key, const std::optional<int64_t>& v) {
  if (v) {
    w.RawKey(quoted_key);
    w.Int(*v);
  }
}

// `v` must be 0..99: 7 gives "07", while 100 would give ":0". Returns the place after the two
// digits, so calls chain.
char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes the RFC 3339 form of `t` as a JSON string value, exactly as FormatRFC3339Nano gives
// it, without building temporary strings: "YYYY-MM-DDTHH:MM:SS", the
// fraction with trailing zeros trimmed (none when zero), then "Z" or
// "+hh:mm"/"-hh:mm". Years outside 0..9999 and offsets of 100 hours or more,
// which the fixed-width form can't hold, go through FormatRFC3339Nano.
void WriteTimestampValue(json::Writer& w, const Time& t) {
  using std::chrono::days;
  using std::chrono::floor;
  using std::chrono::seconds;
  const int64_t offset = t.offset_seconds;
  const int64_t abs_offset = offset < 0 ? -offset : offset;
  const SysNanos local = t.instant + seconds(offset);
  // floor rounds towards the past, so a time before 1970 keeps a non-negative time of day: one
  // second before the epoch is day -1 plus 86399 s, written as 1969-12-31T23:59:59, where
  // truncation would give day 0 and -1 s.
  const auto day_point = floor<days>(local);
  const std::chrono::year_month_day ymd{day_point};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999 || abs_offset / 3600 >= 100) {
    w.String(FormatRFC3339Nano(t));
    return;
  }
  const auto since_midnight = local - day_point;
  const int64_t secs = floor<seconds>(since_midnight).count();
  const int64_t nanos = (since_midnight - seconds(secs)).count();

  // The longest text is 37 characters: 2 quotes, 19 for date and time, 10 for the point and nine
  // digits, 6 for the offset.
  char buf[48];
  char* p = buf;
  *p++ = '"';
  p = Put2(p, static_cast<unsigned>(year / 100));
  p = Put2(p, static_cast<unsigned>(year % 100));
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = Put2(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs % 60));
  if (nanos != 0) {
    *p++ = '.';
    char frac[9];
    int64_t v = nanos;
    // Digits are filled from the right so that leading zeros stay: 5000000 ns gives "005000000",
    // trimmed below to "005". The trimming loop needs no lower bound because nanos is not zero
    // here.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the parts come from the absolute value: an offset of -16200
    // s gives 4 and 30, "-04:30".
    p = Put2(p, static_cast<unsigned>(abs_offset / 3600));
    *p++ = ':';
    p = Put2(p, static_cast<unsigned>(abs_offset / 60 % 60));
  }
  *p++ = '"';
  // Digits, "-", ":", "T", ".", "+" and "Z" need no escaping.
  w.Raw(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// A decoding failure of one key.
Error KeyError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return Error(fmt::format("key \"{}\": want {}, got {}", key, want, got.type_name()));
}

Status ReadString(const nlohmann::json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(KeyError(key, "string", v));
  out = v.get_ref<const std::string&>();
  return {};
}

Status ReadInt(const nlohmann::json& v, std::string_view key, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The parser stores a non-negative integer as unsigned and a negative one as signed, and
  // is_number_integer() holds for both, so the two are told apart here. 9223372036854775808 fits
  // the unsigned type but is one past the int64_t maximum and fails below; 1.0 is a floating-point
  // number and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(Error(fmt::format("key \"{}\": number {} overflows a 64-bit integer", key, u)));
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  return std::unexpected(KeyError(key, "integer", v));
}

Status DecodeKey(EventPayload& p, const std::string& key, const nlohmann::json& v) {
  using StringField = std::optional<std::string> EventPayload::*;
  static constexpr std::pair<std::string_view, StringField> kStrings[] = {
      {"sender_hash", &EventPayload::sender_hash},
      {"sender_domain_hash", &EventPayload::sender_domain_hash},
      {"recipient_domain_hash", &EventPayload::recipient_domain_hash},
      {"auth_method", &EventPayload::auth_method},
      {"sending_ip", &EventPayload::sending_ip},
      {"smtp_response", &EventPayload::smtp_response},
      {"tls_status", &EventPayload::tls_status},
      {"dkim_status", &EventPayload::dkim_status},
      {"envelope_from_hash", &EventPayload::envelope_from_hash},
      {"helo_hash", &EventPayload::helo_hash},
      {"event_id", &EventPayload::event_id},
  };
  for (const auto& [name, field] : kStrings) {
    if (key == name) return ReadString(v, name, p.*field);
  }
  if (key == "message_size") return ReadInt(v, key, p.message_size);
  if (key == "queue_time_ms") return ReadInt(v, key, p.queue_time_ms);
  if (key == "timestamp") {
    if (v.is_null()) {
      // The field is not optional, so null gives the default time, and encoding the payload again
      // writes that time rather than leaving the key out.
      p.timestamp = Time{};
      return {};
    }
    if (!v.is_string()) return std::unexpected(KeyError(key, "string", v));
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) return Wrapped("key \"timestamp\"", t.error());
    p.timestamp = *t;
    return {};
  }
  if (key == "metadata") {
    p.metadata.clear();
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(KeyError(key, "object", v));
    for (const auto& [k, item] : v.items()) p.metadata.Set(k, collector::MetadataValue(item));
    return {};
  }
  return {};  // unknown keys are ignored
}

}  // namespace

void WritePayloadTimestamp(json::Writer& w, const Time& t) { WriteTimestampValue(w, t); }

void WritePayloadMetadata(json::Writer& w, const PayloadMetadata& metadata) { metadata.WriteJSON(w); }

// The order of these calls is the order of the keys in the output. Hasher::AppendPayloadJSON
// writes the same form without an EventPayload, so a change here needs the same change there.
void WriteEventPayload(json::Writer& w, const EventPayload& p) {
  w.BeginObject();
  w.RawKey("\"timestamp\"");
  WriteTimestampValue(w, p.timestamp);
  OptionalString(w, "\"sender_hash\"", p.sender_hash);
  OptionalString(w, "\"sender_domain_hash\"", p.sender_domain_hash);
  OptionalString(w, "\"recipient_domain_hash\"", p.recipient_domain_hash);
  OptionalString(w, "\"auth_method\"", p.auth_method);
  OptionalString(w, "\"sending_ip\"", p.sending_ip);
  OptionalInt(w, "\"message_size\"", p.message_size);
  OptionalString(w, "\"smtp_response\"", p.smtp_response);
  OptionalInt(w, "\"queue_time_ms\"", p.queue_time_ms);
  OptionalString(w, "\"tls_status\"", p.tls_status);
  OptionalString(w, "\"dkim_status\"", p.dkim_status);
  OptionalString(w, "\"envelope_from_hash\"", p.envelope_from_hash);
  OptionalString(w, "\"helo_hash\"", p.helo_hash);
  if (!p.metadata.empty()) {
    w.RawKey("\"metadata\"");
    WritePayloadMetadata(w, p.metadata);
  }
  OptionalString(w, "\"event_id\"", p.event_id);
  w.EndObject();
}

void AppendEventPayloadJSON(std::string& out, const EventPayload& payload) {
  // A typical record is a few hundred bytes: grow once, not field by field.
  out.reserve(out.size() + 640);
  json::Writer w(out);
  WriteEventPayload(w, payload);
}

std::string EncodeEventPayload(const EventPayload& payload) {
  std::string out;
  out.reserve(512);
  AppendEventPayloadJSON(out, payload);
  return out;
}

Result<EventPayload> DecodeEventPayload(std::string_view text) {
  nlohmann::json doc;
  // parse() reports bad input, empty text included, by throwing; the exception becomes an error
  // result here.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Wrapped("decode event payload", Error(e.what()));
  }
  if (!doc.is_object()) {
    return Wrapped("decode event payload", Error(fmt::format("want object, got {}", doc.type_name())));
  }
  EventPayload p;
  // items() walks the keys in ascending order, not in the order of the text, so with several bad
  // keys the error names the first in that order.
  for (const auto& [key, value] : doc.items()) {
    if (auto st = DecodeKey(p, key, value); !st) return Wrapped("decode event payload", st.error());
  }
  return p;
}

}  // namespace talvo::hasher
