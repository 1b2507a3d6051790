#include "hasher/event_payload.h"

#include <limits>
#include <utility>

#include "core/time.h"

namespace talvo::hasher {
namespace {

void OptionalString(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Field(key, std::string_view(*v));
}

// Hash fields hold 64 lower-case hex digits, which need no escaping: they are
// written quoted as they are, skipping the general string encoder. Any other
// content (a decoded payload may hold anything) goes through the encoder.
void OptionalHash(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  char quoted[66];
  bool plain = v->size() == 64;
  for (size_t i = 0; plain && i < 64; ++i) {
    char c = (*v)[i];
    plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    quoted[i + 1] = c;
  }
  w.Key(key);
  if (plain) {
    quoted[0] = '"';
    quoted[65] = '"';
    w.Raw(std::string_view(quoted, sizeof quoted));
  } else {
    w.String(*v);
  }
}

void OptionalInt(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) {
    w.Key(key);
    w.Int(*v);
  }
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
    for (const auto& [k, item] : v.items()) p.metadata.emplace(k, item);
    return {};
  }
  return {};  // unknown keys are ignored
}

}  // namespace

void WriteEventPayload(json::Writer& w, const EventPayload& p) {
  w.BeginObject();
  w.Key("timestamp");
  w.String(FormatRFC3339Nano(p.timestamp));
  OptionalHash(w, "sender_hash", p.sender_hash);
  OptionalHash(w, "sender_domain_hash", p.sender_domain_hash);
  OptionalHash(w, "recipient_domain_hash", p.recipient_domain_hash);
  OptionalString(w, "auth_method", p.auth_method);
  OptionalString(w, "sending_ip", p.sending_ip);
  OptionalInt(w, "message_size", p.message_size);
  OptionalString(w, "smtp_response", p.smtp_response);
  OptionalInt(w, "queue_time_ms", p.queue_time_ms);
  OptionalString(w, "tls_status", p.tls_status);
  OptionalString(w, "dkim_status", p.dkim_status);
  OptionalHash(w, "envelope_from_hash", p.envelope_from_hash);
  OptionalHash(w, "helo_hash", p.helo_hash);
  if (!p.metadata.empty()) {
    w.Key("metadata");
    w.BeginObject();
    for (const auto& [k, v] : p.metadata) {  // std::map: ascending byte order
      w.Key(k);
      w.Value(v);
    }
    w.EndObject();
  }
  OptionalString(w, "event_id", p.event_id);
  w.EndObject();
}

void AppendEventPayloadJSON(std::string& out, const EventPayload& payload) {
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
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Wrapped("decode event payload", Error(e.what()));
  }
  if (!doc.is_object()) {
    return Wrapped("decode event payload", Error(fmt::format("want object, got {}", doc.type_name())));
  }
  EventPayload p;
  for (const auto& [key, value] : doc.items()) {
    if (auto st = DecodeKey(p, key, value); !st) return Wrapped("decode event payload", st.error());
  }
  return p;
}

}  // namespace talvo::hasher
