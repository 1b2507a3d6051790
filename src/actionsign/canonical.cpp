/*
 * Builds the bytes that are signed for an action. buildCanonicalPayload writes the outer object by
 * hand and leaves the parameters to encodeCanonicalJSON, which calls itself through the map and
 * array functions for nested values. All of them append to one string, so the order of the calls
 * is the order of the bytes. A changed byte here changes the signature.
 */
#include "actionsign/canonical.h"

#include <algorithm>
#include <vector>

#include "json/writer.h"

namespace talvo::actionsign {

// The member names are literals already in sorted order, and nothing sorts them later, so a new
// member has to be put in its place by hand. The signature is left out because it is computed from
// this text.
std::string buildCanonicalPayload(const Action& action) {
  std::string out;
  out.reserve(256);
  out += "{\"action_id\":";
  json::AppendString(out, action.ID);
  out += ",\"action_type\":";
  json::AppendString(out, action.Type);
  out += ",\"expires_at\":";
  json::AppendString(out, action.ExpiresAt);
  out += ",\"msp_id\":";
  json::AppendString(out, action.MSPID);
  out += ",\"parameters\":";
  encodeCanonicalJSON(out, action.Parameters);
  out += ",\"tenant_id\":";
  json::AppendString(out, action.TenantID);
  out += '}';
  return out;
}

// Chooses the encoding by the stored kind, while numbers of all three kinds go through double: 50
// and 50.0 both give 50, and 9007199254740993 gives 9007199254740992.
void encodeCanonicalJSON(std::string& out, const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      out += "null";
      return;
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Kind::number_integer:
      json::AppendDouble(out, static_cast<double>(value.get<int64_t>()));
      return;
    // Read as unsigned because a value above the int64_t maximum would turn negative if read as
    // signed.
    case Kind::number_unsigned:
      json::AppendDouble(out, static_cast<double>(value.get<uint64_t>()));
      return;
    case Kind::number_float:
      json::AppendDouble(out, value.get<double>());
      return;
    case Kind::string:
      json::AppendString(out, value.get_ref<const std::string&>());
      return;
    case Kind::object:
      encodeCanonicalMap(out, value);
      return;
    case Kind::array:
      encodeCanonicalArray(out, value);
      return;
    case Kind::binary:
      out += value.dump();
      return;
  }
}

void encodeCanonicalMap(std::string& out, const nlohmann::json& object) {
  if (object.is_null()) {
    out += "null";
    return;
  }
  // Sorted here rather than trusting the container's order: the order is part
  // of the signed bytes.
  std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
  // The pointers refer into `object`, which stays unchanged while they are in use, so keys and
  // values are not copied.
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.emplace_back(&it.key(), &it.value());
  }
  // std::string compares bytes as unsigned values, with no regard to locale: {"b":1,"a":2,"B":3}
  // becomes {"B":3,"a":2,"b":1}.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, *members[i].first);
    out += ':';
    encodeCanonicalJSON(out, *members[i].second);
  }
  out += '}';
}

// Elements keep their order, so [2,1] and [1,2] sign differently. The null case can only come from
// a direct call, since encodeCanonicalJSON handles null itself.
void encodeCanonicalArray(std::string& out, const nlohmann::json& array) {
  if (array.is_null()) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ',';
    first = false;
    encodeCanonicalJSON(out, element);
  }
  out += ']';
}

// Does not pass through double, so 9007199254740993 keeps all its digits here.
void encodeCanonicalInt(std::string& out, long long value) { out += std::to_string(value); }

}  // namespace talvo::actionsign
